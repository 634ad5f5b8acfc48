/*
 * Checks which Savings Plans the rule reports, how it grades them and what a finding carries. Each
 * test scripts the Cost Explorer answer on the shared fixture's fake AWS, runs the rule through
 * run() and compares the findings or the recorded calls. detail() builds one plan and answer()
 * wraps a list of them into a page, so a test states only an id, a utilization and a commitment.
 * The expected dates rest on the fixture's fixed clock, which stands at 2026-01-22.
 */
#include "tallymere/rules/commitment_mismatch/underused_savings_plan.h"

#include "tallymere/base/numbers.h"
#include "tallymere/rules/commitment_mismatch/commitment_fixture.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

std::string plan_arn(const std::string& id) {
  return "arn:aws:savingsplans::111122223333:savingsplan/" + id;
}

// One plan of a GetSavingsPlansUtilizationDetails answer, as the AWS API reference documents
// it (the ARN beside the attributes, amounts as decimal text).
Json detail(const std::string& id, double utilization, double commitment) {
  // Derived from the percentage so that a plan's amounts agree: 45.3% of 900 gives 407.7 used and
  // 492.3 unused, as the evidence test expects.
  const double used = utilization / 100 * commitment;
  return {{"SavingsPlanArn", plan_arn(id)},
          {"Attributes",
           {{"SavingsPlansType", "ComputeSavingsPlans"},
            {"Region", "Any"},
            {"PaymentOption", "No Upfront"},
            {"StartDateTime", "2025-06-01T00:00:00.000Z"},
            {"EndDateTime", "2028-06-01T00:00:00.000Z"}}},
          {"Utilization",
           {{"TotalCommitment", base::real_text(commitment)},
            {"UsedCommitment", base::real_text(used)},
            {"UnusedCommitment", base::real_text(commitment - used)},
            {"UtilizationPercentage", base::real_text(utilization)}}},
          {"Savings", {{"NetSavings", "12.5"}, {"OnDemandCostEquivalent", "400"}}},
          {"AmortizedCommitment",
           {{"AmortizedRecurringCommitment", base::real_text(commitment)},
            {"AmortizedUpfrontCommitment", "0"},
            {"TotalAmortizedCommitment", base::real_text(commitment)}}}};
}

Json answer(const Json& details) {
  // The period stays at 30 days whatever look-back a test asks for. Expected monthly amounts
  // follow the requested window instead: 492.30 over 90 days gives 166.51, where these 30 days
  // would give 499.52.
  return {{"SavingsPlansUtilizationDetails", details},
          {"TimePeriod", {{"Start", "2025-12-23"}, {"End", "2026-01-22"}}}};
}

class UnderutilizedSavingsPlanTest : public CommitmentRuleTest {
 protected:
  void plans(const Json& details) {
    aws->on("ce", "get_savings_plans_utilization_details").returns(answer(details));
  }
  UnderutilizedSavingsPlan rule;
};

// The expected scores add up from 0.5 times the shortfall below 80% as a share of 80, 0.3 times
// the commitment as a share of $1,000, and a constant 0.2. At 40% of $500 that is 0.5 x 40/80 +
// 0.3 x 0.5 + 0.2 = 0.6. A plan at exactly 80% is no finding.
TEST_F(UnderutilizedSavingsPlanTest, GradesPlansUsedBelowEightyPercent) {
  struct Case {
    double utilization, commitment;
    const char* confidence;  // nullptr: no finding
  };
  const Case cases[] = {
      {80.0, 1000, nullptr}, {79.9, 1000, "MEDIUM"},  // 0.000625 + 0.3 + 0.2
      {0, 1000, "HIGH"},     {0, 5000, "HIGH"},       // the commitment counts up to $1,000
      {40, 500, "MEDIUM"},                            // 0.25 + 0.15 + 0.2 = 0.6
      {50, 100, "LOW"},                               // 0.1875 + 0.03 + 0.2 = 0.4175
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.utilization) + "% of " + std::to_string(c.commitment));
    plans(Json::array({detail("p", c.utilization, c.commitment)}));
    const auto findings = run(rule, options_with());
    if (!c.confidence) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0]->confidence.value(), c.confidence);
  }
}

