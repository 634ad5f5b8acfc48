/*
 * Checks the rule that reports versioned S3 buckets whose old object versions are never expired or
 * moved, and the remediation it proposes. The first test scripts an account of buckets, scans it
 * once and compares each bucket's finding, or its absence, with a table; it then counts the
 * service calls to show which reads were spared. The second makes single reads fail and then the
 * bucket listing itself. The third calls generate_remediation on a hand-made finding, without any
 * scan, and compares the generated texts character by character.
 */
#include "tallymere/rules/overprovisioned/versioning_without_lifecycle.h"

#include "bucket_world_test.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

// Builds a lifecycle configuration of one rule, with the given status and one action under `key`.
// The filter covers just the "logs/" prefix, so the cases built on it also pin that a rule for
// part of a bucket is enough to count.
Json rule_of(const char* status, const char* key, const Json& value) {
  return Json::array(
      {{{"ID", "r"}, {"Status", status}, {"Filter", {{"Prefix", "logs/"}}}, {key, value}}});
}

class VersioningWithoutLifecycleTest : public BucketWorldTest {
 protected:
  // Findings come back keyed by bucket name, so a test can ask for a bucket without relying on
  // scan order.
  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }
  VersioningWithoutLifecycle rule;
};

TEST_F(VersioningWithoutLifecycleTest, VersionedBucketsWhoseOldVersionsStay) {
  struct Case {
    Bucket b;
    std::optional<double> waste;  // nullopt: not reported
    // The last two fields are compared only when `waste` is set, so unreported cases leave them at
    // their defaults.
    core::Confidence confidence = core::Confidence::HIGH;
    double size_gb = 0.0;
  };
  const Json noncurrent_days = {{"NoncurrentDays", 30}};
  // The amounts agree with 20 percent of the size at 0.023 a GB: 50 GB gives 50 * 0.2 * 0.023 =
  // 0.23, 10 GB gives 0.046, rounded to 0.05, and 1024 GB gives 4.7104, rounded to 4.71. Ten GiB
  // is 10 * 1024^3 = 10737418240 bytes and is still reported, one byte less is not. A lifecycle
  // rule clears a bucket when it is enabled and acts on noncurrent versions; a disabled rule, an
  // empty action or an expiration of current versions does not.
  const std::vector<Case> cases{
      {{.name = "ten-gib", .standard_bytes = 10737418240}, 0.05, core::Confidence::MEDIUM, 10.0},
      {{.name = "one-byte-less", .standard_bytes = 10737418239}, std::nullopt},
      {{.name = "fifty", .standard_bytes = 50 * kGiB}, 0.23, core::Confidence::HIGH, 50.0},
      {{.name = "terabyte", .standard_bytes = 1024 * kGiB}, 4.71, core::Confidence::HIGH, 1024.0},
      {{.name = "no-data"}, std::nullopt},
      {{.name = "suspended", .standard_bytes = 50 * kGiB, .versioning = "Suspended"}, std::nullopt},
      {{.name = "never-versioned", .standard_bytes = 50 * kGiB, .versioning = nullptr},
       std::nullopt},
      {{.name = "disabled-expiration",
        .standard_bytes = 50 * kGiB,
        .lifecycle = rule_of("Disabled", "NoncurrentVersionExpiration", noncurrent_days)},
       0.23,
       core::Confidence::HIGH,
       50.0},
      {{.name = "empty-expiration",
        .standard_bytes = 50 * kGiB,
        .lifecycle = rule_of("Enabled", "NoncurrentVersionExpiration", Json::object())},
       0.23,
       core::Confidence::HIGH,
       50.0},
      {{.name = "current-versions-only",
        .standard_bytes = 50 * kGiB,
        .lifecycle = rule_of("Enabled", "Expiration", {{"Days", 30}})},
       0.23,
       core::Confidence::HIGH,
       50.0},
      {{.name = "expires-noncurrent",
        .standard_bytes = 50 * kGiB,
        .lifecycle = rule_of("Enabled", "NoncurrentVersionExpiration", noncurrent_days)},
       std::nullopt},
      {{.name = "transitions-noncurrent",
        .standard_bytes = 50 * kGiB,
        .lifecycle = rule_of("Enabled", "NoncurrentVersionTransitions",
                             {{{"NoncurrentDays", 30}, {"StorageClass", "GLACIER"}}})},
       std::nullopt},
      {{.name = "exempt",
        .tags = {{"tallymere:exempt", "2027-01-01"}},
        .standard_bytes = 50 * kGiB},
       std::nullopt},
  };
  std::vector<Bucket> buckets;
  for (const Case& c : cases) buckets.push_back(c.b);
  account(buckets);
  auto found = scan(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.name);
    // This must be an ASSERT: if a finding is missing, found.at() below would throw and hide which
    // bucket failed.
    ASSERT_EQ(found.count(c.b.name) == 1, c.waste.has_value());
    if (!c.waste) continue;
    const core::Finding& f = *found.at(c.b.name);
    EXPECT_EQ(f.estimated_monthly_waste_usd, *c.waste);
    // The adjusted amount is the estimate less a tenth.
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, *c.waste * 0.9);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["bucket_size_gb"], c.size_gb);
  }
  // The lifecycle is read only for versioned buckets, the size only for those left.
  EXPECT_EQ(bucket_calls("get_bucket_lifecycle_configuration", "suspended"), 0u);
  // Five of the 13 buckets drop out before the size is needed: suspended, never-versioned,
  // expires-noncurrent, transitions-noncurrent and exempt. The other eight cost one size read
  // each, including no-data and one-byte-less, which are dropped because of what that read
  // returns.
  EXPECT_EQ(metric_reads("BucketSizeBytes"), cases.size() - 5);
  // Comparing the dump pins the order of the keys and the number types as well as the values: the
  // size is a double (10.0), the overhead an integer (20).
  EXPECT_EQ(found.at("ten-gib")->evidence.dump(),
            R"({"bucket_name":"ten-gib","bucket_size_gb":10.0,"versioning_status":"Enabled",)"
            R"("has_noncurrent_expiration":false,"estimated_noncurrent_overhead_pct":20,)"
            R"("impact_scope_reason":"Adding noncurrent version expiration does not affect )"
            R"(current objects","cost_estimate_quality":"rough","lookback_days":3})");
  EXPECT_EQ(found.at("ten-gib")->ownership_signal, core::OwnershipSignal::UNOWNED);

  // Without a checker exempt buckets are judged like any other.
  EXPECT_TRUE(scan(options(false, false)).count("exempt"));
}

