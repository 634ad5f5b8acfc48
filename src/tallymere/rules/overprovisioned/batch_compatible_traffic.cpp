/*
 * Looks for Bedrock traffic squeezed into a few hours of the day, which could move to cheaper
 * batch inference, and reports at most one finding for a region. The scan finds the models from
 * their CloudWatch metrics, adds their hourly invocations into one 24-hour profile, and measures
 * the narrowest span that holds the required share. Only when that span is short enough does it
 * query Cost Explorer, which is billed, and estimate the savings. The figures go into the evidence
 * first, because the remediation text is then written from them.
 */
#include "tallymere/rules/overprovisioned/batch_compatible_traffic.h"

#include <array>
#include <cstdint>
#include <set>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/bedrock_costs.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace batch_compatible_traffic;

const base::Logger logger("tallymere.rules.overprovisioned.batch_compatible_traffic");
constexpr const char* kRuleId = "AWS-BEDROCK-004";
constexpr int kCostWindowDays = 30;
// The length of an average month, 365.25 / 12 rounded to two places.
constexpr double kDaysPerMonth = 30.44;
constexpr int kHoursPerDay = 24;

// The models with an "Invocations" metric in the region, from every page of the listing; a
// failed listing leaves.
std::set<std::string> discover_active_models(providers::aws::AwsClient& cloudwatch) {
  // A set, because the same model can turn up in several metrics and pages; reading it twice would
  // double its traffic in the profile. Its sorted order also keeps "models_observed" stable
  // between runs.
  std::set<std::string> models;
  const Json params = {{"Namespace", "AWS/Bedrock"}, {"MetricName", "Invocations"}};
  for (const Json& page : cloudwatch.get_paginator("list_metrics").paginate(params))
    for (const Json& metric : list_or_empty(page, "Metrics"))
      for (const Json& dimension : list_or_empty(metric, "Dimensions")) {
        const std::string value = text_or(dimension, "Value", "");
        // A metric can carry other dimensions too, so the name is checked before the value is
        // taken as a model. An empty value could not select a series and is dropped.
        if (text_or(dimension, "Name", "") == "ModelId" && !value.empty()) models.insert(value);
      }
  return models;
}

// Invocations per hour of the day over every model's last 14 days. A datapoint without a
// time or with no invocations above 0 adds nothing; a failed read leaves as ReadFailed.
std::map<int, double> hourly_profile(const RegionScan& scan,
                                     providers::aws::CloudWatchMetricsCollector& collector,
                                     const std::set<std::string>& models) {
  std::map<int, double> profile;
  for (const std::string& model : models) {
    // CloudWatch treats each combination of dimensions as its own series, so this selects the one
    // that carries ModelId alone.
    const Json dimensions = Json::array({{{"Name", "ModelId"}, {"Value", model}}});
    // A period of 3600 seconds puts each datapoint in a single hour of the day, which the profile
    // depends on. All models are read against the same scan time, so their windows line up.
    const auto& read = collector.read_metric("AWS/Bedrock", "Invocations", dimensions,
                                             std::vector<std::string>{"Sum"}, 3600, _LOOKBACK_DAYS,
                                             scan.scan_time);
    for (const providers::aws::MetricDatapoint& point : datapoints_of(read)) {
      const double value = point.sum.value_or(0.0);
      if (value <= 0) continue;
      profile[point.timestamp.value().hour()] += value;
    }
  }
  return profile;
}

// The account's on-demand Bedrock spend of a month: the amortized cost of the last 30 days
// without commitment and provisioned-throughput charges, scaled to a 30.44-day month. A
// failed query leaves as its AwsError.
double on_demand_monthly_spend(const RegionScan& scan) {
  // Cost Explorer is reached through us-east-1 whatever region is being scanned.
  auto ce = scan.session.client("ce", "us-east-1");
  double sum = 0.0;
  for (const UsageTypeCost& cost :
       bedrock_costs_by_usage_type(*ce, scan.scan_time, kCostWindowDays)) {
    // Lowercased because the search below is case-sensitive and its two patterns are in lower
    // case. The short "commit" also matches longer words such as "commitment".
    const std::string usage = base::ascii_lower(cost.usage_type);
    if (usage.find("commit") != std::string::npos ||
        usage.find("provisionedthroughput") != std::string::npos)
      continue;
    sum += cost.amount;
  }
  // For example, 300 dollars over the 30 days is 10 a day, or 304.40 a month.
  return sum / kCostWindowDays * kDaysPerMonth;
}