TEST_F(UnderutilizedSavingsPlanTest, EachPlanOfEveryPageWithItsUnusedCommitmentPerMonth) {
  model_paginators("ce", {"get_savings_plans_utilization_details"});
  aws->on("ce", "get_savings_plans_utilization_details")
      .pages({answer(Json::array({detail("a", 45.3, 900)})),
              answer(Json::array({detail("b", 20, 300), detail("c", 95, 2000)}))});
  const auto findings = run(rule, options_with(90));
  // Three plans arrive over two pages; plan c at 95% is above the threshold, so two findings
  // remain, in page order.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1]->resource_id, plan_arn("b"));  // every plan under its own ARN

  const core::Finding& f = *findings[0];
  EXPECT_EQ(f.resource_id, plan_arn("a"));
  EXPECT_EQ(f.region, "us-east-1");
  EXPECT_EQ(f.account_id, testing::kAccount);
  EXPECT_EQ(f.resource_type, "ce:savings-plan");
  EXPECT_EQ(f.confidence, core::Confidence::MEDIUM);  // 0.216875 + 0.27 + 0.2
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, Json::object());
  EXPECT_EQ(f.scanned_at, now().isoformat());
  // $492.30 unused over 90 days, per month of 30.44 days; the evidence keeps the window's.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 166.51);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_EQ(f.evidence, Json::parse(R"({"plan_arn": ")" + plan_arn("a") + R"(",
    "plan_type": "ComputeSavingsPlans", "commitment_usd": 900.0, "used_usd": 407.7,
    "unused_usd": 492.3, "utilization_pct": 45.3, "lookback_days": 90, "threshold_pct": 80.0,
    "impact_scope_reason": "Savings Plan changes affect account-wide pricing",
    "cost_estimate_quality": "exact"})"));
  // Fields left out here hold their defaults, so the comparison also fails when the rule fills one
  // of them with something else.
  EXPECT_EQ(f.remediation,
            (core::Remediation{
                .safe_to_automate = false,
                .requires_approval = true,
                .openops = "# Savings Plan Utilization Alert\n"
                           "# Plan: " +
                           plan_arn("a") +
                           "\n"
                           "# Utilization: 45.3% (threshold: 80.0%)\n"
                           "# Action: Review SP terms and consider right-sizing on renewal\n",
                .preconditions = {"Review SP terms and remaining commitment period",
                                  "Evaluate workload changes before SP modification"},
                .estimated_effort_minutes = 60,
                .reversible = true,
                .risk_summary = "No execution risk \xe2\x80\x94 advisory only",
            }));
  // One request per page. End is exclusive in Cost Explorer, so 24 October up to 22 January is
  // exactly 90 days.
  const auto calls = aws->calls("ce", "get_savings_plans_utilization_details");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["TimePeriod"],
            Json::parse(R"({"Start": "2025-10-24", "End": "2026-01-22"})"));
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::MEDIUM);
}

// Cost Explorer takes dates here, so 45.5 days become a 45-day window. The amount must be divided
// by the days queried: 45 gives 162.35, while 45.5 would give 160.56. The evidence still shows the
// look-back as it was asked for.
TEST_F(UnderutilizedSavingsPlanTest, AFractionalLookBackQueriesWholeDays) {
  plans(Json::array({detail("b", 20, 300)}));
  const auto findings = run(rule, options_with(45.5));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]->evidence["lookback_days"], 45.5);
  EXPECT_EQ(findings[0]->estimated_monthly_waste_usd, 162.35);  // 240 / 45 x 30.44
  EXPECT_EQ(aws->calls("ce", "get_savings_plans_utilization_details")[0].params["TimePeriod"],
            Json::parse(R"({"Start": "2025-12-08", "End": "2026-01-22"})"));
}

TEST_F(UnderutilizedSavingsPlanTest, CostExplorerFailuresFailTheRule) {
  // The malformed answer has a percentage that does not read as a number, in a plan with no ARN
  // and no attributes.
  expect_cost_explorer_failures_leave(
      rule, "get_savings_plans_utilization_details",
      answer(Json::array({{{"Utilization", {{"UtilizationPercentage", "not available"}}}}})));
}

}  // namespace
}  // namespace tallymere::rules::commitment_mismatch
