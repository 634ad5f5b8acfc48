/*
 * Runs the orphaned snapshot rule against scripted EC2 answers and a local price file, then checks
 * which snapshots are reported, with what confidence, evidence and price, and the exact
 * remediation text. A scanning test describes its snapshots as Snapshot values, account() turns
 * them into scripted answers, and scan_by_id() returns the findings keyed by snapshot id. A test
 * that wants a different image answer scripts it after account(), since account() sets a
 * successful one. The rule's _snap_snapshot outlives a single test, so the fixture resets it on
 * both sides of each test.
 */
#include "tallymere/rules/orphaned/orphaned_snapshot.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// What DescribeVolumes answers about a snapshot's source volume.
enum class Source { present, not_found, empty_answer, denied };

// One snapshot of the account: 3 GB, taken from "vol-for-<id>".
struct Snapshot {
  // The other ids derive from this one: "snap-1" comes from "vol-for-snap-1" and, when in an
  // image, is used by "ami-with-snap-1".
  std::string id;
  // Counted back from the scan time, so a negative age puts the start in the future. A StartTime
  // in `fields` overrides it.
  double age_days = 30;
  // The default is a deleted volume, so a snapshot given by its id alone is one the rule reports.
  Source source = Source::not_found;
  // Decides whether the DescribeImages answer for this snapshot names an AMI, which raises the
  // impact from LOW to HIGH.
  bool in_image = false;
  Json fields = Json::object();  // replaces or adds listing fields; null removes one
};

class OrphanedEBSSnapshotTest : public RuleTest {
 protected:
  // Reset before the test so that it does not start with what an earlier one loaded, and again in
  // the destructor so that nothing is left for the next.
  OrphanedEBSSnapshotTest() { orphaned_snapshot::_snap_snapshot.reset(); }
  ~OrphanedEBSSnapshotTest() override { orphaned_snapshot::_snap_snapshot.reset(); }

  // Scripts the three EC2 calls the rule makes: one shared DescribeSnapshots listing, plus a
  // DescribeVolumes and a DescribeImages answer per snapshot, each bound to that snapshot's own
  // request.
  void account(const std::vector<Snapshot>& snapshots) {
    Json listed = Json::array();
    for (const Snapshot& s : snapshots) {
      const std::string volume_id = "vol-for-" + s.id;
      Json snapshot = {{"SnapshotId", s.id},
                       {"VolumeId", volume_id},
                       {"StartTime", days_before_scan(s.age_days)},
                       {"VolumeSize", 3},
                       {"State", "completed"}};
      // A merge patch overwrites the keys it names, drops those set to null and keeps the rest. A
      // patch that is not an object would replace the whole listing entry, hence the check.
      if (s.fields.is_object()) snapshot.merge_patch(s.fields);
      listed.push_back(snapshot);
      // Bound to a request for exactly this volume id, so snapshots in one account can get
      // different answers. When `fields` removes VolumeId, the script simply goes unused.
      auto& volumes =
          aws->on("ec2", "describe_volumes").when({{"VolumeIds", Json::array({volume_id})}});
      switch (s.source) {
        case Source::present:
          volumes.returns({{"Volumes", Json::array({{{"VolumeId", volume_id}}})}});
          break;
        // EC2 reports a deleted volume as an error. The rule has to read this one code as "gone"
        // and not as a failed lookup.
        case Source::not_found:
          volumes.fails("InvalidVolume.NotFound", "The volume does not exist.");
          break;
        // A successful answer without even a "Volumes" key also has to count as gone.
        case Source::empty_answer:
          volumes.returns(Json::object());
          break;
        // Any other error says nothing about the volume, so the snapshot must be skipped with a
        // warning and not reported.
        case Source::denied:
          volumes.fails("UnauthorizedOperation", "not allowed");
          break;
      }
      // An empty list is the normal answer for a snapshot no AMI uses; it is not an error.
      Json images = Json::array();
      if (s.in_image) images.push_back({{"ImageId", "ami-with-" + s.id}});
      on_images_of(s.id).returns({{"Images", images}});
    }
    aws->on("ec2", "describe_snapshots").returns({{"Snapshots", listed}});
  }
  // Returns the script itself, so that a test can replace the answer later. The filter has to
  // equal the one the rule sends, or the request finds no script.
  fake::Script& on_images_of(const std::string& snapshot_id) {
    return aws->on("ec2", "describe_images")
        .when({{"Filters", Json::array({{{"Name", "block-device-mapping.snapshot-id"},
                                         {"Values", Json::array({snapshot_id})}}})}});
  }

