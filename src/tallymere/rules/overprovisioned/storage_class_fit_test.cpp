/*
 * Checks which buckets the S3 storage-class rule reports, at what confidence and cost, and which
 * remediation texts it proposes. Tests that scan describe buckets as Bucket values, hand them to
 * account(), run the fixture's scan() and look findings up by bucket name; counts of recorded
 * calls then show which AWS reads took place. Tests of the proposal build a Finding by hand and
 * call generate_remediation() directly. A scripted answer must be set before the scan that reads
 * it, and a later answer for the same call replaces the earlier one.
 */
#include "tallymere/rules/overprovisioned/storage_class_fit.h"

#include "bucket_world_test.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

// The lifecycle rule is Disabled and merely expires objects, yet the bucket counts as having a
// lifecycle: what matters is that a rule exists, not its status or action.
const Json kLifecycle = Json::parse(R"([{"ID": "expire-logs", "Status": "Disabled",
                                         "Expiration": {"Days": 90}}])");
const Json kTiering = Json::parse(R"([{"Id": "archive", "Status": "Disabled"}])");

class StorageClassFitTest : public BucketWorldTest {
 protected:
  std::map<std::string, core::FindingPtr> scan(const std::string& region = "us-east-1",
                                               const core::ScanOptions& opts = {}) {
    // Options that carry no scan_time are replaced as a whole by options(), so any other setting
    // in them is dropped. A test that changes a setting has to start from options(...).
    return scan_by_id(rule, region, opts.scan_time ? opts : options());
  }
  S3StorageClassOptimization rule;
};

