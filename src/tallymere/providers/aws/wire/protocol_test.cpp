/*
 * Checks the AWS wire layer in both directions without a network. Canned status codes, headers and
 * bodies go through `parse_response` and come out as JSON or as an `AwsError`, and parameters go
 * through `serialize_request` and come out as a request whose URL, headers and body are compared.
 * What a body means depends on the service model, so tests look up a model and an operation first,
 * then run the call; some tests at the end build small models of their own. Table-driven tests
 * loop over rows and use a trace so that a failure names its row. The value tests call the
 * timestamp and base64 helpers directly, with no model.
 */
#include "tallymere/providers/aws/wire/protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/json_codec.h"
#include "tallymere/providers/aws/wire/values.h"

namespace tallymere::providers::aws::wire {
namespace {

// Parses `body` as the answer of a call, without the response metadata.
Json parse(const std::string& service, const std::string& operation, int status,
           const std::string& body, const Headers& headers = {}) {
  // Operations are found by their snake_case name. The result of the lookup is a pointer that is
  // dereferenced at once, so a test must name an operation that the model holds.
  const ServiceModel& model = service_model(service);
  HttpResponse response{status, headers, body};
  Json out = parse_response(model, *model.operation(operation), response);
  // Taking the metadata out lets a test compare the whole answer with one literal. Tests that
  // check request ids or the status in the metadata call `parse_response` themselves or look at
  // the error instead.
  out.erase("ResponseMetadata");
  return out;
}

// Turns the expected exception into a return value so that a test can check its fields one after
// another. Only `AwsError` is caught; another exception type leaves the helper and fails the test.
AwsError parse_error(const std::string& service, const std::string& operation, int status,
                     const std::string& body, const Headers& headers = {}) {
  try {
    parse(service, operation, status, body, headers);
  } catch (const AwsError& e) {
    return e;
  }
  // A fatal assertion needs a function that returns void, so the missing error is recorded as a
  // non-fatal failure. The caller then gets an error with empty fields and goes on.
  ADD_FAILURE() << "no error for " << body;
  return AwsError("", "", "", "");
}

// Fixes the host and leaves the rest of the target at its defaults. It suits tests that look at
// the body or at a validation error; tests about addresses build their own target.
HttpRequest serialize(const std::string& service, const std::string& operation,
                      const Json& params) {
  const ServiceModel& model = service_model(service);
  RequestTarget target;
  target.host = "example.test";
  return serialize_request(model, *model.operation(operation), params, target);
}

// ---------------------------------------------------------------- query and ec2

TEST(QueryResponses, ResultWrapperStructuresAndScalars) {
  // The members sit two levels down, in `AssumeRoleResult` inside `AssumeRoleResponse`, and must
  // come out at the top level. Comparing the whole object also shows that no wrapper name remains,
  // that the text 6 became a number, and that the `Z` of the time is written as `+00:00`.
  Json out = parse("sts", "assume_role", 200,
                   R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <Credentials>
      <AccessKeyId>ASIAEXAMPLE</AccessKeyId><SecretAccessKey>secret</SecretAccessKey>
      <SessionToken>token</SessionToken><Expiration>2024-01-15T11:30:00Z</Expiration>
    </Credentials>
    <AssumedRoleUser><AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:aws:sts::1:assumed-role/r/s</Arn></AssumedRoleUser>
    <PackedPolicySize>6</PackedPolicySize>
  </AssumeRoleResult>
  <ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata>
</AssumeRoleResponse>)");
  EXPECT_EQ(out, Json::parse(R"({
    "Credentials": {"AccessKeyId": "ASIAEXAMPLE", "SecretAccessKey": "secret", "SessionToken": "token",
                    "Expiration": "2024-01-15T11:30:00+00:00"},
    "AssumedRoleUser": {"AssumedRoleId": "AROA:s", "Arn": "arn:aws:sts::1:assumed-role/r/s"},
    "PackedPolicySize": 6})"));
}

// XML by itself does not tell a list of one from a single value, so the list must come from the
// model. One `member` gives an array of one, an empty list element gives an empty array, and an
// absent element gives no key at all.
TEST(QueryResponses, ListsOfOneManyAndNone) {
  const char* one = R"(<DescribeLoadBalancersResponse><DescribeLoadBalancersResult><LoadBalancers>
    <member><LoadBalancerName>a</LoadBalancerName><AvailabilityZones><member><ZoneName>us-east-1a</ZoneName></member>
    </AvailabilityZones></member></LoadBalancers></DescribeLoadBalancersResult></DescribeLoadBalancersResponse>)";
  Json out = parse("elbv2", "describe_load_balancers", 200, one);
  // Fatal, because the checks below index into the list.
  ASSERT_TRUE(out["LoadBalancers"].is_array());
  EXPECT_EQ(out["LoadBalancers"].size(), 1u);
  EXPECT_EQ(out["LoadBalancers"][0]["AvailabilityZones"][0]["ZoneName"], "us-east-1a");

  Json none = parse("elbv2", "describe_load_balancers", 200,
                    "<DescribeLoadBalancersResponse><DescribeLoadBalancersResult><LoadBalancers/>"
                    "</DescribeLoadBalancersResult></DescribeLoadBalancersResponse>");
  EXPECT_EQ(none, Json::parse(R"({"LoadBalancers": []})"));

