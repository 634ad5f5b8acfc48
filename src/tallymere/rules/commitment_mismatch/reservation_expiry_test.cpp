/*
 * Feeds the rule scripted reservation listings and checks which come back as findings, and with
 * what figures. A builder makes one plausible reservation and each case patches the fields it is
 * about, so a table of cases becomes one listing and one scan. Findings are then looked up by
 * reservation id, which makes their order irrelevant. The later tests cover the window setting,
 * malformed entries and a failed listing.
 */
#include "tallymere/rules/commitment_mismatch/reservation_expiry.h"

#include "tallymere/base/numbers.h"
#include "tallymere/rules/commitment_mismatch/commitment_fixture.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

class RIExpirationLookaheadTest : public CommitmentRuleTest {
 protected:
  // The scan time `days` days later, as DescribeReservedInstances gives an end.
  std::string days_after_scan(double days) const { return days_before_scan(-days); }

  // An active reservation as DescribeReservedInstances lists it; `fields` replace or add
  // members, null removes one.
  Json reservation(const std::string& id, double days_to_end,
                   const Json& fields = Json::object()) const {
    // Start is set so that the term is one year, in line with Duration: 30 days to the end means
    // it began 335 days before the scan. A case that replaces End leaves Start as it was, which
    // does no harm because the rule does not read Start.
    Json ri = {{"ReservedInstancesId", id},
               {"InstanceType", "m5.large"},
               {"InstanceCount", 1},
               {"FixedPrice", 1000.0},
               {"UsagePrice", 0.05},
               {"Duration", 31536000},
               {"OfferingType", "Partial Upfront"},
               {"State", "active"},
               {"Start", days_before_scan(365 - days_to_end)},
               {"End", days_after_scan(days_to_end)},
               {"CurrencyCode", "USD"},
               {"ProductDescription", "Linux/UNIX"},
               {"Scope", "Region"},
               {"RecurringCharges", Json::array()}};
    // A merge patch replaces arrays whole, so a case's RecurringCharges take the place of the
    // empty list.
    ri.merge_patch(fields);
    return ri;
  }
  void reservations(const Json& list) {
    aws->on("ec2", "describe_reserved_instances").returns({{"ReservedInstances", list}});
  }
  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "eu-west-1", opts);
  }

  RIExpirationLookahead rule;
};

TEST_F(RIExpirationLookaheadTest, DeclaredAsARegionalRuleWithOneListing) {
  EXPECT_EQ(rule.rule_id(), "AWS-RI-002");
  EXPECT_EQ(rule.resource_type(), "ec2:reserved-instance");
  EXPECT_EQ(rule.category(), core::Category::COMMITMENT_MISMATCH);
  EXPECT_EQ(rule.required_permissions(), std::vector<std::string>{"ec2:DescribeReservedInstances"});
  EXPECT_FALSE(rule.is_global());  // every scanned region lists its own reservations
  EXPECT_EQ(rule.api_calls(), std::vector<core::ApiCallDescriptor>{core::ApiCallDescriptor(
                                  "ec2", "describe_reserved_instances", "fixed", 1,
                                  "List active reserved instances")});
  // The dumped text also pins the type: a floating-point default would give "60.0".
  EXPECT_EQ(Json(reservation_expiry::_DEFAULT_WARNING_DAYS).dump(), "60");

  // Even an empty answer takes exactly one request, sent to the scanned region and filtered to
  // active reservations.
  reservations(Json::array());
  EXPECT_TRUE(scan(options_with()).empty());
  const auto calls = aws->calls("ec2", "describe_reserved_instances");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].region, "eu-west-1");
  EXPECT_EQ(calls[0].params,
            Json::parse(R"({"Filters": [{"Name": "state", "Values": ["active"]}]})"));
}

