/*
 * Runs the rule against canned describe_trails answers and checks which trails it reports, in what
 * order and with what evidence. The trail helper builds the entries, and the fixture's scan
 * installs them as the answer before running the rule in us-east-1. A table covers the choice of
 * redundant trails; the other tests cover the home region, the finding hash, failures and the
 * advice.
 */
#include "tallymere/rules/overprovisioned/redundant_trail.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

// A null name or home leaves the key out altogether, so the rule meets a missing field. The ARN is
// the same for each trail and cannot tell them apart.
Json trail(const Json& name, bool multi_region, const Json& home = "us-east-1") {
  Json t = {{"TrailARN", "arn:aws:cloudtrail:us-east-1:111122223333:trail/x"},
            {"S3BucketName", "audit-logs"},
            {"IsMultiRegionTrail", multi_region}};
  if (!name.is_null()) t["Name"] = name;
  if (!home.is_null()) t["HomeRegion"] = home;
  return t;
}

class RedundantCloudTrailTest : public RuleTest {
 protected:
  // Installs the answer before the call, so one test can scan several trail lists in turn.
  core::FindingList scan(const Json& trails) {
    aws->on("cloudtrail", "describe_trails").returns({{"trailList", trails}});
    return rule.scan(session, "us-east-1", "acme", options());
  }
  RedundantCloudTrail rule;
};

TEST_F(RedundantCloudTrailTest, TrailsThatAnotherTrailCovers) {
  struct Case {
    const char* name;
    Json trails;
    // Compared by index, so the order of the findings is checked too.
    std::vector<std::pair<std::string, std::string>> reported;  // trail, reason
    // Fits the cases with two trails; the one with three reaches HIGH, because the trail count
    // then scores 1.0 in place of 0.6.
    core::Confidence confidence = core::Confidence::MEDIUM;
  };
  // In the case with two multi-region trails and a single one, "single" is listed first but
  // reported last, since duplicates are collected before covered trails.
  const std::vector<Case> cases{
      {"none", Json::array(), {}},
      {"one multi-region", {trail("org", true)}, {}},
      {"two single-region", {trail("a", false), trail("b", false)}, {}},
      {"multi and single",
       {trail("regional", false), trail("org", true)},
       {{"regional", "covered_by_multi_region"}}},
      {"two multi-region, by name whatever the order",
       {trail("zeta", true), trail("alpha", true)},
       {{"zeta", "duplicate_multi_region"}}},
      {"two multi and one single",
       {trail("single", false), trail("b-multi", true), trail("a-multi", true)},
       {{"b-multi", "duplicate_multi_region"}, {"single", "covered_by_multi_region"}},
       core::Confidence::HIGH},
      {"a nameless multi-region trail sorts first",
       {trail("named", true), trail(nullptr, true)},
       {{"named", "duplicate_multi_region"}}},
      {"a nameless redundant trail",
       {trail("org", true), trail(nullptr, false)},
       {{"unknown", "covered_by_multi_region"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::FindingList found = scan(c.trails);
    // An assertion that stops the test, because the loop below indexes c.reported by the position
    // of each finding.
    ASSERT_EQ(found.size(), c.reported.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i]->resource_id, c.reported[i].first);
      EXPECT_EQ(found[i]->evidence["redundancy_reason"], c.reported[i].second);
      EXPECT_EQ(found[i]->evidence["total_trails_in_account"], c.trails.size());
      EXPECT_EQ(found[i]->confidence, c.confidence);
      EXPECT_EQ(found[i]->estimated_monthly_waste_usd, 2.0);
      // create_finding sets no discounted figure, only the flat estimate.
      EXPECT_EQ(found[i]->adjusted_monthly_waste_usd, std::nullopt);
      EXPECT_EQ(found[i]->ownership_signal, core::OwnershipSignal::UNKNOWN);
    }
  }
  // Shadow trails are copies of trails listed elsewhere.
  EXPECT_EQ(aws->calls("cloudtrail", "describe_trails").at(0).params,
            Json({{"includeShadowTrails", false}}));
}

// The ARN names us-east-1 for the eu-audit trail as well, so eu-west-1 can only have come from
// HomeRegion.
TEST_F(RedundantCloudTrailTest, FindingBelongsToTheTrailsHomeRegion) {
  const core::FindingList found = scan(
      {trail("org", true), trail("eu-audit", false, "eu-west-1"), trail("local", false, nullptr)});
  ASSERT_EQ(found.size(), 2u);
  const core::Finding& eu = *found[0];
  EXPECT_EQ(eu.region, "eu-west-1");
  // The hash takes the home region, although the scan ran in us-east-1.
  EXPECT_EQ(eu.finding_hash,
            core::compute_finding_hash("acme", kAccount, "eu-west-1", "AWS-CT-001", "eu-audit"));
  // Comparing the dumped text pins the order of the keys along with their values.
  EXPECT_EQ(
      eu.evidence.dump(),
      R"({"trail_name":"eu-audit","trail_arn":"arn:aws:cloudtrail:us-east-1:111122223333:)"
      R"(trail/x","is_multi_region":false,"home_region":"eu-west-1","s3_bucket":"audit-logs",)"
      R"("total_trails_in_account":3,"redundancy_reason":"covered_by_multi_region",)"
      R"("lookback_days":0,"impact_scope_reason":"Deleting a trail stops audit logging for )"
      R"(its scope. Verify the retained trail provides equivalent coverage.",)"
      R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(eu.tags, Json::object());
  EXPECT_EQ(eu.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(eu.account_id, kAccount);
  // Without a home region the trail is the calling region's.
  EXPECT_EQ(found[1]->region, "us-east-1");
  EXPECT_EQ(found[1]->evidence["home_region"], "us-east-1");
}

TEST_F(RedundantCloudTrailTest, FailuresAndAdvice) {
  // A malformed trail is passed over; the others stay.
  const core::FindingList found = scan({trail("org", true),
                                        trail("odd", false),
                                        {{"Name", "broken"}, {"IsMultiRegionTrail", "yes"}}});
  // org is retained and broken is skipped for its string flag, which leaves odd.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(warned("AWS-CT-001: skipping broken in us-east-1"));

  aws->on("cloudtrail", "describe_trails").fails("AccessDeniedException", "denied");
  // The call itself is not wrapped in evaluate_or_skip, so its error reaches the caller instead of
  // passing for an account without trails.
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);

  const core::Remediation fix = rule.generate_remediation(*found[0]);
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(fix.openops, std::nullopt);
  // With no script, Terraform or workflow in the advice, stamping is expected to leave it as it
  // was.
  EXPECT_EQ(rule.stamp_proposal_headers(fix), fix);
  EXPECT_EQ(fix.preconditions.size(), 3u);
  EXPECT_EQ(fix.risk_summary,
            "Deleting a trail stops audit logging for its scope. Verify the retained trail "
            "provides equivalent coverage before removing duplicates.");
  EXPECT_TRUE(rule.is_global());
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
