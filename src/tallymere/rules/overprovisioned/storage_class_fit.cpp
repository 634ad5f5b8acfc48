/*
 * Finds buckets with much data in S3 Standard that lack lifecycle rules, an Intelligent-Tiering
 * configuration or both, and proposes a lifecycle rule that moves objects to Intelligent-Tiering
 * after 30 days. scan sets up the clients and hands the region's buckets to evaluate, which checks
 * tags, then size, then configuration, and stops as soon as one of them rules the bucket out.
 * generate_remediation works from the finding alone, with no AWS calls, and relies on the evidence
 * evaluate stored.
 */
#include "tallymere/rules/overprovisioned/storage_class_fit.h"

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

using namespace storage_class_fit;

const base::Logger logger("tallymere.rules.overprovisioned.storage_class_fit");
// The module init at the end repeats this literal; change both together.
constexpr const char* kRuleId = "AWS-S3-002";
// Shared by the script and the Terraform text, so that both create the rule under the same id.
constexpr const char* kTieringRuleId = "tallymere-intelligent-tiering";
// Binary gigabytes, 1024 * 1024 * 1024 bytes.
constexpr double kBytesPerGb = 1073741824.0;

// Returns null when the bucket is exempt or parked, too small, or already has both configurations.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& s3,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const std::string& name) {
  Json tags = bucket_tags(s3, name);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  const double size_bytes =
      bucket_storage_maximum(scan, collector, "BucketSizeBytes", name, "StandardStorage");
  // A bucket exactly at the minimum goes on. Stopping here spares smaller buckets the two
  // configuration lookups below.
  if (size_bytes < static_cast<double>(_MIN_BUCKET_SIZE_BYTES)) return nullptr;

  const bool has_lifecycle = _has_lifecycle_rules(s3, name);
  const bool has_tiering = _has_intelligent_tiering(s3, name);
  // Having just one of the two is not enough to pass: the bucket is still reported, with a lower
  // confidence score.
  if (has_lifecycle && has_tiering) return nullptr;

  const double size_gb = size_bytes / kBytesPerGb;
  // The weights add up to 1. A 250 GB bucket with neither configuration gives 0.4 + 0.3 * 0.5 +
  // 0.3 = 0.85; with lifecycle rules the first term drops out and 0.45 remains. The size score is
  // capped at 1.0 from 500 GB on, so that a huge bucket cannot outweigh the other signals.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_lifecycle", !has_lifecycle, 0.4, has_lifecycle ? 0.0 : 1.0},
      {"large_bucket", size_gb, 0.3, std::min(size_gb / 500, 1.0)},
      {"no_intelligent_tiering", !has_tiering, 0.3, has_tiering ? 0.0 : 1.0},
  });
  // Uses the unrounded size, so a figure worked out again from the one-decimal size in the
  // evidence can differ slightly.
  const double monthly =
      base::round_to(size_gb * _S3_STANDARD_PRICE_PER_GB * _ESTIMATED_SAVINGS_RATIO, 2);

  // generate_remediation reads bucket_size_gb back by name for its approval message, so that key
  // must stay.
  Json evidence = {
      {"bucket_name", name},
      {"bucket_size_gb", base::round_to(size_gb, 1)},
      {"has_lifecycle", has_lifecycle},
      {"has_intelligent_tiering", has_tiering},
      {"estimated_savings_pct", static_cast<int>(_ESTIMATED_SAVINGS_RATIO * 100)},
      {"storage_class", "STANDARD"},
      {"impact_scope_reason", "Lifecycle policy change does not affect bucket consumers"},
      {"cost_estimate_quality", "rough"},
      {"lookback_days", STORAGE_WINDOW_DAYS},
  };

  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Must come before the next line, which moves tags away.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  // Kept beside the plain estimate; the remediation texts quote the plain one.
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

}  // namespace

// A bucket without a lifecycle configuration and one with an empty rule list both give false. What
// the rules do is not looked at, so one rule of any kind is enough.
bool storage_class_fit::_has_lifecycle_rules(providers::aws::AwsClient& s3,
                                             const std::string& bucket_name) {
  const std::optional<Json> rules = bucket_lifecycle_rules(s3, bucket_name);
  return rules && !rules->empty();
}

// The predicate accepts whatever it is given, so a single configuration counts, whatever its
// status or filter.
bool storage_class_fit::_has_intelligent_tiering(providers::aws::AwsClient& s3,
                                                 const std::string& bucket_name) {
  return find_bucket_configuration(s3, "list_bucket_intelligent_tiering_configurations",
                                   bucket_name, "IntelligentTieringConfigurationList",
                                   [](const Json&) { return true; })
      .has_value();
}

