// Parsing large pages into JSON, against the cost of parsing the same text with the
// underlying parser alone: EC2's XML with pugixml (goal: at most 3x), and JSON-protocol
// pages (ECS, Cost Explorer) with the JSON library. Each iteration builds and frees its result.
// CloudWatch's GetMetricStatistics answer of 14 days of hourly datapoints is also read the way
// the metric collector reads it, straight into points, beside its JSON reading.
//
// Compare medians of repetitions, interleaved so that load on the machine hits both sides:
//   wire_parse_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <pugixml.hpp>
#include <string>

#include "tallymere/providers/aws/wire/protocol.h"

namespace {

using tallymere::Json;
using tallymere::providers::aws::wire::HttpResponse;
using tallymere::providers::aws::wire::parse_datapoints_response;
using tallymere::providers::aws::wire::parse_response;
using tallymere::providers::aws::wire::service_model;

// glibc hands the top of the heap back to the system past a threshold that it moves as large
// blocks come and go, so whether a page's buffers fault in afresh on every iteration would
// depend on which benchmark ran before. Fixed thresholds give every benchmark a warm heap.
const bool kWarmHeap = mallopt(M_MMAP_THRESHOLD, 32 << 20) && mallopt(M_TRIM_THRESHOLD, 1 << 30);

// Items on the instances and volumes pages carry these three tags, of which only the Name value
// depends on i.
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
    // Starting at 100000 keeps the ids at six digits for up to 900,000 items, so the page grows
    // evenly with count. Index 7 gives 100007, which goes into the reservation, instance, volume
    // and network interface ids.
    std::string id = std::to_string(100000 + i);
    // One item mixes the shapes found in EC2's XML: empty elements such as groupSet, lists wrapped
    // in item tags, structures nested several levels deep, and numbers, booleans and timestamps
    // written as text.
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
  // The closing tags are added outside the loop, so a count of 0 still gives a well-formed page
  // with an empty reservationSet.
  return xml + "</reservationSet></DescribeInstancesResponse>";
}

// Its items are flatter and much shorter than those of the instances page, so the same count gives
// a smaller text with fewer levels of nesting.
std::string volumes_page(int count) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><volumeSet>)";
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(100000 + i);
    // Sizes run from 8 to 507 and start over at index 500. The volume, its attachment and its
    // instance share one id: index 2 gives size 10 and vol-100002 attached to i-100002.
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
  // The nextToken is there only as one more element to parse; a single page is built and nothing
  // here asks for a second.
  return xml + "</volumeSet><nextToken>next</nextToken></DescribeVolumesResponse>";
}

// An ECS DescribeServices page: ten services (the most one call describes), each with its
// last hundred events.
std::string ecs_services_page(int services, int events) {
  const std::string account = "arn:aws:ecs:us-east-1:123456789012:";
  // The empty list is asked for by name, because a Json made without a value would be null rather
  // than an array.
  Json list = Json::array();
  for (int s = 0; s < services; ++s) {
    std::string name = "svc-" + std::to_string(s);
    Json history = Json::array();
    // Events lie 60 seconds apart, and the .125 makes each createdAt a floating-point number that
    // binary holds exactly. Event 2 has createdAt 1705314720.125 and an id ending in 100000000002,
    // so the ids keep one length.
    for (int e = 0; e < events; ++e)
      history.push_back({{"id", "5f8c1b2e-0000-4000-8000-" + std::to_string(100000000000 + e)},
                         {"createdAt", 1705314600.125 + e * 60},
                         {"message", "(service " + name + ") has reached a steady state."}});
    // A braced list made up wholly of pairs that start with a string becomes an object, and any
    // other list an array. That is why a list holding one object, such as loadBalancers or
    // deployments, has an extra pair of braces: without it the field would be the object itself.
    // The history is moved in, as the next service builds its own.
    list.push_back({
        {"serviceArn", account + "service/prod/" + name},
        {"serviceName", name},
        {"clusterArn", account + "cluster/prod"},
        {"loadBalancers",
         {{{"targetGroupArn",
            "arn:aws:elasticloadbalancing:us-east-1:123456789012:targetgroup/" + name + "/abc"},
           {"containerName", "app"},
           {"containerPort", 8080}}}},
        {"serviceRegistries", Json::array()},
        {"status", "ACTIVE"},
        {"desiredCount", 2},
        {"runningCount", 2},
        {"pendingCount", 0},
        {"launchType", "FARGATE"},
        {"platformVersion", "LATEST"},
        {"platformFamily", "Linux"},
        {"taskDefinition", account + "task-definition/" + name + ":7"},
        {"deploymentConfiguration",
         {{"deploymentCircuitBreaker", {{"enable", true}, {"rollback", true}}},
          {"maximumPercent", 200},
          {"minimumHealthyPercent", 100}}},
        {"deployments",
         {{{"id", "ecs-svc/1234567890"},
           {"status", "PRIMARY"},
           {"taskDefinition", account + "task-definition/" + name + ":7"},
           {"desiredCount", 2},
           {"pendingCount", 0},
           {"runningCount", 2},
           {"failedTasks", 0},
           {"createdAt", 1705314600.125},
           {"updatedAt", 1705314700.5},
           {"launchType", "FARGATE"},
           {"rolloutState", "COMPLETED"}}}},
        {"events", std::move(history)},
        {"createdAt", 1700000000.0},
        {"placementConstraints", Json::array()},
        {"placementStrategy", Json::array()},
        {"networkConfiguration",
         {{"awsvpcConfiguration",
           {{"subnets", {"subnet-1", "subnet-2"}},
            {"securityGroups", {"sg-1"}},
            {"assignPublicIp", "DISABLED"}}}}},
        {"schedulingStrategy", "REPLICA"},
        {"deploymentController", {{"type", "ECS"}}},
        {"tags", {{{"key", "team"}, {"value", "platform"}}, {{"key", "env"}, {"value", "prod"}}}},
        {"createdBy", "arn:aws:iam::123456789012:role/deployer"},
        {"enableECSManagedTags", true},
        {"propagateTags", "NONE"},
        {"enableExecuteCommand", false},
    });
  }
  // Called without arguments, dump writes compact text with no indentation or line breaks, so
  // whitespace adds nothing to the parsing that is measured.
  return Json{{"services", std::move(list)}, {"failures", Json::array()}}.dump();
}

