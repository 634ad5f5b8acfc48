// Parsing large EC2 pages into JSON, against the cost of parsing the same XML with
// pugixml alone (goal: at most 3x). Each iteration builds and frees its result.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "tallymere/providers/aws/wire/protocol.h"

namespace {

using tallymere::providers::aws::wire::HttpResponse;
using tallymere::providers::aws::wire::parse_response;
using tallymere::providers::aws::wire::service_model;

std::string tag_set(int i) {
  return "<tagSet><item><key>Name</key><value>resource-" + std::to_string(i) +
         "</value></item><item><key>team</key><value>platform</value></item>"
         "<item><key>env</key><value>prod</value></item></tagSet>";
}

// A DescribeInstances page: one reservation per instance, as EC2 lists them.
std::string instances_page(int count) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><reservationSet>)";
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(100000 + i);
    xml +=
        "<item><reservationId>r-" + id +
        "</reservationId><ownerId>123456789012</ownerId><groupSet/>"
        "<instancesSet><item><instanceId>i-0abc" +
        id +
        "</instanceId><imageId>ami-0123456789</imageId>"
        "<instanceState><code>16</code><name>running</name></instanceState>"
        "<privateDnsName>ip-10-0-0-1.ec2.internal</privateDnsName><dnsName/>"
        "<reason/><keyName>ops</keyName><amiLaunchIndex>0</amiLaunchIndex><productCodes/>"
        "<instanceType>m5.large</instanceType><launchTime>2024-01-15T10:30:00.000Z</launchTime>"
        "<placement><availabilityZone>us-east-1a</availabilityZone><groupName/><tenancy>default</"
        "tenancy></placement>"
        "<monitoring><state>disabled</state></monitoring><subnetId>subnet-1</"
        "subnetId><vpcId>vpc-1</vpcId>"
        "<privateIpAddress>10.0.0.1</privateIpAddress><sourceDestCheck>true</sourceDestCheck>"
        "<groupSet><item><groupId>sg-1</groupId><groupName>default</groupName></item></groupSet>"
        "<architecture>x86_64</architecture><rootDeviceType>ebs</rootDeviceType>"
        "<rootDeviceName>/dev/xvda</rootDeviceName><blockDeviceMapping><item><deviceName>/dev/"
        "xvda</deviceName>"
        "<ebs><volumeId>vol-" +
        id +
        "</volumeId><status>attached</status>"
        "<attachTime>2024-01-15T10:30:01.000Z</attachTime><deleteOnTermination>true</"
        "deleteOnTermination></ebs>"
        "</item></blockDeviceMapping><virtualizationType>hvm</virtualizationType>"
        "<clientToken/>" +
        tag_set(i) +
        "<hypervisor>xen</hypervisor>"
        "<networkInterfaceSet><item><networkInterfaceId>eni-" +
        id +
        "</networkInterfaceId>"
        "<subnetId>subnet-1</subnetId><vpcId>vpc-1</vpcId><ownerId>123456789012</"
        "ownerId><status>in-use</status>"
        "<privateIpAddress>10.0.0.1</privateIpAddress><sourceDestCheck>true</sourceDestCheck>"
        "<groupSet><item><groupId>sg-1</groupId><groupName>default</groupName></item></groupSet>"
        "<attachment><attachmentId>eni-attach-1</attachmentId><deviceIndex>0</"
        "deviceIndex><status>attached</status>"
        "<attachTime>2024-01-15T10:30:00.000Z</attachTime><deleteOnTermination>true</"
        "deleteOnTermination>"
        "</attachment><privateIpAddressesSet><item><privateIpAddress>10.0.0.1</privateIpAddress>"
        "<primary>true</primary></item></privateIpAddressesSet><interfaceType>interface</"
        "interfaceType></item>"
        "</networkInterfaceSet><ebsOptimized>false</ebsOptimized><enaSupport>true</enaSupport>"
        "<cpuOptions><coreCount>1</coreCount><threadsPerCore>2</threadsPerCore></cpuOptions>"
        "<capacityReservationSpecification><capacityReservationPreference>open</"
        "capacityReservationPreference>"
        "</capacityReservationSpecification><hibernationOptions><configured>false</configured></"
        "hibernationOptions>"
        "<metadataOptions><state>applied</state><httpTokens>required</httpTokens>"
        "<httpPutResponseHopLimit>2</httpPutResponseHopLimit><httpEndpoint>enabled</httpEndpoint></"
        "metadataOptions>"
        "<platformDetails>Linux/UNIX</platformDetails><usageOperation>RunInstances</usageOperation>"
        "</item></instancesSet></item>";
  }
  return xml + "</reservationSet></DescribeInstancesResponse>";
}

std::string volumes_page(int count) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><volumeSet>)";
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(100000 + i);
    xml += "<item><volumeId>vol-" + id + "</volumeId><size>" + std::to_string(8 + i % 500) +
           "</size><snapshotId>snap-1</snapshotId><availabilityZone>us-east-1a</availabilityZone>"
           "<status>in-use</status><createTime>2024-01-15T10:30:00.000Z</createTime>"
           "<attachmentSet><item><volumeId>vol-" +
           id + "</volumeId><instanceId>i-" + id +
           "</instanceId><device>/dev/xvda</device><status>attached</status>"
           "<attachTime>2024-01-15T10:30:00.000Z</attachTime><deleteOnTermination>true</"
           "deleteOnTermination>"
           "</item></attachmentSet>" +
           tag_set(i) +
           "<volumeType>gp3</volumeType><iops>3000</iops><encrypted>true</encrypted>"
           "<kmsKeyId>arn:aws:kms:us-east-1:123456789012:key/abc</kmsKeyId><throughput>125</"
           "throughput>"
           "<multiAttachEnabled>false</multiAttachEnabled></item>";
  }
  return xml + "</volumeSet><nextToken>next</nextToken></DescribeVolumesResponse>";
}

void pugixml_only(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(body.data(), body.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void into_json(benchmark::State& state, const char* operation, const std::string& body) {
  const auto& ec2 = service_model("ec2");
  const auto& op = *ec2.operation(operation);
  HttpResponse response{200, {}, body};
  for (auto _ : state) benchmark::DoNotOptimize(parse_response(ec2, op, response));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const std::string& instances() {
  static const std::string page = instances_page(1000);
  return page;
}

const std::string& volumes() {
  static const std::string page = volumes_page(1000);
  return page;
}

void BM_DescribeInstances_Pugixml(benchmark::State& state) { pugixml_only(state, instances()); }
void BM_DescribeInstances_Json(benchmark::State& state) {
  into_json(state, "describe_instances", instances());
}
void BM_DescribeVolumes_Pugixml(benchmark::State& state) { pugixml_only(state, volumes()); }
void BM_DescribeVolumes_Json(benchmark::State& state) {
  into_json(state, "describe_volumes", volumes());
}

BENCHMARK(BM_DescribeInstances_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeInstances_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeVolumes_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeVolumes_Json)->Unit(benchmark::kMillisecond);

// Reference: copying the finished JSON page (allocating and freeing its nodes) without any XML.
void BM_DescribeVolumes_JsonCopyOnly(benchmark::State& state) {
  const auto& ec2 = service_model("ec2");
  HttpResponse response{200, {}, volumes()};
  auto page = parse_response(ec2, *ec2.operation("describe_volumes"), response);
  for (auto _ : state) {
    auto copy = page;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DescribeVolumes_JsonCopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace

