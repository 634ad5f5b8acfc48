/*
 * Runs the cost reader against a scripted Cost Explorer. The tests check that groups are flattened
 * in answer order across pages, that unusable amounts are dropped while negative ones stay, and
 * that failures reach the caller. Small builders put the answers together, and a read helper fixes
 * the window at 30 days, so the tests differ only in what the service returns.
 */
#include "tallymere/rules/kit/bedrock_costs.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules {
namespace {

using namespace testing;

class BedrockCostsTest : public RuleTest {
 protected:
  BedrockCostsTest() { page_cost_and_usage(); }

  // A null argument leaves its field out altogether, so a test can tell an absent key list from an
  // empty one.
  static Json group(const Json& keys, const Json& amount) {
    Json g = Json::object();
    if (!keys.is_null()) g["Keys"] = keys;
    Json cost = Json::object();
    if (!amount.is_null()) cost["Amount"] = amount;
    g["Metrics"] = {{"AmortizedCost", cost}};
    return g;
  }
  static Json period(Json groups) { return {{"Groups", std::move(groups)}}; }

  std::vector<UsageTypeCost> read() {
    auto ce = session.client("ce", "us-east-1");
    return bedrock_costs_by_usage_type(*ce, scan_time, 30);
  }
};

TEST_F(BedrockCostsTest, ReadsEveryGroupOfEveryPeriodAndPage) {
  // Covers an amount given as text and as a number, a group without keys, one with an empty key
  // list and no amount, and a period whose null Groups adds nothing.
  aws->on("ce", "get_cost_and_usage")
      .pages({
          {{"ResultsByTime",
            {period({group({"USE1-Claude3Sonnet-input-tokens"}, "12.5"),
                     group({"USE1-Claude3Sonnet-output-tokens"}, 7)}),
             period({group(nullptr, "1.25")})}}},
          {{"ResultsByTime", {period({group(Json::array(), nullptr)}), {{"Groups", nullptr}}}}},
      });
  EXPECT_EQ(read(), (std::vector<UsageTypeCost>{{"USE1-Claude3Sonnet-input-tokens", 12.5},
                                                {"USE1-Claude3Sonnet-output-tokens", 7.0},
                                                {"", 1.25},
                                                {"", 0.0}}));
  const auto calls = aws->calls("ce", "get_cost_and_usage");
  ASSERT_EQ(calls.size(), 2u);
  // The 30 days before the scan date, amortized, Bedrock alone, by usage type.
  EXPECT_EQ(calls[0].params, Json::parse(R"({
    "TimePeriod": {"Start": "2025-12-23", "End": "2026-01-22"},
    "Granularity": "MONTHLY", "Metrics": ["AmortizedCost"],
    "Filter": {"Dimensions": {"Key": "SERVICE", "Values": ["Amazon Bedrock"]}},
    "GroupBy": [{"Type": "DIMENSION", "Key": "USAGE_TYPE"}]})"));
  // The scripted pages hold no token, so the fake supplies it and only its presence is checked.
  EXPECT_TRUE(calls[1].params.contains("NextPageToken"));
}

TEST_F(BedrockCostsTest, LeavesOutAmountsThatAreNoNumber) {
  // Only the last two survive: spaces around a number are tolerated and a minus sign is accepted.
  // "1e999" is beyond the range of a double, so it counts as no finite number.
  const Json amounts = {"abc", "NaN", "1e999", true, Json::array(), " 2.5 ", "-3"};
  Json groups = Json::array();
  for (const Json& amount : amounts) groups.push_back(group({"usage"}, amount));
  aws->on("ce", "get_cost_and_usage").returns({{"ResultsByTime", {period(groups)}}});
  // Credits stay: what counts is each rule's choice.
  EXPECT_EQ(read(), (std::vector<UsageTypeCost>{{"usage", 2.5}, {"usage", -3.0}}));
}

TEST_F(BedrockCostsTest, FailuresLeave) {
  aws->on("ce", "get_cost_and_usage").fails("AccessDeniedException", "not authorized");
  EXPECT_THROW(read(), AwsError);

  // The period is a text where a map is due, so the shape check throws before any group is read.
  aws->on("ce", "get_cost_and_usage").returns({{"ResultsByTime", {"2026-01"}}});
  EXPECT_THROW(read(), TypeError);
  aws->on("ce", "get_cost_and_usage").returns({{"ResultsByTime", {period({{"Keys", {1}}})}}});
  EXPECT_THROW(read(), TypeError);

  // A service that hands back a token it was sent would be paged, and billed, forever.
  aws->on("ce", "get_cost_and_usage").returns({{"NextPageToken", "again"}});
  // Each call gets the same answer: the first "again" is accepted and sent, the second ends the
  // loop.
  try {
    read();
    FAIL() << "paged forever";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.kind(), "PaginationError");
  }
}

}  // namespace
}  // namespace tallymere::rules
