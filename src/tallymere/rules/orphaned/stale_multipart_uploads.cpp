/*
 * Finds S3 buckets that hold multipart uploads left unfinished for a week or more and have no
 * enabled lifecycle rule to abort them, and writes the fix that adds such a rule. The scan passes
 * each bucket name to evaluate, which reads tags, lifecycle rules, uploads and parts in that order
 * and stops as soon as one of the first three gives a reason not to report. Count and age cover
 * all stale uploads, but the size covers only the first few, so the cost is a lower estimate for a
 * bucket with many. The remediation works from the finding alone and makes no AWS call.
 */
#include "tallymere/rules/orphaned/stale_multipart_uploads.h"

#include <algorithm>
#include <cstdint>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/buckets.h"
#include "tallymere/rules/kit/lifecycle_script.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

const base::Logger logger("tallymere.rules.orphaned.stale_multipart_uploads");
// The module init block at the end repeats this text as a literal, so both must change together.
constexpr const char* kRuleId = "AWS-S3-003";
constexpr double kStandardPricePerGb = 0.023;  // US dollars per GB-month, every region
// Inclusive limit: an upload exactly 7 days old is stale. The generated lifecycle rule also waits
// 7 days, written out separately in its JSON and Terraform forms.
constexpr double kMinStaleDays = 7;
constexpr std::size_t kMaxUploadsToInspect = 10;  // part listings per bucket, a cost limit
constexpr double kBytesPerGb = 1073741824.0;
// Names the rule in the lifecycle document, in the script that applies it and in the Terraform
// text, so that all three speak of the same rule.
constexpr const char* kAbortRuleId = "tallymere-abort-incomplete";

// Key and upload id are both kept because S3 needs the pair to list parts: several unfinished
// uploads can share one key.
struct StaleUpload {
  std::string key;
  std::string upload_id;
  double age_days;  // rounded to one place
};

// True when an enabled lifecycle rule aborts incomplete uploads, whatever prefix it covers and
// however long it waits; false without a lifecycle configuration. A failed read leaves.
bool has_abort_incomplete_rule(providers::aws::AwsClient& s3, const std::string& bucket) {
  const std::optional<Json> rules = bucket_lifecycle_rules(s3, bucket);
  if (!rules) return false;
  return std::any_of(rules->begin(), rules->end(), [](const Json& rule) {
    const Json& abort = field(rule, "AbortIncompleteMultipartUpload");
    // A disabled rule does not count, nor does one whose abort setting is missing or empty, so
    // such buckets go on to the upload listing.
    return text_or(rule, "Status", "") == "Enabled" && abort.is_object() && !abort.empty();
  });
}

// The bucket's uploads started at least a week before the scan, over every page; an upload
// without a start time is passed over.
std::vector<StaleUpload> stale_uploads(const RegionScan& scan, providers::aws::AwsClient& s3,
                                       const std::string& bucket) {
  std::vector<StaleUpload> stale;
  for (const Json& page :
       s3.get_paginator("list_multipart_uploads").paginate({{"Bucket", bucket}})) {
    for (const Json& upload : list_or_empty(page, "Uploads")) {
      const std::optional<base::DateTime> initiated = datetime_or_none(upload, "Initiated");
      if (!initiated) continue;
      // Measured from the scan's own start time and not the current clock, so a long scan judges
      // all buckets by the same moment. 864000 seconds / 86400 = 10 days.
      const double age_days = base::total_seconds(scan.scan_time - *initiated) / 86400;
      // Compares the unrounded age. An upload of 6.96 days is passed over here although it would
      // round to 7.0, the figure stored for those that are kept.
      if (age_days < kMinStaleDays) continue;
      stale.push_back({text_or(upload, "Key", ""), text_or(upload, "UploadId", ""),
                       base::round_to(age_days, 1)});
    }
  }
  return stale;
}

// The bytes of the parts of the first uploads, every page of each; the rest add nothing.
std::int64_t upload_size_bytes(providers::aws::AwsClient& s3, const std::string& bucket,
                               const std::vector<StaleUpload>& stale) {
  std::int64_t total = 0;
  // Takes uploads in the order S3 listed them, not by age or size. With 25 stale uploads the first
  // 10 are measured and 15 add no bytes. The limit is on uploads, and one with many parts can
  // still take several pages.
  for (std::size_t i = 0; i < stale.size() && i < kMaxUploadsToInspect; ++i) {
    const Json params = {
        {"Bucket", bucket}, {"Key", stale[i].key}, {"UploadId", stale[i].upload_id}};
    for (const Json& page : s3.get_paginator("list_parts").paginate(params))
      total += sum_field(list_or_empty(page, "Parts"), "Size").get<std::int64_t>();
  }
  return total;
}

// Returns null when the bucket needs no finding. The reads go from one call to many, so most of
// the cost falls only on buckets that have stale uploads. Errors from AWS are not caught here.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& s3,
                          const std::string& bucket) {
  Json tags = bucket_tags(s3, bucket);
  // Wider than the ECR rule's check: a bucket whose tags mark it as parked is left out too, not
  // only an exempt one.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  if (has_abort_incomplete_rule(s3, bucket)) return nullptr;
  const std::vector<StaleUpload> stale = stale_uploads(scan, s3, bucket);
  // Besides ending the work for a bucket with nothing stale, this guards the call to front()
  // below, which needs at least one element.
  if (stale.empty()) return nullptr;

  const double total_gb = static_cast<double>(upload_size_bytes(s3, bucket, stale)) / kBytesPerGb;
  // For example, 100 GiB * 0.023 = 2.30 dollars a month, rounded to cents.
  const double monthly = base::round_to(total_gb * kStandardPricePerGb, 2);
  double max_age = stale.front().age_days;
  // Starts from the first age and looks at all stale uploads, including those whose parts were not
  // measured. The ages already have one decimal, so the maximum needs no further rounding.
  for (const StaleUpload& upload : stale) max_age = std::max(max_age, upload.age_days);
  const auto count = static_cast<std::int64_t>(stale.size());

  // The remediation message reads stale_upload_count back from here. lookback_days is the greatest
  // age in whole days, so 12.4 gives 12.
  Json evidence = {
      {"stale_upload_count", count},
      {"max_age_days", max_age},
      {"estimated_size_gb", base::round_to(total_gb, 2)},
      {"has_abort_lifecycle_rule", false},
      {"lookback_days", base::round_to(max_age, 0)},
      {"impact_scope_reason",
       "Aborting stale incomplete uploads does not affect completed objects"},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(bucket);
  // The third numbers add up to 1.0 and the last ones are capped at 1.0: the count reaches its cap
  // at 5 uploads, the age at 30 days. Two uploads, the oldest 12 days old, give 2 / 5 = 0.4 and 12
  // / 30 = 0.4.
  finding->confidence = core::ConfidenceEngine().evaluate({
      {"stale_upload_count", count, 0.3, std::min(static_cast<double>(count) / 5.0, 1.0)},
      {"max_age_days", max_age, 0.4, std::min(max_age / 30.0, 1.0)},
      {"no_abort_rule", true, 0.3, 1.0},
  });
  finding->evidence = std::move(evidence);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  // Set even when it rounds to 0.00, unlike the ECR rule, which leaves a zero price unset.
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  // Must come before the tags are moved into the finding on the next line.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  return finding;
}

}  // namespace