TEST_F(VersioningWithoutLifecycleTest, FailedReadsSkipTheBucketOnly) {
  std::vector<Bucket> buckets{{.name = "readable", .standard_bytes = 50 * kGiB}};
  // One bucket per kind of read, each refused a different one, so a failure at any of the four
  // stages must cost that bucket its finding and leave "readable" reported.
  for (const char* denied : {"get_bucket_tagging", "get_bucket_versioning",
                             "get_bucket_lifecycle_configuration", "metric"})
    buckets.push_back(
        {.name = std::string("denied-") + denied, .standard_bytes = 50 * kGiB, .denied = {denied}});
  account(buckets);
  auto found = scan(options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("readable"));
  EXPECT_TRUE(
      warned("AWS-S3-004: skipping denied-get_bucket_versioning in us-east-1: An error "
             "occurred (AccessDenied)"));

  // Without the bucket list there is nothing to go on with, so this failure must leave scan() as
  // an exception instead of looking like an account with no findings.
  aws->on("s3", "list_buckets").fails("AccessDenied", "Access Denied", "ClientError", 403);
  EXPECT_THROW(scan(options()), AwsError);
}

TEST_F(VersioningWithoutLifecycleTest, GuardedNoncurrentExpirationProposal) {
  core::Finding finding;
  // The dot and hyphen matter: the Terraform label must turn them into underscores
  // (web_assets_prod), while the bucket name itself stays as it is.
  finding.resource_id = "web-assets.prod";
  finding.estimated_monthly_waste_usd = 0.23;
  finding.evidence = {{"bucket_size_gb", 50.0}};
  // The put call replaces a bucket's whole lifecycle configuration, so the script first counts the
  // rules already there and stops if it finds others. It leaves its own rule ID out of the count,
  // which lets it run twice. An answer of NoSuchLifecycleConfiguration counts as zero rules; other
  // read errors stop the script, since taking them for zero could wipe existing rules.
  const core::Remediation fix = rule.generate_remediation(finding);
  // clang-format off
  EXPECT_EQ(*fix.cli_script, R"SH(#!/bin/bash
# TallyMere Remediation — AWS-S3-004
# Bucket: web-assets.prod
# Est. Monthly Savings: $0.23
#
# Adds a NoncurrentVersionExpiration lifecycle rule (30 days).
set -euo pipefail

BUCKET="web-assets.prod"
LIFECYCLE_FILE=$(mktemp)
READ_ERRORS=$(mktemp)
trap 'rm -f "$LIFECYCLE_FILE" "$READ_ERRORS"' EXIT

# Check for existing lifecycle rules before overwriting
if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket "$BUCKET" 2>"$READ_ERRORS"); then
  if ! EXISTING=$(printf '%s\n' "$CURRENT" | python3 -c "import sys,json; d=json.load(sys.stdin); rules=[r for r in d.get('Rules',[]) if r.get('ID')!='tallymere-noncurrent-expiration']; print(len(rules))"); then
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
      "ID": "tallymere-noncurrent-expiration",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "NoncurrentVersionExpiration": {
        "NoncurrentDays": 30
      }
    }
  ]
}
LIFECYCLE