TEST_F(RIExpirationLookaheadTest, ReportsReservationsEndingWithinTheWindow) {
  struct Case {
    std::string id;
    Json fields;                       // over a reservation ending in 30 days
    const char* confidence = nullptr;  // nullptr: no finding
    Json days_until_expiry = nullptr;  // evidence
    std::string expiration = "";       // evidence
  };
  // One second is 1/86400 of a day, so the second and third rows miss the window by a second at
  // either end. The first row scores 0.7 x 0 + 0.3 x 0.2 = 0.06, hence LOW. An end without a zone
  // is read as UTC; 12:30+02:00 is the same instant and gives the same 15 days, but the evidence
  // keeps its own offset.
  const Case cases[] = {
      {"window-end", {{"End", days_after_scan(60)}}, "LOW", 60.0, "2026-03-23T10:30:00+00:00"},
      {"past-window", {{"End", days_after_scan(60 + 1.0 / 86400)}}, nullptr},
      {"expired", {{"End", days_after_scan(-1.0 / 86400)}}, nullptr},
      // Ending now, five instances: both scores 1.0.
      {"now",
       {{"End", days_after_scan(0)}, {"InstanceCount", 5}},
       "HIGH",
       0.0,
       "2026-01-22T10:30:00+00:00"},
      // 15 days, two instances: 0.7 x 0.75 + 0.3 x 0.4 = 0.645.
      {"naive-end",
       {{"End", "2026-02-06T10:30:00"}, {"InstanceCount", 2}},
       "MEDIUM",
       15.0,
       "2026-02-06T10:30:00+00:00"},
      {"zoned-end",
       {{"End", "2026-02-06T12:30:00+02:00"}, {"InstanceCount", 2}},
       "MEDIUM",
       15.0,
       "2026-02-06T12:30:00+02:00"},
      {"rounded", {{"End", days_after_scan(12.34)}}, "MEDIUM", 12.3, "2026-02-03T18:39:36+00:00"},
      {"without-end", {{"End", nullptr}}, nullptr},
  };
  Json list = Json::array();
  for (const Case& c : cases) list.push_back(reservation(c.id, 30, c.fields));
  reservations(list);
  // All eight cases go through a single scan, so a dropped reservation must not affect its
  // neighbours.
  const auto found = scan(options_with());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.confidence) {
      EXPECT_FALSE(found.count(c.id));
      continue;
    }
    ASSERT_TRUE(found.count(c.id));
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.evidence["days_until_expiry"], c.days_until_expiry);
    EXPECT_EQ(f.evidence["expiration_date"], c.expiration);
    EXPECT_EQ(f.region, "eu-west-1");
  }
  // Counts the five cases that have a confidence, so a finding under an unexpected id would also
  // show.
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(log.at(base::Level::warning).size(), 0u);  // a reservation without an end is no fault
}

TEST_F(RIExpirationLookaheadTest, TheMonthlyCommitmentIsEvidenceNotWaste) {
  struct Case {
    std::string id;
    Json fields;
    double commitment;
  };
  // In the second case the hourly price is 0.05 + 0.02, so 82.19 + 2 x 0.07 x 730 = 184.39. In the
  // last, a missing count means one instance and a missing fixed price means 0, which leaves 0.05
  // x 730 = 36.5.
  const Case cases[] = {
      // $1000 over 12.17 months plus 2 x $0.05 an hour: 82.19 + 73.0.
      {"worked", {{"InstanceCount", 2}}, 155.19},
      // Partial Upfront: the hourly fee of each instance is a recurring charge.
      {"recurring",
       {{"InstanceCount", 2}, {"RecurringCharges", {{{"Amount", 0.02}, {"Frequency", "Hourly"}}}}},
       184.39},
      // A term under 30 days counts as one month.
      {"short-term", {{"Duration", 86400}, {"UsagePrice", 0.0}}, 1000.0},
      {"defaults",
       {{"InstanceCount", nullptr}, {"Duration", nullptr}, {"FixedPrice", nullptr}},
       36.5},
  };
  // An end in 15 days puts every case inside the window, whatever its Duration says.
  Json list = Json::array();
  for (const Case& c : cases) list.push_back(reservation(c.id, 15, c.fields));
  reservations(list);
  const auto found = scan(options_with());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(found.count(c.id));
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.evidence["monthly_commitment_usd"], c.commitment);
    // The waste must be absent, not zero.
    EXPECT_FALSE(f.estimated_monthly_waste_usd);
  }

  // The complete finding is checked once, on the first case; the days appear as 15.0 in both the
  // evidence and the advice.
  const core::Finding& f = *found.at("worked");
  EXPECT_EQ(f.evidence, Json::parse(R"({"ri_id": "worked", "instance_type": "m5.large",
    "instance_count": 2, "offering_type": "Partial Upfront",
    "expiration_date": "2026-02-06T10:30:00+00:00", "days_until_expiry": 15.0,
    "monthly_commitment_usd": 155.19, "warning_days": 60, "lookback_days": 0,
    "impact_scope_reason": "RI expiration affects account-wide pricing; on-demand rates apply after expiry",
    "cost_estimate_quality": "approximate"})"));
  EXPECT_EQ(f.resource_id, "worked");
  EXPECT_EQ(f.resource_type, "ec2:reserved-instance");
  EXPECT_EQ(f.account_id, testing::kAccount);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.scanned_at, now().isoformat());
  EXPECT_EQ(f.remediation,
            (core::Remediation{
                .safe_to_automate = false,
                .requires_approval = true,
                .openops = "# Reserved Instance Expiration Alert\n"
                           "# Reservation: worked\n"
                           "# Instance type: m5.large\n"
                           "# Expires in: 15.0 days\n"
                           "# Actions to evaluate:\n"
                           "#   1. Renew the RI if workload is steady\n"
                           "#   2. Convert to Savings Plan for flexibility\n"
                           "#   3. Let expire if workload is being decommissioned\n",
                .preconditions = {"Review workload forecast for the next 1-3 years",
                                  "Compare RI renewal vs Savings Plan pricing",
                                  "Check if the instance type is still appropriate (right-size "
                                  "first)"},
                .estimated_effort_minutes = 60,
                .reversible = true,
                .risk_summary = "No execution risk \xe2\x80\x94 advisory only",
            }));
}