  // The result wrapper is there but empty. The answer must then be an empty object, not one with
  // an empty `LoadBalancers` list, so a caller can tell absent from empty.
  Json missing = parse("elbv2", "describe_load_balancers", 200,
                       "<DescribeLoadBalancersResponse><DescribeLoadBalancersResult/></"
                       "DescribeLoadBalancersResponse>");
  EXPECT_EQ(missing, Json::object());
}

TEST(QueryResponses, RealsStayRealsAndIntegersStayIntegers) {
  // `Maximum` is sent as 12, without a decimal point, and must still be a real because the model
  // says so. The kind of number is asked for explicitly, since an integer 12 and a real 12.0
  // compare as equal numbers.
  Json out = parse("cloudwatch", "get_metric_statistics", 200,
                   R"(<GetMetricStatisticsResponse><GetMetricStatisticsResult>
    <Label>CPUUtilization</Label><Datapoints><member><Timestamp>2024-01-15T10:00:00Z</Timestamp>
    <Average>5.0</Average><Maximum>12</Maximum><SampleCount>60.0</SampleCount><Unit>Percent</Unit></member></Datapoints>
    </GetMetricStatisticsResult></GetMetricStatisticsResponse>)");
  const Json& point = out["Datapoints"][0];
  EXPECT_TRUE(point["Average"].is_number_float());
  EXPECT_EQ(point["Average"].get<double>(), 5.0);
  EXPECT_TRUE(point["Maximum"].is_number_float());
  EXPECT_EQ(point["Timestamp"], "2024-01-15T10:00:00+00:00");

  // Here list entries are called `DBInstance` and `Tag` rather than `member`. A reader that looked
  // only for `member` would return empty lists.
  Json ints = parse("rds", "describe_db_instances", 200,
                    R"(<DescribeDBInstancesResponse><DescribeDBInstancesResult>
    <DBInstances><DBInstance><DBInstanceIdentifier>db</DBInstanceIdentifier><AllocatedStorage>100</AllocatedStorage>
    <MultiAZ>true</MultiAZ><TagList><Tag><Key>k</Key><Value>v</Value></Tag></TagList></DBInstance></DBInstances>
    </DescribeDBInstancesResult></DescribeDBInstancesResponse>)");
  const Json& db = ints["DBInstances"][0];
  EXPECT_TRUE(db["AllocatedStorage"].is_number_integer());
  EXPECT_EQ(db["MultiAZ"], true);
  EXPECT_EQ(db["TagList"], Json::parse(R"([{"Key": "k", "Value": "v"}])"));
}

// A GetMetricStatistics answer read straight into points gives what its JSON reading gives:
// the same points in the same order, or the same error.
TEST(QueryResponses, DatapointsReadStraightAsTheirJsonReadingReadsThem) {
  // Both readers get the same model, operation and response, so a difference in the outcome can
  // come only from the readers themselves.
  const ServiceModel& model = service_model("cloudwatch");
  const OperationModel& op = *model.operation("get_metric_statistics");
  // Wraps the given members in a full answer with namespace, label and metadata, so a case spells
  // out only its datapoints. An empty argument leaves an empty `Datapoints` element.
  const auto answer = [](const std::string& members) {
    return R"(<GetMetricStatisticsResponse xmlns="http://monitoring.amazonaws.com/doc/2010-08-01/">)"
           "<GetMetricStatisticsResult><Label>CPUUtilization</Label><Datapoints>" +
           members +
           "</Datapoints></GetMetricStatisticsResult><ResponseMetadata><RequestId>r</RequestId>"
           "</ResponseMetadata></GetMetricStatisticsResponse>";
  };
  const auto member = [](const std::string& fields) { return "<member>" + fields + "</member>"; };
  // Cases leave out the trailing fields they do not need. A non-empty `error` marks a case that
  // both readers must refuse, and `points` is then not looked at.
  struct Case {
    const char* name;
    std::string body;
    int status = 200;
    std::size_t points = 0;  // when the answer is read
    std::string error{};     // else a text of its error
  };
  // The first case puts 11:00 before 10:00, and the points must not be sorted. Number forms such
  // as `-0.0`, `1e3` and `+2` are read, while `NaN`, `-Infinity` and a 12 with a trailing space
  // are refused. The time beyond 9999 is written with a valid year, but 23:59:59 at offset -01:00
  // is 00:59:59 of the next day in UTC, which falls in the year 10000.
  const std::vector<Case> cases{
      {"every statistic, in the service's order",
       answer(member("<Timestamp>2024-01-15T11:00:00Z</Timestamp><SampleCount>60.0</SampleCount>"
                     "<Average>5.5</Average><Sum>330</Sum><Minimum>-0.0</Minimum>"
                     "<Maximum>1e3</Maximum><Unit>Percent</Unit><ExtendedStatistics><entry>"
                     "<key>p99</key><value>9.5</value></entry></ExtendedStatistics>") +
              member("<Timestamp>2024-01-15T10:00:00.5Z</Timestamp><Average>+2</Average>")),
       200, 2},
      {"times in each wire form",
       answer(member("<Timestamp>2024-01-15T12:30:00+02:00</Timestamp>") +
              member("<Timestamp>1705314600.25</Timestamp>") +
              member("<Timestamp>Mon, 15 Jan 2024 10:30:00 GMT</Timestamp>") +
              member("<Timestamp>2024-01-15T10:30:00.1234567Z</Timestamp>")),
       200, 4},
      {"no time, no statistic; the first of repeated elements; unknown elements",
       answer(member("<Unit>Count</Unit>") +
              member("<Sum>1</Sum><Sum>2</Sum><Extra><Sum>3</Sum></Extra>") + "<other/>"),
       200, 2},
      {"no datapoints", answer(""), 200, 0},
      {"no result",
       "<GetMetricStatisticsResponse><ResponseMetadata/></GetMetricStatisticsResponse>", 200, 0},
      {"NaN", answer(member("<Average>NaN</Average>")), 200, 0, "expected a number, got \"NaN\""},
      {"Infinity", answer(member("<Sum>-Infinity</Sum>")), 200, 0, "expected a number"},
      {"no number", answer(member("<Minimum>12 </Minimum>")), 200, 0, "expected a number"},
      {"an empty time", answer(member("<Timestamp/>")), 200, 0, "expected a timestamp, got \"\""},
      {"no time", answer(member("<Timestamp>yesterday</Timestamp>")), 200, 0,
       "expected a timestamp"},
      {"a time beyond 9999", answer(member("<Timestamp>9999-12-31T23:59:59-01:00</Timestamp>")),
       200, 0, "expected a timestamp"},
      {"a percentile that is no number",
       answer(member("<ExtendedStatistics><entry><key>p99</key><value>Infinity</value></entry>"
                     "</ExtendedStatistics>")),
       200, 0, "expected a number"},
      {"another operation's answer", "<ListMetricsResponse/>", 200, 0, "<ListMetricsResponse>"},
      {"no XML", "<GetMetricStatisticsResponse>", 200, 0, "invalid XML"},
      {"an empty body", "", 200, 0, "the body is empty"},
      {"a service error",
       "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
       "</ErrorResponse>",
       400, 0, "(Throttling)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response{c.status, {}, c.body};
    // Declared inside the loop so that nothing carries over between cases. After the two calls, a
    // reader that failed has an empty optional and a non-empty error text.
    std::optional<MetricDatapoints> straight, through_json;
    std::string straight_error, json_error;
    // Each reader has its own try block. With one block for both, an error of the first would keep
    // the second from running, and their errors could not be compared.
    try {
      straight = parse_datapoints_response(model, op, response);
    } catch (const AwsError& e) {
      straight_error = e.kind() + ": " + e.what();
    }
    try {
      through_json = datapoints_from_answer(parse_response(model, op, response));
    } catch (const AwsError& e) {
      json_error = e.kind() + ": " + e.what();
    }
    // Compared before the cases branch, so a case where one reader succeeds and the other fails is
    // caught here whichever outcome was expected. Kind and message both take part.
    EXPECT_EQ(straight_error, json_error);
    // With the two texts equal, looking for the expected part in one of them is enough. The
    // `continue` keeps the refused cases away from the dereferences below.
    if (!c.error.empty()) {
      EXPECT_TRUE(base::contains(straight_error, c.error)) << straight_error;
      continue;
    }
    // Fatal because both optionals are dereferenced next. It ends the whole test, not just this
    // case.
    ASSERT_TRUE(straight && through_json) << straight_error;
    EXPECT_EQ(*straight, *through_json);
    // Agreement alone would also hold if both readers dropped the same points, so the count is
    // checked against the table. It is also the bound of the loop below.
    ASSERT_EQ(straight->size(), c.points);
    for (std::size_t i = 0; i < c.points; ++i) {
      // The times are compared again as text, which shows the offset and the fraction as written.
      // A point without a time counts as empty text on both sides, so absence has to match as
      // well.
      const auto& at = (*straight)[i].timestamp;
      EXPECT_EQ(at ? at->isoformat() : "",
                (*through_json)[i].timestamp ? (*through_json)[i].timestamp->isoformat() : "");
    }
  }
}

TEST(Ec2Responses, ItemListsTagsAndEmptySets) {
  // EC2 answers have no result wrapper: the members hang directly under the root. Element and
  // member names differ, so `volumeSet` becomes `Volumes`, `attachmentSet` becomes `Attachments`
  // and `tagSet` becomes `Tags`, with entries named `item`. The tag value also checks that `&amp;`
  // is decoded.
  Json out = parse("ec2", "describe_volumes", 200, R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>req</requestId>
  <volumeSet>
    <item><volumeId>vol-1</volumeId><size>8</size><volumeType>gp2</volumeType><status>available</status>
      <createTime>2024-01-15T10:30:00.000Z</createTime><encrypted>false</encrypted>
      <attachmentSet/><tagSet><item><key>Name</key><value>a &amp; b</value></item></tagSet></item>
    <item><volumeId>vol-2</volumeId><size>20</size><attachmentSet><item><instanceId>i-1</instanceId>
      <deleteOnTermination>true</deleteOnTermination></item></attachmentSet></item>
  </volumeSet>
  <nextToken>tok</nextToken>
</DescribeVolumesResponse>)");
  const Json& first = out["Volumes"][0];
  EXPECT_EQ(first["VolumeId"], "vol-1");
  EXPECT_EQ(first["Size"], 8);
  EXPECT_EQ(first["CreateTime"], "2024-01-15T10:30:00+00:00");
  EXPECT_EQ(first["Encrypted"], false);
  // The first volume has an empty `attachmentSet` element, which gives an empty array. The second
  // volume has no `tagSet`, which gives no `Tags` key.
  EXPECT_EQ(first["Attachments"], Json::array());
  EXPECT_EQ(first["Tags"], Json::parse(R"([{"Key": "Name", "Value": "a & b"}])"));
  EXPECT_EQ(out["Volumes"][1]["Attachments"][0]["DeleteOnTermination"], true);
  // Asked with `contains`, because a subscript on a JSON object that is not const would add the
  // missing key.
  EXPECT_FALSE(out["Volumes"][1].contains("Tags"));
  EXPECT_EQ(out["NextToken"], "tok");
}

// ---------------------------------------------------------------- json and rest-json

TEST(JsonResponses, MapsNestedStructuresAndEpochTimestamps) {
  // Members unknown to the model, here `Unknown`, are dropped, while empty lists and false values
  // stay. The amount and the period bounds are strings in the model, so "12.5" is not turned into
  // a number and the dates gain no time of day.
  Json costs = parse("ce", "get_cost_and_usage", 200, R"({
    "ResultsByTime": [{"TimePeriod": {"Start": "2024-01-01", "End": "2024-02-01"},
      "Total": {"UnblendedCost": {"Amount": "12.5", "Unit": "USD"}},
      "Groups": [], "Estimated": false}],
    "DimensionValueAttributes": [], "Unknown": 1})");
  EXPECT_EQ(costs, Json::parse(R"({
    "ResultsByTime": [{"TimePeriod": {"Start": "2024-01-01", "End": "2024-02-01"},
      "Total": {"UnblendedCost": {"Amount": "12.5", "Unit": "USD"}}, "Groups": [], "Estimated": false}],
    "DimensionValueAttributes": []})"));

  // In this protocol times arrive as epoch seconds. 1705314600.123 gives a fraction of six digits,
  // `.123000`, and the whole number 1705314600 gives no fraction at all.
  Json table = parse("dynamodb", "describe_table", 200, R"({"Table": {"TableName": "t",
    "CreationDateTime": 1705314600.123, "ItemCount": 3, "TableSizeBytes": 0,
    "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5, "NumberOfDecreasesToday": 0,
                              "LastIncreaseDateTime": 1705314600}}})");
  EXPECT_EQ(table["Table"]["CreationDateTime"], "2024-01-15T10:30:00.123000+00:00");
  EXPECT_EQ(table["Table"]["ProvisionedThroughput"]["LastIncreaseDateTime"],
            "2024-01-15T10:30:00+00:00");
  EXPECT_TRUE(table["Table"]["ItemCount"].is_number_integer());
}