// A Cost Explorer GetCostAndUsage page: daily costs grouped by service (metrics are maps).
std::string cost_and_usage_page(int days, int groups) {
  Json results = Json::array();
  // The page holds days times groups entries, 90 x 50 = 4,500 in the benchmark, each with two
  // metrics.
  for (int d = 0; d < days; ++d) {
    Json by_service = Json::array();
    // Amounts are strings, not numbers. std::to_string writes a double with six decimals, so group
    // 2 on day 1 costs "3.740000", while its usage is a product of integers and reads "48".
    for (int g = 0; g < groups; ++g)
      by_service.push_back(
          {{"Keys", {"Service " + std::to_string(g)}},
           {"Metrics",
            {{"UnblendedCost", {{"Amount", std::to_string(g * 1.37 + d)}, {"Unit", "USD"}}},
             {"UsageQuantity", {{"Amount", std::to_string(g * 24)}, {"Unit", "N/A"}}}}}});
    // The day cycles through 10 to 29, so it has two digits and exists in January: d = 19 gives
    // 2024-01-29 and d = 20 gives 2024-01-10 again. Dates therefore repeat over 90 days.
    std::string start = "2024-01-" + std::to_string(10 + d % 20);
    results.push_back({{"TimePeriod", {{"Start", start}, {"End", start}}},
                       {"Total", Json::object()},
                       {"Groups", std::move(by_service)},
                       {"Estimated", false}});
  }
  return Json{{"GroupDefinitions", {{{"Type", "DIMENSION"}, {"Key", "SERVICE"}}}},
              {"ResultsByTime", std::move(results)},
              {"DimensionValueAttributes", Json::array()}}
      .dump();
}

