/*
 * Checks the Bedrock listing, the summary reader, the tag reader and the two region guards against
 * a scripted service. Paging is verified through the recorded requests as well as the merged
 * result, and the reader through a table of summaries with their expected structs. The guards are
 * tested from both sides: what must be swallowed and logged, and what must pass through.
 */
#include "tallymere/rules/kit/bedrock_pt.h"

#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules {
namespace {

using namespace testing;

const base::Logger logger("tallymere.rules.kit.bedrock_pt_test");

class BedrockPTKitTest : public RuleTest {
 protected:
  BedrockPTKitTest() { model_paginators("bedrock", {"list_provisioned_model_throughputs"}); }

  // Member initialisers run before the constructor body, so this client is made before the
  // paginators are modelled above.
  std::shared_ptr<providers::aws::AwsClient> bedrock = session.client("bedrock", "us-east-1");
};

// The listing copies entries untouched, so a name alone is enough to tell them apart and to check
// their order.
Json summaries(std::initializer_list<const char*> names) {
  Json list = Json::array();
  for (const char* name : names) list.push_back({{"provisionedModelName", name}});
  return list;
}

TEST_F(BedrockPTKitTest, ListsEveryPageAHundredAtATime) {
  // The last page carries an empty token, which must end the listing just as a missing one would.
  aws->on("bedrock", "list_provisioned_model_throughputs")
      .pages({{{"provisionedModelSummaries", summaries({"a", "b"})}},
              {{"provisionedModelSummaries", summaries({"c"})}},
              {{"provisionedModelSummaries", summaries({"d"})}, {"nextToken", ""}}});
  EXPECT_EQ(list_provisioned_throughputs(*bedrock), summaries({"a", "b", "c", "d"}));
  const auto calls = aws->calls("bedrock", "list_provisioned_model_throughputs");
  // Stops the test on a wrong count, because the lines below index into the calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params, Json::parse(R"({"maxResults": 100})"));
  // The page size must be repeated on later requests, since the token is added to the same
  // parameters. The token's value is the fake's own, so only its type is checked.
  for (const auto& call : {calls[1], calls[2]}) {
    EXPECT_EQ(call.params["maxResults"], 100);
    EXPECT_TRUE(call.params["nextToken"].is_string());
  }
}

TEST_F(BedrockPTKitTest, AListingThatFailsOrCirclesLeaves) {
  // The first "same" is sent on and the second throws, so the summaries gathered so far are lost,
  // not returned as a partial listing.
  aws->on("bedrock", "list_provisioned_model_throughputs")
      .returns({{"provisionedModelSummaries", summaries({"a"})}, {"nextToken", "same"}});
  try {
    list_provisioned_throughputs(*bedrock);
    FAIL() << "a token handed back twice must stop the listing";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.kind(), "PaginationError");
  }
  // A refusal must not read as an empty listing, which a rule would take for a region without
  // throughputs.
  aws->on("bedrock", "list_provisioned_model_throughputs").fails("AccessDeniedException");
  EXPECT_THROW(list_provisioned_throughputs(*bedrock), AwsError);
}