TEST(JsonResponses, AccountStateIsKeptThoughThePinnedModelLacksIt) {
  // AWS retired Account.Status for State; answers with either, or both, keep what they hold.
  Json out = parse("organizations", "list_accounts", 200, R"({"Accounts": [
    {"Id": "111122223333", "State": "ACTIVE"},
    {"Id": "444455556666", "Status": "SUSPENDED", "State": "SUSPENDED"},
    {"Id": "777788889999", "Status": "ACTIVE"}]})");
  // Compares the whole account, so a `Status` made up from `State` would fail here. The last
  // account checks the other direction: a `Status` alone yields no `State`.
  EXPECT_EQ(out["Accounts"][0], (Json{{"Id", "111122223333"}, {"State", "ACTIVE"}}));
  EXPECT_EQ(out["Accounts"][1]["State"], "SUSPENDED");
  EXPECT_EQ(out["Accounts"][1]["Status"], "SUSPENDED");
  EXPECT_FALSE(out["Accounts"][2].contains("State"));
}

TEST(JsonResponses, IntegersAndRealsFollowTheShape) {
  // The number kind in the body is chosen against the model on purpose. `volumeSize` is sent as
  // 100.0 and must become the integer 100, while `performanceRisk` is sent as 0 and must become a
  // real.
  Json out = parse("compute-optimizer", "get_ebs_volume_recommendations", 200,
                   R"({"volumeRecommendations": [{
    "volumeArn": "arn", "currentConfiguration": {"volumeType": "gp2", "volumeSize": 100.0, "volumeBaselineIOPS": 300},
    "volumeRecommendationOptions": [{"performanceRisk": 0, "rank": 1,
      "savingsOpportunity": {"savingsOpportunityPercentage": 20, "estimatedMonthlySavings": {"currency": "USD", "value": 5}}}]}]})");
  const Json& rec = out["volumeRecommendations"][0];
  EXPECT_TRUE(rec["currentConfiguration"]["volumeSize"].is_number_integer());
  EXPECT_EQ(rec["currentConfiguration"]["volumeSize"], 100);
  const Json& option = rec["volumeRecommendationOptions"][0];
  EXPECT_TRUE(option["performanceRisk"].is_number_float());
  EXPECT_TRUE(option["savingsOpportunity"]["estimatedMonthlySavings"]["value"].is_number_float());
  // The text form is what a user of the answer gets when it is written out again: the 5 of the
  // body has to appear as 5.0.
  EXPECT_EQ(option["savingsOpportunity"]["estimatedMonthlySavings"]["value"].dump(), "5.0");
}

// The reader of JSON bodies gives what the JSON library's own parse gives: repeated keys keep
// their first place and take the last value, numbers keep their kind, text after the value
// and a body that is no object are parser errors.
TEST(JsonResponses, BodiesReadAsTheJsonLibraryReadsThem) {
  struct Row {
    const char* service;
    const char* operation;
    const char* body;
  };
  // In the first row the second `ResultsByTime` replaces the first, and `Cost` stays ahead of
  // `Usage` but takes the amount 2 of its second appearance. In the last row `ItemCount` is the
  // largest signed 64-bit integer, which would lose digits on a detour through a double, and a
  // deeply nested unknown member has to be skipped without disturbing what surrounds it.
  const Row rows[] = {
      {"ce", "get_cost_and_usage",
       R"({"ResultsByTime": [{"Estimated": true}], "ResultsByTime": [{"Estimated": false,
          "Groups": [{"Keys": ["a", "b"], "Metrics": {"Cost": {"Amount": "1"}, "Usage": {},
            "Cost": {"Amount": "2", "Unit": "USD"}}}], "Estimated": true}],
          "NextPageToken": "t\u00e9\n", "GroupDefinitions": [], "Total": null})"},
      {"ce", "get_cost_and_usage",
       R"({"ResultsByTime": [{"TimePeriod": {"Start": "s"}, "Total": {}, "Groups": [{}, {"Keys": []}]}]})"},
      {"dynamodb", "describe_table",
       R"({"Table": {"TableName": "t", "ItemCount": 9223372036854775807, "TableSizeBytes": -4,
          "CreationDateTime": 1.7053146001E9, "KeySchema": [{"AttributeName": "id"}, {}],
          "Unknown": {"deep": [[[{"x": [1, 2.5, null, true]}]]]}}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const Shape& output = *service_model(row.service).operation(row.operation)->output;
    // The expected value takes the long way: the library parses the whole body, then the result is
    // mapped onto the output shape. The other side goes through `parse_response`, as a real answer
    // would.
    Json expected = read_json_structure(Json::parse(row.body), output);
    Json out = parse(row.service, row.operation, 200, row.body);
    EXPECT_EQ(out, expected);
    // The text form also shows the order of the keys and whether a number is an integer or a real.
    EXPECT_EQ(out.dump(), expected.dump());
  }
  // In turn: text after a complete object, an array, a bare string, and a trailing comma. The
  // array and the string are valid JSON, yet an answer has to be an object.
  for (const char* body : {R"({"TableNames": []} x)", "[]", R"("text")", R"({"a": 1,})"})
    EXPECT_EQ(parse_error("dynamodb", "list_tables", 200, body).kind(), "ResponseParserError")
        << body;
}