TEST_F(StorageClassFitTest, LargeStandardBucketsWithoutLifecycleOrTiering) {
  struct Case {
    Bucket b;
    std::optional<double> score;  // nullopt: not reported
    core::Confidence confidence = core::Confidence::LOW;
    double waste = 0.0;
  };
  // The expected waste is GiB times 0.023 times 0.3, rounded to cents: 100 gives 0.69, and 1024
  // gives 7.0656, so 7.07. The size gate includes its limit: 107374182400 bytes are reported and
  // one byte less is not. Having one of the two configurations lowers the confidence for the same
  // size but not the waste; having both leaves nothing to report.
  const std::vector<Case> cases{
      {{.name = "exactly-100", .standard_bytes = 107374182400},
       0.76,
       core::Confidence::MEDIUM,
       0.69},
      {{.name = "one-byte-less", .standard_bytes = 107374182399}, std::nullopt},
      {{.name = "no-data"}, std::nullopt},
      {{.name = "neither-200", .standard_bytes = 200 * kGiB}, 0.82, core::Confidence::HIGH, 1.38},
      {{.name = "neither-1024", .standard_bytes = 1024 * kGiB}, 1.0, core::Confidence::HIGH, 7.07},
      {{.name = "tiering-100", .standard_bytes = 100 * kGiB, .tiering = kTiering},
       0.46,
       core::Confidence::LOW,
       0.69},
      {{.name = "tiering-500", .standard_bytes = 500 * kGiB, .tiering = kTiering},
       0.7,
       core::Confidence::MEDIUM,
       3.45},
      {{.name = "lifecycle-100", .standard_bytes = 100 * kGiB, .lifecycle = kLifecycle},
       0.36,
       core::Confidence::LOW,
       0.69},
      {{.name = "lifecycle-600", .standard_bytes = 600 * kGiB, .lifecycle = kLifecycle},
       0.6,
       core::Confidence::MEDIUM,
       4.14},
      {{.name = "both", .standard_bytes = 900 * kGiB, .lifecycle = kLifecycle, .tiering = kTiering},
       std::nullopt},
      {{.name = "legacy-eu", .location = "EU", .standard_bytes = 900 * kGiB}, std::nullopt},
      {{.name = "exempt",
        .tags = {{"tallymere:exempt", "2026-06-01"}},
        .standard_bytes = 900 * kGiB},
       std::nullopt},
      {{.name = "parked", .tags = {{"do-not-delete", "yes"}}, .standard_bytes = 900 * kGiB},
       std::nullopt},
  };
  std::vector<Bucket> buckets;
  for (const Case& c : cases) buckets.push_back(c.b);
  account(buckets);
  auto found = scan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.name);
    // A mismatch has to end the test here, because found.at() further down would throw for a
    // bucket that has no finding.
    ASSERT_EQ(found.count(c.b.name) == 1, c.score.has_value());
    // Only legacy-eu has a string location, which places it in another region, and the tagged rows
    // are exempt or parked; these three are also the ones subtracted from the metric reads below.
    // The row with both configurations is examined, since it takes both reads to learn that
    // neither is missing.
    const bool examined =
        c.b.standard_bytes >= 107374182400 && c.b.tags.empty() && !c.b.location.is_string();
    // Lifecycle and tiering are read only for buckets past the size gate.
    EXPECT_EQ(bucket_calls("get_bucket_lifecycle_configuration", c.b.name), examined ? 1u : 0u);
    EXPECT_EQ(bucket_calls("list_bucket_intelligent_tiering_configurations", c.b.name),
              examined ? 1u : 0u);
    if (!c.score) continue;
    const core::Finding& f = *found.at(c.b.name);
    EXPECT_EQ(f.confidence, c.confidence);
    // The waste is already rounded to cents and can be compared exactly, whereas its product with
    // 0.9 needs the small tolerance of EXPECT_DOUBLE_EQ.
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.waste * 0.9);
    EXPECT_EQ(f.evidence["has_lifecycle"], c.b.lifecycle.is_array());
    EXPECT_EQ(f.evidence["has_intelligent_tiering"], !c.b.tiering.empty());
  }
  // Exempt and parked buckets are passed over before their size is read.
  EXPECT_EQ(metric_reads("BucketSizeBytes"), cases.size() - 3);
  // Comparing the dumped text fixes key order and number formats too: the size stays 100.0 while
  // the percentage is the integer 30. A key that is added, renamed or moved fails here.
  EXPECT_EQ(
      found.at("exactly-100")->evidence.dump(),
      R"({"bucket_name":"exactly-100","bucket_size_gb":100.0,"has_lifecycle":false,)"
      R"("has_intelligent_tiering":false,"estimated_savings_pct":30,"storage_class":"STANDARD",)"
      R"("impact_scope_reason":"Lifecycle policy change does not affect bucket consumers",)"
      R"("cost_estimate_quality":"rough","lookback_days":3})");

  // A legacy "EU" bucket lives in eu-west-1.
  auto ireland = scan("eu-west-1");
  ASSERT_EQ(ireland.size(), 1u);
  EXPECT_EQ(ireland.at("legacy-eu")->region, "eu-west-1");
  // Without an estimator there is no discounted amount.
  EXPECT_EQ(scan("us-east-1", options(true, false)).at("exactly-100")->adjusted_monthly_waste_usd,
            std::nullopt);
}

TEST_F(StorageClassFitTest, TheLargestDatapointCounts) {
  account({{.name = "peaked", .standard_bytes = 100 * kGiB}});
  // Just one value passes the size gate: the Maximum of the older point, exactly 100 GiB. Taking
  // the newest point would give 3 bytes, and Average at most 2, so the bucket would go unreported.
  metric("BucketSizeBytes", storage_dimensions("peaked"),
         Json::parse(R"([{"Timestamp": "2026-01-20T00:00:00+00:00", "Average": 1.0,
                          "Maximum": 107374182400.0},
                         {"Timestamp": "2026-01-21T00:00:00+00:00", "Average": 2.0,
                          "Maximum": 3.0}])"));
  EXPECT_EQ(scan().size(), 1u);
  const auto read = aws->calls("cloudwatch", "get_metric_statistics").at(0).params;
  EXPECT_EQ(read["StartTime"], "2026-01-19T10:30:00+00:00");
  EXPECT_EQ(read["Period"], 3600);
}