std::vector<std::string> S3StorageClassOptimization::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Listed in the order a bucket is checked. The last two are conditional because evaluate returns
// before them for small buckets.
std::vector<core::ApiCallDescriptor> S3StorageClassOptimization::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
      core::per_resource("s3", "get_bucket_location", "Region filter per bucket"),
      core::per_resource("s3", "get_bucket_tagging", "Tag fetch per bucket"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "BucketSizeBytes per bucket (3-day window)"),
      core::per_resource("s3", "get_bucket_lifecycle_configuration", "Only for buckets >= 100 GB",
                         "per_resource_conditional"),
      core::per_resource("s3", "list_bucket_intelligent_tiering_configurations",
                         "Only for buckets >= 100 GB without lifecycle",
                         "per_resource_conditional"),
  };
}

core::FindingList S3StorageClassOptimization::scan(providers::aws::SafeSession& session,
                                                   const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  auto s3 = session.client("s3", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  // One collector serves all buckets of the scan.
  providers::aws::CloudWatchMetricsCollector collector(session, region);

  core::FindingList findings;
  // The lambda holds references to locals of this method, so it must not be kept beyond this call.
  evaluate_region_buckets(scan, logger, *s3, findings, [&](const Json&, const std::string& name) {
    return evaluate(scan, *s3, collector, name);
  });
  return findings;
}

core::Remediation S3StorageClassOptimization::generate_remediation(
    const core::Finding& finding) const {
  remediation::CommandArgs args;
  // The texts below use this escaped form, not resource_id. args remembers whether escaping
  // changed the name, which the return statement asks about.
  const std::string bucket = args.for_double_quotes(finding.resource_id);
  // The escapes are the UTF-8 bytes of a long dash. The space after them matters: a hex escape
  // swallows any hex digits that follow it directly.
  const std::string title = "# TallyMere Remediation \xe2\x80\x94 " + rule_id();
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);

  // The 30 days stand in both the lifecycle document and the Terraform block; change them
  // together, or the two proposals will differ. $BUCKET is left as text for the script's own
  // variable, while the comment lines carry the name itself.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = guarded_lifecycle_script({
          .comments = {title, "# Bucket: " + bucket, "# Est. Monthly Savings: $" + waste, "#",
                       "# Adds a lifecycle policy to transition objects to Intelligent-Tiering.",
                       "# Aborts if conflicting lifecycle rules already exist."},
          .bucket = bucket,
          .rule_id = kTieringRuleId,
          .document = lifecycle_document(
              kTieringRuleId, {"\"Transitions\": [", "  {", "    \"Days\": 30,",
                               "    \"StorageClass\": \"INTELLIGENT_TIERING\"", "  }", "]"}),
          .announcement = "About to apply lifecycle policy to $BUCKET",
          .done = "Lifecycle policy applied to $BUCKET",
      }),
      .terraform = text_lines({
          title,
          "# Bucket: " + bucket,
          "",
          terraform_lifecycle_configuration("tallymere_" + bucket, bucket, kTieringRuleId,
                                            {"transition {", "  days          = 30",
                                             "  storage_class = \"INTELLIGENT_TIERING\"", "}"}),
      }),
      .openops = slack_approval_workflow({
          .name = "optimise-" + bucket,
          .message = {"S3 bucket " + bucket + " (" +
                          evidence_number(finding.evidence, "bucket_size_gb") + " GB)",
                      "No lifecycle policy. Est. savings: $" + waste + "/mo"},
          .approvers = "data-team",
          .action = "apply lifecycle configuration",
      }),
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Application tolerates objects moving to Intelligent-Tiering"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None \xe2\x80\x94 lifecycle rules can be removed at any time",
  };
  // An altered name no longer matches the real bucket, so commands built from it could miss their
  // target; such a proposal goes through advisory_remediation instead. Ask only after the last
  // value has passed through args.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// The same level evaluate stores in the finding; keep the two alike.
core::BlastRadiusLevel S3StorageClassOptimization::assess_impact_scope(providers::aws::SafeSession&,
                                                                       const Json&,
                                                                       const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::overprovisioned

// The lookup's result is dropped: it is called for its failure alone, and comes first so that a
// throw leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-S3-002");
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::S3StorageClassOptimization>();
}