// The "full" case shows which field wins when both are given: modelArn over foundationModelArn,
// and 2 units over the desired 5. In the second case the empty modelArn gives way to
// foundationModelArn, and 0 units to the desired 3. In "model id only" the ARN "arn:pt/" has
// nothing after its slash, so the id is empty, and null units count as 0.
TEST_F(BedrockPTKitTest, ReadsAThroughputWithItsFallbacks) {
  const std::string pt_arn = "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/pt1";
  const std::string haiku = "arn:aws:bedrock:us-east-1::foundation-model/anthropic.claude-3-haiku";
  struct Case {
    const char* name;
    Json summary;
    ProvisionedThroughput expected;
  };
  const std::vector<Case> cases{
      {"full",
       {{"provisionedModelArn", pt_arn},
        {"modelArn", haiku},
        {"foundationModelArn", "arn:x/other"},
        {"status", "InService"},
        {"commitmentDuration", "SixMonths"},
        {"modelUnits", 2},
        {"desiredModelUnits", 5}},
       {pt_arn, "pt1", haiku, "anthropic.claude-3-haiku", "InService", "SixMonths", 2}},
      {"foundation model, desired units",
       {{"provisionedModelArn", "no-slash"},
        {"modelArn", ""},
        {"foundationModelArn", haiku},
        {"modelUnits", 0},
        {"desiredModelUnits", 3}},
       {"no-slash", "no-slash", haiku, "anthropic.claude-3-haiku", "unknown", "NoCommitment", 3}},
      {"model id only",
       {{"provisionedModelArn", "arn:pt/"}, {"modelId", "meta.llama3-8b"}, {"modelUnits", nullptr}},
       {"arn:pt/", "", "", "meta.llama3-8b", "unknown", "NoCommitment", 0}},
      {"empty", Json::object(), {"", "", "", "", "unknown", "NoCommitment", 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_provisioned_throughput(c.summary), c.expected) << c.name;
  // Wrong kinds are refused and not converted: the text "2" is no unit count, unlike cost amounts,
  // which may be text.
  EXPECT_THROW(read_provisioned_throughput(Json::array()), TypeError);
  EXPECT_THROW(read_provisioned_throughput({{"modelUnits", "2"}}), TypeError);
  EXPECT_THROW(read_provisioned_throughput({{"modelArn", 7}}), TypeError);
}

TEST_F(BedrockPTKitTest, TagsFromTheKeyValueList) {
  // Each ARN selects its own scripted answer, so one client serves all four outcomes.
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", "arn:ok"}})
      .returns({{"tags", Json::parse(R"([{"key": "team", "value": ""}, {"key": "a", "value": "1"},
                                          {"key": "a", "value": "2"}])")}});
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", "arn:none"}})
      .returns(Json::object());
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", "arn:broken"}})
      .returns({{"tags", Json::parse(R"([{"key": "team"}])")}});
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", "arn:denied"}})
      .fails("AccessDeniedException");

  // Key "a" comes twice, with "1" and then "2", and the later value wins. The empty team value is
  // kept.
  EXPECT_EQ(bedrock_tags(*bedrock, "arn:ok"), Json::parse(R"({"team": "", "a": "2"})"));
  EXPECT_EQ(bedrock_tags(*bedrock, "arn:none"), Json::object());
  // An entry without a value throws and is not dropped, so a malformed list cannot pass for an
  // untagged resource.
  EXPECT_THROW(bedrock_tags(*bedrock, "arn:broken"), LookupError);
  EXPECT_THROW(bedrock_tags(*bedrock, "arn:denied"), AwsError);
  // Owner keys match by exact spelling and case, and an empty value is enough.
  EXPECT_TRUE(has_owner_key(Json::parse(R"({"cost-centre": ""})"), BEDROCK_OWNER_KEYS));
  EXPECT_TRUE(has_owner_key(Json::parse(R"({"CostCentre": "42"})"), BEDROCK_OWNER_KEYS));
  EXPECT_FALSE(has_owner_key(Json::parse(R"({"costcentre": "42"})"), BEDROCK_OWNER_KEYS));
}

TEST_F(BedrockPTKitTest, AClientThatCannotBeMadeIsOneWarning) {
  // The failure is tied to eu-west-3, so the last check, in us-east-1, shows a working client
  // passing through.
  aws->fail_client("bedrock", AwsError("UnknownServiceError", "", "no bedrock", ""), "eu-west-3");
  // The note follows the closing bracket directly, so it brings its own punctuation.
  EXPECT_EQ(bedrock_client_or_none(session, "eu-west-3", logger, "AWS-TEST-001", ". More."),
            nullptr);
  EXPECT_TRUE(
      warned("AWS-TEST-001: Bedrock client not available in eu-west-3 "
             "(UnknownServiceError). More."));
  EXPECT_NE(bedrock_client_or_none(session, "us-east-1", logger, "AWS-TEST-001"), nullptr);
}

TEST_F(BedrockPTKitTest, ARegionWithoutBedrockIsSkippedAndOtherErrorsLeave) {
  struct Case {
    const char* name;
    AwsError error;
    // True when the error means the region has no Bedrock and is skipped; false when the error
    // must be rethrown.
    bool unavailable;
  };
  const std::vector<Case> cases{
      {"host does not resolve",
       AwsError("EndpointConnectionError", "", "Could not connect", "ListThings"), true},
      {"region not supported",
       fake::service_error("list_things", "ValidationException",
                           "This operation is not available in this Region"),
       true},
      {"unknown endpoint", AwsError("UnknownEndpointError", "", "no endpoint", "ListThings"), true},
      {"denied", fake::service_error("list_things", "AccessDeniedException", "no"), false},
      {"throttled", fake::service_error("list_things", "ThrottlingException", "slow"), false},
      {"connection reset", AwsError("ConnectionClosedError", "", "reset", "ListThings"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, so a line left by an earlier case could satisfy the checks below.
    log.clear();
    // Wrapped in a lambda so that each branch makes the call inside its own assertion. The inner
    // lambda has to name its Json return type: a body that only throws would deduce void, and
    // std::optional cannot hold void.
    auto run = [&] {
      return unless_bedrock_unavailable(logger, "AWS-TEST-001", "ap-east-1",
                                        [&]() -> Json { throw c.error; });
    };
    if (c.unavailable) {
      EXPECT_EQ(run(), std::nullopt);
      EXPECT_TRUE(log.contains(base::Level::debug,
                               "AWS-TEST-001: Skipping ap-east-1: Bedrock "
                               "unavailable"));
      EXPECT_TRUE(log.at(base::Level::warning).empty());
    } else {
      EXPECT_THROW(run(), AwsError);
    }
  }
  // A listing that succeeds passes its result through whatever its type, here an optional int
  // holding 3.
  EXPECT_EQ(unless_bedrock_unavailable(logger, "AWS-TEST-001", "ap-east-1", [] { return 3; }), 3);
}

}  // namespace
}  // namespace tallymere::rules
