/*
 * Runs the rule against scripted Cost Explorer answers and checks the findings, evidence and
 * errors that come out. The helpers build an answer from the inside out: group makes one cost
 * line, period wraps lines into a time slice, and costs scripts a single page with one slice.
 * Tests that need several pages, empty answers or failures script the call themselves. In each
 * case the answer has to be scripted before scan runs.
 */
#include "tallymere/rules/modernization/top_tier_concentration.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::modernization {
namespace {

using namespace testing;

// Opus and Nova Pro are in the top-tier catalogue while Haiku is not, so Haiku lines end up under
// "other". The text around the model identifier varies on purpose, as the rule searches for the
// identifier anywhere in the usage type.
const std::string kOpusUsage = "USE1-Bedrock-Input-Tokens-anthropic.claude-3-opus-20240229-v1:0";
const std::string kHaikuUsage = "USE1-Bedrock-Input-Tokens-anthropic.claude-3-haiku-20240307-v1:0";
const std::string kNovaProUsage = "USW2-Nova-amazon.nova-pro-v1:0-output";

// The amount is Json and is passed on as given. Cost Explorer sends amounts as strings, and a case
// can use that to send one that is no number, such as "n/a".
Json group(const std::string& usage_type, const Json& amount) {
  return {{"Keys", {usage_type}}, {"Metrics", {{"AmortizedCost", {{"Amount", amount}}}}}};
}
Json period(Json groups) { return {{"Groups", std::move(groups)}}; }

class TopTierBedrockConcentrationTest : public RuleTest {
 protected:
  // GoogleTest builds a new fixture for each test, so this setup is in place before a test body
  // scripts its answers.
  TopTierBedrockConcentrationTest() { page_cost_and_usage(); }
  // The table test calls this once per case and relies on the latest script being the one that
  // answers.
  void costs(const Json& groups) {
    aws->on("ce", "get_cost_and_usage").returns({{"ResultsByTime", {period(groups)}}});
  }
  // The account is optional so that a test can scan without one; passing std::nullopt differs from
  // leaving the argument out, which gives kAccount.
  core::FindingList scan(std::optional<std::string> account = kAccount) {
    core::ScanOptions opts = options();
    opts.account_id = std::move(account);
    return rule.scan(session, "us-east-1", "acme", opts);
  }

