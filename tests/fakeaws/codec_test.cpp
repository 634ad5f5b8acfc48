/*
 * Checks the fake server's codec against the client's own wire code, so that what one side writes
 * the other must read. The table of calls drives two tests: one serializes the parameters as the
 * client does, routes and decodes them, then encodes the output and lets the client parse it; the
 * other sends an error back along the same return path. The remaining tests fill in HttpRequest by
 * hand for virtual-host buckets, unknown actions and unreadable parameters. The Route from
 * route_request links the steps, since decode_request and encode_output work from the operation it
 * found.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/wire/protocol.h"

namespace tallymere::fakeaws {
namespace {

using wire::HttpRequest;

// Key order does not matter on the wire: compare as unordered JSON.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// `operation` must be a snake_case name that the service's model has, because the pointer from the
// lookup is dereferenced at once.
HttpRequest client_request(const wire::ServiceModel& service, const std::string& operation,
                           const Json& params) {
  // The target holds only a scheme and a host. No credentials go in, so the request is unsigned,
  // and the tests pass the signing name or the candidate services to route_request themselves.
  wire::RequestTarget target;
  target.scheme = "http";
  target.host = "127.0.0.1:4566";
  return wire::serialize_request(service, *service.operation(operation), params, target);
}

// Both JSON texts use the member names of the API reference and are compared for equality after
// their trip over the wire. A row may therefore hold only values that come back unchanged: an
// empty list such as Attachments must return as an empty list, and a timestamp in the same
// ISO-8601 spelling.
struct Case {
  const char* service;
  const char* operation;  // snake_case
  const char* params;
  const char* output;
};

// One call per protocol feature: EC2 filters and item lists, query member lists and
// timestamps, JSON 1.0 and 1.1 bodies, REST URI labels, query strings and headers, S3's
// flattened lists, header members, raw payloads and awkward keys.
const Case kCases[] = {
    {"ec2", "describe_volumes",
     R"({"Filters": [{"Name": "status", "Values": ["available", "in-use"]}], "VolumeIds": ["vol-1"], "MaxResults": 5})",
     R"({"Volumes": [{"VolumeId": "vol-1", "Size": 8, "Iops": 100, "Encrypted": false,
                      "CreateTime": "2024-01-15T10:30:00+00:00", "Attachments": [],
                      "Tags": [{"Key": "team", "Value": "a&b <c>"}]}], "NextToken": "t1"})"},
    {"ec2", "describe_regions",
     R"({"AllRegions": false, "RegionNames": ["us-east-1", "eu-west-1"]})",
     R"({"Regions": [{"Endpoint": "ec2.us-east-1.amazonaws.com", "RegionName": "us-east-1",
                      "OptInStatus": "opt-in-not-required"}]})"},
    {"sts", "assume_role",
     R"({"RoleArn": "arn:aws:iam::444455556666:role/Scanner", "RoleSessionName": "tallymere-scanner",
         "DurationSeconds": 3600, "ExternalId": "x y+z"})",
     R"({"Credentials": {"AccessKeyId": "ASIA1", "SecretAccessKey": "s/+=", "SessionToken": "tok",
                         "Expiration": "2026-01-01T01:00:00+00:00"},
         "AssumedRoleUser": {"AssumedRoleId": "AROA1:s", "Arn": "arn:aws:sts::444455556666:assumed-role/Scanner/s"}})"},
    {"elbv2", "describe_load_balancers",
     R"({"LoadBalancerArns": ["arn:1", "arn:2"], "PageSize": 10})",
     R"({"LoadBalancers": [{"LoadBalancerArn": "arn:1", "Type": "application",
                            "AvailabilityZones": [{"ZoneName": "us-east-1a"}],
                            "CreatedTime": "2023-05-01T00:00:00.123000+00:00"}], "NextMarker": "m"})"},
    {"cloudwatch", "get_metric_statistics",
     R"({"Namespace": "AWS/EC2", "MetricName": "CPUUtilization",
         "Dimensions": [{"Name": "InstanceId", "Value": "i-1"}],
         "StartTime": "2024-01-01T00:00:00+00:00", "EndTime": "2024-01-08T00:00:00+00:00",
         "Period": 3600, "Statistics": ["Average", "Maximum"]})",
     R"({"Label": "CPUUtilization", "Datapoints": [{"Timestamp": "2024-01-01T00:00:00+00:00",
                                                    "Average": 1.5, "Maximum": 5.0, "Unit": "Percent"}]})"},
    {"dynamodb", "describe_table", R"({"TableName": "orders"})",
     R"({"Table": {"TableName": "orders", "ItemCount": 12, "TableSizeBytes": 1024,
                   "CreationDateTime": "2023-03-01T12:00:00+00:00",
                   "BillingModeSummary": {"BillingMode": "PROVISIONED"},
                   "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}}})"},
    {"logs", "describe_log_groups",
     R"({"logGroupNamePrefix": "/aws/", "limit": 2, "nextToken": "n"})",
     R"({"logGroups": [{"logGroupName": "/aws/lambda/x", "creationTime": 1700000000000, "storedBytes": 0}]})"},
    {"lambda", "get_function",
     R"({"FunctionName": "arn:aws:lambda:us-east-1:1:function:my fn", "Qualifier": "$LATEST"})",
     R"({"Configuration": {"FunctionName": "my fn", "MemorySize": 128, "Runtime": "python3.12",
                           "LastModified": "2024-01-01T00:00:00.000+0000"}, "Tags": {"team": "a"}})"},
    {"lambda", "list_functions", R"({"Marker": "m 1", "MaxItems": 50})",
     R"({"Functions": [{"FunctionName": "f", "Architectures": ["x86_64"]}], "NextMarker": "m2"})"},
    {"bedrock", "list_provisioned_model_throughputs",
     R"({"maxResults": 1, "statusEquals": "InService"})",
     R"({"provisionedModelSummaries": [{"provisionedModelName": "p", "modelUnits": 1,
                                        "creationTime": "2024-02-01T00:00:00+00:00"}]})"},
    {"s3", "list_objects_v2",
     R"({"Bucket": "my-bucket", "Prefix": "logs/a b+c/", "MaxKeys": 2, "ContinuationToken": "c/=1"})",
     R"({"IsTruncated": true, "Contents": [{"Key": "logs/a b+c/1", "Size": 3, "StorageClass": "STANDARD",
                                            "LastModified": "2024-01-15T10:30:00+00:00"},
                                           {"Key": "logs/a b+c/2", "Size": 4}],
         "Name": "my-bucket", "KeyCount": 2, "NextContinuationToken": "c2"})"},
    {"s3", "list_buckets", R"({})",
     R"({"Buckets": [{"Name": "a", "CreationDate": "2020-01-01T00:00:00+00:00"}, {"Name": "b"}],
         "Owner": {"DisplayName": "me", "ID": "id1"}})"},
    {"s3", "get_bucket_location", R"({"Bucket": "eu-bucket"})",
     R"({"LocationConstraint": "eu-west-1"})"},
    {"s3", "get_bucket_tagging", R"({"Bucket": "b"})",
     R"({"TagSet": [{"Key": "owner", "Value": "x"}]})"},
    {"s3", "get_object", R"({"Bucket": "b", "Key": "dir/a b+c~%.txt", "Range": "bytes=0-3"})",
     R"({"Body": "hello", "ContentLength": 5, "ContentType": "text/plain", "ETag": "\"e\"",
         "LastModified": "2024-01-15T10:30:00+00:00", "Metadata": {"owner": "me"}})"},
    {"s3", "put_object", R"({"Bucket": "b", "Key": "scans/t/20240101T000000Z.json", "Body": "{}",
                             "ContentType": "application/json"})",
     R"({"ETag": "\"abc\""})"},
};

// The client code acts as the reference in both directions: its serializer makes the request that
// the codec decodes, and its parser reads the response that the codec encodes. A change to the
// codec that the client would not understand shows up as a difference in the JSON.
TEST(CodecTest, DecodesWhatOurClientSendsAndEncodesWhatItReads) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    const auto& service = wire::service_model(c.service);
    const Json params = Json::parse(c.params);
    const HttpRequest request = client_request(service, c.operation, params);

    // The candidates come from the signing name, as in Endpoint::handle. Where several services
    // share one signing name, the router has to pick the operation from among them all.
    Route route = route_request(services_signed_as(service.signing_name()), request);
    // An assertion that stops the test, because the lines below dereference the operation.
    ASSERT_NE(route.operation, nullptr) << request.method << " " << request.path;
    EXPECT_EQ(route.operation->python_name, c.operation);
    // Types count as well as text. MaxResults leaves as 5 and travels to EC2 as form text, so the
    // decoder must turn it back into the number 5; the string "5" would compare unequal.
    EXPECT_EQ(unordered(decode_request(route, request)), unordered(params));

    const Json output = Json::parse(c.output);
    wire::HttpResponse response = encode_output(route, output, "req-1");
    // The operation is the one the router found, so the parser reads the response by the same
    // output shape that encode_output was given.
    Json parsed = wire::parse_response(service, *route.operation, response);
    // The parser adds this member to what the service sent. The table's outputs do not list it, so
    // leaving it in would make the comparison fail.
    parsed.erase("ResponseMetadata");
    EXPECT_EQ(unordered(parsed), unordered(output)) << response.body;
  }
}

// Runs over the same table as the round trip, so the error form is tried for each service there
// and for operations whose normal output is a raw body, such as S3's get_object.
TEST(CodecTest, ErrorsComeBackAsTheServicesCodeAndMessage) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    const auto& service = wire::service_model(c.service);
    const HttpRequest request = client_request(service, c.operation, Json::parse(c.params));
    const ErrorSpec error{"AccessDenied", "User is not authorized to do this", 403};
    // The lookup takes the snake_case name, while encode_error is given the model's `name`, the
    // form that Endpoint::handle passes too.
    wire::HttpResponse response =
        encode_error(&service, service.operation(c.operation)->name, error, "req-9", request);
    EXPECT_EQ(response.status, 403);
    try {
      wire::parse_response(service, *service.operation(c.operation), response);
      // Reached only when the parser returns instead of throwing. Without this line an error read
      // as a normal output would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const AwsError& e) {
      // The code, the message and the HTTP status must each survive, since callers of the client
      // see the failure only through this exception.
      EXPECT_EQ(e.code(), "AccessDenied");
      EXPECT_EQ(e.message(), "User is not authorized to do this");
      EXPECT_EQ(e.http_status(), 403);
    }
  }
}

TEST(CodecTest, S3VirtualHostAddressesNameTheBucket) {
  const auto& s3 = wire::service_model("s3");
  // `upload_id` comes last and has a default, so that rows without the query member can leave it
  // out.
  struct HostCase {
    const char* host;
    const char* path;
    const char* operation;
    const char* bucket;
    const char* key;                  // nullptr: no key
    const char* upload_id = nullptr;  // the uploadId query member
  };
  // In the first row the bucket comes from the host's first label, and the path "/dir/k%20ey.txt"
  // gives the key "dir/k ey.txt": the leading slash goes and %20 becomes a blank. In the third row
  // "/x/" gives "x/", as a trailing slash belongs to the key. With an IP address as host, the
  // bucket is the first path segment instead.
  const HostCase cases[] = {
      {"my-bucket.localhost:4566", "/dir/k%20ey.txt", "get_object", "my-bucket", "dir/k ey.txt"},
      {"my-bucket.s3.eu-west-1.amazonaws.com", "/", "list_objects", "my-bucket", nullptr},
      {"my-bucket.s3.amazonaws.com", "/x/", "get_object", "my-bucket", "x/"},
      {"127.0.0.1:4566", "/my-bucket/a/b", "get_object", "my-bucket", "a/b"},
      // Same method and URI as GetObject: the required uploadId tells ListParts apart.
      {"127.0.0.1:4566", "/my-bucket/a/b", "list_parts", "my-bucket", "a/b", "VXBsb2Fk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + std::string(c.path));
    HttpRequest request;
    request.method = "GET";
    request.host = c.host;
    request.path = c.path;
    if (c.upload_id) request.query.emplace_back("uploadId", c.upload_id);
    // S3 is the only candidate, so the choice rests on the method, host, path and query alone.
    Route route = route_request({&s3}, request);
    ASSERT_NE(route.operation, nullptr);
    EXPECT_EQ(route.operation->python_name, c.operation);
    Json params = decode_request(route, request);
    EXPECT_EQ(params["Bucket"], c.bucket);
    // A null key marks a request on the bucket itself, for which there is no text to compare.
    if (c.key) {
      EXPECT_EQ(params["Key"], c.key);
    }
    if (c.upload_id) {
      EXPECT_EQ(params["UploadId"], c.upload_id);
    }
  }
}

// Each row must miss in the router, get the error code its protocol uses, and then be readable by
// the client as that same code.
TEST(CodecTest, UnknownActionsGetEachProtocolsAnswer) {
  struct MissCase {
    const char* service;
    const char* method;
    const char* path;
    const char* header;  // X-Amz-Target
    const char* body;
    const char* code;
  };
  // The rows hold only while the models lack these operations. Adding one to a model, say
  // RunInstances to EC2, makes the router find it, and the row then needs another name.
  const MissCase cases[] = {
      {"ec2", "POST", "/", nullptr, "Action=RunInstances&Version=2016-11-15", "InvalidAction"},
      {"sts", "POST", "/", nullptr, "Action=GetSessionToken&Version=2011-06-15", "InvalidAction"},
      {"dynamodb", "POST", "/", "DynamoDB_20120810.PutItem", "{}", "UnknownOperationException"},
      {"logs", "POST", "/", "Logs_20140328.DescribeLogGroupz", "{}", "UnknownOperationException"},
      {"lambda", "DELETE", "/2015-03-31/functions/f", nullptr, "", "UnknownOperationException"},
      {"s3", "POST", "/b?restore", nullptr, "", "InvalidRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const auto& service = wire::service_model(c.service);
    HttpRequest request;
    request.method = c.method;
    request.host = "127.0.0.1:4566";
    request.path = c.path;
    request.body = c.body;
    // Only the JSON services name their action in this header; the other rows leave it unset.
    if (c.header) request.set_header("X-Amz-Target", c.header);
    // These two services carry the action as a form field in the body, so the request declares the
    // form content type.
    if (std::string(c.service) == "ec2" || std::string(c.service) == "sts") {
      request.set_header("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    }
    Route route = route_request({&service}, request);
    ASSERT_EQ(route.operation, nullptr);
    // The route still describes the miss although its operation is null, and that is what the
    // answer is built from.
    const ErrorSpec error = unknown_action(route);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.status, 400);
    // Whatever the operation, our client reads the error the server encodes.
    const auto& some_op = *service.operation(service.operation_names().front());
    try {
      // The operation name is empty because none was matched, so the encoder has to manage with
      // the service alone.
      wire::parse_response(service, some_op, encode_error(&service, "", error, "r", request));
      ADD_FAILURE() << "no error";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

// Covers two kinds of bad input: one member whose text does not fit its type, and a body that
// cannot be parsed at all.
TEST(CodecTest, UnreadableParametersAreRefused) {
  const auto& ec2 = wire::service_model("ec2");
  HttpRequest request;
  request.method = "POST";
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  // "many" is no number, yet the request still routes, because routing needs the Action field and
  // not the parameters. The fault must surface in decode_request.
  request.body = "Action=DescribeVolumes&Version=2016-11-15&MaxResults=many";
  Route route = route_request({&ec2}, request);
  ASSERT_NE(route.operation, nullptr);
  try {
    decode_request(route, request);
    ADD_FAILURE() << "accepted";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.error.code, "ValidationError");
    // The message has to name the offending parameter, or the caller could not tell which one was
    // refused.
    EXPECT_NE(e.error.message.find("MaxResults"), std::string::npos);
  }
  const auto& ddb = wire::service_model("dynamodb");
  // Method and path keep their defaults, as the X-Amz-Target header is what selects a JSON
  // operation.
  HttpRequest json;
  json.set_header("X-Amz-Target", "DynamoDB_20120810.DescribeTable");
  json.body = "{not json";
  route = route_request({&ddb}, json);
  // The fault lies in the body as a whole and not in one member, so only the exception's type is
  // checked.
  EXPECT_THROW(decode_request(route, json), DecodeError);
}

}  // namespace
}  // namespace tallymere::fakeaws
