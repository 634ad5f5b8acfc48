/*
 * Runs the unattached volume rule against a scripted account and checks confidence, prices,
 * impact, skipped volumes and the exact remediation text. account() scripts one volume listing
 * plus a snapshot answer per volume, and scan_by_id() returns the findings keyed by volume id.
 * Tests that need a failing snapshot lookup script it after account(), which would otherwise set a
 * successful answer. The remediation tests skip the scan and start from finding_for().
 */
#include "tallymere/rules/orphaned/orphaned_volume.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// One available volume of the scripted account: 80 GB of gp2 unless `fields` says otherwise.
struct Volume {
  // Also selects the snapshot answer for this volume. To list a volume without an id, set VolumeId
  // to null in `fields`.
  std::string id;
  // Days before the scan time, negative for a volume created after it. The default of 30 is well
  // past the 14 days that give full confidence.
  double age_days = 30;
  // How many snapshots the lookup for this volume returns; one or more should raise the impact
  // from LOW to MEDIUM.
  int own_snapshots = 0;
  Json fields = Json::object();  // replaces or adds listing fields; null removes one
};

class OrphanedEBSVolumeTest : public RuleTest {
 protected:
  // Scripts the two EC2 calls the rule makes: a DescribeVolumes listing of the whole account and a
  // DescribeSnapshots answer for each volume.
  void account(const std::vector<Volume>& volumes) {
    Json listed = Json::array();
    for (const Volume& v : volumes) {
      Json volume = {{"VolumeId", v.id},
                     {"CreateTime", days_before_scan(v.age_days)},
                     {"VolumeType", "gp2"},
                     {"Size", 80},
                     {"State", "available"}};
      // The check matters here: a case written with `{}` for its fields arrives as JSON null, and
      // merging null would replace the whole volume with null.
      if (v.fields.is_object()) volume.merge_patch(v.fields);
      listed.push_back(volume);
      Json snapshots = Json::array();
      // The ids repeat from volume to volume, which does no harm because the rule looks at the
      // number of snapshots alone.
      for (int i = 0; i < v.own_snapshots; ++i)
        snapshots.push_back({{"SnapshotId", "snap-" + std::to_string(i)}});
      on_snapshots_of(v.id).returns({{"Snapshots", snapshots}});
    }
    aws->on("ec2", "describe_volumes").returns({{"Volumes", listed}});
  }
  // Matches a request that filters on this one volume id. Returning the script lets a test swap
  // the answer for a failure afterwards.
  fake::Script& on_snapshots_of(const std::string& volume_id) {
    return aws->on("ec2", "describe_snapshots")
        .when({{"Filters",
                Json::array({{{"Name", "volume-id"}, {"Values", Json::array({volume_id})}}})}});
  }

  OrphanedEBSVolume rule;
};

// No age is too low for a report: a volume of any age is listed as a finding, and its age moves
// the confidence.
TEST_F(OrphanedEBSVolumeTest, ConfidenceGrowsWithTheDaysSinceCreation) {
  struct Case {
    std::string id;
    double age_days;
    const char* confidence;
    double days_unattached;
  };
  // The score is days / 14, capped at 1. 6 days give 0.43 and LOW, 7 give 0.5 and MEDIUM, 10 give
  // 0.71 and still MEDIUM, 12 give 0.86 and HIGH. The negative age stays negative in the evidence.
  const std::vector<Case> cases{
      {"vol-6d", 6, "LOW", 6.0},       {"vol-7d", 7, "MEDIUM", 7.0},
      {"vol-10d", 10, "MEDIUM", 10.0}, {"vol-12d", 12, "HIGH", 12.0},
      {"vol-30d", 30, "HIGH", 30.0},   {"vol-36h", 1.5, "LOW", 1.5},
      {"vol-future", -2, "LOW", -2.0},
  };
  std::vector<Volume> volumes;
  for (const Case& c : cases) volumes.push_back({c.id, c.age_days});
  account(volumes);
  auto found = scan_by_id(rule, "us-east-1", options());
  // Stops the test when a volume is missing, before at() would throw in the loop.
  ASSERT_EQ(found.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.evidence["days_unattached"], c.days_unattached);
  }
  // What has accrued stops at zero for a volume created after the scan time.
  EXPECT_EQ(found.at("vol-future")->cumulative_waste_usd, 0.0);
  // Only available volumes are listed.
  EXPECT_EQ(aws->calls("ec2", "describe_volumes")[0].params["Filters"],
            Json::parse(R"([{"Name": "status", "Values": ["available"]}])"));
}

