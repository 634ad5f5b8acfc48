/*
 * Checks the ranking and drift marking of findings on small hand-made inputs. The priority tests
 * build findings in memory, pass them to assign_priority and read the score and label back through
 * the same shared pointers. The drift tests go through a real FindingsStore: they store dated
 * scans, ask for the hashes of a tenant's newest one and mark fresh findings against that set.
 * Both groups use one finding builder, whose defaults give full weight to everything except the
 * waste.
 */
#include "tallymere/output/triage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tallymere/store/database.h"

namespace tallymere::output {
namespace {

// With the defaults HIGH and LOW both factors are 1.0, so the score is the waste weight alone. The
// drift tests rely on two calls with the same resource and tenant giving the same finding hash.
core::FindingPtr finding(std::optional<double> waste, const std::string& confidence = "HIGH",
                         const std::string& scope = "LOW", const std::string& resource = "vol-1",
                         const std::string& tenant = "acme") {
  return std::make_shared<core::Finding>(core::Finding{
      .tenant_id = tenant,
      .account_id = "111122223333",
      .region = "us-east-1",
      .resource_id = resource,
      .resource_type = "ec2:volume",
      .rule_id = "AWS-EBS-001",
      .category = core::Category::ORPHANED,
      .confidence = core::Confidence(confidence),
      .impact_scope = core::BlastRadiusLevel(scope),
      .estimated_monthly_waste_usd = waste,
  });
}

// The waste values sit on both sides of each label bound. For 63.0, log10(64) / 3 is 0.602, so
// 60.2 and P1; for 61.0, log10(62) / 3 is 0.597, so 59.7 and P2.
TEST(Priority, ScoresAndLabelsFollowWasteConfidenceAndImpactScope) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> waste;
    std::string confidence, scope;
    double score;
    std::string label;
    bool quick_win;
  };
  // In these rows a quick win is a P1 or P2 with LOW scope: 250.0 with MEDIUM scope reaches 60.0
  // and P1 but is none.
  const std::vector<Case> cases = {
      {63.0, "HIGH", "LOW", 60.2, "P1", true},
      {61.0, "HIGH", "LOW", 59.7, "P2", true},
      {15.0, "HIGH", "LOW", 40.1, "P2", true},
      {14.0, "HIGH", "LOW", 39.2, "P3", false},
      {3.0, "HIGH", "LOW", 20.1, "P3", false},
      {2.90, "HIGH", "LOW", 19.7, "P4", false},
      {998.0, "MEDIUM", "LOW", 60.0, "P1", true},  // 59.991 before rounding: the rounded score
      {250.0, "HIGH", "MEDIUM", 60.0, "P1", false},
      {10000.0, "HIGH", "HIGH", 50.0, "P2", false},
      {10000.0, "LOW", "LOW", 15.0, "P4", false},
      {std::nullopt, "HIGH", "LOW", 0.0, "P4", false},
      {0.0, "HIGH", "LOW", 0.0, "P4", false},
      {-40.0, "HIGH", "LOW", 0.0, "P4", false},
      {nan, "HIGH", "LOW", 0.0, "P4", false},
      {inf, "HIGH", "LOW", 0.0, "P4", false},
      {10000.0, "CERTAIN", "LOW", 15.0, "P4", false},  // no member: weighs as LOW confidence
      {10000.0, "HIGH", "NONE", 50.0, "P2", false},    // no member: weighs as HIGH scope
  };
  for (const auto& c : cases) {
    const auto f = finding(c.waste, c.confidence, c.scope);
    assign_priority({f});
    // The label names the failing row; an absent waste is written as null because to_string needs
    // a value.
    const std::string label = c.confidence + "/" + c.scope + " " +
                              (c.waste ? std::to_string(*c.waste) : std::string("null"));
    // ASSERT ends the test here, before the next line would dereference an empty optional.
    ASSERT_TRUE(f->priority_score.has_value()) << label;
    EXPECT_EQ(*f->priority_score, c.score) << label;
    EXPECT_EQ(f->priority_label, c.label) << label;
    EXPECT_EQ(core::is_quick_win(*f), c.quick_win) << label;
  }
}

