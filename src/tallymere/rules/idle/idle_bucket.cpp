/*
 * Finds buckets that hold objects and have request metrics for the whole bucket, yet counted no
 * request in 60 days, and prices their Standard storage. scan() sets up one S3 client, one scan
 * context and one metrics collector, then has evaluate() called for the buckets of the region.
 * evaluate() returns null at the first condition that rules a bucket out, so later reads are spent
 * only on remaining candidates. generate_remediation() works from a finished finding alone, and
 * the module hook at the end registers the rule.
 */
#include "tallymere/rules/idle/idle_bucket.h"

#include <algorithm>
#include <cstdint>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/buckets.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

using namespace idle_bucket;

const base::Logger logger("tallymere.rules.idle.idle_bucket");
constexpr const char* kRuleId = "AWS-S3-005";
constexpr double kStandardPricePerGb = 0.023;  // S3 Standard, US dollars per GB-month
// The figure 60 is also written out in the evidence key total_requests_60d, the confidence divisor
// and the workflow message; a new look-back has to change them together.
constexpr int kLookbackDays = 60;
// This is 2^30, so 100 x 2^30 bytes count as 100.0 GB and cost $2.30 a month.
constexpr double kBytesPerGb = 1073741824.0;

Json dimension(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", value}};
}

core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& s3,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const std::string& name) {
  Json tags = _extract_tags(s3, name);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  // Without request metrics for the whole bucket, zero requests could not be told from requests
  // that were not counted, so such a bucket is passed over.
  const auto [has_metrics, filter_id] = _has_request_metrics(s3, name);
  if (!has_metrics) return nullptr;

  const double object_count =
      bucket_storage_maximum(scan, collector, "NumberOfObjects", name, "AllStorageTypes");
  // No datapoints also read as 0, so a bucket without object data drops out together with an empty
  // one.
  if (object_count == 0.0) return nullptr;

  // CloudWatch matches the exact set of dimensions, so the filter id has to be sent when the
  // configuration has one; leaving it out would find no datapoints and make a busy bucket look
  // idle.
  Json request_dimensions = Json::array({dimension("BucketName", name)});
  if (filter_id && !filter_id->empty())
    request_dimensions.push_back(dimension("FilterId", *filter_id));
  // Daily sums over the window are added up. No datapoints add up to 0, which counts as idle,
  // while a single request ends the evaluation.
  const Json requests = providers::aws::sum_statistic(
      datapoints_of(collector.read_metric("AWS/S3", "AllRequests", request_dimensions,
                                          std::vector<std::string>{"Sum"}, 86400, kLookbackDays,
                                          scan.scan_time)),
      &providers::aws::MetricDatapoint::sum);
  if (requests.get<double>() > 0) return nullptr;

  // Only Standard storage is measured and priced. A bucket with everything in Glacier comes out at
  // 0 GB and $0.00 and is still reported.
  const double size_gb =
      bucket_storage_maximum(scan, collector, "BucketSizeBytes", name, "StandardStorage") /
      kBytesPerGb;
  // Priced from the unrounded size: 0.5 GB gives 0.0115, reported as 0.01, and 1,024 GB gives
  // 23.552, reported as 23.55.
  const double monthly = base::round_to(size_gb * kStandardPricePerGb, 2);

  // The weights add up to 0.4 + 0.3 + 0.3 = 1.0 and each score is 1.0, as 60 / 60 is 1, so a
  // bucket that gets this far is graded HIGH.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"days_idle", kLookbackDays, 0.4, std::min(kLookbackDays / 60.0, 1.0)},
      {"has_objects", object_count, 0.3, 1.0},
      {"no_recent_requests", true, 0.3, 1.0},
  });
  // Costs one more S3 read, for the notifications, so it waits until the other conditions have
  // been met.
  const core::BlastRadiusLevel impact =
      scan.rule.assess_impact_scope(scan.session, {{"Name", name}}, scan.region);

  Json evidence = {
      {"bucket_name", name},
      {"bucket_size_gb", base::round_to(size_gb, 1)},
      {"object_count", whole_count(object_count, "the object count")},
      {"total_requests_60d", 0},
      {"has_request_metrics", true},
      {"metrics_filter_id", filter_id ? Json(*filter_id) : Json()},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason", bucket_notification_reason(impact)},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Has to come before the tags are moved into the finding on the next line.
  finding->ownership_signal = _determine_ownership(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = impact;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

// A configuration that counts every request of the bucket: it has no filter.
bool covers_whole_bucket(const Json& configuration) {
  // A missing filter and an empty one are treated alike.
  const Json& filter = object_or_empty(configuration, "Filter");
  return filter.empty();
}

}  // namespace

Json idle_bucket::_extract_tags(providers::aws::AwsClient& s3, const std::string& bucket_name) {
  return bucket_tags(s3, bucket_name);
}

core::OwnershipSignal idle_bucket::_determine_ownership(const Json& tags) {
  return has_owner_value(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
}

std::pair<bool, std::optional<std::string>> idle_bucket::_has_request_metrics(
    providers::aws::AwsClient& s3, const std::string& bucket_name) {
  const std::optional<Json> configuration =
      find_bucket_configuration(s3, "list_bucket_metrics_configurations", bucket_name,
                                "MetricsConfigurationList", covers_whole_bucket);
  if (!configuration) return {false, std::nullopt};
  // A configuration without a text id still counts; evaluate() then asks for the metric by bucket
  // name alone.
  const Json& id = field(*configuration, "Id");
  return {true, id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt};
}

std::vector<std::string> IdleS3Bucket::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::ApiCallDescriptor> IdleS3Bucket::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all S3 buckets in account"),
      core::per_resource("s3", "get_bucket_location", "Determine bucket region for filtering"),
      core::per_resource("s3", "get_bucket_tagging", "Fetch tags per bucket in target region"),
      core::per_resource("s3", "list_bucket_metrics_configurations",
                         "Check if request metrics are enabled"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "NumberOfObjects, AllRequests, and BucketSizeBytes metrics per bucket"),
      core::per_resource(
          "s3", "get_bucket_notification_configuration",
          "Check downstream event notification dependencies (blast radius assessment)",
          "per_resource_conditional"),
  };
}