// The same reservation, 75 days from its end, is found with a 90-day window and not with the
// default 60, so the setting alone makes the difference.
TEST_F(RIExpirationLookaheadTest, TheWarningDaysSettingWidensTheWindowAndMustBePositive) {
  reservations(Json::array({reservation("in-75-days", 75)}));
  const auto found = scan(options_with(nullptr, {{"AWS-RI-002", {{"warning_days", 90}}}}));
  ASSERT_TRUE(found.count("in-75-days"));
  EXPECT_EQ(found.at("in-75-days")->evidence["warning_days"], 90);
  EXPECT_TRUE(scan(options_with()).empty());

  // The two scans above have already made requests; clearing them lets the count at the end speak
  // for the rejected settings alone.
  aws->clear_calls();
  // Zero would otherwise be a divisor in the score. The text "60" is refused as well, not
  // converted.
  for (const Json& bad : {Json(0), Json(-1), Json("60")}) {
    SCOPED_TRACE(bad.dump());
    try {
      scan(options_with(nullptr, {{"AWS-RI-002", {{"warning_days", bad}}}}));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // rfind with position 0 tests for a prefix, so the message may go on after these words.
      EXPECT_EQ(std::string(e.what()).rfind(
                    "AWS-RI-002: threshold 'warning_days' must be a number greater than 0", 0),
                0u)
          << e.what();
    }
  }
  // No listing was requested, which shows the setting is checked first.
  EXPECT_EQ(aws->count("ec2", "describe_reserved_instances"), 0u);
}

TEST_F(RIExpirationLookaheadTest, AMalformedReservationIsSkippedWithAWarning) {
  // Each of the first four breaks a different field: the end date, the fixed price, the count and
  // an hourly charge. The intact one comes last, so it is found only if the loop carries on after
  // all four.
  reservations(Json::array(
      {reservation("bad-end", 10, {{"End", "next week"}}),
       reservation("text-price", 10, {{"FixedPrice", "1000"}}),
       reservation("text-count", 10, {{"InstanceCount", "2"}}),
       reservation("bad-charge", 10,
                   {{"RecurringCharges", {{{"Amount", "0.1"}, {"Frequency", "Hourly"}}}}}),
       reservation("good", 10)}));
  const auto found = scan(options_with());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("good"));
  // The warning must name the rule, the reservation and the region, or nobody could tell which
  // entry was left out.
  for (const char* id : {"bad-end", "text-price", "text-count", "bad-charge"})
    EXPECT_TRUE(warned(std::string("AWS-RI-002: skipping ") + id + " in eu-west-1: ")) << id;
}

TEST_F(RIExpirationLookaheadTest, AFailedListingFailsTheRule) {
  aws->on("ec2", "describe_reserved_instances")
      .fails("UnauthorizedOperation", "You are not authorized to perform this operation.");
  // The error has to reach the caller: an empty result would look like a region with no
  // reservation about to end.
  EXPECT_THROW(scan(options_with()), AwsError);
  EXPECT_FALSE(warned("Could not describe reserved instances"));
}

}  // namespace
}  // namespace tallymere::rules::commitment_mismatch