  OrphanedEBSSnapshot rule;
};

// Covers both conditions for a report, a missing volume and an age of at least 14 days, and how a
// description lowers the confidence.
TEST_F(OrphanedEBSSnapshotTest, ReportsSnapshotsWhoseVolumeIsGoneFromFourteenDaysOn) {
  struct Case {
    Snapshot s;
    std::optional<std::string> confidence;  // nullopt: not reported
  };
  // The age limit is inclusive: 13.99 days is left out and 14 is reported. A description brings a
  // 14-day-old snapshot down to MEDIUM, but by 30 days it is HIGH again; an empty description
  // counts as none.
  const std::vector<Case> cases{
      {{"snap-volume-present", 30, Source::present}, std::nullopt},
      {{"snap-not-found", 30, Source::not_found}, "HIGH"},
      {{"snap-empty-answer", 30, Source::empty_answer}, "HIGH"},
      {{"snap-13.99d", 13.99}, std::nullopt},
      {{"snap-14d", 14}, "HIGH"},
      {{"snap-future", -1}, std::nullopt},
      {{"snap-described-14d", 14, Source::not_found, false, {{"Description", "nightly"}}},
       "MEDIUM"},
      {{"snap-described-30d", 30, Source::not_found, false, {{"Description", "nightly"}}}, "HIGH"},
      {{"snap-empty-description", 14, Source::not_found, false, {{"Description", ""}}}, "HIGH"},
  };
  // The cases share one account and one scan, which lets the call counts below be compared with
  // the number of cases.
  std::vector<Snapshot> snapshots;
  for (const Case& c : cases) snapshots.push_back(c.s);
  account(snapshots);
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.id);
    // ASSERT and not EXPECT: when a finding is missing, the test stops here before at() would
    // throw.
    ASSERT_EQ(found.count(c.s.id) == 1, c.confidence.has_value());
    if (c.confidence) {
      EXPECT_EQ(found.at(c.s.id)->confidence.value(), *c.confidence);
    }
  }
  // Every snapshot of the account is looked up, young ones too; images only for those reported.
  EXPECT_EQ(aws->count("ec2", "describe_volumes"), cases.size());
  // Six of the nine cases are reported, so six image lookups stand against nine volume lookups.
  EXPECT_EQ(aws->count("ec2", "describe_images"), found.size());
  // Without this owner filter EC2 would also list public snapshots and those shared by other
  // accounts.
  EXPECT_EQ(aws->calls("ec2", "describe_snapshots")[0].params["OwnerIds"], Json::array({"self"}));
}