// Applies the tests from cheap to costly: no traffic, then no concentration, then the spend query.
// A null result means nothing to report, whether for lack of traffic, for its shape or through an
// exemption.
core::FindingPtr evaluate(const RegionScan& scan,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const std::set<std::string>& models) {
  const std::map<int, double> profile = hourly_profile(scan, collector, models);
  double total = 0.0;
  for (const auto& [hour, invocations] : profile) total += invocations;
  if (total <= 0) return nullptr;
  const std::int64_t invocations = whole_count(total, "the invocations of 14 days");

  // The total is above 0 at this point, so the share is a real fraction and not the placeholder
  // for an empty profile.
  const auto [share, window] = _compute_concentration(profile);
  // Both limits are inclusive for a finding: a share equal to the threshold and a window equal to
  // the maximum still pass.
  if (share < _CONCENTRATION_THRESHOLD || window > _WINDOW_HOURS) return nullptr;

  // The billable query, only for regions whose traffic has the batch shape.
  const double spend = on_demand_monthly_spend(scan);
  // Rounded to cents for the evidence, while the confidence below compares the unrounded spend.
  const double savings = base::round_to(spend * _BATCH_SAVINGS_RATIO, 2);
  // Even a large spend reaches no more than MEDIUM, in line with the "rough" estimate quality
  // recorded in the evidence.
  const core::Confidence confidence =
      spend >= _MIN_MEDIUM_SPEND_USD ? core::Confidence::MEDIUM : core::Confidence::LOW;

  Json evidence = {
      {"models_observed", Json(std::vector<std::string>(models.begin(), models.end()))},
      {"total_invocations_14d", invocations},
      {"concentration_pct", base::round_to(share * 100, 1)},
      {"window_hours", window},
      {"concentration_threshold_pct", base::round_to(_CONCENTRATION_THRESHOLD * 100, 1)},
      {"window_threshold_hours", _WINDOW_HOURS},
      {"on_demand_monthly_spend_usd", base::round_to(spend, 2)},
      {"potential_batch_savings_usd", savings},
      {"batch_savings_ratio", _BATCH_SAVINGS_RATIO},
      {"lookback_days", _LOOKBACK_DAYS},
      {"impact_scope_reason",
       "Moving a workload from on-demand invoke to Batch Inference introduces asynchronous "
       "processing and latency-tolerance requirements the application may not currently "
       "handle. No data is destroyed. Cutover requires application-level changes, not "
       "infrastructure changes \xe2\x80\x94 hence MEDIUM rather than HIGH."},
      {"cost_estimate_quality", "rough"},
  };
  // Usage has no tags; a checker is still asked, as for every resource.
  const Json tags = Json::object();
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  // Without a configured checker the pointer is null and no exemption applies.
  if (checker != nullptr && checker->is_exempt(tags, scan.scan_time)) return nullptr;

  // The traffic has no resource of its own, so the id is made from the region. It has the same
  // form as the label scan passes to evaluate_or_skip.
  auto finding = scan.new_finding("bedrock-ondemand-" + scan.region);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = tags;
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->pricing_basis = "ce-amortized";
  finding->ownership_signal = core::OwnershipSignal::UNKNOWN;
  // Has to come after the evidence is moved in, because generate_remediation reads its numbers
  // from the finding.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  return finding;
}

}  // namespace

// Takes either a number of seconds since the epoch or ISO text. Text that does not parse gives 0,
// which a caller cannot tell from midnight.
int batch_compatible_traffic::_timestamp_to_hour(const Json& timestamp) {
  if (timestamp.is_number())
    return base::DateTime::from_epoch_seconds(timestamp.get<double>()).hour();
  std::string text = timestamp.is_string() ? timestamp.get<std::string>() : timestamp.dump();
  // Spells the UTC suffix as an explicit offset before parsing, so "2025-01-01T05:00:00Z" becomes
  // "2025-01-01T05:00:00+00:00". The replacement holds no 'Z', so the loop ends.
  for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at))
    text.replace(at, 1, "+00:00");
  const auto parsed = base::DateTime::try_parse_iso(text);
  return parsed ? parsed->hour() : 0;
}