core::FindingList IdleS3Bucket::scan(providers::aws::SafeSession& session,
                                     const std::string& region, const std::string& tenant_id,
                                     const core::ScanOptions& options) const {
  auto s3 = session.client("s3", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector collector(session, region);

  core::FindingList findings;
  // A bucket whose read fails is logged and passed over, while a failed bucket listing leaves
  // scan() as an error.
  evaluate_region_buckets(scan, logger, *s3, findings, [&](const Json&, const std::string& name) {
    return evaluate(scan, *s3, collector, name);
  });
  return findings;
}

core::Remediation IdleS3Bucket::generate_remediation(const core::Finding& finding) const {
  // The name may come from a restored finding, so it is cleaned before it enters the workflow
  // text, where a line break in it could add steps.
  const std::string bucket = remediation::sanitize_shell_arg(finding.resource_id);
  const std::string size_gb = evidence_number(finding.evidence, "bucket_size_gb");
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = slack_approval_workflow({
          .name = "review-idle-" + bucket,
          .message = {"S3 bucket " + bucket + " (" + size_gb + " GB) has had zero requests",
                      "for 60+ days. Review for archival or deletion."},
      }),
      .preconditions = {"Confirm no external systems access this bucket",
                        "Verify bucket is not used for disaster recovery or compliance archives"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"No action taken — advisory only"},
      .reversible = true,
      .risk_summary = "Advisory — review bucket contents before taking action",
  };
}

core::BlastRadiusLevel IdleS3Bucket::assess_impact_scope(providers::aws::SafeSession& session,
                                                         const Json& resource,
                                                         const std::string& region) const {
  return bucket_notification_impact(session, resource, region);
}

}  // namespace tallymere::rules::idle

TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-S3-005");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleS3Bucket>();
}