// Pins the whole evidence of a plain snapshot, then how an AMI reference and missing fields change
// it.
TEST_F(OrphanedEBSSnapshotTest, EvidenceImpactAndPrice) {
  // The explicit StartTime wins over the age of 14 given here, which is why the evidence says 52.1
  // days.
  account({{"snap-plain", 14, Source::not_found, false, {{"StartTime", "2025-12-01T08:00:00"}}},
           {"snap-in-image", 45, Source::not_found, true},
           {"snap-no-volume",
            30,
            Source::not_found,
            false,
            {{"VolumeId", nullptr}, {"VolumeSize", nullptr}, {"Description", "db"}}}});
  auto found = scan_by_id(rule, "us-east-1", options());

  const core::Finding& plain = *found.at("snap-plain");
  // Compared as text, so the order of the keys matters as well as their values. The start time was
  // listed without a zone and is printed as UTC.
  EXPECT_EQ(plain.evidence.dump(),
            R"({"snapshot_id":"snap-plain","source_volume_id":"vol-for-snap-plain",)"
            R"("volume_deleted":true,"size_gb":3,"age_days":52.1,)"
            R"("start_time":"2025-12-01T08:00:00+00:00","description":"",)"
            R"("lookback_days":30,)"
            R"("impact_scope_reason":"Source volume deleted and no AMI references",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(plain.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(plain.resource_type, "ec2:snapshot");
  EXPECT_EQ(plain.estimated_monthly_waste_usd, 0.15000000000000002);  // 3 GB x 0.05, unrounded
  EXPECT_EQ(plain.adjusted_monthly_waste_usd, 0.15000000000000002 * 0.9);
  // Unlike the volume rule, this one reports no accrued total.
  EXPECT_EQ(plain.cumulative_waste_usd, std::nullopt);

  const core::Finding& in_image = *found.at("snap-in-image");
  EXPECT_EQ(in_image.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(in_image.evidence["impact_scope_reason"], "Snapshot referenced by AMI(s)");

  // Without a volume id no lookup is made: the source counts as gone.
  const core::Finding& no_volume = *found.at("snap-no-volume");
  EXPECT_EQ(no_volume.evidence["source_volume_id"], "");
  // A missing size is taken as 0 GB, which makes the price 0.0 and not an absent value.
  EXPECT_EQ(no_volume.evidence["size_gb"], 0);
  EXPECT_EQ(no_volume.evidence["description"], "db");
  EXPECT_EQ(no_volume.estimated_monthly_waste_usd, 0.0);
  // Three snapshots, but two lookups: the one without a volume id causes none.
  EXPECT_EQ(aws->count("ec2", "describe_volumes"), 2u);
}

TEST_F(OrphanedEBSSnapshotTest, PriceFromTheSnapshotElseTheFallbackWithAWarning) {
  // A listed price of zero is still a price: it must give 0.0 without a warning, and not be
  // mistaken for a missing one.
  Json free = test_price_list();
  free["kinds"]["ebs_snapshot"]["prices"]["us-east-1"]["_default"] = 0.0;
  struct Case {
    const char* name;
    Json prices;
    const char* region;
    double waste;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{
           {"priced", test_price_list(), "us-east-1", 0.15000000000000002, false},
           {"region without a price", test_price_list(), "ap-south-1", 0.15000000000000002, true},
           {"free", free, "us-east-1", 0.0, false},
           {"unreadable snapshot", Json("not a price snapshot"), "us-east-1", 0.15000000000000002,
            true},
       }) {
    SCOPED_TRACE(c.name);
    // New prices, then a reset so that the scan does not reuse the previous case's, then an empty
    // log so that an earlier warning cannot satisfy this case.
    price_file.write(c.prices);
    orphaned_snapshot::_snap_snapshot.reset();
    log.clear();
    account({{"snap-1"}});
    auto f = scan_by_id(rule, c.region, options()).at("snap-1");
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f->adjusted_monthly_waste_usd, c.waste * 0.9);  // discounted even when free
    EXPECT_EQ(warned("Using hardcoded fallback price $0.050/GB for EBS snapshot in "), c.warned);
  }
}

// Of seven snapshots two are reported, four are skipped with a warning and the exempt one is
// passed over. One bad entry must not end the scan for the others.
TEST_F(OrphanedEBSSnapshotTest, AFailedLookupOrAMalformedSnapshotSkipsOnlyThatSnapshot) {
  // The two exemption dates lie on either side of the scan time: 2026-06-01 still holds, while
  // 2026-01-01 has lapsed and no longer protects its snapshot. "Owner=me" is malformed because
  // tags have to be a list.
  account({{"snap-volume-denied", 30, Source::denied},
           {"snap-image-denied"},
           {"snap-no-start", 30, Source::not_found, false, {{"StartTime", nullptr}}},
           {"snap-bad-tags", 30, Source::not_found, false, {{"Tags", "Owner=me"}}},
           {"snap-exempt",
            30,
            Source::not_found,
            false,
            {{"Tags", tag_list({{"tallymere:exempt", "2026-06-01"}})}}},
           {"snap-lapsed",
            30,
            Source::not_found,
            false,
            {{"Tags", tag_list({{"tallymere:exempt", "2026-01-01"}, {"created-by", "ci"}})}}},
           {"snap-fine"}});
  // Has to follow account(), which has just scripted a successful answer for the same request.
  on_images_of("snap-image-denied").fails("UnauthorizedOperation", "not allowed");
  auto found = scan_by_id(rule, "eu-west-1", options());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("snap-fine"));
  // The mark for a lapsed exemption is added after the other evidence, so it is the last value.
  EXPECT_EQ(found.at("snap-lapsed")->evidence.back(), true);
  EXPECT_EQ(found.at("snap-lapsed")->ownership_signal, core::OwnershipSignal::OWNED);
  for (const char* id :
       {"snap-volume-denied", "snap-image-denied", "snap-no-start", "snap-bad-tags"})
    EXPECT_TRUE(warned(std::string("AWS-SNAP-001: skipping ") + id + " in eu-west-1: ")) << id;
  // An exempt snapshot costs no volume lookup.
  for (const auto& call : aws->calls("ec2", "describe_volumes"))
    EXPECT_NE(call.params["VolumeIds"][0], "vol-for-snap-exempt");
}

