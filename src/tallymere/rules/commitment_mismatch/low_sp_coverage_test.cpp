/*
 * Drives the rule with scripted Cost Explorer answers and checks the findings, the request and the
 * advice. The first tests vary spend and look-back days around the gates, then compare one
 * complete finding field by field. The advice test skips the scan and hands the rule evidence made
 * by hand, which allows values that a scan would not produce. The last test leaves the failure
 * cases to the shared fixture.
 */
#include "tallymere/rules/commitment_mismatch/low_sp_coverage.h"

#include "tallymere/rules/commitment_mismatch/commitment_fixture.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

// One month's coverage of a GetSavingsPlansCoverage answer, as the AWS API reference documents
// it (amounts as decimal text).
Json month(const std::string& start, const std::string& end, const std::string& total,
           const std::string& covered) {
  // The percentage and the on-demand cost are fixed at "0" whatever the spend, so the coverage the
  // tests expect can only come from the total and covered amounts.
  return {{"Attributes", Json::object()},
          {"Coverage",
           {{"SpendCoveredBySavingsPlans", covered},
            {"OnDemandCost", "0"},
            {"TotalCost", total},
            {"CoveragePercentage", "0"}}},
          {"TimePeriod", {{"Start", start}, {"End", end}}}};
}

class LowSavingsPlanCoverageTest : public CommitmentRuleTest {
 protected:
  // The window's spend in one monthly entry.
  void spend(const std::string& total, const std::string& covered) {
    // The dates stay the same in every case, even the one with a 7-day look-back; the observation
    // score follows the option, not the entry.
    aws->on("ce", "get_savings_plans_coverage")
        .returns({{"SavingsPlansCoverages", {month("2025-12-23", "2026-01-22", total, covered)}}});
  }
  LowSavingsPlanCoverage rule;
};

TEST_F(LowSavingsPlanCoverageTest, ReportsLowCoverageOfEnoughSpend) {
  struct Case {
    std::string total, covered;  // coverage and uncovered spend follow
    Json lookback_days;
    const char* confidence = nullptr;  // nullptr: no finding
    double saving = 0;                 // of the window
  };
  // The first three rows sit on the gates: 60.0 % is already enough coverage, $100.00 uncovered is
  // enough to report, and $99.99 is not. In the second row the scores add up to 0.4 x 0.0017 + 0.4
  // x 0.02 + 0.2 = 0.2087.
  const Case cases[] = {
      {"2500", "1500", 30, nullptr},               // 60.0 %
      {"249.38", "149.38", 30, "LOW", 30.0},       // 59.9 %, exactly $100 uncovered: 0.2087
      {"99.99", "0", 30, nullptr},                 // 0 %, $99.99 uncovered
      {"3750", "0", 30, "HIGH", 1125.0},           // 0.4 + 0.3 + 0.2
      {"2500", "500", 30, "MEDIUM", 600.0},        // 20 %: 0.2667 + 0.16 + 0.2
      {"1818.18", "818.18", 30, "LOW", 300.0},     // 45 %: 0.1 + 0.08 + 0.2
      {"5555.56", "555.56", 7, "MEDIUM", 1500.0},  // 10 %, one week: 0.3333 + 0.4 + 0.0467
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total + " covered by " + c.covered);
    spend(c.total, c.covered);
    const auto findings = run(rule, options_with(c.lookback_days));
    // A case without a confidence ends here, before findings[0] is touched.
    if (!c.confidence) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0]->confidence.value(), c.confidence);
    // The evidence holds the saving of the window, not of a month: the 7-day case expects the full
    // 30 % of $5,000, which is $1,500.
    EXPECT_EQ(findings[0]->evidence["estimated_savings_usd"], c.saving);
  }
}

// The four entries must be added up before the gates apply: 1,000 + 4,000 + 4,000 + 3,000 in total
// and 250 + 1,000 + 1,000 + 750 covered, so 25 % coverage. The first and last entries are partial
// months.
TEST_F(LowSavingsPlanCoverageTest, TheAccountsFindingWithItsSavingPerMonth) {
  // A 90-day window answered month by month: $12,000 of eligible spend, $3,000 covered.
  aws->on("ce", "get_savings_plans_coverage")
      .returns({{"SavingsPlansCoverages",
                 {month("2025-10-24", "2025-11-01", "1000", "250"),
                  month("2025-11-01", "2025-12-01", "4000", "1000"),
                  month("2025-12-01", "2026-01-01", "4000", "1000"),
                  month("2026-01-01", "2026-01-22", "3000", "750")}}});
  const auto findings = run(rule, options_with(90));
  ASSERT_EQ(findings.size(), 1u);
  const core::Finding& f = *findings[0];
  EXPECT_EQ(f.resource_id, "arn:aws:ce:111122223333:savings-plan-coverage");
  EXPECT_EQ(f.region, "us-east-1");
  EXPECT_EQ(f.resource_type, "ce:savings-plan-coverage");
  EXPECT_EQ(f.confidence, core::Confidence::HIGH);  // 0.2333 + 0.4 + 0.2
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  // The stamp is the clock's time, 90 seconds after the scan time, so using the wrong one of the
  // two would show.
  EXPECT_EQ(f.scanned_at, now().isoformat());
  // 30 % of $9,000 over 90 days, per month of 30.44 days; the evidence keeps the window's.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 913.2);
  // Comparing the whole object makes an added, renamed or dropped key fail here.
  EXPECT_EQ(f.evidence, Json::parse(R"({"total_spend_usd": 12000.0,
    "covered_spend_usd": 3000.0, "uncovered_spend_usd": 9000.0, "coverage_pct": 25.0,
    "estimated_savings_pct": 30, "estimated_savings_usd": 2700.0, "lookback_days": 90,
    "threshold_pct": 60.0,
    "impact_scope_reason": "Coverage gap analysis; no infrastructure change required",
    "cost_estimate_quality": "exact"})"));
  EXPECT_EQ(f.remediation,
            (core::Remediation{
                .safe_to_automate = false,
                .requires_approval = true,
                .openops = "# Savings Plans Coverage Alert\n"
                           "# Current coverage: 25.0%\n"
                           "# Uncovered spend: $9,000.00/mo\n"
                           "# Estimated savings from Compute SP: ~30% = $2,700.00/mo\n"
                           "# Action: Evaluate Compute Savings Plans for stable workloads\n",
                .preconditions = {"Workload is stable enough for commitment",
                                  "Review 3-month spend trend before committing"},
                .estimated_effort_minutes = 45,
                .reversible = true,
                .risk_summary = "No execution risk \xe2\x80\x94 advisory only",
            }));
  // The window ends on the scan's day and starts 90 days earlier: 8 days of October, 30 of
  // November, 31 of December and 21 of January. Cost Explorer leaves the end date itself out.
  EXPECT_EQ(aws->calls("ce", "get_savings_plans_coverage")[0].params,
            Json::parse(R"({"TimePeriod": {"Start": "2025-10-24", "End": "2026-01-22"},
                            "Granularity": "MONTHLY"})"));

  // options_with() sets the account, so it has to be removed again to reach the "unknown" fallback
  // in the id.
  core::ScanOptions without_account = options_with();
  without_account.account_id.reset();
  EXPECT_EQ(run(rule, without_account)[0]->resource_id, "arn:aws:ce:unknown:savings-plan-coverage");
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::LOW);
}

TEST_F(LowSavingsPlanCoverageTest, TheAdviceWritesMoneyWithCommasAndTwoDecimals) {
  struct Case {
    Json evidence;
    std::string coverage, uncovered, saving;
  };
  // 30 % of 12,345.678 is 3,703.7034, shown with two decimals. Empty evidence reads as zeros,
  // while text gives "?" even when it looks like a number. The last spend holds a line break,
  // which would put its second half on a line of its own if it were copied.
  const Case cases[] = {
      {{{"coverage_pct", 42.5}, {"uncovered_spend_usd", 12345.678}},
       "42.5",
       "12,345.68",
       "3,703.70"},
      {Json::object(), "0", "0.00", "0.00"},
      {{{"coverage_pct", "42"}, {"uncovered_spend_usd", "lots\n# rm -rf /"}}, "?", "?", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence.dump());
    // The remediation reads nothing but the evidence, so the other fields can stay at their
    // defaults.
    core::Finding finding{.rule_id = "AWS-SP-002", .evidence = c.evidence};
    EXPECT_EQ(*rule.generate_remediation(finding).openops,
              "# Savings Plans Coverage Alert\n"
              "# Current coverage: " +
                  c.coverage +
                  "%\n"
                  "# Uncovered spend: $" +
                  c.uncovered +
                  "/mo\n"
                  "# Estimated savings from Compute SP: ~30% = $" +
                  c.saving +
                  "/mo\n"
                  "# Action: Evaluate Compute Savings Plans for stable workloads\n");
  }
}

// The amount "1,000" has a thousands comma, which makes it the unreadable answer: the scan must
// fail on it instead of taking it as 1 or 0.
TEST_F(LowSavingsPlanCoverageTest, CostExplorerFailuresFailTheRule) {
  // A denial used to read as an all-zero summary, which reported nothing.
  expect_cost_explorer_failures_leave(
      rule, "get_savings_plans_coverage",
      {{"SavingsPlansCoverages", {{{"Coverage", {{"TotalCost", "1,000"}}}}}}});
}

}  // namespace
}  // namespace tallymere::rules::commitment_mismatch