TEST(RestJsonResponses, UriBoundOperationsAndIsoTimestamps) {
  // The keys under `Tags` are data, not member names, so `team` is kept although no model lists
  // it.
  Json out = parse("lambda", "get_function", 200,
                   R"({"Configuration": {"FunctionName": "f", "MemorySize": 128,
    "LastModified": "2024-01-15T10:30:00.000+0000", "Architectures": ["arm64"]},
    "Tags": {"team": "a"}, "Concurrency": {"ReservedConcurrentExecutions": 2}})");
  EXPECT_EQ(out["Configuration"]["LastModified"],
            "2024-01-15T10:30:00.000+0000");  // a string in the model
  EXPECT_EQ(out["Tags"], Json::parse(R"({"team": "a"})"));
  EXPECT_EQ(out["Concurrency"]["ReservedConcurrentExecutions"], 2);

  // The time comes as ISO text here rather than as epoch seconds. One fraction digit is filled up
  // to six, so `.5` becomes `.500000`.
  Json pts = parse("bedrock", "list_provisioned_model_throughputs", 200,
                   R"({"provisionedModelSummaries": [{
    "provisionedModelName": "p", "creationTime": "2024-01-15T10:30:00.5Z", "modelUnits": 1}]})");
  EXPECT_EQ(pts["provisionedModelSummaries"][0]["creationTime"],
            "2024-01-15T10:30:00.500000+00:00");
}

// ---------------------------------------------------------------- rest-xml (S3)

TEST(RestXmlResponses, FlattenedListsOfOneAndMany) {
  // The `Contents` elements repeat directly under the root, with no element around the list, and
  // have to be gathered into one array. The single `CommonPrefixes` element must become an array
  // too.
  const char* body = R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
    <Name>b</Name><Prefix></Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>
    <Contents><Key>a.txt</Key><LastModified>2024-01-15T10:30:00.000Z</LastModified><ETag>"e1"</ETag>
      <Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>
    <Contents><Key>b.txt</Key><Size>0</Size></Contents>
    <CommonPrefixes><Prefix>logs/</Prefix></CommonPrefixes>
  </ListBucketResult>)";
  Json out = parse("s3", "list_objects_v2", 200, body);
  ASSERT_EQ(out["Contents"].size(), 2u);
  // Quotes are part of an `ETag` value and stay in it. The second entry of the body has no time,
  // tag or storage class, so entries of one list may hold different members.
  EXPECT_EQ(out["Contents"][0],
            Json::parse(R"({"Key": "a.txt", "LastModified": "2024-01-15T10:30:00+00:00",
    "ETag": "\"e1\"", "Size": 5, "StorageClass": "STANDARD"})"));
  EXPECT_EQ(out["CommonPrefixes"], Json::parse(R"([{"Prefix": "logs/"}])"));
  // An element that is present but empty is an empty string, not a missing member.
  EXPECT_EQ(out["Prefix"], "");
  EXPECT_EQ(out["IsTruncated"], false);

  // The repeated element is called `Upload` while the member is called `Uploads`, so a flattened
  // list has to be looked up by its wire name. One upload is enough to require an array.
  Json uploads =
      parse("s3", "list_multipart_uploads", 200, R"(<ListMultipartUploadsResult><Bucket>b</Bucket>
    <Upload><Key>big</Key><UploadId>u1</UploadId><Initiated>2024-01-15T10:30:00Z</Initiated></Upload>
    <IsTruncated>false</IsTruncated></ListMultipartUploadsResult>)");
  ASSERT_TRUE(uploads["Uploads"].is_array());
  EXPECT_EQ(uploads["Uploads"].size(), 1u);
  EXPECT_EQ(uploads["Uploads"][0]["UploadId"], "u1");
}

TEST(RestXmlResponses, HeaderBoundMembersAndPayloads) {
  // Header names are mixed in case because the lookup must ignore it. The two metadata headers
  // write their prefix differently; both lose it, and the rest of each name keeps its case, which
  // gives `Owner` and `team`.
  Headers headers = {{"Content-Length", "11"},   {"Last-Modified", "Mon, 15 Jan 2024 10:30:00 GMT"},
                     {"ETag", "\"abc\""},        {"x-amz-meta-Owner", "me"},
                     {"X-Amz-Meta-team", "fin"}, {"Content-Type", "text/plain"}};
  // The body is empty, so each member of this answer comes from a header and is converted by its
  // type: "11" to an integer, the HTTP date to ISO text.
  Json head = parse("s3", "head_object", 200, "", headers);
  EXPECT_EQ(head["ContentLength"], 11);
  EXPECT_EQ(head["LastModified"], "2024-01-15T10:30:00+00:00");
  EXPECT_EQ(head["ETag"], "\"abc\"");
  EXPECT_EQ(head["Metadata"], Json::parse(R"({"Owner": "me", "team": "fin"})"));

  // The body of this operation is raw payload, so with status 200 even text that looks like an
  // error document is returned unchanged. For `list_objects_v2`, whose body is XML, such a root
  // with status 200 is an error, as a row of the error table shows.
  Json object = parse("s3", "get_object", 200, "<Error>not an error</Error>", headers);
  EXPECT_EQ(object["Body"], "<Error>not an error</Error>");
  EXPECT_EQ(object["ContentType"], "text/plain");
}

TEST(RestXmlResponses, BucketLocationIsTheWholeDocument) {
  struct Row {
    const char* body;
    Json expected;
  };
  // The value is the text of the root element itself, with no member element inside. An old name
  // such as `EU` is passed on untranslated, and an empty root gives the key with a null value
  // rather than no key.
  const Row rows[] = {
      {R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-central-1</LocationConstraint>)",
       "eu-central-1"},
      {R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">EU</LocationConstraint>)",
       "EU"},
      {R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)", nullptr},
  };
  for (const auto& row : rows)
    EXPECT_EQ(parse("s3", "get_bucket_location", 200, row.body),
              Json({{"LocationConstraint", row.expected}}))
        << row.body;
}

TEST(RestXmlResponses, TagSetsAndLifecycleRules) {
  // Two kinds of list: the `Tag` entries sit inside a `TagSet` element, while the `Rule` elements
  // of the lifecycle answer repeat directly under the root and are gathered into `Rules`.
  Json tags =
      parse("s3", "get_bucket_tagging", 200,
            "<Tagging><TagSet><Tag><Key>owner</Key><Value>me</Value></Tag></TagSet></Tagging>");
  EXPECT_EQ(tags, Json::parse(R"({"TagSet": [{"Key": "owner", "Value": "me"}]})"));
  Json rules = parse("s3", "get_bucket_lifecycle_configuration", 200,
                     "<LifecycleConfiguration><Rule><ID>r</ID><Status>Enabled</"
                     "Status><Filter><Prefix></Prefix></Filter>"
                     "<AbortIncompleteMultipartUpload><DaysAfterInitiation>7</DaysAfterInitiation>"
                     "</AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>");
  EXPECT_EQ(rules["Rules"][0]["AbortIncompleteMultipartUpload"]["DaysAfterInitiation"], 7);
  EXPECT_EQ(rules["Rules"][0]["Filter"]["Prefix"], "");
}

