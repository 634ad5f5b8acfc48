/*
 * Turns a region's Bedrock throughputs into findings about paid capacity that goes unused. A scan
 * lists the throughputs and passes each to evaluate, which drops those out of service, exempt,
 * without data or used enough, before it grades and prices the rest. The evidence it writes is
 * then read back by generate_remediation, so a finding needs its evidence before its script is
 * made. The price snapshot is shared between scans, and is first needed once a throughput is known
 * to be under-used.
 */
#include "tallymere/rules/commitment_mismatch/bedrock_pt_utilisation.h"

#include <algorithm>

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/evidence_grade.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/bedrock_pt.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::commitment_mismatch {

namespace bpu = bedrock_pt_utilisation;

// Go through price_snapshot() to read this, so that a failed load surfaces as an IoError. After
// the price file changes, a reset is needed before the new prices are seen.
pricing::LazySnapshot bpu::_snapshot;

namespace {

const base::Logger logger("tallymere.rules.commitment_mismatch.bedrock_pt_utilisation");
// The same id is spelled out in rule_id() and in the debug message of evaluate, so a change has to
// be made in all three.
constexpr const char* kRuleId = "AWS-BEDROCK-001";
// p95 utilisation (percent) below which the level is HIGH, MEDIUM, LOW; at or above the last,
// the throughput is used enough.
constexpr double kHighConfidenceMax = 20.0;
constexpr double kMediumConfidenceMax = 50.0;
constexpr double kLowConfidenceMax = 80.0;
// At one value an hour this makes 14 * 24 = 336 expected values. The texts of api_calls and
// generate_remediation spell out the 14 days themselves and do not follow this constant.
constexpr int kLookbackDays = 14;
// The mean month: 8760 hours in a year divided by 12.
constexpr int kHoursPerMonth = 730;
// Prices older than this many days are too old to put a figure on the waste.
constexpr int kStaleSnapshotDays = 30;

// The shared price snapshot. One that cannot be read fails the rule in the region rather than
// passing over one throughput.
std::shared_ptr<const pricing::SnapshotLoader> price_snapshot() {
  try {
    return bpu::_snapshot.get();
  } catch (const Error& e) {
    // The error type matters: an IoError leaves scan(), whereas an AWS refusal for a single
    // throughput is logged and only that one is skipped.
    throw IoError(std::string("the Bedrock price snapshot cannot be read: ") + e.what());
  }
}

// The bounds are exclusive: 19.99 is HIGH, 20.0 is MEDIUM and 50.0 is LOW. The upper limit of 80
// is not tested here, because evaluate has already returned for such values.
core::Confidence level_of(double p95) {
  if (p95 < kHighConfidenceMax) return core::Confidence::HIGH;
  if (p95 < kMediumConfidenceMax) return core::Confidence::MEDIUM;
  return core::Confidence::LOW;
}

// An empty optional becomes an explicit JSON null, so the key stays in the evidence instead of
// going missing.
Json or_null(const auto& value) { return value ? Json(*value) : Json(); }

// Returns nullptr when there is nothing to report. The checks run so that a throughput out of
// service costs no tag read, and an exempt one costs no metric read.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& bedrock,
                          providers::aws::CloudWatchMetricsCollector& cw, const Json& summary) {
  const ProvisionedThroughput pt = read_provisioned_throughput(summary);
  // This id serves both as the metric dimension and as the finding's resource id, so a throughput
  // without one is measured and reported as "unknown".
  const std::string pt_id = pt.id.empty() ? "unknown" : pt.id;
  const std::string model_id = pt.model_id.empty() ? "unknown" : pt.model_id;
  if (pt.status != "InService") return nullptr;
  Json tags = bedrock_tags(bedrock, pt.arn);
  if (exempt(scan, tags)) return nullptr;

  const Json dimensions = Json::array({{{"Name", "ProvisionedModelId"}, {"Value", pt_id}}});
  // Periods of 3600 seconds give one average an hour, which is the rate of 24 a day that the
  // density check below counts on.
  const providers::aws::MetricDatapoints& datapoints = datapoints_of(
      cw.read_metric("AWS/Bedrock", "ProvisionedModelThroughputUtilization", dimensions,
                     std::vector<std::string>{"Average"}, 3600, kLookbackDays, scan.scan_time));
  if (datapoints.empty()) {
    logger.debug("AWS-BEDROCK-001: No CloudWatch data for PT %s — skipping", pt_id);
    return nullptr;
  }
  // Points without an average are left out rather than counted as zero, which would pull the
  // percentile down. A series holding only other statistics ends up empty and gives no finding.
  std::vector<double> values;
  for (const providers::aws::MetricDatapoint& point : datapoints)
    if (point.average) values.push_back(*point.average);
  if (values.empty()) return nullptr;

  // The dereference relies on the check above: nullopt comes back only for an empty list.
  const double p95 = *bpu::_compute_p95(values);
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  // Exactly 80.0 counts as used enough. Returning here also means that a well-used throughput
  // never touches the price snapshot.
  if (p95 >= kLowConfidenceMax) return nullptr;

  core::Confidence confidence = level_of(p95);
  // Of 336 expected values 168 are enough and 167 are not.
  const core::SignalQualityResult density =
      core::assess_sample_density(static_cast<std::int64_t>(values.size()), kLookbackDays, 24);
  // Thin data only takes HIGH down to MEDIUM. MEDIUM and LOW stay as they are, though the reason
  // is still recorded for them.
  if (confidence == core::Confidence::HIGH && !density.is_sufficient)
    confidence = core::Confidence::MEDIUM;
  const auto snapshot = price_snapshot();
  const std::optional<int> age = snapshot->bedrock_snapshot_age_days();
  // A snapshot of unknown age counts as stale. An age of 30 days is still accepted, 31 is not.
  const bool stale = !age || *age > kStaleSnapshotDays;
  // The two caps do not add up: thin data together with old prices still gives MEDIUM, not LOW.
  if (confidence == core::Confidence::HIGH && stale) confidence = core::Confidence::MEDIUM;
  // Looked up even when the snapshot is stale, so that the evidence can show the price although no
  // waste is worked out from it.
  const std::optional<double> price =
      snapshot->get_bedrock_pt_price(model_id, pt.commitment, scan.region);

  // The unused share of the unit-hours in a month: a p95 of 12.5 on 2 units gives 0.875 * 2 * 730
  // = 1277.5.
  const double wasted_hours =
      pt.model_units == 0
          ? 0.0
          : base::round_to(
                (1.0 - p95 / 100.0) * static_cast<double>(pt.model_units) * kHoursPerMonth, 2);
  // Stays empty, not zero, when the price is missing or stale or there are no units, so an unknown
  // cost is not shown as no cost. Otherwise 1277.5 hours at 0.3 make 383.25.
  std::optional<double> monthly;
  if (price && !stale && pt.model_units != 0) monthly = base::round_to(wasted_hours * *price, 2);

  // The ids, units, commitment and p95 are read back by generate_remediation under these same
  // keys, so renaming one here makes the script fall back to its defaults.
  Json evidence = {
      {"provisioned_model_arn", pt.arn},
      {"provisioned_model_id", pt_id},
      {"model_id", model_id},
      {"model_units", pt.model_units},
      {"commitment_duration", pt.commitment},
      {"status", pt.status},
      {"p95_utilization_pct", base::round_to(p95, 2)},
      {"mean_utilization_pct", base::round_to(mean, 2)},
      {"utilization_datapoints", values.size()},
      {"wasted_mu_hours_per_month", wasted_hours},
      {"monthly_waste_usd", or_null(monthly)},
      {"hourly_mu_price_usd", or_null(price)},
      {"pricing_snapshot_stale", stale},
      {"pricing_snapshot_age_days", or_null(age)},
      {"lookback_days", kLookbackDays},
      {"threshold_high_pct", kHighConfidenceMax},
      {"threshold_medium_pct", kMediumConfidenceMax},
      {"threshold_low_pct", kLowConfidenceMax},
      {"sample_coverage_ratio", base::round_to(density.coverage_ratio, 3)},
      {"sample_density_sufficient", density.is_sufficient},
      {"impact_scope_reason",
       "Deleting an active Provisioned Throughput reservation before its commitment term ends "
       "may incur AWS early-termination charges. Traffic currently routed to this PT will need "
       "on-demand failover or will receive HTTP 429 errors. No customer data is destroyed."},
      {"cost_estimate_quality", monthly ? "approximate" : "rough"},
  };
  // Added only when there is a reason, so the presence of the key itself tells that the data was
  // thin.
  if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;

  auto finding = scan.new_finding(pt_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Has to come before the tags are moved into the finding on the next statement.
  finding->ownership_signal = ownership_by_key(tags, BEDROCK_OWNER_KEYS);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = monthly;
  if (monthly) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  finding->pricing_basis = "bedrock-pt-snapshot";
  // Comes last because the script is built from the finding's own evidence, region and resource
  // id.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  return finding;
}

}  // namespace

// Takes its own copy of the values, so sorting leaves the caller's list in its original order.
std::optional<double> bpu::_compute_p95(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // The cast drops the fraction: 20 values give index 19, the largest; 21 give 19.95 and so 19,
  // the second largest; 336 give 319.
  const auto rank = static_cast<std::size_t>(0.95 * static_cast<double>(values.size()));
  // With no values size() - 1 would wrap round to a huge index, hence the early return above.
  return values[std::min(rank, values.size() - 1)];
}

std::vector<std::string> UnderUtilisedBedrockPT::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// The per-resource entries carry no count, since it depends on how many throughputs the region
// holds.
std::vector<core::ApiCallDescriptor> UnderUtilisedBedrockPT::api_calls() const {
  return {
      core::ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                              "Enumerate PT reservations in the region"),
      core::ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource", std::nullopt,
                              "Fetch tags for each PT for ownership signal"),
      core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                              "ProvisionedModelThroughputUtilization per PT (14-day window)"),
  };
}