TEST(Priority, ReplacesAnEarlierScoreAndIgnoresEffortAndDiscount) {
  const auto cheap_fix = finding(63.0);
  const auto slow_discounted = finding(63.0);
  // The old score and label contradict each other and the expected result, so the test fails if
  // either is kept.
  cheap_fix->priority_score = 99.9;
  cheap_fix->priority_label = "P4";
  // If the discounted amount counted, 1.0 would score log10(2) / 3, or 10.0 and P4, instead of
  // 60.2.
  slow_discounted->adjusted_monthly_waste_usd = 1.0;
  slow_discounted->remediation = core::Remediation{.estimated_effort_minutes = 480};
  assign_priority({cheap_fix, slow_discounted});
  EXPECT_EQ(cheap_fix->priority_score, 60.2);
  EXPECT_EQ(cheap_fix->priority_label, "P1");
  EXPECT_EQ(slow_discounted->priority_score, 60.2);
  EXPECT_EQ(slow_discounted->priority_label, "P1");
}

// Each bound is paired with the nearest lower one-place score, such as 60.0 with 59.9, to show
// that the bound itself belongs to the higher label.
TEST(Priority, LabelsStartAtTheirLowerBound) {
  const std::vector<std::pair<double, std::string>> cases = {
      {100.0, "P1"}, {60.0, "P1"}, {59.9, "P2"}, {40.0, "P2"},
      {39.9, "P3"},  {20.0, "P3"}, {19.9, "P4"}, {0.0, "P4"},
  };
  for (const auto& [score, label] : cases) EXPECT_EQ(priority_label(score), label) << score;
}

// Three stored scans: two of tenant acme, then a newer one of another tenant that found the
// resource acme finds now.
class Drift : public ::testing::Test {
 protected:
  store::FindingsStore store;

  // GoogleTest makes a new fixture object for each test, so each one prepares and closes its own
  // store.
  void SetUp() override { store.init_db(); }
  void TearDown() override { store.close(); }

  // Stores one scan. The findings are moved in before the summary is made, and the summary before
  // storing. The tenant given here should match the one inside the findings, and tests with
  // several scans call this in rising time order.
  void keep(core::FindingList findings, const std::string& tenant, const std::string& at) {
    ScanEnvelope envelope;
    envelope.tenant_id = tenant;
    envelope.regions = {"us-east-1"};
    envelope.scanned_at = at;
    envelope.findings = std::move(findings);
    summarise_findings(envelope);
    store.store_scan(envelope);
  }
};

TEST_F(Drift, OnlyTheTenantsNewestStoredScanMakesAFindingRecurring) {
  keep({finding(5.0, "HIGH", "LOW", "vol-a"), finding(5.0, "HIGH", "LOW", "vol-old")}, "acme",
       "2025-03-01T00:00:00+00:00");
  keep({finding(5.0, "HIGH", "LOW", "vol-a"), finding(5.0, "HIGH", "LOW", "vol-gone")}, "acme",
       "2025-03-08T00:00:00+00:00");
  keep({finding(5.0, "HIGH", "LOW", "vol-shared", "other")}, "other", "2025-03-09T00:00:00+00:00");

  const auto hashes = previous_scan_hashes(store, "acme");
  struct Case {
    std::string resource, drift;
  };
  const std::vector<Case> cases = {
      {"vol-a", "RECURRING"},  // in the newest scan
      {"vol-new", "NEW"},      // never stored
      {"vol-old", "NEW"},      // only in an older scan
      {"vol-shared", "NEW"},   // another tenant's scan found the same resource
  };
  core::FindingList now;
  // These findings all belong to acme, so vol-shared must not match the hash stored for tenant
  // other.
  for (const auto& c : cases) now.push_back(finding(5.0, "HIGH", "LOW", c.resource));
  mark_drift(now, hashes);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(now[i]->drift_status.has_value()) << cases[i].resource;
    EXPECT_EQ(now[i]->drift_status->value(), cases[i].drift) << cases[i].resource;
  }
  // vol-gone, in the newest scan and not found now, makes nothing of its own.
  EXPECT_EQ(hashes.size(), 2u);
}

TEST_F(Drift, AnEmptyStoreMakesEveryFindingNew) {
  const auto now = core::FindingList{finding(5.0, "HIGH", "LOW", "vol-a"), finding(1.0)};
  mark_drift(now, previous_scan_hashes(store, "acme"));
  for (const auto& f : now) EXPECT_EQ(f->drift_status, core::DriftStatus::NEW);
}

// The 150 resource names differ, so the set merges none of them and its size shows whether the
// store cut the scan short.
TEST_F(Drift, TheWholeNewestScanCountsNotOnlyAPageOfIt) {
  core::FindingList many;
  for (int i = 0; i < 150; ++i)
    many.push_back(finding(1.0, "HIGH", "LOW", "vol-" + std::to_string(i)));
  keep(many, "acme", "2025-03-08T00:00:00+00:00");
  EXPECT_EQ(previous_scan_hashes(store, "acme").size(), 150u);
}

}  // namespace
}  // namespace tallymere::output
