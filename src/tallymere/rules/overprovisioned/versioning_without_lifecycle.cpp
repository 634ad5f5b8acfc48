/*
 * Finds large versioned S3 buckets whose old object versions are never cleaned up, and writes the
 * lifecycle rule that would do so. scan() sets up the clients and passes evaluate() to the shared
 * bucket walk, which calls it with each bucket's name. evaluate() returns null at the first check
 * that clears a bucket and otherwise fills in a finding. generate_remediation() later works from
 * that finding alone, using its resource id, waste and recorded size. Loading the module registers
 * the rule.
 */
#include "tallymere/rules/overprovisioned/versioning_without_lifecycle.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/buckets.h"
#include "tallymere/rules/kit/lifecycle_script.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace versioning_without_lifecycle;

const base::Logger logger("tallymere.rules.overprovisioned.versioning_without_lifecycle");
// Has to stay equal to rule_id() and to the literal in the module initializer, since the
// permission lookup goes by this text.
constexpr const char* kRuleId = "AWS-S3-004";
// Shared by the script, its JSON document and the Terraform text, so that all of them name the
// same lifecycle rule.
constexpr const char* kExpirationRuleId = "tallymere-noncurrent-expiration";
// Binary gigabytes, 2^30 bytes, so the minimum of 10737418240 bytes comes out as exactly 10.
constexpr double kBytesPerGb = 1073741824.0;

// The order of checks limits the calls: tags first, then versioning, then lifecycle rules, and the
// CloudWatch metric only for buckets still in question. Errors from the reads are not caught here.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& s3,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const std::string& name) {
  Json tags = bucket_tags(s3, name);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  if (!_is_versioning_enabled(s3, name)) return nullptr;
  if (_has_noncurrent_expiration(s3, name)) return nullptr;
  // Takes the highest size in the window and counts the Standard class alone, so bytes in other
  // storage classes do not help a bucket reach the minimum.
  const double size_bytes =
      bucket_storage_maximum(scan, collector, "BucketSizeBytes", name, "StandardStorage");
  // A bucket of exactly the minimum size is kept.
  if (size_bytes < static_cast<double>(_MIN_BUCKET_SIZE_BYTES)) return nullptr;

  const double size_gb = size_bytes / kBytesPerGb;
  // The first two signals are constant because the returns above have already established them.
  // Only size varies: 10 GB scores 0.1, 50 GB scores 0.5, and everything from 100 GB up scores 1.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"versioning_enabled", true, 0.3, 1.0},
      {"no_noncurrent_expiration", true, 0.4, 1.0},
      {"large_bucket", size_gb, 0.3, std::min(size_gb / 100, 1.0)},
  });
  // The noncurrent share is an assumed ratio, not a measurement, which is why the evidence calls
  // the estimate rough. For 100 GB this is 100 * 0.023 * 0.2 = 0.46 dollars a month.
  const double monthly =
      base::round_to(size_gb * _S3_STANDARD_PRICE_PER_GB * _NONCURRENT_OVERHEAD_RATIO, 2);

  // generate_remediation() reads "bucket_size_gb" back by name, so the key must match there. The
  // percentage cast truncates: 0.2 gives 20, but a ratio such as 0.29 would give 28.
  Json evidence = {
      {"bucket_name", name},
      {"bucket_size_gb", base::round_to(size_gb, 1)},
      {"versioning_status", "Enabled"},
      {"has_noncurrent_expiration", false},
      {"estimated_noncurrent_overhead_pct", static_cast<int>(_NONCURRENT_OVERHEAD_RATIO * 100)},
      {"impact_scope_reason",
       "Adding noncurrent version expiration does not affect current objects"},
      {"cost_estimate_quality", "rough"},
      {"lookback_days", STORAGE_WINDOW_DAYS},
  };

  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Must run before the next line moves the tags away.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

// Accepts both shapes S3 uses: an object for the expiration and an array for the transitions. Any
// other type, null included, counts as absent.
bool non_empty(const Json& rule, std::string_view key) {
  const Json& value = field(rule, key);
  return (value.is_object() || value.is_array()) && !value.empty();
}

}  // namespace

// S3 sends no Status for a bucket that never had versioning, so the empty default makes that
// false, and "Suspended" is false as well.
bool versioning_without_lifecycle::_is_versioning_enabled(providers::aws::AwsClient& s3,
                                                          const std::string& bucket_name) {
  const Json answer = s3.call("get_bucket_versioning", {{"Bucket", bucket_name}});
  return text_or(answer, "Status", "") == "Enabled";
}