// Needs no scan, as the remediation is built from the finding alone. The texts are compared in
// full because people run them: a change of wording, quoting or step order has to be made here
// too.
TEST_F(OrphanedEBSSnapshotTest, RemediationDeletesAfterATypedYes) {
  const core::Finding finding{.tenant_id = "acme",
                              .account_id = kAccount,
                              .region = "eu-west-1",
                              .resource_id = "snap-0a1b",
                              .rule_id = "AWS-SNAP-001",
                              .confidence = core::Confidence::MEDIUM,
                              .estimated_monthly_waste_usd = 0.15000000000000002,
                              .finding_id = "f-0002"};
  auto fix = rule.generate_remediation(finding);
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere Remediation — AWS-SNAP-001\n"
            "# Finding: f-0002\n"
            "# Resource: snap-0a1b\n"
            "# Est. Monthly Waste: $0.15000000000000002\n"
            "# Confidence: MEDIUM\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "SNAPSHOT_ID=\"snap-0a1b\"\n"
            "REGION=\"eu-west-1\"\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DELETE snapshot $SNAPSHOT_ID in $REGION\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws ec2 delete-snapshot --snapshot-id \"$SNAPSHOT_ID\" --region \"$REGION\"\n"
            "echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // Terraform resource names are built with underscores here, so "snap-0a1b" becomes
  // "orphaned_snap_0a1b".
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-SNAP-001\n"
            "# Resource: snap-0a1b\n"
            "\n"
            "removed {\n"
            "  from = aws_ebs_snapshot.orphaned_snap_0a1b\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-snap-0a1b\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Orphaned EBS snapshot snap-0a1b in eu-west-1\n"
            "        Source volume deleted. Monthly waste: $0.15000000000000002\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws ec2 delete-snapshot --snapshot-id 'snap-0a1b' --region "
            "'eu-west-1'\n");
  // Deleting a snapshot cannot be undone, so the fix is neither automated nor marked reversible.
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_FALSE(fix.reversible);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Snapshot is not referenced by any AMI",
                                      "No pending volume restores from this snapshot"}));
  EXPECT_EQ(fix.risk_summary, "Permanent data loss — snapshot cannot be recovered");
}

}  // namespace
}  // namespace tallymere::rules::orphaned
