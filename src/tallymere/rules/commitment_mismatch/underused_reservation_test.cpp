/*
 * Runs the reservation rule against canned Cost Explorer answers and checks what comes out. Two
 * helpers build the answers: one makes a single reservation's group, the other wraps groups into a
 * full response, and the fixture feeds that to the mocked client. The tests cover the confidence
 * grades, a complete finding collected over several pages, a changed threshold, rejected settings
 * and failing queries.
 */
#include "tallymere/rules/commitment_mismatch/underused_reservation.h"

#include "tallymere/base/numbers.h"
#include "tallymere/rules/commitment_mismatch/commitment_fixture.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

// One reservation's group of a GetReservationUtilization answer grouped by SUBSCRIPTION_ID,
// as the AWS API reference documents it (amounts as decimal text): 720 hours bought for $72.
Json group(const std::string& subscription, const std::string& utilization, double unused_hours) {
  // Value and reservationId differ, so a test can tell which of them names the finding: it is
  // Value. The fee of 72 over 720 hours makes $0.10 an hour, the rate behind the expected waste.
  // Used hours are derived from the unused ones, but the utilisation is passed separately and need
  // not agree with them.
  return {{"Key", "SUBSCRIPTION_ID"},
          {"Value", subscription},
          {"Attributes",
           {{"service", "Amazon Elastic Compute Cloud - Compute"},
            {"instanceType", "m5.large"},
            {"region", "eu-west-1"},
            {"reservationId", "ri-" + subscription}}},
          {"Utilization",
           {{"PurchasedHours", "720"},
            {"TotalActualHours", base::real_text(720 - unused_hours)},
            {"UnusedHours", base::real_text(unused_hours)},
            {"UtilizationPercentage", utilization},
            {"AmortizedRecurringFee", "50.5"},
            {"AmortizedUpfrontFee", "21.5"},
            {"TotalAmortizedFee", "72"}}}};
}

Json answer(const Json& groups) {
  // The totals stay at 75 whatever the groups hold. That is below the default threshold, so a case
  // with a group at 80 and no finding also shows that groups are judged, not totals.
  return {{"UtilizationsByTime",
           {{{"TimePeriod", {{"Start", "2025-12-23"}, {"End", "2026-01-22"}}},
             {"Groups", groups},
             {"Total", {{"UtilizationPercentage", "75"}}}}}},
          {"Total", {{"UtilizationPercentage", "75"}}}};
}

class UnderutilizedReservedInstanceTest : public CommitmentRuleTest {
 protected:
  // Sets an answer of a single page; the paging test sets up its own pages instead.
  void reservations(const Json& groups) {
    aws->on("ce", "get_reservation_utilization").returns(answer(groups));
  }
  UnderutilizedReservedInstance rule;
};

// Each case changes utilisation, unused hours or window to move the weighted sum. Together they
// pin 0.2 as LOW, 0.6 to 0.775 as MEDIUM and 0.875 upward as HIGH, so a changed weight, cap or
// grade limit is likely to show up here.
TEST_F(UnderutilizedReservedInstanceTest, GradesReservationsUsedBelowTheThreshold) {
  struct Case {
    std::string utilization;
    double unused_hours;
    int lookback_days;
    const char* confidence;  // nullptr: no finding
  };
  // The utilisation part is 0.5 x (1 - used / 80): 20 % used gives 0.5 x 0.75 = 0.375. Hours add
  // 0.3 x hours / 500 and days 0.2 x days / 30, each capped at its weight. So 15 days add 0.1, and
  // the eighth case comes to 0.375 + 0.3 + 0.1 = 0.775.
  const Case cases[] = {
      {"80", 100, 30, nullptr},    // at the threshold
      {"79.9", 0, 30, "LOW"},      // 0.5 x 0.00125 + 0.2
      {"0", 0, 30, "MEDIUM"},      // utilisation scores 1.0: 0.7
      {"0", 500, 30, "HIGH"},      // every score 1.0
      {"40", 300, 30, "MEDIUM"},   // 0.25 + 0.18 + 0.2 = 0.63
      {"40", 1000, 30, "MEDIUM"},  // unused hours count up to 500: 0.75
      {"20", 500, 30, "HIGH"},     // 0.375 + 0.3 + 0.2 = 0.875
      {"20", 500, 15, "MEDIUM"},   // half a window: 0.775
      {"40", 250, 60, "MEDIUM"},   // a window counts up to 30 days: 0.6
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.utilization + "% " + std::to_string(c.unused_hours) + "h " +
                 std::to_string(c.lookback_days) + "d");
    reservations(Json::array({group("1001", c.utilization, c.unused_hours)}));
    const auto findings = run(rule, options_with(c.lookback_days));
    if (!c.confidence) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    // Must be a fatal assertion, because the next line indexes the first element.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0]->confidence.value(), c.confidence);
  }
}