// Separates a price that is unknown, which leaves the amounts empty, from one that is zero.
TEST_F(OrphanedEBSVolumeTest, PricedThroughTheEstimatorWithWhatItCostSinceCreation) {
  struct Case {
    const char* name;
    Json fields;
    bool with_estimator;
    // Set or empty together: the discounted and accrued amounts both start from the monthly one.
    std::optional<double> monthly, adjusted, cumulative;
  };
  // 80 GB at 8.0 a month is 0.10 per GB. The discount leaves 0.9 of that, while the accrued amount
  // is taken before the discount.
  const std::vector<Case> cases{
      {"80 GB gp2 for one average month", {}, true, 8.0, 8.0 * 0.9, 8.0},
      {"no estimator", {}, false, std::nullopt, std::nullopt, std::nullopt},
      {"a type without a price",
       {{"VolumeType", "gp9"}},
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"no type is gp2, no size is 0 GB",
       {{"VolumeType", nullptr}, {"Size", nullptr}},
       true,
       0.0,
       0.0,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws->clear_calls();
    // 30.44 days are one average month, so the accrued cost equals the monthly price exactly.
    account({{"vol-1", 30.44, 0, c.fields}});
    // The first argument asks for the exemption checker, the second for the price estimator.
    auto f = scan_by_id(rule, "us-east-1", options(true, c.with_estimator)).at("vol-1");
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(f->adjusted_monthly_waste_usd, c.adjusted);
    EXPECT_EQ(f->cumulative_waste_usd, c.cumulative);
  }
  // Checked after the loop, which works because the log is not cleared between cases; the warning
  // stems from the gp9 case.
  EXPECT_TRUE(warned("No list price for ec2_volume/gp9 in us-east-1"));
}

// Contrasts a volume that has two snapshots and an owner with one that has neither.
TEST_F(OrphanedEBSVolumeTest, TheVolumesOwnSnapshotsRaiseTheImpact) {
  // The blank Owner tag must not hide the team tag behind it, so the volume still counts as owned.
  // For the second volume the explicit CreateTime replaces the age of 30 days.
  account({{"vol-backed", 30, 2, {{"Tags", tag_list({{"Owner", " "}, {"team", "data"}})}}},
           {"vol-bare", 30, 0, {{"CreateTime", "2024-01-05T10:00:00"}}}});
  auto found = scan_by_id(rule, "us-east-1", options());
  const core::Finding& backed = *found.at("vol-backed");
  EXPECT_EQ(backed.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(backed.evidence["impact_scope_reason"],
            "Has dependent snapshots that may be affected by deletion");
  EXPECT_EQ(backed.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(backed.resource_type, "ec2:volume");
  EXPECT_EQ(backed.category, core::Category::ORPHANED);

  const core::Finding& bare = *found.at("vol-bare");
  EXPECT_EQ(bare.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(bare.ownership_signal, core::OwnershipSignal::UNOWNED);
  // Compared as text, so the order of the keys counts too. The time was listed without a zone and
  // is read as UTC, and 748.0 is the age that follows from it.
  EXPECT_EQ(bare.evidence.dump(),
            R"({"volume_type":"gp2","size_gb":80,"status":"available",)"
            R"("create_time":"2024-01-05T10:00:00+00:00","days_unattached":748.0,)"
            R"("lookback_days":14,"impact_scope_reason":"No downstream dependencies detected",)"
            R"("cost_estimate_quality":"approximate"})");
  // One lookup of the account's own snapshots per volume.
  auto lookups = aws->calls("ec2", "describe_snapshots");
  // ASSERT, because the next line reads the first element.
  ASSERT_EQ(lookups.size(), 2u);
  // Snapshots that belong to other accounts must not raise the impact.
  EXPECT_EQ(lookups[0].params["OwnerIds"], Json::array({"self"}));
}

// Of nine volumes two are reported, two are passed over for their tags and five are skipped with a
// warning.
TEST_F(OrphanedEBSVolumeTest, PassesOverExemptParkedUnreadableAndMalformedVolumes) {
  // The exemption dated 2027 still holds and the one dated 2025 has lapsed. The bad tag has a Key
  // but no Value. The volume without an id can only be named in the log as "a resource without
  // VolumeId".
  account({{"vol-exempt", 30, 0, {{"Tags", tag_list({{"tallymere:exempt", "2027-01-01"}})}}},
           {"vol-parked", 30, 0, {{"Tags", tag_list({{"do-not-delete", "yes"}})}}},
           {"vol-lapsed", 30, 0, {{"Tags", tag_list({{"tallymere:exempt", "2025-01-01"}})}}},
           {"vol-denied", 30},
           {"vol-no-time", 30, 0, {{"CreateTime", nullptr}}},
           {"vol-bad-time", 30, 0, {{"CreateTime", "last tuesday"}}},
           {"vol-bad-tag", 30, 0, {{"Tags", Json::parse(R"([{"Key": "Owner"}])")}}},
           {"", 30, 0, {{"VolumeId", nullptr}}},
           {"vol-fine", 30}});
  // Comes after account(), which has already scripted a successful answer for this volume.
  on_snapshots_of("vol-denied").fails("UnauthorizedOperation", "not allowed");

  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("vol-fine"));
  // The mark is added once the other evidence is complete, so both its value and its key are found
  // at the end.
  EXPECT_EQ(found.at("vol-lapsed")->evidence.back(), true);
  EXPECT_EQ(std::prev(found.at("vol-lapsed")->evidence.end()).key(), "exempt_expired");
  EXPECT_FALSE(found.at("vol-fine")->evidence.contains("exempt_expired"));
  for (const char* id :
       {"vol-denied", "vol-no-time", "vol-bad-time", "vol-bad-tag", "a resource without VolumeId"})
    EXPECT_TRUE(warned(std::string("AWS-EBS-001: skipping ") + id + " in us-east-1: ")) << id;
  // Exempt and parked volumes cost no snapshot lookup; without a checker they are reported.
  for (const auto& call : aws->calls("ec2", "describe_snapshots"))
    EXPECT_NE(call.params["Filters"][0]["Values"][0], "vol-exempt");
  // Has to come after the loop above: without a checker this second scan does look up the
  // snapshots of vol-exempt, and those calls would be counted too.
  auto unchecked = scan_by_id(rule, "us-east-1", options(false));
  EXPECT_TRUE(unchecked.count("vol-exempt") && unchecked.count("vol-parked"));
  // Judging an exemption as lapsed takes the checker, so without one there is no mark either.
  EXPECT_FALSE(unchecked.at("vol-lapsed")->evidence.contains("exempt_expired"));
}

// Fills in what the remediation reads from a finding: the ids, region, confidence, impact and
// waste. An empty waste stands for a volume without a price.
core::Finding finding_for(const std::string& id, std::optional<double> waste) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-EBS-001",
                       .confidence = core::Confidence::HIGH,
                       .impact_scope = core::BlastRadiusLevel::MEDIUM,
                       .estimated_monthly_waste_usd = waste,
                       .finding_id = "f-0001"};
}

// The full texts are compared because people run them. The order is part of the contract: state
// check, typed YES, then the delete.
TEST_F(OrphanedEBSVolumeTest, RemediationRechecksTheStateThenDeletesAfterATypedYes) {
  auto fix = rule.generate_remediation(finding_for("vol-0a1b2c", 12.75));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere Remediation — AWS-EBS-001\n"
            "# Finding: f-0001\n"
            "# Resource: vol-0a1b2c\n"
            "# Est. Monthly Waste: $12.75\n"
            "# Confidence: HIGH\n"
            "# Blast Radius: MEDIUM\n"
            "#\n"
            "# PRECONDITIONS:\n"
            "#   1. Volume is still in 'available' state\n"
            "#   2. Volume is not the source of active snapshots in use\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "VOLUME_ID=\"vol-0a1b2c\"\n"
            "REGION=\"us-east-1\"\n"
            "\n"
            "# Precondition: verify volume still exists and is available\n"
            "STATUS=$(aws ec2 describe-volumes --volume-ids \"$VOLUME_ID\" --region \"$REGION\" "
            "--query 'Volumes[0].State' --output text 2>/dev/null)\n"
            "if [ \"$STATUS\" != \"available\" ]; then\n"
            "  echo \"Volume $VOLUME_ID is not in available state (current: $STATUS). "
            "Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DELETE volume $VOLUME_ID in $REGION\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws ec2 delete-volume --volume-id \"$VOLUME_ID\" --region \"$REGION\"\n"
            "echo \"Deleted volume $VOLUME_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The hyphen of the volume id turns into an underscore in the Terraform resource name.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-EBS-001\n"
            "# Finding: f-0001\n"
            "# Resource: vol-0a1b2c\n"
            "# Est. Monthly Waste: $12.75\n"
            "# Confidence: HIGH\n"
            "# Blast Radius: MEDIUM\n"
            "\n"
            "removed {\n"
            "  from = aws_ebs_volume.orphaned_vol_0a1b2c\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  // Here the values are written out in single quotes, as the workflow step has no shell variables
  // to refer to.
  EXPECT_EQ(*fix.openops,
            "# TallyMere Remediation — AWS-EBS-001\n"
            "name: remediate-vol-0a1b2c\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Orphaned EBS volume vol-0a1b2c in us-east-1\n"
            "        Monthly waste: $12.75\n"
            "        Confidence: HIGH\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws ec2 delete-volume --volume-id 'vol-0a1b2c' --region 'us-east-1'\n"
            "  - log:\n"
            "      outcome: completed\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.estimated_effort_minutes, 10);
  EXPECT_EQ(fix.risk_summary, "Permanent data loss if volume contains unsnapshotted data");

  // No waste prints N/A; a finding id cannot break out of its comment line.
  core::Finding unpriced = finding_for("vol-0a1b2c", std::nullopt);
  // If the line break survived, the second half would stand on a line of its own in the script and
  // run as a command.
  unpriced.finding_id = "f-1\nrm -rf /";
  fix = rule.generate_remediation(unpriced);
  EXPECT_NE(fix.cli_script->find("# Est. Monthly Waste: $N/A\n"), std::string::npos);
  // The break is removed and the rest kept, so both halves end up in the one comment line.
  EXPECT_NE(fix.cli_script->find("# Finding: f-1rm -rf /\n"), std::string::npos);
  // The workflow message uses the same waste text as the script, including the case without a
  // price.
  EXPECT_NE(fix.openops->find("        Monthly waste: $N/A\n"), std::string::npos);
}

}  // namespace
}  // namespace tallymere::rules::orphaned