// Finds the narrowest run of consecutive hours whose share of the total reaches the threshold, and
// returns that share with its width. With 60 invocations at hour 23, 30 at hour 0 and 10 at hour
// 12, one hour holds at most 0.6, while two hours from 23 hold 0.9. A threshold between those two
// values gives {0.9, 2}.
std::pair<double, int> batch_compatible_traffic::_compute_concentration(
    const std::map<int, double>& hourly_totals) {
  double total = 0.0;
  for (const auto& [hour, invocations] : hourly_totals) total += invocations;
  // Returns early to avoid dividing by zero; a share of 0 over the full day stands for no
  // concentration.
  if (hourly_totals.empty() || total <= 0) return {0.0, kHoursPerDay};

  std::array<double, kHoursPerDay> buckets{};
  // Hours without an entry stay 0. The range check protects the array index; an hour outside 0 to
  // 23 still counts in the total and so lowers every share.
  for (const auto& [hour, invocations] : hourly_totals)
    if (hour >= 0 && hour < kHoursPerDay) buckets[hour] = invocations;
  double share = 0.0;
  // Widths are tried in ascending order, so the first one to reach the threshold is the narrowest.
  // The plain triple loop costs at most 24 * (1 + ... + 24) = 7200 additions, too few to need a
  // running sum.
  for (int window = 1; window <= kHoursPerDay; ++window) {
    double best = 0.0;
    for (int start = 0; start < kHoursPerDay; ++start) {
      double sum = 0.0;
      // The modulo lets a window run past midnight: a start of 22 and a width of 4 cover hours 22,
      // 23, 0 and 1. Without it a nightly job would look split in two.
      for (int i = 0; i < window; ++i) sum += buckets[(start + i) % kHoursPerDay];
      if (start == 0 || sum > best) best = sum;
    }
    share = best / total;
    if (share >= _CONCENTRATION_THRESHOLD) return {share, window};
  }
  // Reached only when even the full day misses the threshold, as can happen when hours outside 0
  // to 23 hold part of the total.
  return {share, kHoursPerDay};
}

std::vector<std::string> BatchCompatibleBedrockTraffic::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> BatchCompatibleBedrockTraffic::api_calls() const {
  return {
      core::ApiCallDescriptor("cloudwatch", "list_metrics", "fixed", 1,
                              "Discover Bedrock Invocations metric dimensions"),
      core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                              "Invocations (Sum) at hourly granularity over 14 days"),
      core::ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                              "Billable: Bedrock on-demand spend over 14-day window"),
  };
}

core::FindingList BatchCompatibleBedrockTraffic::scan(providers::aws::SafeSession& session,
                                                      const std::string& region,
                                                      const std::string& tenant_id,
                                                      const core::ScanOptions& options) const {
  std::shared_ptr<providers::aws::AwsClient> cloudwatch;
  // Only the creation of the client is guarded: a region without one gives a warning and no
  // findings. An error from the model listing further down is outside the try block and reaches
  // the caller.
  try {
    cloudwatch = session.client("cloudwatch", region);
  } catch (const Error& e) {
    logger.warning("AWS-BEDROCK-004: CloudWatch client not available in %s (%s)", region, e.kind());
    return {};
  }
  const std::set<std::string> models = discover_active_models(*cloudwatch);
  // With no models there is nothing to profile, so the scan ends before any metric read or cost
  // query.
  if (models.empty()) return {};

  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  // The profile passes over datapoints without a time or a positive sum itself.
  providers::aws::CloudWatchMetricsCollector collector(
      session, region, {.refuse_untimed = false, .refuse_negative = false});
  // The label names the region's traffic in the logs, since there is no finding yet to take an id
  // from.
  auto finding = evaluate_or_skip(logger, kRuleId, "bedrock-ondemand-" + region, region,
                                  [&] { return evaluate(scan, collector, models); });
  if (!finding) return {};
  return {finding};
}

core::Remediation BatchCompatibleBedrockTraffic::generate_remediation(
    const core::Finding& finding) const {
  // The evidence keys read below must match those written in evaluate; renaming one there means
  // changing it here too.
  const Json& evidence = finding.evidence;
  // The proposal consists of comment lines to read, with no script or Terraform. Nothing is
  // changed by it, so the list of rollback steps is empty.
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = text_lines({
          "# Bedrock Batch Inference Opportunity",
          "# Observed concentration: " + evidence_number(evidence, "concentration_pct") +
              "% of invocations in " + evidence_number(evidence, "window_hours") + "h window",
          "# Estimated savings (up to 50% of on-demand): ~$" +
              evidence_number(evidence, "potential_batch_savings_usd") + "/mo",
          "# Actions to evaluate:",
          "#   1. Identify which workloads can tolerate batch latency",
          "#   2. Review Bedrock Batch Inference prerequisites and limits",
          "#   3. Pilot batch mode on one workload, compare results + cost",
          "#   4. Migrate approved workloads; keep on-demand for interactive",
          "# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html",
      }),
      .preconditions = {"Confirm batch-compatible workloads exist (identify via app-level logs)",
                        "Validate latency tolerance with product stakeholders",
                        "Review Bedrock Batch Inference quotas and supported models",
                        "Plan input/output S3 bucket structure for batch jobs"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "No execution risk \xe2\x80\x94 advisory only. Cutover requires "
          "application-level changes and latency-tolerance validation.",
  };
}

core::BlastRadiusLevel BatchCompatibleBedrockTraffic::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  // The same fixed level that evaluate puts on the finding; the two have to be changed together.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::overprovisioned

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<
      tallymere::rules::overprovisioned::BatchCompatibleBedrockTraffic>();
}