TEST_F(UnderutilizedReservedInstanceTest, OneAdvisedFindingPerReservationOfEveryPage) {
  // The token has the same name in requests and answers, so the mock can hand out the three
  // answers below as successive pages.
  aws->paginator("ce", "get_reservation_utilization",
                 {.input_tokens = {"NextPageToken"},
                  .output_tokens = {"NextPageToken"},
                  .limit_key = "MaxResults",
                  .result_keys = {},
                  .more_results = {}});
  aws->on("ce", "get_reservation_utilization")
      .pages({answer(Json::array({group("1001", "75", 180)})),
              answer(Json::array({group("1002", "100", 0)})),
              answer(Json::array({group("1003", "12.5", 630)}))});
  const auto findings = run(rule, options_with());
  // The second page's reservation is fully used and drops out, so the finding at index 1 comes
  // from the third page. This shows that paging goes on past a page without findings.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1]->resource_id, "1003");

  const core::Finding& f = *findings[0];
  EXPECT_EQ(f.resource_id, "1001");
  EXPECT_EQ(f.region, "us-east-1");  // the scan's; the evidence keeps the reservation's
  EXPECT_EQ(f.account_id, testing::kAccount);
  EXPECT_EQ(f.rule_id, "AWS-RI-001");
  EXPECT_EQ(f.resource_type, "ce:reservation");
  EXPECT_EQ(f.category, core::Category::COMMITMENT_MISMATCH);
  // At 75 % the utilisation part is 0.5 x (1 - 75 / 80) = 0.03125, and 180 of 500 hours give 0.3 x
  // 0.36 = 0.108. The sum of about 0.34 is still LOW.
  EXPECT_EQ(f.confidence, core::Confidence::LOW);  // 0.03125 + 0.108 + 0.2
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, Json::object());
  EXPECT_EQ(f.scanned_at, now().isoformat());
  // 180 unused hours at $0.10 over 30 days, put per month of 30.44 days.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 18.26);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  // Compares the whole object, so a key added to or dropped from the evidence fails here too.
  EXPECT_EQ(f.evidence, Json::parse(R"({"reservation_id": "1001",
    "service": "Amazon Elastic Compute Cloud - Compute", "instance_type": "m5.large",
    "region": "eu-west-1", "purchased_hours": 720.0, "used_hours": 540.0, "unused_hours": 180.0,
    "utilization_pct": 75.0, "monthly_waste_usd": 18.26, "lookback_days": 30,
    "threshold_pct": 80.0, "impact_scope_reason": "Commitment changes affect account-wide pricing",
    "cost_estimate_quality": "exact"})"));
  EXPECT_EQ(f.remediation, (core::Remediation{
                               .safe_to_automate = false,
                               .requires_approval = true,
                               .openops = "# Reserved Instance Utilization Alert\n"
                                          "# Reservation: 1001\n"
                                          "# Instance type: m5.large\n"
                                          "# Utilization: 75.0% (threshold: 80.0%)\n"
                                          "# Action: Consider selling on RI Marketplace or "
                                          "modifying RI\n",
                               .preconditions = {"Check RI marketplace eligibility",
                                                 "Verify workload won't scale up to use this "
                                                 "capacity"},
                               .estimated_effort_minutes = 60,
                               .reversible = true,
                               .risk_summary = "No execution risk \xe2\x80\x94 advisory only",
                           }));

  // One query per page, grouped per reservation over the 30 days before today.
  const auto calls = aws->calls("ce", "get_reservation_utilization");
  // Three pages mean three requests, though the rule asks for the report once.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params, Json::parse(R"({"TimePeriod": {"Start": "2025-12-23",
    "End": "2026-01-22"}, "GroupBy": [{"Type": "DIMENSION", "Key": "SUBSCRIPTION_ID"}]})"));
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::MEDIUM);
}

