/*
 * Checks the embedded service models, the compiler behind them, the operation-name conversion and
 * the name index. Expected values come from three places: botocore run as a peer process, the list
 * in operations.txt, and facts about a few services written out here. Most tests read the
 * process-wide models that service_model returns; the last two build their own model and index
 * from hand-made input. The name conversion test needs /usr/bin/python3 with botocore installed.
 */
#include "tallymere/providers/aws/wire/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/peer_process.h"

namespace tallymere::providers::aws::wire {
namespace {

// Every operation of every embedded model, plus names that stress the word splitting.
TEST(XformName, EqualsBotocoreForEveryOperation) {
  Json names = Json::array({"DescribeDBInstances", "GetARNs", "ListACLs",
                            "DescribeVpcEndpointServiceConfigurations", "Get2FAStatus",
                            "ListObjectsV2", "DescribeCacheClusters", "already_snake", "A", "ABs"});
  // operation_names() gives the snake_case names, so each one is looked up again to get the API
  // name that the peer has to convert.
  for (const auto& service : known_services())
    for (const auto& python_name : service_model(service).operation_names())
      names.push_back(service_model(service).operation(python_name)->name);
  Json expected = testing_peer::run_json(
      "/usr/bin/python3 -c 'import botocore, json, sys; "
      "print(json.dumps([botocore.xform_name(n) for n in json.load(sys.stdin)]))'",
      names);
  // run_json returns a discarded value when the command fails or prints no JSON. The fatal
  // assertion stops the test there, before the loop indexes an answer that is missing or too
  // short.
  ASSERT_TRUE(expected.is_array() && expected.size() == names.size()) << "botocore gave no answer";
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(xform_name(names[i].get<std::string>()), expected[i]) << names[i];
}

// Each line of operations.txt is callable by its snake_case name.
TEST(ServiceModels, EmbedEveryListedOperation) {
  // A file that cannot be opened yields no lines, which the check on seen at the end turns into a
  // failure.
  std::ifstream list(TALLYMERE_SOURCE_DIR "/src/tallymere/providers/aws/wire/operations.txt");
  std::string line;
  int seen = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string service, name;
    // The first two words are the service and the operation; anything after them on the line is
    // ignored here.
    words >> service >> name;
    const OperationModel* op = service_model(service).operation(xform_name(name));
    ASSERT_NE(op, nullptr) << service << " " << name;
    EXPECT_EQ(op->name, name);
    // Compares addresses: both lookups must lead to the same OperationModel, not to equal copies.
    EXPECT_EQ(service_model(service).operation_by_name(name), op);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST(ServiceModels, Metadata) {
  struct Row {
    const char *client, *protocol, *endpoint_prefix, *signing_name, *target_prefix, *json_version;
  };
  // The cloudwatch and elbv2 rows matter most: their client name differs from the endpoint prefix,
  // so a model that mixed up the two would fail. Target prefix and JSON version are filled for the
  // json protocol and empty for the others.
  const Row rows[] = {
      {"ec2", "ec2", "ec2", "ec2", "", ""},
      {"cloudwatch", "query", "monitoring", "monitoring", "", ""},
      {"elbv2", "query", "elasticloadbalancing", "elasticloadbalancing", "", ""},
      {"dynamodb", "json", "dynamodb", "dynamodb", "DynamoDB_20120810", "1.0"},
      {"ce", "json", "ce", "ce", "AWSInsightsIndexService", "1.1"},
      {"logs", "json", "logs", "logs", "Logs_20140328", "1.1"},
      {"lambda", "rest-json", "lambda", "lambda", "", ""},
      {"s3", "rest-xml", "s3", "s3", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.client);
    const ServiceModel& model = service_model(row.client);
    EXPECT_EQ(model.client_name(), row.client);
    EXPECT_EQ(model.protocol(), row.protocol);
    EXPECT_EQ(model.endpoint_prefix(), row.endpoint_prefix);
    EXPECT_EQ(model.signing_name(), row.signing_name);
    EXPECT_EQ(model.target_prefix(), row.target_prefix);
    EXPECT_EQ(model.json_version(), row.json_version);
  }
  EXPECT_TRUE(service_model("sts").global_endpoint());
  EXPECT_FALSE(service_model("ec2").global_endpoint());
  EXPECT_EQ(service_model("sts").operation("assume_role")->result_wrapper, "AssumeRoleResult");
}

TEST(ServiceModels, UnknownServiceAndOperation) {
  try {
    service_model("nosuchservice");
    FAIL() << "no error";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.kind(), "UnknownServiceError");
    EXPECT_TRUE(base::contains(e.what(), "nosuchservice"));
    // The message must list the known services, with ec2 directly before ecr.
    EXPECT_TRUE(base::contains(e.what(), "ec2, ecr"));
  }
  // A missing operation is a null pointer that callers test for, while a missing shape throws. EC2
  // does have a RunInstances operation, but the embedded model does not hold it.
  EXPECT_EQ(service_model("ec2").operation("run_instances"), nullptr);
  EXPECT_THROW(service_model("ec2").shape("NoSuchShape"), LookupError);
}

TEST(ServiceModels, ShapesCarryWireTraits) {
  const ServiceModel& ec2 = service_model("ec2");
  const Shape& input = *ec2.operation("describe_volumes")->input;
  const MemberRef* filters = input.find_member("Filters");
  ASSERT_NE(filters, nullptr);
  EXPECT_EQ(filters->location_name, "Filter");
  EXPECT_EQ(filters->shape->type, ShapeType::List);
  // The reference to the list and the reference to its element each carry their own wire name;
  // here both are "Filter".
  EXPECT_EQ(filters->shape->member.location_name, "Filter");
  EXPECT_EQ(filters->shape->member.shape->type, ShapeType::Structure);

  const Shape& put = *service_model("s3").operation("put_object")->input;
  EXPECT_EQ(put.payload, "Body");
  EXPECT_EQ(put.find_member("Key")->location, "uri");
  EXPECT_EQ(put.find_member("Metadata")->location, "headers");
  // For a member located in "headers" the location name is a prefix: serialize_rest appends each
  // map key to it, so key "owner" goes out as "x-amz-meta-owner".
  EXPECT_EQ(put.find_member("Metadata")->location_name, "x-amz-meta-");
  EXPECT_EQ(put.required, (std::vector<std::string>{"Bucket", "Key"}));

  // S3's flattened lists are found by their element name.
  const Shape& listing = *service_model("s3").operation("list_objects_v2")->output;
  std::size_t contents = listing.member_index("Contents");
  EXPECT_TRUE(listing.members[contents].shape->flattened);
  // Both lookups return a position in members, so the element name must lead to the same index as
  // the API name.
  EXPECT_EQ(listing.xml_member_index("Contents"), contents);
}

TEST(ServiceModels, Paginators) {
  auto volumes = service_model("ec2").paginator("describe_volumes");
  ASSERT_TRUE(volumes.has_value());
  EXPECT_EQ(volumes->input_tokens, std::vector<std::string>{"NextToken"});
  EXPECT_EQ(volumes->output_tokens, std::vector<std::string>{"NextToken"});
  EXPECT_EQ(volumes->limit_key, "MaxResults");
  EXPECT_EQ(volumes->result_keys, std::vector<std::string>{"Volumes"});

  auto listing = service_model("s3").paginator("list_objects_v2");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->input_tokens, std::vector<std::string>{"ContinuationToken"});
  EXPECT_EQ(listing->output_tokens, std::vector<std::string>{"NextContinuationToken"});
  EXPECT_EQ(listing->result_keys, (std::vector<std::string>{"Contents", "CommonPrefixes"}));