TEST_F(StorageClassFitTest, FailedReadsSkipTheBucketOnly) {
  std::vector<Bucket> buckets{{.name = "readable", .standard_bytes = 200 * kGiB}};
  // Each of these buckets fails at one read and is otherwise as large and bare as "readable", so
  // only the failure can explain why it is not reported.
  for (const char* denied :
       {"get_bucket_location", "get_bucket_tagging", "metric", "get_bucket_lifecycle_configuration",
        "list_bucket_intelligent_tiering_configurations"})
    buckets.push_back({.name = std::string("denied-") + denied,
                       .standard_bytes = 200 * kGiB,
                       .denied = {denied}});
  account(buckets);
  // Declared outside the block so that it outlives the scope that points to it and can be read
  // afterwards.
  core::SkipRecorder recorder;
  std::map<std::string, core::FindingPtr> found;
  {
    const core::SkipScope scope(&recorder);
    found = scan();
  }
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("readable"));
  EXPECT_TRUE(
      warned("AWS-S3-002: skipping denied-get_bucket_lifecycle_configuration in us-east-1"));
  // The five failures add up in the count of the first entry instead of filling an entry each.
  EXPECT_EQ(recorder.skipped().at(0).count, 5u);

  // A listed entry without a name is passed over too.
  aws->on("s3", "list_buckets")
      .returns({{"Buckets", {{{"CreationDate", "2024-01-01T00:00:00Z"}}, {{"Name", "readable"}}}}});
  EXPECT_EQ(scan().size(), 1u);
  EXPECT_TRUE(warned("AWS-S3-002: skipping a resource without Name in us-east-1"));

  // The listing is the rule's own: its failure is the rule's.
  aws->on("s3", "list_buckets").fails("AccessDenied", "Access Denied", "ClientError", 403);
  EXPECT_THROW(scan(), AwsError);
}

TEST_F(StorageClassFitTest, OwnersFromTags) {
  // All three buckets are large enough to be reported, so only their tags can make the owner
  // signals differ. Null tags reach the finding as an empty object, and an Owner of one space
  // counts as blank.
  account({{.name = "untagged", .tags = nullptr, .standard_bytes = 200 * kGiB},
           {.name = "blank-owner", .tags = {{"Owner", " "}}, .standard_bytes = 200 * kGiB},
           {.name = "creator", .tags = {{"created-by", "ci"}}, .standard_bytes = 200 * kGiB}});
  auto found = scan();
  EXPECT_EQ(found.at("untagged")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("untagged")->tags, Json::object());
  EXPECT_EQ(found.at("blank-owner")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("creator")->ownership_signal, core::OwnershipSignal::OWNED);
}