TEST_F(UnderutilizedReservedInstanceTest, TheThresholdSettingMovesTheBoundaryAndTheAdvice) {
  // Both lie above the default of 80, so any finding here is due to the setting. At 90 the first
  // is below the threshold and the second exactly on it, which does not count as below.
  reservations(Json::array({group("1001", "85", 100), group("1002", "90", 100)}));
  const auto findings =
      run(rule, options_with(nullptr, {{"AWS-RI-001", {{"utilization_threshold", 90}}}}));
  ASSERT_EQ(findings.size(), 1u);
  // Compared as text to show that the integer stays as it was set; the advice below likewise says
  // 90% where the default reads 80.0%.
  EXPECT_EQ(findings[0]->evidence["threshold_pct"].dump(), "90");
  EXPECT_NE(findings[0]->remediation->openops->find("# Utilization: 85.0% (threshold: 90%)\n"),
            std::string::npos);
}

TEST_F(UnderutilizedReservedInstanceTest, ABadSettingFailsTheRuleBeforeAnyQuery) {
  struct Case {
    Json lookback_days, threshold;
    std::string error;
  };
  // Each case has one bad value and leaves the other null. Zero is refused as well as negatives,
  // since the score divides by the threshold, and numbers given as text are not converted.
  const Case cases[] = {
      {nullptr, 0, "AWS-RI-001: threshold 'utilization_threshold' must be a number greater than 0"},
      {nullptr, -1, "AWS-RI-001: threshold 'utilization_threshold'"},
      {nullptr, "80", "AWS-RI-001: threshold 'utilization_threshold'"},
      {"30", nullptr, "AWS-RI-001: option 'lookback_days' must be a number"},
  };
  // Used at 10 %, this reservation lies far below the threshold, so an accepted setting would not
  // go unnoticed for lack of data.
  reservations(Json::array({group("1001", "10", 100)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A null threshold passes no thresholds at all, which leaves the look-back option as the only
    // bad value.
    const Json thresholds = c.threshold.is_null()
                                ? Json()
                                : Json{{"AWS-RI-001", {{"utilization_threshold", c.threshold}}}};
    try {
      run(rule, options_with(c.lookback_days, thresholds));
      // Reached only when the run did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // Finding the text at position 0 means the message starts with it, so the cases may give
      // just the beginning.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  // Counted after the loop, so it covers all cases: none of them got as far as a query.
  EXPECT_EQ(aws->count("ce", "get_reservation_utilization"), 0u);
}

TEST_F(UnderutilizedReservedInstanceTest, CostExplorerFailuresFailTheRule) {
  // The answer passed in has a utilisation that is not a number, for the fixture's shared failure
  // checks.
  expect_cost_explorer_failures_leave(
      rule, "get_reservation_utilization",
      answer(
          Json::array({{{"Value", "1001"}, {"Utilization", {{"UtilizationPercentage", "N/A"}}}}})));
}

}  // namespace
}  // namespace tallymere::rules::commitment_mismatch