std::vector<std::string> IncompleteMultipartUploads::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Kept by hand beside the code. The cap of 10 in the list_parts text repeats kMaxUploadsToInspect
// and has to change with it.
std::vector<core::ApiCallDescriptor> IncompleteMultipartUploads::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
      core::per_resource("s3", "get_bucket_location",
                         "1 call per bucket to filter to target region"),
      core::per_resource("s3", "get_bucket_tagging",
                         "1 call per in-region bucket for exemption/ownership check",
                         "per_resource_conditional"),
      core::per_resource(
          "s3", "get_bucket_lifecycle_configuration",
          "1 call per in-region bucket to check for AbortIncompleteMultipartUpload rule",
          "per_resource_conditional"),
      core::per_resource("s3", "list_multipart_uploads",
                         "1 call per bucket without abort-incomplete lifecycle rule",
                         "per_resource_conditional"),
      core::per_resource(
          "s3", "list_parts",
          "1 call per stale incomplete upload (capped at 10) to estimate storage size",
          "per_resource_conditional"),
  };
}

core::FindingList IncompleteMultipartUploads::scan(providers::aws::SafeSession& session,
                                                   const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  auto s3 = session.client("s3", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  core::FindingList findings;
  // The callback needs only the bucket name and ignores the listing entry. It refers to locals of
  // this function, so it must not be kept after the call.
  evaluate_region_buckets(scan, logger, *s3, findings, [&](const Json&, const std::string& name) {
    return evaluate(scan, *s3, name);
  });
  return findings;
}

// Turns a finding into a script, Terraform text and a workflow. The bucket name comes from the
// finding's resource id and the savings from its unadjusted estimate.
core::Remediation IncompleteMultipartUploads::generate_remediation(
    const core::Finding& finding) const {
  remediation::CommandArgs args;
  const std::string bucket = args.for_double_quotes(finding.resource_id);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string title = "# TallyMere Remediation — " + std::string(kRuleId);

  // The announcement and closing line leave $BUCKET for the shell to expand, while the comments,
  // Terraform and workflow carry the name itself. Unlike the ECR fix, this one asks for approval
  // although it is marked as safe to automate.
  core::Remediation fix{
      .safe_to_automate = true,
      .requires_approval = true,
      .cli_script = guarded_lifecycle_script({
          .comments = {title, "# Bucket: " + bucket, "# Est. Monthly Savings: $" + waste, "#",
                       "# Adds an AbortIncompleteMultipartUpload lifecycle rule."},
          .bucket = bucket,
          .rule_id = kAbortRuleId,
          .document = lifecycle_document(kAbortRuleId, {"\"AbortIncompleteMultipartUpload\": {",
                                                        "  \"DaysAfterInitiation\": 7", "}"}),
          .announcement = "About to add abort-incomplete-multipart lifecycle rule to $BUCKET",
          .done = "Lifecycle rule applied to $BUCKET",
      }),
      .terraform = text_lines({
          title,
          "# Bucket: " + bucket,
          "",
          terraform_lifecycle_configuration(
              "tallymere_abort_" + bucket, bucket, kAbortRuleId,
              {"abort_incomplete_multipart_upload {", "  days_after_initiation = 7", "}"}),
      }),
      .openops = slack_approval_workflow({
          .name = "abort-incomplete-" + bucket,
          .message = {"S3 bucket " + bucket + " has " +
                          evidence_number(finding.evidence, "stale_upload_count") +
                          " stale incomplete uploads",
                      "Est. savings: $" + waste + "/mo"},
          .action = "apply abort-incomplete lifecycle rule",
      }),
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "No active multipart uploads that should complete"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Remove the abort-incomplete lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None — only affects incomplete uploads, not completed objects",
  };
  // A bucket name that quoting had to change no longer names the real bucket, so the fix is handed
  // out as manual advice instead.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// The same level that evaluate stores in the finding, whatever the bucket or region.
core::BlastRadiusLevel IncompleteMultipartUploads::assess_impact_scope(providers::aws::SafeSession&,
                                                                       const Json&,
                                                                       const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::orphaned

// The permission lookup stands first and its result is dropped: it is there to fail before the
// rule is registered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-S3-003");
  tallymere::rules::register_rule<tallymere::rules::orphaned::IncompleteMultipartUploads>();
}