// A region without Bedrock gives an empty list, whether the client cannot be made or the service
// cannot be reached. A refused listing is thrown instead, so missing permissions do not look like
// a region with nothing to report.
core::FindingList UnderUtilisedBedrockPT::scan(providers::aws::SafeSession& session,
                                               const std::string& region,
                                               const std::string& tenant_id,
                                               const core::ScanOptions& options) const {
  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  auto bedrock = bedrock_client_or_none(session, region, logger, kRuleId,
                                        ". Bedrock may not be GA in this region.");
  if (!bedrock) return {};
  const auto summaries = unless_bedrock_unavailable(
      logger, kRuleId, region, [&] { return list_provisioned_throughputs(*bedrock); });
  if (!summaries || summaries->empty()) return {};

  // One collector serves all throughputs of the scan, and is made only once there is something to
  // measure.
  providers::aws::CloudWatchMetricsCollector cw(session, region);
  core::FindingList findings;
  evaluate_each(scan, logger, *summaries, "provisionedModelArn", findings,
                [&](const Json& summary) { return evaluate(scan, *bedrock, cw, summary); });
  return findings;
}

// Also works on a finding without evidence: the id falls back to the resource id, the texts to
// "unknown" and the numbers to 0.
core::Remediation UnderUtilisedBedrockPT::generate_remediation(const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // Remembers whether cleaning changed a value that ends up in a shell assignment, which decides
  // the return value at the end.
  remediation::CommandArgs args;
  const std::string pt_id =
      args.for_double_quotes(evidence_text(evidence, "provisioned_model_id", finding.resource_id));
  const std::string region = args.for_double_quotes(finding.region);
  // The model and the term appear only in comment lines, so they are cleaned outside args and a
  // change to them does not turn the script into advice.
  const std::string model =
      remediation::sanitize_shell_arg(evidence_text(evidence, "model_id", "unknown"));
  const std::string term =
      remediation::sanitize_shell_arg(evidence_text(evidence, "commitment_duration", "unknown"));
  const std::string units = evidence_number(evidence, "model_units");
  const std::string p95 = evidence_number(evidence, "p95_utilization_pct");
  // The dollar signs are left for the shell to expand, so both commands use the values assigned at
  // the top of the script.
  const std::string pt_ref = "--provisioned-model-id \"$PT_ID\" --region \"$REGION\"";

  // The order inside the script is its guard: the state is checked first, then a YES is asked for,
  // and only then comes the delete. With "set -e" a failing status call ends the script before the
  // prompt.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere — " + rule_id() + ": Delete Provisioned Throughput " + pt_id,
          "# Model: " + model + " | Units: " + units + " | Commitment: " + term,
          "# p95 utilisation (14d): " + p95 + "%",
          "#",
          "# WARNING: If this PT is still inside its " + term + " commitment term,",
          "# AWS may charge early-termination fees. Verify commitment end-date",
          "# before running this script. When in doubt, let the term expire and",
          "# simply do not renew.",
          "set -euo pipefail",
          "",
          "PT_ID=\"" + pt_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Preflight: confirm PT is InService",
          "STATUS=$(aws bedrock get-provisioned-model-throughput \\",
          "    " + pt_ref + " \\",
          "    --query 'status' --output text)",
          "if [ \"$STATUS\" != \"InService\" ]; then",
          "  echo \"PT $PT_ID is in state '$STATUS', not InService. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Delete PT $PT_ID (irreversible; may incur term-end fees)?"),
          "",
          "aws bedrock delete-provisioned-model-throughput \\",
          "    " + pt_ref,
          "echo \"Deleted PT $PT_ID.\"",
      }),
      .terraform = std::nullopt,
      .openops = text_lines({
          "# Bedrock PT Utilisation Alert",
          "# PT: " + pt_id + " (" + model + ", " + units + " MU, " + term + ")",
          "# p95 utilisation: " + p95 + "% over 14 days",
          "# Action: do not renew at term end; route traffic to on-demand.",
      }),
      .preconditions = {"Verify current commitment term end-date and any early-termination fees",
                        "Deploy on-demand failover logic BEFORE deletion (traffic routed to this "
                        "PT will otherwise receive HTTP 429 errors)",
                        "Confirm no dependent application relies on latency guarantees of this PT",
                        "Archive CloudWatch utilisation data for post-mortem"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {"WARNING: Deletion is effectively irreversible. Re-purchase Provisioned "
                         "Throughput for the same model (subject to AWS availability and a new "
                         "commitment term)."},
      .reversible = false,
      .risk_summary =
          "Medium risk: no customer data destroyed, but in-flight traffic may see 429 "
          "errors if on-demand failover is not in place. Commitment-term fees may "
          "apply.",
  };
  // An altered id might name another throughput or none, so the commands are then replaced by
  // advice.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// Does not depend on the throughput, so the arguments are unused. evaluate sets the same level
// directly, and the two have to be kept in step.
core::BlastRadiusLevel UnderUtilisedBedrockPT::assess_impact_scope(providers::aws::SafeSession&,
                                                                   const Json&,
                                                                   const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::commitment_mismatch

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::commitment_mismatch::UnderUtilisedBedrockPT>();
}