bool versioning_without_lifecycle::_has_noncurrent_expiration(providers::aws::AwsClient& s3,
                                                              const std::string& bucket_name) {
  const std::optional<Json> rules = bucket_lifecycle_rules(s3, bucket_name);
  // No lifecycle configuration is an ordinary answer here, not a failure, and it leaves the bucket
  // open to a finding.
  if (!rules) return false;
  return std::any_of(rules->begin(), rules->end(), [](const Json& rule) {
    return text_or(rule, "Status", "") == "Enabled" &&
           (non_empty(rule, "NoncurrentVersionExpiration") ||
            non_empty(rule, "NoncurrentVersionTransitions"));
  });
}

std::vector<std::string> VersioningWithoutLifecycle::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Mirrors the calls made by scan() and evaluate(), so a change to the order of checks there may
// change which entries are conditional.
std::vector<core::ApiCallDescriptor> VersioningWithoutLifecycle::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
      core::per_resource("s3", "get_bucket_location", "Region filter per bucket"),
      core::per_resource("s3", "get_bucket_tagging", "Tag fetch per bucket"),
      core::per_resource("s3", "get_bucket_versioning", "Check versioning status per bucket"),
      core::per_resource("s3", "get_bucket_lifecycle_configuration", "Only for versioned buckets",
                         "per_resource_conditional"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "BucketSizeBytes for versioned buckets without noncurrent expiration "
                         "(3-day window)",
                         "per_resource_conditional"),
  };
}

core::FindingList VersioningWithoutLifecycle::scan(providers::aws::SafeSession& session,
                                                   const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  auto s3 = session.client("s3", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector collector(session, region);

  core::FindingList findings;
  // The callback borrows the client, the scan and the collector by reference, so all three are
  // created before the walk starts.
  evaluate_region_buckets(scan, logger, *s3, findings, [&](const Json&, const std::string& name) {
    return evaluate(scan, *s3, collector, name);
  });
  return findings;
}

core::Remediation VersioningWithoutLifecycle::generate_remediation(
    const core::Finding& finding) const {
  remediation::CommandArgs args;
  // The name goes through args so that any change needed for quoting is remembered; altered() is
  // asked at the end.
  const std::string bucket = args.for_double_quotes(finding.resource_id);
  const std::string title = "# TallyMere Remediation \xe2\x80\x94 " + rule_id();
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);

  // The 30 days appear in the script's comment and document, the Terraform text, the preconditions
  // and the risk summary, and have to change together.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = guarded_lifecycle_script({
          .comments = {title, "# Bucket: " + bucket, "# Est. Monthly Savings: $" + waste, "#",
                       "# Adds a NoncurrentVersionExpiration lifecycle rule (30 days)."},
          .bucket = bucket,
          .rule_id = kExpirationRuleId,
          .document = lifecycle_document(kExpirationRuleId, {"\"NoncurrentVersionExpiration\": {",
                                                             "  \"NoncurrentDays\": 30", "}"}),
          .announcement = "About to add noncurrent-version-expiration lifecycle rule to $BUCKET",
          .done = "Lifecycle rule applied to $BUCKET",
      }),
      .terraform = text_lines({
          title,
          "# Bucket: " + bucket,
          "",
          terraform_lifecycle_configuration(
              "tallymere_noncurrent_" + bucket, bucket, kExpirationRuleId,
              {"noncurrent_version_expiration {", "  noncurrent_days = 30", "}"}),
      }),
      .openops = slack_approval_workflow({
          .name = "noncurrent-expiry-" + bucket,
          .message = {"S3 bucket " + bucket + " (" +
                          evidence_number(finding.evidence, "bucket_size_gb") +
                          " GB) has versioning",
                      "enabled without noncurrent version expiration.",
                      "Est. savings: $" + waste + "/mo"},
          .approvers = "data-team",
          .action = "apply noncurrent-version-expiration lifecycle rule",
      }),
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Team accepts 30-day noncurrent version retention period"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the noncurrent-version-expiration lifecycle rule"},
      .reversible = true,
      .risk_summary = "Noncurrent object versions older than 30 days will be permanently deleted",
  };
  // If the bucket name could not be used as it stood, the commands would address a different name,
  // so the result is turned into advice instead.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel VersioningWithoutLifecycle::assess_impact_scope(providers::aws::SafeSession&,
                                                                       const Json&,
                                                                       const std::string&) const {
  // Matches the scope evaluate() stores in each finding.
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::overprovisioned

// The lookup comes before the registration, so a failure leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-S3-004");
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::VersioningWithoutLifecycle>();
}