  auto uploads = service_model("s3").paginator("list_multipart_uploads");
  ASSERT_TRUE(uploads.has_value());
  // This operation pages with two tokens at once, and comparing the vectors checks their order as
  // well.
  EXPECT_EQ(uploads->input_tokens, (std::vector<std::string>{"KeyMarker", "UploadIdMarker"}));
  EXPECT_EQ(uploads->more_results, "IsTruncated");

  // An operation without a paginator definition gives an empty optional, not an error.
  EXPECT_FALSE(service_model("sts").paginator("get_caller_identity").has_value());
}

TEST(ServiceModels, ExceptionsByErrorCode) {
  EXPECT_EQ(service_model("ce").exception_for_code("LimitExceededException"),
            "LimitExceededException");
  EXPECT_EQ(service_model("ecr").exception_for_code("LifecyclePolicyNotFoundException"),
            "LifecyclePolicyNotFoundException");
  // The error code on the wire lacks the "Fault" ending of the shape's name, so the lookup has to
  // map one to the other.
  EXPECT_EQ(service_model("rds").exception_for_code("DBInstanceNotFound"),
            "DBInstanceNotFoundFault");
  EXPECT_EQ(service_model("s3").exception_for_code("NoSuchKey"), "NoSuchKey");
  // A code the model does not know gives an empty string, which raise_service_error turns into the
  // kind "ClientError".
  EXPECT_EQ(service_model("s3").exception_for_code("NoSuchLifecycleConfiguration"), "");
  EXPECT_EQ(service_model("ec2").exception_for_code("InvalidVolume.NotFound"), "");
}

// A hand-made model: shapes referring to themselves, inline shapes, traits on references.
TEST(ServiceModels, CompilesRecursiveAndInlineShapes) {
  // Node contains a list of Node, so the compiler must reuse the shape it has begun instead of
  // expanding it without end. The operation's input and output are defined in place and have no
  // name, and "Id" has an empty definition.
  Json api = Json::parse(R"({
    "metadata": {"protocol": "json", "endpointPrefix": "demo", "apiVersion": "2020-01-01",
                 "targetPrefix": "Demo", "jsonVersion": "1.1"},
    "operations": {"GetTree": {"input": {"type": "structure", "required": ["Id"], "members": {"Id": {}}},
                                "output": {"type": "structure", "members": {"Root": {"shape": "Node"}}}}},
    "shapes": {"Node": {"type": "structure", "members": {
        "Name": {"locationName": "name"}, "Children": {"type": "list", "member": {"shape": "Node"}},
        "At": {"type": "timestamp", "timestampFormat": "iso8601"}}}}
  })");
  ServiceModel model = ServiceModel::from_json("demo", api, Json::object());
  const OperationModel* op = model.operation("get_tree");
  ASSERT_NE(op, nullptr);
  const Shape& node = model.shape("Node");
  // Equal addresses show that Node was compiled once and that references point to that one shape,
  // the one inside its own Children list included.
  EXPECT_EQ(op->output->find_member("Root")->shape, &node);
  EXPECT_EQ(node.find_member("Children")->shape->member.shape, &node);
  EXPECT_EQ(node.find_member("Name")->wire_name(), "name");
  EXPECT_EQ(node.find_member("At")->shape->timestamp_format, "iso8601");
  // The metadata names no signing name, so the endpoint prefix stands in.
  EXPECT_EQ(model.signing_name(), "demo");