  TopTierBedrockConcentration rule;
};

TEST_F(TopTierBedrockConcentrationTest, ReportsFromATopTierShareOfFortyPercent) {
  struct Case {
    const char* name;
    Json groups;
    Json share_pct;  // null: no finding
    const char* confidence = "LOW";
    // Fits the cases that include a Haiku line; a case with top-tier lines alone has to override
    // it with an empty array.
    Json others = Json::array({"other"});
  };
  // The expected shares follow from positive amounts only. "just below" is 39.99 / 100 = 0.3999,
  // under the limit; "credits" is 100 / (100 + 50) = 66.7%, where subtracting the credit would
  // give 0; "close name" lacks the date and version, so its 3 counts as "other" and the share is 0
  // of 4.
  const std::vector<Case> cases{
      {"exactly 0.4", {group(kOpusUsage, "40"), group(kHaikuUsage, "60")}, 40.0},
      {"just below", {group(kOpusUsage, "39.99"), group(kHaikuUsage, "60.01")}, nullptr},
      {"exactly 0.6", {group(kOpusUsage, "60"), group(kHaikuUsage, "40")}, 60.0, "MEDIUM"},
      {"other models only", {group(kHaikuUsage, "25")}, nullptr},
      {"top tier only",
       {group(kOpusUsage, "5"), group(kNovaProUsage, "5")},
       100.0,
       "MEDIUM",
       Json::array()},
      // Credits are neither counted nor subtracted.
      {"credits",
       {group(kOpusUsage, "100.0"), group(kOpusUsage, "-100.0"), group(kHaikuUsage, "50.0")},
       66.7,
       "MEDIUM"},
      // The model's part after its vendor prefix is enough; a close name is not.
      {"tail only",
       {group("USW2-claude-3-opus-20240229-v1:0-out", "1"), group(kHaikuUsage, "1")},
       50.0},
      {"close name", {group("USE1-claude-3-opus-in", "3"), group(kHaikuUsage, "1")}, nullptr},
      // A group without keys is another model; an amount that is no number is left out.
      {"no keys",
       {{{"Metrics", {{"AmortizedCost", {{"Amount", "30"}}}}}}, group(kOpusUsage, "70")},
       70.0,
       "MEDIUM"},
      {"unreadable amount",
       {group(kOpusUsage, "n/a"), group(kOpusUsage, "1"), group(kHaikuUsage, "1")},
       50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    costs(c.groups);
    auto findings = scan();
    // This must be an ASSERT, because findings[0] is read below and would be out of range on an
    // empty list. A failure here ends the whole test, so the remaining cases do not run.
    ASSERT_EQ(findings.size(), c.share_pct.is_null() ? 0u : 1u);
    if (c.share_pct.is_null()) continue;
    const core::Finding& f = *findings[0];
    EXPECT_EQ(f.evidence["top_tier_share_pct"], c.share_pct);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.evidence["other_models_observed"], c.others);
  }
}

// The first page holds two periods and the second holds one, so a sum that stopped at the first
// period or page would miss costs: 10 + 15.5 = 25.5 top tier, and with Haiku's 20 a total of 45.5.
TEST_F(TopTierBedrockConcentrationTest, AddsEveryPeriodOfEveryPage) {
  aws->on("ce", "get_cost_and_usage")
      .pages({{{"ResultsByTime",
                {period({group(kOpusUsage, "10")}), period({group(kHaikuUsage, "20")})}}},
              {{"ResultsByTime", {period({group(kNovaProUsage, "15.5")})}}}});
  auto findings = scan();
  ASSERT_EQ(findings.size(), 1u);
  const Json& e = findings[0]->evidence;
  EXPECT_EQ(e["top_tier_cost_usd"], 25.5);
  EXPECT_EQ(e["total_bedrock_cost_usd"], 45.5);
  // Nova Pro arrives last and costs more, yet stands first because the names are sorted, not
  // because of its cost.
  EXPECT_EQ(e["top_tier_models_observed"],
            Json::parse(R"(["amazon.nova-pro-v1:0", "anthropic.claude-3-opus-20240229-v1:0"])"));
  EXPECT_EQ(aws->count("ce", "get_cost_and_usage"), 2u);
  // The window runs 30 days back from the scan date. Cost Explorer treats End as exclusive, so the
  // day of the scan itself is not counted.
  EXPECT_EQ(aws->calls("ce", "get_cost_and_usage")[0].params["TimePeriod"],
            Json::parse(R"({"Start": "2025-12-23", "End": "2026-01-22"})"));
}

TEST_F(TopTierBedrockConcentrationTest, NoSpendNoFindingAndFailuresLeave) {
  // Three forms of no spend: an answer without periods, a period without groups, and a line of
  // zero. Each gives a total of 0.
  for (const Json& answer : {Json::object(), Json{{"ResultsByTime", {period(Json::array())}}},
                             Json{{"ResultsByTime", {period({group(kOpusUsage, "0")})}}}}) {
    aws->on("ce", "get_cost_and_usage").returns(answer);
    EXPECT_TRUE(scan().empty()) << answer;
  }
  // Having no spend is a normal result and must not log. This has to be checked before the client
  // failure below, which does write a warning.
  EXPECT_TRUE(log.records().empty());

  // Errors of the query itself leave scan whatever their code, so a denied or throttled read
  // cannot pass for an account without spend.
  aws->on("ce", "get_cost_and_usage").fails("AccessDeniedException", "no ce:GetCostAndUsage");
  EXPECT_THROW(scan(), AwsError);
  aws->on("ce", "get_cost_and_usage").fails("LimitExceededException");
  EXPECT_THROW(scan(), AwsError);

  aws->fail_client("ce", AwsError("NoRegionError", "", "no region", ""));
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(warned("AWS-BEDROCK-005: CE client not available (NoRegionError)"));
}

TEST_F(TopTierBedrockConcentrationTest, TheFindingAndItsObservation) {
  // The amounts are chosen to show rounding: 1234.567 + 308.64 = 1543.207 is reported as 1543.21,
  // and the share as 80.0.
  costs({group(kOpusUsage, "1234.567"), group(kHaikuUsage, "308.64")});
  auto findings = scan();
  ASSERT_EQ(findings.size(), 1u);
  const core::Finding& f = *findings[0];
  EXPECT_EQ(f.resource_id, "bedrock-usage-" + std::string(kAccount));
  EXPECT_EQ(f.account_id, kAccount);
  EXPECT_EQ(f.region, "us-east-1");
  EXPECT_EQ(f.resource_type, "bedrock:usage-profile");
  EXPECT_EQ(f.confidence.value(), "MEDIUM");
  EXPECT_EQ(f.tags, Json::object());
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  // The rule proposes no saving, so the waste stays unset rather than 0.
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.scanned_at, "2026-01-22T10:30:00+00:00");
  // Comparing the dumped text also pins the order of the keys and the number format. A new
  // evidence field or a change to the top-tier catalogue needs an update here.
  EXPECT_EQ(f.evidence.dump(),
            R"({"top_tier_share_pct":80.0,"top_tier_cost_usd":1234.57,)"
            R"("total_bedrock_cost_usd":1543.21,)"
            R"("top_tier_models_observed":["anthropic.claude-3-opus-20240229-v1:0"],)"
            R"("other_models_observed":["other"],"top_tier_catalog":["amazon.nova-pro-v1:0",)"
            R"("anthropic.claude-3-5-sonnet-20240620-v1:0",)"
            R"("anthropic.claude-3-5-sonnet-20241022-v2:0",)"
            R"("anthropic.claude-3-opus-20240229-v1:0","anthropic.claude-3-sonnet-20240229-v1:0",)"
            R"("meta.llama3-70b-instruct-v1:0","mistral.mistral-large-2407-v1:0"],)"
            R"("threshold_medium_pct":60.0,"threshold_low_pct":40.0,"lookback_days":30,)"
            R"("impact_scope_reason":"This finding does not propose any action. It flags an )"
            R"(observation (cost concentration on top-tier models) for the customer to discuss )"
            R"(with their AI engineering team. No resource is modified.",)"
            R"("cost_estimate_quality":"rough"})");

  const core::Remediation expected{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops =
          "# Bedrock Top-Tier Concentration Observation\n"
          "# Top-tier share: 80.0% of $1543.21/mo Bedrock spend\n"
          "# This is NOT a recommendation to switch models — that\n"
          "# decision requires task-quality benchmarks TallyMere cannot\n"
          "# produce. It is a conversation starter:\n"
          "#   1. Which use cases run on top-tier models today?\n"
          "#   2. Have lower-tier models been evaluated for any of them?\n"
          "#   3. Is prompt caching enabled where viable?\n"
          "#   4. Is batch inference viable for any of these flows?\n",
      .preconditions = {"Review list of active use cases and their model selection rationale",
                        "Confirm whether eval harnesses exist for lower-tier comparison",
                        "Identify which workloads are latency-sensitive vs batch-compatible"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "No execution risk — advisory only. This finding proposes no action; it "
          "surfaces a data point for the AI engineering team to consider.",
  };
  EXPECT_EQ(f.remediation, expected);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::LOW);

  // Without an account the resource says so; evidence without the figures prints 0.
  EXPECT_EQ(scan(std::nullopt)[0]->resource_id, "bedrock-usage-unknown");
  // A default finding carries no evidence, which shows that the text can be built without the
  // figures.
  core::Finding bare;
  EXPECT_NE(rule.generate_remediation(bare).openops->find("# Top-tier share: 0% of $0/mo"),
            std::string::npos);
  EXPECT_TRUE(rule.is_global());
}

}  // namespace
}  // namespace tallymere::rules::modernization