TEST_F(StorageClassFitTest, GuardedLifecycleProposal) {
  core::Finding finding;
  finding.resource_id = "logs-2024.archive";
  finding.rule_id = "AWS-S3-002";
  finding.estimated_monthly_waste_usd = 7.07;
  finding.evidence = {{"bucket_size_gb", 1024.0}};
  // The script has to read before it writes, because put-bucket-lifecycle-configuration replaces a
  // bucket's whole configuration. Its count leaves out the rule with the script's own ID, so a
  // second run is not stopped by the first. Only NoSuchLifecycleConfiguration counts as zero
  // rules; another read error ends the script before the put.
  const core::Remediation fix = rule.generate_remediation(finding);
  // clang-format off
  EXPECT_EQ(*fix.cli_script, R"SH(#!/bin/bash
# TallyMere Remediation — AWS-S3-002
# Bucket: logs-2024.archive
# Est. Monthly Savings: $7.07
#
# Adds a lifecycle policy to transition objects to Intelligent-Tiering.
# Aborts if conflicting lifecycle rules already exist.
set -euo pipefail

BUCKET="logs-2024.archive"
LIFECYCLE_FILE=$(mktemp)
READ_ERRORS=$(mktemp)
trap 'rm -f "$LIFECYCLE_FILE" "$READ_ERRORS"' EXIT

# Check for existing lifecycle rules before overwriting
if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET" 2>"$READ_ERRORS"); then
  if ! EXISTING=$(printf '%s\n' "$CURRENT" | python3 -c "import sys,json; d=json.load(sys.stdin); rules=[r for r in d.get('Rules',[]) if r.get('ID')!='tallymere-intelligent-tiering']; print(len(rules))"); then
    echo "ERROR: Cannot count the lifecycle rules of $BUCKET."
    exit 1
  fi
elif grep -qF '(NoSuchLifecycleConfiguration)' "$READ_ERRORS"; then
  EXISTING=0
else
  echo "ERROR: Cannot read the lifecycle configuration of $BUCKET:"
  cat "$READ_ERRORS"
  exit 1
fi
if [ "$EXISTING" != "0" ]; then
  echo "ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten."
  echo "Review and merge them manually, or remove them before re-running."
  aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET"
  exit 1
fi

cat > "$LIFECYCLE_FILE" << 'LIFECYCLE'
{
  "Rules": [
    {
      "ID": "tallymere-intelligent-tiering",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "Transitions": [
        {
          "Days": 30,
          "StorageClass": "INTELLIGENT_TIERING"
        }
      ]
    }
  ]
}
LIFECYCLE

echo "About to apply lifecycle policy to $BUCKET"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws s3api put-bucket-lifecycle-configuration --bucket "$BUCKET" --lifecycle-configuration "file://$LIFECYCLE_FILE"
echo "Lifecycle policy applied to $BUCKET"
)SH");
  // A Terraform label cannot hold a dot, so the label ends in logs_2024_archive, with the hyphen
  // replaced as well, while the bucket argument keeps the real name.
  EXPECT_EQ(*fix.terraform, R"TF(# TallyMere Remediation — AWS-S3-002
# Bucket: logs-2024.archive

resource "aws_s3_bucket_lifecycle_configuration" "tallymere_logs_2024_archive" {
  bucket = "logs-2024.archive"

  rule {
    id     = "tallymere-intelligent-tiering"
    status = "Enabled"

    transition {
      days          = 30
      storage_class = "INTELLIGENT_TIERING"
    }
  }
}
)TF");
  EXPECT_EQ(*fix.openops, R"YAML(name: optimise-logs-2024.archive
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket logs-2024.archive (1024.0 GB)
        No lifecycle policy. Est. savings: $7.07/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply lifecycle configuration
)YAML");
  // clang-format on
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{"Remove the lifecycle rule from the bucket"});
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::LOW);
}

TEST_F(StorageClassFitTest, ProposalValuesThatAreMissingOrUnsafe) {
  core::Finding finding;
  finding.resource_id = "plain-bucket";
  // A size given as text is shown as a question mark, and the waste, which is not set on this
  // finding, prints as N/A.
  finding.evidence = {{"bucket_size_gb", "1 TB"}};
  core::Remediation fix = rule.generate_remediation(finding);
  EXPECT_NE(fix.cli_script->find("# Est. Monthly Savings: $N/A\n"), std::string::npos);
  EXPECT_NE(fix.openops->find("S3 bucket plain-bucket (? GB)\n"), std::string::npos);
  // A missing size differs from an unreadable one: it prints as 0.
  finding.evidence = Json::object();
  EXPECT_NE(rule.generate_remediation(finding).openops->find("(0 GB)"), std::string::npos);

  // A name that sanitising would change names another bucket: advice, no command.
  finding.resource_id = "bucket;rm -rf ~";
  fix = rule.generate_remediation(finding);
  EXPECT_FALSE(fix.safe_to_automate);
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_TRUE(text->starts_with("# Manual handling needed for ")) << *text;
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