// A shape that holds itself is read as deep as the document goes, up to the nesting limit.
TEST(RestXmlResponses, RecursiveShapesStopAtTheNestingLimit) {
  // `Tree` has a member `Child` that is again a `Tree`, so the model sets no bound on the depth.
  // Only the document and the limit decide where reading stops.
  const ServiceModel model = ServiceModel::from_json("nest", Json::parse(R"({
    "metadata": {"protocol": "rest-xml", "apiVersion": "2024-01-01", "endpointPrefix": "nest"},
    "operations": {"GetTree": {"http": {"method": "GET", "requestUri": "/"},
                               "output": {"shape": "Tree"}, "xmlRoot": "Tree"}},
    "shapes": {"Tree": {"type": "structure", "members": {"Child": {"shape": "Tree"},
                                                         "Name": {"shape": "Text"}}},
               "Text": {"type": "string"}}})"),
                                                     Json::object());
  // Puts the name into the innermost element. For depth 2 the body is a `Tree` holding a `Child`
  // holding a `Child` holding the `Name`.
  auto tree = [](int depth) {
    std::string body = "<Tree>";
    for (int i = 0; i < depth; ++i) body += "<Child>";
    body += "<Name>leaf</Name>";
    for (int i = 0; i < depth; ++i) body += "</Child>";
    return body + "</Tree>";
  };
  const OperationModel& op = *model.operation("get_tree");
  Json read = parse_response(model, op, {200, {}, tree(100)});
  // Walks down through a pointer to const, so the subscripts only read and do not add keys. After
  // 100 steps it stands on the node with the leaf name, which shows that no level was lost.
  const Json* node = &read;
  for (int i = 0; i < 100; ++i) node = &(*node)["Child"];
  EXPECT_EQ((*node)["Name"], "leaf");
  // 600 lies just past the limit of 512. At 100000 a reader that makes one call per level would
  // nest that many calls if nothing stopped it, so the limit has to act while the document is
  // being read.
  for (int depth : {600, 100000}) {
    try {
      parse_response(model, op, {200, {}, tree(depth)});
      ADD_FAILURE() << depth << " levels read";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.kind(), "ResponseParserError");
      EXPECT_TRUE(base::contains(e.what(), "nested deeper than 512 levels")) << e.what();
    }
  }
}

// ---------------------------------------------------------------- errors

TEST(ErrorResponses, EachProtocolsErrorBody) {
  // `code` is the code as the service sent it, and `kind` is the name of the modelled exception,
  // or `ClientError` if the operation has none for that code. The two are separate columns because
  // they can differ.
  struct Row {
    const char* label;
    const char* service;
    const char* operation;
    int status;
    const char* body;
    Headers headers;
    const char* kind;
    const char* code;
    const char* message;
  };
  // In the RDS row, code `DBInstanceNotFound` maps to the kind `DBInstanceNotFoundFault`. JSON
  // errors lose what stands before `#` in `__type` and what follows `:` in the header, and the
  // message is found under `message` or `Message`. Without a usable body the status takes over:
  // 503 gives the code "503" and the message "Service Unavailable". The last row is an error
  // despite its status of 200.
  const Row rows[] = {
      {"query",
       "sts",
       "assume_role",
       403,
       "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not "
       "authorized</Message></Error>"
       "<RequestId>r</RequestId></ErrorResponse>",
       {},
       "ClientError",
       "AccessDenied",
       "not authorized"},
      {"query modelled with code",
       "rds",
       "describe_db_instances",
       404,
       "<ErrorResponse><Error><Code>DBInstanceNotFound</Code><Message>no "
       "db</Message></Error></ErrorResponse>",
       {},
       "DBInstanceNotFoundFault",
       "DBInstanceNotFound",
       "no db"},
      {"ec2",
       "ec2",
       "describe_volumes",
       400,
       "<Response><Errors><Error><Code>InvalidVolume.NotFound</Code><Message>The volume 'vol-1' "
       "does not exist."
       "</Message></Error></Errors><RequestID>r</RequestID></Response>",
       {},
       "ClientError",
       "InvalidVolume.NotFound",
       "The volume 'vol-1' does not exist."},
      {"json __type",
       "ce",
       "get_cost_and_usage",
       400,
       R"({"__type": "com.amazonaws.awsinsightsindexservice#LimitExceededException", "message": "slow down"})",
       {},
       "LimitExceededException",
       "LimitExceededException",
       "slow down"},
      {"json Message",
       "ecr",
       "get_lifecycle_policy",
       400,
       R"({"__type": "LifecyclePolicyNotFoundException", "Message": "none"})",
       {},
       "LifecyclePolicyNotFoundException",
       "LifecyclePolicyNotFoundException",
       "none"},
      {"json header",
       "dynamodb",
       "describe_table",
       400,
       R"({"message": "Requested resource not found"})",
       {{"x-amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/coral/"}},
       "ResourceNotFoundException",
       "ResourceNotFoundException",
       "Requested resource not found"},
      {"rest-json",
       "bedrock",
       "list_provisioned_model_throughputs",
       400,
       R"({"message": "not available in this region"})",
       {{"X-Amzn-ErrorType", "ValidationException"}},
       "ValidationException",
       "ValidationException",
       "not available in this region"},
      {"rest-xml modelled",
       "s3",
       "get_object",
       404,
       "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
       "exist.</Message><Key>k</Key></Error>",
       {},
       "NoSuchKey",
       "NoSuchKey",
       "The specified key does not exist."},
      {"rest-xml plain",
       "s3",
       "get_bucket_tagging",
       404,
       "<Error><Code>NoSuchTagSet</Code><Message>The TagSet does not exist</Message></Error>",
       {},
       "ClientError",
       "NoSuchTagSet",
       "The TagSet does not exist"},
      {"empty body", "s3", "head_object", 404, "", {}, "ClientError", "404", "Not Found"},
      {"garbage body",
       "ec2",
       "describe_volumes",
       503,
       "<html>oops",
       {},
       "ClientError",
       "503",
       "Service Unavailable"},
      {"s3 error in 200",
       "s3",
       "list_objects_v2",
       200,
       "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>retry</Message></Error>",
       {},
       "ClientError",
       "InternalError",
       "retry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    AwsError e = parse_error(row.service, row.operation, row.status, row.body, row.headers);
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(e.http_status(), row.status);
    // The error carries the name from the model, such as `AssumeRole`, not the snake_case name
    // used for the lookup.
    EXPECT_EQ(e.operation(), service_model(row.service).operation(row.operation)->name);
    // The same code, message and status are also kept as a JSON answer inside the error, so both
    // views have to agree.
    EXPECT_EQ(e.response()["Error"]["Code"], row.code);
    EXPECT_EQ(e.response()["Error"]["Message"], row.message);
    EXPECT_EQ(e.response()["ResponseMetadata"]["HTTPStatusCode"], row.status);
    // The full text for the first row reads: An error occurred (AccessDenied) when calling the
    // AssumeRole operation: not authorized. Code that matches on this text depends on its exact
    // form.
    EXPECT_EQ(std::string(e.what()), std::string("An error occurred (") + row.code +
                                         ") when calling the " + e.operation() +
                                         " operation: " + row.message);
  }
}

TEST(ErrorResponses, S3ErrorKeepsItsExtraFields) {
  // A redirect counts as an error here. Its extra elements stay beside code and message, so a
  // caller can learn from `Endpoint` or from the region header where to send the request instead.
  AwsError e =
      parse_error("s3", "list_objects_v2", 301,
                  "<Error><Code>PermanentRedirect</Code><Message>use the endpoint</Message>"
                  "<Endpoint>b.s3.eu-west-1.amazonaws.com</Endpoint><Bucket>b</Bucket>"
                  "<RequestId>R1</RequestId></Error>",
                  {{"x-amz-bucket-region", "eu-west-1"}});
  EXPECT_EQ(e.response()["Error"]["Endpoint"], "b.s3.eu-west-1.amazonaws.com");
  // The id stands inside the `Error` element of the body and is moved to the metadata, where a
  // caller finds it for other answers as well.
  EXPECT_EQ(e.response()["ResponseMetadata"]["RequestId"], "R1");
  EXPECT_EQ(e.response()["ResponseMetadata"]["HTTPHeaders"]["x-amz-bucket-region"], "eu-west-1");
}

TEST(ErrorResponses, MalformedOrTruncatedBodiesAreParserErrors) {
  struct Row {
    const char* service;
    const char* operation;
    const char* body;
  };
  // Some bodies are cut off or in no format at all; others are well formed but hold a value that
  // does not fit its type, such as "eight" for an integer or a string for a list. `MemorySize` 1.5
  // is refused, whereas 100.0 is accepted for an integer in an earlier test: only a real with a
  // fraction does not fit.
  const Row rows[] = {
      {"ec2", "describe_volumes",
       "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1</volu"},
      {"ec2", "describe_volumes",
       "<DescribeVolumesResponse><volumeSet><item><size>eight</size></item></volumeSet>"
       "</DescribeVolumesResponse>"},
      {"sts", "get_caller_identity", "not xml at all"},
      {"dynamodb", "list_tables", R"({"TableNames": ["a", )"},
      {"dynamodb", "list_tables", R"({"TableNames": "a"})"},
      {"dynamodb", "describe_table", R"({"Table": {"CreationDateTime": "yesterday"}})"},
      {"lambda", "list_functions", R"({"Functions": [{"MemorySize": 1.5}]})"},
      {"s3", "list_objects_v2",
       "<ListBucketResult><Contents><Size>-</Size></Contents></ListBucketResult>"},
      {"s3", "head_object", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Headers headers;
    // For this operation the fault lies in a header, since it has no body to be malformed. The
    // name is turned into a string first because comparing two `const char*` values would compare
    // addresses.
    if (std::string(row.operation) == "head_object") headers = {{"Content-Length", "many"}};
    AwsError e = parse_error(row.service, row.operation, 200, row.body, headers);
    EXPECT_EQ(e.kind(), "ResponseParserError");
    // The service did report success, so the error keeps status 200. Only its kind tells it apart
    // from an error sent by the service.
    EXPECT_EQ(e.http_status(), 200);
    std::string name = service_model(row.service).operation(row.operation)->name;
    EXPECT_EQ(e.operation(), name);
    // The message has to say which call failed and with what status, since a bad body may itself
    // hold nothing that identifies it.
    EXPECT_TRUE(base::contains(e.what(), name)) << e.what();
    EXPECT_TRUE(base::contains(e.what(), "HTTP 200")) << e.what();
  }
}

TEST(Responses, EmptyBodiesAndMetadata) {
  const ServiceModel& model = service_model("s3");
  // Calls `parse_response` directly because the helper would remove the very metadata that is
  // checked. With no body, the request id has to come from the header.
  HttpResponse response{204, {{"x-amz-request-id", "REQ"}}, ""};
  Json out = parse_response(model, *model.operation("delete_object"), response);
  EXPECT_EQ(out["ResponseMetadata"]["RequestId"], "REQ");
  EXPECT_EQ(out["ResponseMetadata"]["HTTPStatusCode"], 204);
  EXPECT_EQ(parse("s3", "head_bucket", 200, ""), Json::object());  // an answer of headers only
  EXPECT_EQ(parse("dynamodb", "tag_resource", 200, ""), Json::object());  // no answer at all
}

// ---------------------------------------------------------------- requests

TEST(Requests, ValidationNamesTheFaultyMembers) {
  // `expected` holds parts of the message rather than the whole, and one row may list several,
  // because a single error reports more than one fault.
  struct Row {
    const char* service;
    const char* operation;
    const char* params;
    std::vector<const char*> expected;
  };
  // The message names the place of the fault: `input` for the top level, `Filters[0]` for an entry
  // of a list. Types are not converted, so "5" is no integer and 1 is no boolean, and both faults
  // of that row must appear together. A time that cannot be parsed counts as a wrong type.
  const Row rows[] = {
      {"sts",
       "assume_role",
       R"({"RoleArn": "arn"})",
       {"Missing required parameter in input: \"RoleSessionName\""}},
      {"ec2",
       "describe_volumes",
       R"({"VolumeId": ["v"]})",
       {"Unknown parameter in input: \"VolumeId\", must be one of: Filters, VolumeIds, DryRun, "
        "MaxResults, NextToken"}},
      {"ec2",
       "describe_volumes",
       R"({"Filters": [{"Name": "a", "Value": ["b"]}]})",
       {"Unknown parameter in Filters[0]: \"Value\", must be one of: Name, Values"}},
      {"ec2",
       "describe_volumes",
       R"({"MaxResults": "5", "DryRun": 1})",
       {"Invalid type for parameter MaxResults, value: \"5\", valid types: integer",
        "Invalid type for parameter DryRun, value: 1, valid types: boolean"}},
      {"cloudwatch",
       "get_metric_statistics",
       R"({"Namespace": "n", "MetricName": "m", "StartTime": "yesterday", "EndTime": 1705314600, "Period": 60})",
       {"Invalid type for parameter StartTime"}},
      {"ce",
       "get_cost_and_usage",
       R"({"TimePeriod": {"Start": "2024-01-01"}, "Granularity": "DAILY", "Metrics": ["x"]})",
       {"Missing required parameter in TimePeriod: \"End\""}},
      {"sts", "get_caller_identity", R"({"Extra": 1})", {"Unknown parameter in input: \"Extra\""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    try {
      // Validation fails before a request exists and throws `ValueError`, not `AwsError`, so
      // callers can tell a bad parameter from an answer of the service.
      serialize(row.service, row.operation, Json::parse(row.params));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_TRUE(base::contains(e.what(), "Parameter validation failed:")) << e.what();
      for (const char* part : row.expected) EXPECT_TRUE(base::contains(e.what(), part)) << e.what();
    }
  }
}

TEST(Requests, IdempotencyTokenIsFilledWhenLeftOut) {
  // The caller gives no token, yet the body has to contain one. Only its length is checked, not
  // its text.
  HttpRequest request = serialize("athena", "start_query_execution", {{"QueryString", "SELECT 1"}});
  Json body = Json::parse(request.body);
  ASSERT_TRUE(body.contains("ClientRequestToken"));
  EXPECT_EQ(body["ClientRequestToken"].get<std::string>().size(), 36u);
  // A token chosen by the caller goes out unchanged. This one has 30 characters, so it can't be
  // mistaken for a generated one of 36.
  HttpRequest given = serialize(
      "athena", "start_query_execution",
      {{"QueryString", "SELECT 1"}, {"ClientRequestToken", "mine-0123456789abcdef012345678"}});
  EXPECT_EQ(Json::parse(given.body)["ClientRequestToken"], "mine-0123456789abcdef012345678");
}

TEST(Requests, S3AddressingStyles) {
  const ServiceModel& s3 = service_model("s3");
  struct Row {
    const char* bucket;
    const char* key;
    bool virtual_host;
    const char* host;
    const char* path;
  };
  // `virtual_host` asks for the bucket in the host name, but only a bucket that fits there is
  // moved. Names with capitals, underscores or dots stay in the path even when the flag is set.
  // The base path comes before the bucket and the key, the space of the key becomes `%20`, and its
  // slash stays a separator.
  const Row rows[] = {
      {"my-bucket", "a b/c", true, "my-bucket.s3.example.test", "/base/a%20b/c"},
      {"my-bucket", "a b/c", false, "s3.example.test", "/base/my-bucket/a%20b/c"},
      {"My_Bucket", "k", true, "s3.example.test",
       "/base/My_Bucket/k"},  // not a DNS name: stays in the path
      {"dotted.bucket", "k", true, "s3.example.test", "/base/dotted.bucket/k"},
  };
  for (const auto& row : rows) {
    RequestTarget target{"http", "s3.example.test", "/base", row.virtual_host};
    HttpRequest request = serialize_request(s3, *s3.operation("get_object"),
                                            {{"Bucket", row.bucket}, {"Key", row.key}}, target);
    EXPECT_EQ(request.host, row.host);
    EXPECT_EQ(request.path, row.path);
    // The URL has to be put together from the same host and path that were checked above, with the
    // scheme of the target and no question mark when there is no query.
    EXPECT_EQ(request.url(), std::string("http://") + row.host + row.path);
  }
  // Without a key or a base path, moving the bucket to the host leaves just `/` as the path. The
  // query name without a value is written with its equals sign, as `?location=`.
  RequestTarget target{"https", "s3.example.test", "", true};
  HttpRequest location = serialize_request(s3, *s3.operation("get_bucket_location"),
                                           {{"Bucket", "my-bucket"}}, target);
  EXPECT_EQ(location.url(), "https://my-bucket.s3.example.test/?location=");
}

// ---------------------------------------------------------------- values

TEST(WireValues, TimestampsInEachWireForm) {
  struct Row {
    const char* wire;
    const char* iso;
  };
  // Digits beyond microseconds are cut in ISO text, not rounded: `.123456789` gives `.123456`, and
  // `.0000009` gives no fraction. An offset is applied, so 12:30 at +02:00 is 10:30 UTC, and a
  // time without an offset is taken as UTC. Digits alone are read as epoch seconds.
  const Row rows[] = {
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00+00:00"},
      {"2024-01-15T10:30:00.000Z", "2024-01-15T10:30:00+00:00"},
      {"2024-01-15T10:30:00.123456789Z", "2024-01-15T10:30:00.123456+00:00"},
      {"2024-01-15T10:30:00.5Z", "2024-01-15T10:30:00.500000+00:00"},
      {"2024-01-15T10:30:00.0000009Z", "2024-01-15T10:30:00+00:00"},
      {"2024-01-15T12:30:00+02:00", "2024-01-15T10:30:00+00:00"},
      {"2024-01-15T10:30:00", "2024-01-15T10:30:00+00:00"},
      {"Mon, 15 Jan 2024 10:30:00 GMT", "2024-01-15T10:30:00+00:00"},
      {"1705314600", "2024-01-15T10:30:00+00:00"},
      {"1705314600.25", "2024-01-15T10:30:00.250000+00:00"},
      {"2024-02-29T23:59:59.999999Z", "2024-02-29T23:59:59.999999+00:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000+00:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.000001Z", "9999-12-31T23:59:59.000001+00:00"},
  };
  // As text, and as the same instant at offset 0.
  for (const auto& row : rows) {
    EXPECT_EQ(parse_timestamp(row.wire), row.iso) << row.wire;
    const auto at = parse_timestamp_utc(row.wire);
    // Fatal, since the optional is dereferenced in the next check.
    ASSERT_TRUE(at.has_value()) << row.wire;
    EXPECT_EQ(at->isoformat(), row.iso) << row.wire;
  }
  // The well-formed but impossible ones matter most: 2023 has no 29 February, and hour 24 is not
  // accepted as the midnight of the next day.
  for (const char* text : {"soon", "2023-02-29T00:00:00Z", "2024-01-15T24:00:00Z", ""}) {
    EXPECT_EQ(parse_timestamp(text), std::nullopt) << text;
    EXPECT_EQ(parse_timestamp_utc(text), std::nullopt) << text;
  }

  // The offset is taken off first, so 10:30 at +01:00 is 09:30 UTC. Only the ISO form keeps the
  // half second; the epoch and HTTP date forms drop it.
  auto at = timestamp_param("2024-01-15T10:30:00.5+01:00");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(format_timestamp(*at, "iso8601"), "2024-01-15T09:30:00.500000Z");
  EXPECT_EQ(format_timestamp(*at, "unixTimestamp"), "1705311000");
  EXPECT_EQ(format_timestamp(*at, "rfc822"), "Mon, 15 Jan 2024 09:30:00 GMT");
}

// Epoch seconds give the text that DateTime writes for the same instant: before 1970, at
// day and year ends, fractions rounded to microseconds. Outside the years 1 to 9999 there is
// no such text.
TEST(WireValues, EpochTimestampsAsDateTimeWritesThem) {
  // The expected text is computed through whole microseconds: -0.5 seconds are -500000
  // microseconds. The last two values are the last second of the year 9999 and the first second of
  // the year 1, and both still have to work.
  for (double seconds : {0.0, -1.0, -0.5, 1705314600.123, 1705314600.0000004, 951782399.999999,
                         951782400.0, 253402300799.0, -62135596800.0})
    EXPECT_EQ(timestamp_from_epoch(seconds),
              base::DateTime::from_epoch_us(std::llround(seconds * 1e6)).to_utc().isoformat())
        << std::to_string(seconds);
  // Fixed texts, so an error shared by both ways of computing would still show. Half a second
  // before the epoch belongs to the previous day; cutting -0.5 to zero would put it in 1970.
  EXPECT_EQ(timestamp_from_epoch(-0.5), "1969-12-31T23:59:59.500000+00:00");
  EXPECT_EQ(timestamp_from_epoch(951782400), "2000-02-29T00:00:00+00:00");
  // The first two values lie just past either end of the range. 9.2e12 seconds are 9.2e18
  // microseconds, which still fits a signed 64-bit integer, so an overflow check alone would let
  // it through. 1e300, infinity and NaN fit no integer and have to be refused before a conversion.
  for (double seconds :
       {253402300800.0, -62135596800.5, 1e12, -1e12, 9.2e12, 1e300, -1e300, HUGE_VAL, std::nan("")})
    EXPECT_EQ(timestamp_from_epoch(seconds), std::nullopt) << std::to_string(seconds);
  // The same limits hold for times given as text, and they apply to the instant in UTC. 00:30 on
  // the first day of the year 1 at +01:00 is 23:30 of the day before, which is outside the range.
  for (const char* text : {"9.2e12", "1e300", "NaN", "-Infinity", "253402300800",
                           "9999-12-31T23:59:59-12:00", "0001-01-01T00:30:00+01:00"}) {
    EXPECT_EQ(parse_timestamp(text), std::nullopt) << text;
    EXPECT_EQ(parse_timestamp_utc(text), std::nullopt) << text;
  }
}

TEST(WireValues, Base64) {
  // Lengths from 0 to 4 go through each padding case. The last string is given its length
  // explicitly because it starts with a zero byte, which would otherwise end it.
  for (const std::string& bytes :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  // Line breaks inside the text are skipped, so the two halves decode to "hel" and "lo". A
  // character outside the alphabet makes the whole result empty instead of a partial one.
  EXPECT_EQ(base64_decode("aGVs\nbG8="), "hello");
  EXPECT_EQ(base64_decode("not base64!"), std::nullopt);
}

}  // namespace
}  // namespace tallymere::providers::aws::wire

namespace tallymere::providers::aws::wire {
namespace {

// Binding forms that the embedded operations rarely use, on a small hand-made rest-json model.
ServiceModel rest_model() {
  // Shapes are written in place, so the shape table stays empty, and members without a type are
  // handled as strings. The same member names appear in input and output, which lets two tests
  // check the writing and the reading of a binding. `{Path+}` differs from `{Id}` in that slashes
  // in the value stay separators.
  return ServiceModel::from_json("demo", Json::parse(R"({
    "metadata": {"protocol": "rest-json", "endpointPrefix": "demo", "apiVersion": "2020-01-01"},
    "operations": {"PutThing": {
      "http": {"method": "PUT", "requestUri": "/things/{Path+}/v/{Id}?mode=fast"},
      "input": {"type": "structure", "required": ["Path", "Id"], "members": {
        "Path": {"location": "uri", "locationName": "Path"}, "Id": {"location": "uri", "locationName": "Id"},
        "Labels": {"type": "list", "member": {}, "location": "querystring", "locationName": "label"},
        "Extra": {"type": "map", "key": {}, "value": {}, "location": "querystring"},
        "Since": {"type": "timestamp", "location": "querystring", "locationName": "since"},
        "Policy": {"jsonvalue": true, "location": "header", "locationName": "x-policy"},
        "Hints": {"type": "list", "member": {}, "location": "header", "locationName": "x-hints"},
        "Blob": {"type": "blob"}, "When": {"type": "timestamp", "timestampFormat": "iso8601"}}},
      "output": {"type": "structure", "members": {
        "Status": {"type": "integer", "location": "statusCode"},
        "Count": {"type": "long", "location": "header", "locationName": "x-count"},
        "Hints": {"type": "list", "member": {}, "location": "header", "locationName": "x-hints"},
        "Policy": {"jsonvalue": true, "location": "header", "locationName": "x-policy"},
        "Blob": {"type": "blob"}, "Ratio": {"type": "double"}}}}},
    "shapes": {}})"),
                                 Json::object());
}

TEST(RestBindings, RequestUriQueryHeadersAndBody) {
  ServiceModel model = rest_model();
  RequestTarget target{"https", "demo.example.test", "", false};
  HttpRequest request = serialize_request(model, *model.operation("put_thing"), Json::parse(R"({
    "Path": "a b/c~d", "Id": "x/y", "Labels": ["one", "two"], "Extra": {"k": "v"},
    "Since": "2024-01-15T10:30:00Z", "Policy": {"a": 1}, "Hints": ["h1", "h2"],
    "Blob": "hi", "When": 1705314600})"),
                                          target);
  EXPECT_EQ(request.method, "PUT");
  // The slash in `Path` stays because of the plus sign in the template, while the one in `Id`
  // becomes `%2F`; otherwise `x/y` would add a path segment. The tilde needs no escape.
  EXPECT_EQ(request.path, "/things/a%20b/c~d/v/x%2Fy");
  // The fixed `mode=fast` of the template comes first. The list repeats its name for each entry,
  // the map uses its own keys as names, and the colons of the time are escaped.
  EXPECT_EQ(request.url(),
            "https://demo.example.test/things/a%20b/c~d/v/x%2Fy?mode=fast&label=one&label=two&k=v"
            "&since=2024-01-15T10%3A30%3A00Z");
  // JSON in a header is written without spaces and then base64 encoded, while a plain list is
  // joined with commas.
  EXPECT_EQ(*request.header("x-policy"), base64_encode(R"({"a":1})"));
  EXPECT_EQ(*request.header("x-hints"), "h1,h2");
  // Only members without a location are left for the body. The blob "hi" is sent as base64, and
  // `When`, given as epoch seconds, is written as ISO text because its shape names that format.
  // Parsing the body first makes the check independent of spacing.
  EXPECT_EQ(Json::parse(request.body),
            Json::parse(R"({"Blob": "aGk=", "When": "2024-01-15T10:30:00Z"})"));
  EXPECT_EQ(*request.header("Content-Type"), "application/json");
}

TEST(RestBindings, ResponseStatusHeadersAndBody) {
  ServiceModel model = rest_model();
  // Reverses the request bindings: `X-Count` must match a name the model writes in lower case, the
  // list is split at commas with the blank removed, and the policy is decoded from base64 before
  // it is parsed.
  HttpResponse response{
      202,
      {{"X-Count", "12"}, {"x-hints", "a, b"}, {"x-policy", base64_encode(R"({"b":[1]})")}},
      R"({"Blob": "aGk=", "Ratio": 2})"};
  Json out = parse_response(model, *model.operation("put_thing"), response);
  out.erase("ResponseMetadata");
  // Comparing text also fixes the order, which is that of the model whether a member came from the
  // status, a header or the body, and shows that the ratio 2 became 2.0.
  EXPECT_EQ(
      out.dump(),
      R"({"Status":202,"Count":12,"Hints":["a","b"],"Policy":{"b":[1]},"Blob":"hi","Ratio":2.0})");
}

// Outputs whose members the body does not hold all: header and status members beside body
// members, headers alone, a structure payload, a raw payload, no members at all.
ServiceModel bound_outputs_model() {
  // Method and address are the same for each operation, since only answers are parsed with this
  // model and they play no part in that.
  auto operation = [](const char* output) {
    return Json{{"http", {{"method", "GET"}, {"requestUri", "/"}}},
                {"output", Json::parse(output)}};
  };
  Json operations = {
      {"GetThing", operation(R"({"type": "structure", "members": {
          "Status": {"type": "integer", "location": "statusCode"},
          "Count": {"type": "long", "location": "header", "locationName": "x-count"},
          "Name": {}}})")},
      {"HeadThing", operation(R"({"type": "structure", "members": {
          "Status": {"type": "integer", "location": "statusCode"},
          "Count": {"type": "long", "location": "header", "locationName": "x-count"}}})")},
      {"GetDoc", operation(R"({"type": "structure", "payload": "Doc", "members": {
          "Count": {"type": "long", "location": "header", "locationName": "x-count"},
          "Doc": {"type": "structure", "members": {"Title": {}}}}})")},
      {"GetRaw", operation(R"({"type": "structure", "payload": "Body", "members": {
          "Body": {"type": "blob"}}})")},
      {"DeleteThing", operation(R"({"type": "structure", "members": {}})")},
  };
  return ServiceModel::from_json(
      "demo",
      Json{{"metadata", {{"protocol", "rest-json"}, {"endpointPrefix", "demo"}}},
           {"operations", operations},
           {"shapes", Json::object()}},
      Json::object());
}

TEST(RestBindings, ABodyWithNoneOfTheOutputsBodyMembersIsNotTheAnswer) {
  const ServiceModel model = bound_outputs_model();
  struct Case {
    const char* operation;
    const char* body;
    const char* read;  // nullptr: a parser error
  };
  // A body that has members but none that the output expects in a body is refused, even though
  // status and header could fill part of the answer. One known member is enough to accept it, and
  // so is an empty object. Where the output has no body members, as in `head_thing` and
  // `delete_thing`, the body is ignored, and a raw payload is returned as it is.
  const Case cases[] = {
      {"get_thing", R"({"message": "Please sign in"})", nullptr},
      {"get_thing", R"({"x-count": 3})", nullptr},  // a header's name in the body is no member
      {"get_thing", R"({"Name": "n", "message": "m"})", R"({"Status":200,"Count":7,"Name":"n"})"},
      {"get_thing", "{}", R"({"Status":200,"Count":7})"},
      {"head_thing", R"({"message": "m"})", R"({"Status":200,"Count":7})"},
      {"get_doc", R"({"message": "m"})", nullptr},
      {"get_doc", R"({"Title": "t"})", R"({"Count":7,"Doc":{"Title":"t"}})"},
      {"get_raw", R"({"message": "m"})", R"({"Body":"{\"message\": \"m\"}"})"},
      {"delete_thing", R"({"message": "m"})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.body);
    // Each case gets the same header, so `Count` has to be 7 wherever the output declares it,
    // whatever the body says.
    HttpResponse response{200, {{"x-count", "7"}}, c.body};
    try {
      Json out = parse_response(model, *model.operation(c.operation), response);
      out.erase("ResponseMetadata");
      // If an answer is read where an error was expected, the comparison is made with a text that
      // no answer produces, and the failure shows what was read.
      EXPECT_EQ(out.dump(), c.read ? c.read : "a parser error");
    } catch (const AwsError& e) {
      // Reached for an error of either kind of case: it fails when the row expected an answer, and
      // the kind is then checked so that only a parser error counts.
      EXPECT_EQ(c.read, nullptr) << e.what();
      EXPECT_EQ(e.kind(), "ResponseParserError");
    }
  }
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