  // An unknown type must be refused when the model is compiled, not when the shape is first used.
  api["shapes"]["Node"]["members"]["Bad"] = {{"type", "bignum"}};
  EXPECT_THROW(ServiceModel::from_json("demo", api, Json::object()), ValueError);
}

// Names that share length and both ends, duplicates, prefixes, and enough names to make
// probe chains: each finds its first position, near misses find nothing.
TEST(NameIndex, FindsEachNameAndNothingElse) {
  // "abcdefgh1ijklmnop" and "abcdefgh2ijklmnop" have the same length, beginning and end and differ
  // in the middle character alone, so a hash of length and ends cannot separate them; the full
  // names have to be compared.
  std::vector<std::string> names = {
      "a",    "volumeId",       "item",   "abcdefgh1ijklmnop", "abcdefgh2ijklmnop",
      "item", "reservationSet", "abcdefg"};
  for (int i = 0; i < 100; ++i) names.push_back("member" + std::to_string(i));
  NameIndex index;
  index.assign(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // "item" stands at positions 2 and 5, and the first of duplicates wins, so looking up names[5]
    // must give 2.
    std::size_t first = i == 5 ? 2 : i;  // the second "item"
    EXPECT_EQ(index.find(names[i].c_str()), first) << names[i];
    EXPECT_EQ(index.find(std::string_view(names[i])), first) << names[i];
  }
  // Near misses: one character less or more, another case, a trailing space, a different middle
  // character, and "member100", one past the last generated name.
  for (const char* absent : {"", "abcdefgh3ijklmnop", "abcdefgh", "volumeI", "volumeIds", "b",
                             "Item", "member100", "reservationSet "})
    EXPECT_EQ(index.find(absent), NameIndex::npos) << absent;
  // An index that was not assigned has no slots, and a lookup must still end and find nothing.
  EXPECT_EQ(NameIndex().find("a"), NameIndex::npos);
}
}  // namespace
}  // namespace tallymere::providers::aws::wire