echo "About to add noncurrent-version-expiration lifecycle rule to $BUCKET"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws s3api put-bucket-lifecycle-configuration --bucket "$BUCKET" --lifecycle-configuration "file://$LIFECYCLE_FILE"
echo "Lifecycle rule applied to $BUCKET"
)SH");
  EXPECT_EQ(*fix.terraform, R"TF(# TallyMere Remediation — AWS-S3-004
# Bucket: web-assets.prod

resource "aws_s3_bucket_lifecycle_configuration" "tallymere_noncurrent_web_assets_prod" {
  bucket = "web-assets.prod"

  rule {
    id     = "tallymere-noncurrent-expiration"
    status = "Enabled"

    noncurrent_version_expiration {
      noncurrent_days = 30
    }
  }
}
)TF");
  // The size in the message comes from the evidence, the savings from the finding's estimate.
  EXPECT_EQ(*fix.openops, R"YAML(name: noncurrent-expiry-web-assets.prod
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket web-assets.prod (50.0 GB) has versioning
        enabled without noncurrent version expiration.
        Est. savings: $0.23/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply noncurrent-version-expiration lifecycle rule
)YAML");
  // clang-format on
  EXPECT_EQ(fix.risk_summary,
            "Noncurrent object versions older than 30 days will be permanently deleted");

  // With no size in the evidence the text falls back to 0 GB, and an estimate of zero is shown as
  // N/A, not as $0.00.
  finding.estimated_monthly_waste_usd = 0.0;
  finding.evidence = Json::object();
  const core::Remediation bare = rule.generate_remediation(finding);
  EXPECT_NE(bare.openops->find("(0 GB) has versioning"), std::string::npos);
  EXPECT_NE(bare.openops->find("Est. savings: $N/A/mo"), std::string::npos);

  // A leading hyphen would let the AWS command line read the name as an option, so the script
  // gives way to a comment asking for manual handling.
  finding.resource_id = "-delete-me";
  EXPECT_TRUE(rule.generate_remediation(finding).cli_script->starts_with("# Manual handling"));
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