void pugixml_only(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // The document lives inside the loop, so freeing it is timed, as it is for the JSON results.
    // load_buffer parses a copy of the text, which leaves the shared page unchanged for the next
    // iteration.
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(body.data(), body.size()));
  }
  // The byte total lets the library print bytes per second, a figure that can be compared between
  // pages of different sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void json_library_only(benchmark::State& state, const std::string& body) {
  // The parsed value is a temporary destroyed at the end of the statement, so freeing it falls
  // inside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void into_json(benchmark::State& state, const char* service, const char* operation,
               const std::string& body) {
  // The lookups and the response are done once, ahead of the loop, so that only parse_response is
  // timed. The operation name must be one the model has, since the lookup's result is dereferenced
  // at once.
  const auto& model = service_model(service);
  const auto& op = *model.operation(operation);
  HttpResponse response{200, {}, body};
  for (auto _ : state) benchmark::DoNotOptimize(parse_response(model, op, response));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A GetMetricStatistics answer of 336 hourly CPU datapoints, as CloudWatch writes it.
std::string metric_statistics_page(int hours) {
  std::string xml =
      R"(<GetMetricStatisticsResponse xmlns="http://monitoring.amazonaws.com/doc/2010-08-01/">)"
      "<GetMetricStatisticsResult><Label>CPUUtilization</Label><Datapoints>";
  // Starting at midnight UTC makes hour % 24 the hour of day in the timestamp. Hours 8 to 19 get
  // 45.0 and the other twelve 1.5: hour 32 is 2025-06-03T08:00:00Z with 45.0.
  const auto start = tallymere::base::DateTime::utc(2025, 6, 2);
  for (int hour = 0; hour < hours; ++hour)
    xml += "<member><Timestamp>" +
           (start + tallymere::base::hours(hour)).format("%Y-%m-%dT%H:%M:%SZ") +
           "</Timestamp><Average>" + (hour % 24 >= 8 && hour % 24 < 20 ? "45.0" : "1.5") +
           "</Average><Unit>Percent</Unit></member>";
  return xml +
         "</Datapoints></GetMetricStatisticsResult><ResponseMetadata><RequestId>r</RequestId>"
         "</ResponseMetadata></GetMetricStatisticsResponse>";
}

// The 336 hours are 14 days of 24. The page is built on the first call and kept, so the three
// benchmarks that use it read the same text.
const std::string& metric_statistics() {
  static const std::string page = metric_statistics_page(336);
  return page;
}

// The first call comes while a benchmark's arguments are evaluated, ahead of its timed loop, so
// building the 1,000 instances is not measured. Later callers get the same string.
const std::string& instances() {
  static const std::string page = instances_page(1000);
  return page;
}

const std::string& volumes() {
  static const std::string page = volumes_page(1000);
  return page;
}

// Ten services with a hundred events each make the event history the bulk of the page: 1,000 event
// objects against 10 service objects.
const std::string& ecs_services() {
  static const std::string page = ecs_services_page(10, 100);
  return page;
}

const std::string& cost_and_usage() {
  static const std::string page = cost_and_usage_page(90, 50);
  return page;
}

// Benchmarks come in pairs: one parses the text with the library alone, the other goes through
// parse_response. Both take the same static page, so dividing the second time by the first gives
// the cost relative to the bare parser.
void BM_DescribeInstances_Pugixml(benchmark::State& state) { pugixml_only(state, instances()); }
void BM_DescribeInstances_Json(benchmark::State& state) {
  into_json(state, "ec2", "describe_instances", instances());
}
void BM_DescribeVolumes_Pugixml(benchmark::State& state) { pugixml_only(state, volumes()); }
void BM_DescribeVolumes_Json(benchmark::State& state) {
  into_json(state, "ec2", "describe_volumes", volumes());
}
// The body here is JSON, so the baseline is Json::parse in place of pugixml, and the pair is read
// in the same way.
void BM_EcsDescribeServices_JsonLibrary(benchmark::State& state) {
  json_library_only(state, ecs_services());
}
void BM_EcsDescribeServices_Json(benchmark::State& state) {
  into_json(state, "ecs", "describe_services", ecs_services());
}
void BM_GetCostAndUsage_JsonLibrary(benchmark::State& state) {
  json_library_only(state, cost_and_usage());
}
void BM_GetCostAndUsage_Json(benchmark::State& state) {
  into_json(state, "ce", "get_cost_and_usage", cost_and_usage());
}

void BM_GetMetricStatistics_Pugixml(benchmark::State& state) {
  pugixml_only(state, metric_statistics());
}
void BM_GetMetricStatistics_Json(benchmark::State& state) {
  into_json(state, "cloudwatch", "get_metric_statistics", metric_statistics());
}
// Prepared like into_json but timed on parse_datapoints_response. The text is the one the other
// two metric benchmarks read, so the three times can be set side by side.
void BM_GetMetricStatistics_Points(benchmark::State& state) {
  const auto& model = service_model("cloudwatch");
  const auto& op = *model.operation("get_metric_statistics");
  HttpResponse response{200, {}, metric_statistics()};
  for (auto _ : state) benchmark::DoNotOptimize(parse_datapoints_response(model, op, response));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * metric_statistics().size()));
}

BENCHMARK(BM_DescribeInstances_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeInstances_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeVolumes_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeVolumes_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EcsDescribeServices_JsonLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EcsDescribeServices_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCostAndUsage_JsonLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCostAndUsage_Json)->Unit(benchmark::kMillisecond);
// This page has 336 short members and is far smaller than the others, so microseconds are the
// readable unit. The unit changes only how times are printed.
BENCHMARK(BM_GetMetricStatistics_Pugixml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMetricStatistics_Json)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMetricStatistics_Points)->Unit(benchmark::kMicrosecond);

// Reference: copying a finished JSON page (allocating and freeing its nodes) without any XML,
// the part of a parse that only the JSON type decides.
void copy_only(benchmark::State& state, const char* operation, const std::string& body) {
  // The model is fixed to EC2, so the operation must be one of EC2's.
  const auto& ec2 = service_model("ec2");
  auto page = parse_response(ec2, *ec2.operation(operation), HttpResponse{200, {}, body});
  // The page is parsed once, before the loop, and is only read from here on. DoNotOptimize stops
  // the compiler from dropping a copy that nothing else uses.
  for (auto _ : state) {
    auto copy = page;
    benchmark::DoNotOptimize(copy);
  }
}
void BM_DescribeInstances_JsonCopyOnly(benchmark::State& state) {
  copy_only(state, "describe_instances", instances());
}
void BM_DescribeVolumes_JsonCopyOnly(benchmark::State& state) {
  copy_only(state, "describe_volumes", volumes());
}
BENCHMARK(BM_DescribeInstances_JsonCopyOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescribeVolumes_JsonCopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace
