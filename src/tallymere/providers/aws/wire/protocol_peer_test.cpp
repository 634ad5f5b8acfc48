// The protocols compared with an independent AWS client: botocore builds the same calls
// (tests/peers/botocore_requests.py) and both requests must agree on method, path, query,
// modelled headers and body; botocore's parsers read the same answers
// (tests/peers/botocore_responses.py) into the same values.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/peer_process.h"
#include "tallymere/providers/aws/wire/protocol.h"

namespace tallymere::providers::aws::wire {
namespace {

// One request comparison. Both members point at string literals, which live for the whole program,
// so nothing here owns memory. The call stays text until the test parses it, so a typo in its JSON
// shows up as an exception when the test runs and not at compile time.
struct PeerCase {
  // Printed with a failure through SCOPED_TRACE. It plays no part in the comparison, and the peer
  // process never receives it.
  const char* label;
  // The same parsed JSON is sent to the peer and read by expect_same_request, so a key means the
  // same thing to both sides only if both read it. On our side a missing "params" becomes an empty
  // object, "region" defaults to us-east-1 and "addressing_style" to path.
  const char* call;  // {"service", "operation", "params", ["region"], ["addressing_style"]}
};

// A case needs nothing but its entry here, since the test walks the array. The first `)"` inside a
// raw string ends the literal, so the JSON must not contain that pair of characters. Athena's
// ClientRequestToken is given because botocore fills in a random idempotency token when one is
// left out, and a random value could never match. The CloudWatch EndTime carries a +02:00 offset
// and a fraction, so both sides must also agree on how a time zone and microseconds are written.
const PeerCase kCases[] = {
    // query
    {"sts_assume_role_nested_lists",
     R"({"service": "sts", "operation": "assume_role", "params": {"RoleArn": "arn:aws:iam::123456789012:role/Scan",
         "RoleSessionName": "tallymere scan", "DurationSeconds": 900,
         "PolicyArns": [{"arn": "arn:aws:iam::aws:policy/ReadOnlyAccess"}],
         "Tags": [{"Key": "team", "Value": "fin ops"}, {"Key": "env", "Value": "prod&co"}]}})"},
    {"sts_get_caller_identity_no_input",
     R"({"service": "sts", "operation": "get_caller_identity"})"},
    {"elbv2_structure_list",
     R"({"service": "elbv2", "operation": "describe_target_health", "params": {
         "TargetGroupArn": "arn:aws:elasticloadbalancing:us-east-1:1:targetgroup/tg/1",
         "Targets": [{"Id": "i-1", "Port": 80}, {"Id": "i-2"}]}})"},
    {"elbv2_string_list",
     R"({"service": "elbv2", "operation": "describe_tags", "params": {"ResourceArns": ["a", "b"]}})"},
    {"cloudwatch_timestamps_and_dimensions",
     R"({"service": "cloudwatch", "operation": "get_metric_statistics", "params": {
         "Namespace": "AWS/EC2", "MetricName": "CPUUtilization",
         "Dimensions": [{"Name": "InstanceId", "Value": "i-1"}],
         "StartTime": "2024-01-15T10:30:00Z", "EndTime": "2024-01-16T10:30:00.250000+02:00",
         "Period": 3600, "Statistics": ["Average", "Maximum"], "ExtendedStatistics": ["p99.5"]}})"},
    {"cloudwatch_empty_list", R"({"service": "cloudwatch", "operation": "list_metrics", "params": {
         "Namespace": "AWS/NATGateway", "Dimensions": []}})"},
    {"rds_filters", R"({"service": "rds", "operation": "describe_db_instances", "params": {
         "Filters": [{"Name": "engine", "Values": ["postgres", "mysql"]}], "MaxRecords": 20}})"},
    {"elasticache_boolean",
     R"({"service": "elasticache", "operation": "describe_cache_clusters", "params": {
         "ShowCacheNodeInfo": true, "MaxRecords": 100}})"},
    // ec2
    {"ec2_filters_and_ids", R"({"service": "ec2", "operation": "describe_volumes", "params": {
         "Filters": [{"Name": "status", "Values": ["available"]}, {"Name": "tag:Name", "Values": ["a b", "c=d"]}],
         "VolumeIds": ["vol-1", "vol-2"], "MaxResults": 500}})"},
    {"ec2_boolean_false",
     R"({"service": "ec2", "operation": "describe_regions", "params": {"AllRegions": false}})"},
    {"ec2_query_names", R"({"service": "ec2", "operation": "describe_snapshots", "params": {
         "OwnerIds": ["self"], "SnapshotIds": ["snap-1"], "RestorableByUserIds": ["123"]}})"},
    {"ec2_launch_template_versions",
     R"({"service": "ec2", "operation": "describe_launch_template_versions", "params": {
         "LaunchTemplateId": "lt-1", "Versions": ["$Latest", "$Default"]}})"},
    {"ec2_images_owners", R"({"service": "ec2", "operation": "describe_images", "params": {
         "Owners": ["self"], "ImageIds": ["ami-1"], "IncludeDeprecated": true}})"},
    // json 1.0 and 1.1
    {"dynamodb_create_table", R"({"service": "dynamodb", "operation": "create_table", "params": {
         "TableName": "costs", "BillingMode": "PAY_PER_REQUEST",
         "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
         "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"}],
         "Tags": [{"Key": "k", "Value": "v"}]}})"},
    {"ce_nested_filter", R"({"service": "ce", "operation": "get_cost_and_usage", "params": {
         "TimePeriod": {"Start": "2024-01-01", "End": "2024-02-01"}, "Granularity": "MONTHLY",
         "Metrics": ["UnblendedCost"], "Filter": {"Dimensions": {"Key": "SERVICE", "Values": ["Amazon EC2"]}},
         "GroupBy": [{"Type": "DIMENSION", "Key": "REGION"}]}})"},
    {"logs_lower_case_members",
     R"({"service": "logs", "operation": "describe_log_groups", "params": {
         "limit": 50, "logGroupNamePrefix": "/aws/lambda/"}})"},
    {"athena_given_token",
     R"({"service": "athena", "operation": "start_query_execution", "params": {
         "QueryString": "SELECT 1", "ClientRequestToken": "0123456789abcdef0123456789abcdef",
         "QueryExecutionContext": {"Database": "cur"}, "ResultConfiguration": {"OutputLocation": "s3://b/p/"}}})"},
    {"cloudtrail_empty_body", R"({"service": "cloudtrail", "operation": "describe_trails"})"},
    {"sagemaker_timestamp_body",
     R"({"service": "sagemaker", "operation": "list_training_jobs", "params": {
         "CreationTimeAfter": "2024-01-15T10:30:00Z", "MaxResults": 10}})"},
    {"ecs_lists", R"({"service": "ecs", "operation": "describe_services", "params": {
         "cluster": "c", "services": ["s1", "s2"], "include": ["TAGS"]}})"},
    {"compute_optimizer_filters",
     R"({"service": "compute-optimizer", "operation": "get_ec2_instance_recommendations",
         "params": {"maxResults": 10, "filters": [{"name": "Finding", "values": ["Overprovisioned"]}]}})"},
    // rest-json
    {"lambda_uri_and_query", R"({"service": "lambda", "operation": "get_function", "params": {
         "FunctionName": "my-fn", "Qualifier": "$LATEST"}})"},
    {"lambda_uri_arn",
     R"({"service": "lambda", "operation": "list_provisioned_concurrency_configs", "params": {
         "FunctionName": "arn:aws:lambda:us-east-1:123456789012:function:f", "MaxItems": 5}})"},
    {"lambda_query_only", R"({"service": "lambda", "operation": "list_functions", "params": {
         "MaxItems": 10, "Marker": "a b+c"}})"},
    // rest-xml
    {"s3_list_objects_path_style", R"({"service": "s3", "operation": "list_objects_v2", "params": {
         "Bucket": "my-bucket", "Prefix": "a b/", "MaxKeys": 5, "ContinuationToken": "x+y=", "FetchOwner": true,
         "EncodingType": "url"}})"},
    {"s3_put_object_virtual_key_encoding",
     R"({"service": "s3", "operation": "put_object", "addressing_style": "virtual",
         "params": {"Bucket": "my-bucket", "Key": "a b/c+d~e/\u00fc.txt", "Body": "hello",
                    "Metadata": {"owner": "me"}, "ContentType": "text/plain"}})"},
    {"s3_get_object_path_style", R"({"service": "s3", "operation": "get_object", "params": {
         "Bucket": "my-bucket", "Key": "dir/file name+1.txt", "Range": "bytes=0-9"}})"},
    {"s3_head_object_timestamp_header", R"({"service": "s3", "operation": "head_object", "params": {
         "Bucket": "my-bucket", "Key": "k", "IfModifiedSince": "2024-01-15T10:30:00Z"}})"},
    {"s3_create_bucket_xml_body",
     R"({"service": "s3", "operation": "create_bucket", "region": "eu-west-1", "params": {
         "Bucket": "my-bucket", "CreateBucketConfiguration": {"LocationConstraint": "eu-west-1"}}})"},
    {"s3_get_bucket_location_subresource",
     R"({"service": "s3", "operation": "get_bucket_location", "params": {
         "Bucket": "my-bucket"}})"},
    {"s3_list_multipart_uploads_virtual",
     R"({"service": "s3", "operation": "list_multipart_uploads",
         "addressing_style": "virtual", "params": {"Bucket": "my-bucket", "Prefix": "p"}})"},
    {"s3_delete_object_virtual",
     R"({"service": "s3", "operation": "delete_object", "addressing_style": "virtual",
         "params": {"Bucket": "my-bucket", "Key": "x/y z"}})"},
};

// Headers that belong to signing, transport or client identity rather than the operation.
const std::set<std::string> kTransportHeaders = {
    "user-agent",           "x-amz-date",          "authorization", "amz-sdk-invocation-id",
    "amz-sdk-request",      "content-length",      "content-md5",   "expect",
    "x-amz-content-sha256", "x-amz-security-token"};

// Makes two JSON bodies comparable without regard to member order: nlohmann::json keeps object
// keys sorted, so {"b":1,"a":2} equals {"a":2,"b":1}. The order of array elements still counts.
nlohmann::json unordered(const std::string& text) {
  // The parser throws on empty input, so an empty body is read as "{}". The two therefore compare
  // as equal, which is why the caller decides when this function may be used. Any other text that
  // is not JSON throws and ends the running test.
  return nlohmann::json::parse(text.empty() ? "{}" : text);
}

// Serialises one call and checks it against the peer's description of the same request. It has to
// return void because the ASSERT macros leave by a plain return. They leave only this function, so
// the loop in the test goes on to the next case, while an exception thrown in here ends the whole
// test.
void expect_same_request(const Json& call, const Json& expected) {
  // Comes first because an answer holding "error" is not a request that the checks below could
  // read. The streamed expected["error"] is evaluated only when the assertion fails, so the key
  // may be absent in the normal case.
  ASSERT_FALSE(expected.contains("error")) << expected["error"];
  const ServiceModel& service = service_model(call["service"].get<std::string>());
  const OperationModel* op = service.operation(call["operation"].get<std::string>());
  // The pointer is dereferenced in the serialize_request call below, so a name the model does not
  // know has to stop the function here.
  ASSERT_NE(op, nullptr);
  // The scheme and base_path keep their defaults, "https" and "", so no case here covers a custom
  // endpoint with a path prefix.
  RequestTarget target;
  // The region has no other use than choosing the host name on the next line; serialize_request
  // does not take one.
  std::string region = call.value("region", "us-east-1");
  // us-east-1 gives "s3.amazonaws.com" and eu-west-1 gives "s3.eu-west-1.amazonaws.com". The S3
  // host is set whatever the service is, which is why the host is compared for S3 alone further
  // down.
  target.host = region == "us-east-1" ? "s3.amazonaws.com" : "s3." + region + ".amazonaws.com";
  target.s3_virtual_host = call.value("addressing_style", "path") == "virtual";
  // Calls without input, such as get_caller_identity and describe_trails, have no "params" and are
  // serialised from an empty object. Parameters that fail validation throw from here and are not
  // reported as a mismatch.
  HttpRequest request =
      serialize_request(service, *op, call.value("params", Json::object()), target);

  EXPECT_EQ(request.method, expected["method"]);
  // Compared as plain text, so a difference in escaping alone, such as "+" against "%2B", is a
  // failure. The S3 keys with spaces, "+", "~" and a non-ASCII letter depend on this.
  EXPECT_EQ(request.path, expected["path"]);
  // For other services request.host derives from the S3 host put into the target above and says
  // nothing about the real endpoint. For S3 the check shows whether the bucket went into the host
  // name or stayed in the path.
  if (service.client_name() == "s3") {
    EXPECT_EQ(request.host, expected["host"]);
  }
  // The query is compared as a list of [name, value] pairs and not as an object, so order and
  // repeated names count. Starting from an empty array makes a request without a query compare as
  // [].
  Json query = Json::array();
  for (const auto& [name, value] : request.query) query.push_back({name, value});
  EXPECT_EQ(query, expected["query"]);

  // Header names are case-insensitive in HTTP, so both sides are keyed by the lower-case name,
  // which also drops their order. If a name is repeated, the last value wins.
  std::map<std::string, std::string> ours, theirs;
  for (const auto& [name, value] : request.headers) ours[base::ascii_lower(name)] = value;
  // Only the peer's headers are filtered. A header from kTransportHeaders that serialize_request
  // produced itself would stay in ours and fail the comparison, so the serialiser must leave those
  // to later steps.
  for (const auto& [name, value] : expected["headers"].items())
    if (!kTransportHeaders.count(base::ascii_lower(name)))
      theirs[base::ascii_lower(name)] = value.get<std::string>();
  // Whole maps are compared, so a header missing on either side fails as much as a wrong value.
  // For put_object this covers the content type and the header made from Metadata.
  EXPECT_EQ(ours, theirs);

  const std::string& protocol = service.protocol();
  // JSON bodies are compared by content. An empty rest-json body is kept out of this branch
  // because unordered() would treat it as "{}"; in the exact comparison below the peer's body must
  // be empty too, as for a Lambda GET. For the plain json protocol an empty body and "{}" count as
  // the same.
  if (protocol == "json" || (protocol == "rest-json" && !request.body.empty())) {
    EXPECT_EQ(unordered(request.body), unordered(expected["body"].get<std::string>()));
  } else {
    // Query, ec2 and rest-xml bodies must match byte for byte, including the order of form
    // parameters or XML elements and their escaping.
    EXPECT_EQ(request.body, expected["body"]);
  }
}

// One run of the peer script answers the whole batch. Its answers carry no label, so the position
// in the array is the only link between a case, its call and its answer.
TEST(PeerRequests, MatchBotocoreForEveryProtocol) {
  Json calls = Json::array();
  for (const auto& c : kCases) calls.push_back(Json::parse(c.call));
  // TALLYMERE_SOURCE_DIR must be a macro that expands to a string literal, since it is joined to
  // its neighbours at compile time. The interpreter is given by its full path, so botocore has to
  // be importable by that Python and not merely by one in an active virtual environment.
  Json peer = testing_peer::run_json(
      "/usr/bin/python3 " TALLYMERE_SOURCE_DIR "/tests/peers/botocore_requests.py", calls);
  // The size must match before peer[i] is read below. The type is tested first because an object,
  // too, has a size and could pass by chance. A failure here ends the test, as no case can be
  // compared.
  ASSERT_TRUE(peer.is_array() && peer.size() == calls.size())
      << "the botocore peer gave no usable answer";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The checks sit in a helper shared by all the cases, so their line numbers do not tell which
    // one failed. The trace adds the label and is dropped at the end of each round.
    SCOPED_TRACE(kCases[i].label);
    expect_same_request(calls[i], peer[i]);
  }
}

}  // namespace
}  // namespace tallymere::providers::aws::wire

namespace tallymere::providers::aws::wire {
namespace {

// Responses that botocore's parsers read too; both must give the same values, of the same
// JSON types (an integer stays an integer, 5.0 stays a real).
struct PeerResponse {
  const char* label;
  // The body is a string even when it holds JSON, which is why the quotes inside such bodies are
  // escaped. "headers" may be left out; "status" and "body" are read without a default and must be
  // present.
  const char* response;  // {"service", "operation", "status", ["headers"], "body"}
};

// Each body stays on one line because JSON does not allow a raw line break inside a string. The
// values are picked for their types: a Sum of "12" is a double in the model and must come out as
// 12.0, while a coreCount of "1" stays an integer. DynamoDB's 1705314600.5 is epoch seconds,
// 2024-01-15 10:30:00.5 UTC, whereas the creationTime of logs is a plain integer in milliseconds.
// Elements such as <groupSet/> check that an empty list is treated alike on both sides.
const PeerResponse kResponses[] = {
    {"query_wrapper", R"({"service": "sts", "operation": "assume_role", "status": 200, "body":
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken><Expiration>2024-01-15T11:30:00.120Z</Expiration></Credentials><PackedPolicySize>6</PackedPolicySize></AssumeRoleResult></AssumeRoleResponse>"})"},
    {"query_lists",
     R"({"service": "elbv2", "operation": "describe_load_balancers", "status": 200, "body":
      "<DescribeLoadBalancersResponse><DescribeLoadBalancersResult><LoadBalancers><member><LoadBalancerArn>arn</LoadBalancerArn><Type>application</Type><CreatedTime>2024-01-15T10:30:00Z</CreatedTime><AvailabilityZones><member><ZoneName>a</ZoneName><LoadBalancerAddresses/></member></AvailabilityZones><SecurityGroups/></member></LoadBalancers><NextMarker>m</NextMarker></DescribeLoadBalancersResult></DescribeLoadBalancersResponse>"})"},
    {"query_reals",
     R"({"service": "cloudwatch", "operation": "get_metric_statistics", "status": 200, "body":
      "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Label>L</Label><Datapoints><member><Timestamp>2024-01-15T10:00:00Z</Timestamp><Average>5.0</Average><Sum>12</Sum><Unit>Count</Unit></member><member><Timestamp>2024-01-15T11:00:00Z</Timestamp><Maximum>0.25</Maximum></member></Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>"})"},
    {"query_tag_list",
     R"({"service": "rds", "operation": "list_tags_for_resource", "status": 200, "body":
      "<ListTagsForResourceResponse><ListTagsForResourceResult><TagList><Tag><Key>k</Key><Value>v</Value></Tag></TagList></ListTagsForResourceResult></ListTagsForResourceResponse>"})"},
    {"ec2_instances",
     R"({"service": "ec2", "operation": "describe_instances", "status": 200, "body":
      "<DescribeInstancesResponse><reservationSet><item><reservationId>r-1</reservationId><ownerId>1</ownerId><groupSet/><instancesSet><item><instanceId>i-1</instanceId><instanceState><code>80</code><name>stopped</name></instanceState><instanceType>t3.micro</instanceType><launchTime>2024-01-15T10:30:00.000Z</launchTime><stateTransitionReason>User initiated (2024-02-01 10:00:00 GMT)</stateTransitionReason><blockDeviceMapping><item><deviceName>/dev/xvda</deviceName><ebs><volumeId>vol-1</volumeId><deleteOnTermination>true</deleteOnTermination></ebs></item></blockDeviceMapping><tagSet><item><key>Name</key><value>web</value></item></tagSet><cpuOptions><coreCount>1</coreCount><threadsPerCore>2</threadsPerCore></cpuOptions></item></instancesSet></item></reservationSet></DescribeInstancesResponse>"})"},
    {"ec2_addresses_empty",
     R"({"service": "ec2", "operation": "describe_addresses", "status": 200, "body":
      "<DescribeAddressesResponse><requestId>r</requestId><addressesSet/></DescribeAddressesResponse>"})"},
    {"ec2_snapshots",
     R"({"service": "ec2", "operation": "describe_snapshots", "status": 200, "body":
      "<DescribeSnapshotsResponse><snapshotSet><item><snapshotId>snap-1</snapshotId><volumeId>vol-1</volumeId><status>completed</status><startTime>2023-05-01T00:00:00.000Z</startTime><progress>100%</progress><volumeSize>8</volumeSize><encrypted>false</encrypted><storageTier>standard</storageTier></item></snapshotSet></DescribeSnapshotsResponse>"})"},
    {"json_epoch_and_maps",
     R"({"service": "dynamodb", "operation": "describe_table", "status": 200, "body":
      "{\"Table\": {\"TableName\": \"t\", \"CreationDateTime\": 1705314600.5, \"ItemCount\": 3, \"TableSizeBytes\": 10, \"BillingModeSummary\": {\"BillingMode\": \"PROVISIONED\"}, \"ProvisionedThroughput\": {\"ReadCapacityUnits\": 5, \"WriteCapacityUnits\": 1}, \"KeySchema\": [{\"AttributeName\": \"pk\", \"KeyType\": \"HASH\"}]}}"})"},
    {"json_cost_explorer",
     R"({"service": "ce", "operation": "get_savings_plans_utilization_details", "status": 200, "body":
      "{\"SavingsPlansUtilizationDetails\": [{\"SavingsPlanArn\": \"arn\", \"Attributes\": {\"region\": \"us-east-1\"}, \"Utilization\": {\"TotalCommitment\": \"10\", \"UtilizationPercentage\": \"50\"}}], \"TimePeriod\": {\"Start\": \"2024-01-01\", \"End\": \"2024-02-01\"}}"})"},
    {"json_logs", R"({"service": "logs", "operation": "describe_log_groups", "status": 200, "body":
      "{\"logGroups\": [{\"logGroupName\": \"/aws/lambda/f\", \"creationTime\": 1705314600000, \"storedBytes\": 0, \"retentionInDays\": 7}]}"})"},
    {"rest_json", R"({"service": "lambda", "operation": "list_functions", "status": 200, "body":
      "{\"Functions\": [{\"FunctionName\": \"f\", \"Runtime\": \"python3.12\", \"MemorySize\": 128, \"Timeout\": 3, \"CodeSize\": 300, \"LastModified\": \"2024-01-15T10:30:00.000+0000\", \"Architectures\": [\"x86_64\"], \"EphemeralStorage\": {\"Size\": 512}}], \"NextMarker\": \"n\"}"})"},
    {"rest_xml_listing", R"({"service": "s3", "operation": "list_objects_v2", "status": 200, "body":
      "<ListBucketResult><Name>b</Name><Prefix>p/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken><Contents><Key>p/a b.txt</Key><LastModified>2024-01-15T10:30:00.000Z</LastModified><ETag>&quot;e&quot;</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass></Contents><CommonPrefixes><Prefix>p/x/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>p/y/</Prefix></CommonPrefixes></ListBucketResult>"})"},
    {"rest_xml_uploads",
     R"({"service": "s3", "operation": "list_multipart_uploads", "status": 200, "body":
      "<ListMultipartUploadsResult><Bucket>b</Bucket><KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker><NextKeyMarker>k</NextKeyMarker><MaxUploads>1000</MaxUploads><IsTruncated>false</IsTruncated><Upload><Key>k</Key><UploadId>u</UploadId><Initiator><ID>i</ID><DisplayName>d</DisplayName></Initiator><StorageClass>STANDARD</StorageClass><Initiated>2024-01-15T10:30:00.000Z</Initiated></Upload></ListMultipartUploadsResult>"})"},
    {"rest_xml_lifecycle",
     R"({"service": "s3", "operation": "get_bucket_lifecycle_configuration", "status": 200, "body":
      "<LifecycleConfiguration><Rule><ID>r</ID><Filter><And><Prefix>p</Prefix><Tag><Key>k</Key><Value>v</Value></Tag></And></Filter><Status>Enabled</Status><Transition><Days>30</Days><StorageClass>GLACIER</StorageClass></Transition><Expiration><Date>2025-01-01T00:00:00Z</Date></Expiration></Rule></LifecycleConfiguration>"})"},
    {"rest_xml_headers",
     R"({"service": "s3", "operation": "head_object", "status": 200, "body": "", "headers": {
      "Content-Length": "11", "Last-Modified": "Mon, 15 Jan 2024 10:30:00 GMT", "ETag": "\"abc\"",
      "x-amz-meta-owner": "me", "x-amz-storage-class": "STANDARD_IA", "x-amz-missing-meta": "2"}})"},
    {"error_query", R"({"service": "sts", "operation": "get_caller_identity", "status": 403, "body":
      "<ErrorResponse><Error><Type>Sender</Type><Code>ExpiredToken</Code><Message>expired</Message></Error><RequestId>r</RequestId></ErrorResponse>"})"},
    {"error_ec2", R"({"service": "ec2", "operation": "describe_volumes", "status": 400, "body":
      "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>You are not authorized</Message></Error></Errors><RequestID>r</RequestID></Response>"})"},
    {"error_json", R"({"service": "ce", "operation": "get_cost_and_usage", "status": 400, "body":
      "{\"__type\": \"com.amazon.coral.service#AccessDeniedException\", \"Message\": \"denied\"}"})"},
    {"error_rest_xml",
     R"({"service": "s3", "operation": "get_bucket_tagging", "status": 404, "body":
      "<Error><Code>NoSuchTagSet</Code><Message>The TagSet does not exist</Message><BucketName>b</BucketName></Error>"})"},
};

// Our parse of a response in botocore's terms: errors as {"Error": {"Code", "Message"}}.
nlohmann::json our_parse(const Json& item) {
  // Returns nlohmann::json, with its sorted keys, so that the caller can compare dumped text
  // without the member order of our parser showing through.
  const ServiceModel& service = service_model(item["service"].get<std::string>());
  // Filled by position: status, headers, body. The headers start empty and are added in the loop
  // below.
  HttpResponse response{item["status"].get<int>(), {}, item["body"].get<std::string>()};
  // Held in a named variable because items() only refers to the object it is called on. Looping
  // directly over item.value(...).items() would leave it referring to a temporary that is already
  // destroyed.
  const Json headers = item.value("headers", Json::object());
  for (const auto& [name, value] : headers.items())
    response.headers.emplace_back(name, value.get<std::string>());
  // Only AwsError is turned into a value. A body our parser rejects also arrives as one, of kind
  // ResponseParserError, and so shows up as a mismatch against the peer's parsed output. Any other
  // exception ends the test.
  try {
    Json out =
        parse_response(service, *service.operation(item["operation"].get<std::string>()), response);
    // Removed from our side only; the peer's answer is compared as it arrives, so its script must
    // not return this member either. Erasing a key that is absent does nothing.
    out.erase("ResponseMetadata");
    // Going through text moves the value into the type with sorted keys and keeps 5 and 5.0 apart,
    // since a real is dumped with its decimal point.
    return nlohmann::json::parse(out.dump());
  } catch (const AwsError& e) {
    // The nested braces build objects, not arrays, because each inner list is a pair that starts
    // with a string. The error_query case gives {"Error": {"Code": "ExpiredToken", "Message":
    // "expired"}}.
    return {{"Error", {{"Code", e.code()}, {"Message", e.message()}}}};
  }
}

// Works like the request test, with one peer run for the batch and answers matched by position,
// but compares parsed values. Successes and errors share one comparison, so a response that one
// side accepts and the other rejects fails as well.
TEST(PeerResponses, ParseLikeBotocoreForEveryProtocol) {
  Json items = Json::array();
  for (const auto& r : kResponses) items.push_back(Json::parse(r.response));
  Json peer = testing_peer::run_json(
      "/usr/bin/python3 " TALLYMERE_SOURCE_DIR "/tests/peers/botocore_responses.py", items);
  // Guards the indexing of peer below; a short or malformed answer would otherwise pair responses
  // with the wrong results.
  ASSERT_TRUE(peer.is_array() && peer.size() == items.size())
      << "the botocore peer gave no usable answer";
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(kResponses[i].label);
    // Put through the same type as our_parse returns, so that key order and the way numbers are
    // printed cannot differ between the two dumps.
    nlohmann::json theirs = nlohmann::json::parse(peer[i].dump());
    // A top-level "Error" is taken as the mark of a failed call. A new case whose normal output
    // has a member of that name would be cut down by mistake.
    if (theirs.contains("Error")) {  // botocore keeps extra error fields; compare code and message
      // For error_rest_xml this drops BucketName and leaves the code NoSuchTagSet with its
      // message. The right side is built in full before the assignment, so reading from theirs
      // here is fine. A field the peer did not send becomes null and then differs from our string.
      theirs = {
          {"Error", {{"Code", theirs["Error"]["Code"]}, {"Message", theirs["Error"]["Message"]}}}};
    }
    // dump() keeps the integer / real distinction that == would blur.
    EXPECT_EQ(our_parse(items[i]).dump(), theirs.dump());
  }
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
