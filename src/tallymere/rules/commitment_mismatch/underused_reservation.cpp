/*
 * Finds reserved instances that are used too little and turns each into a graded finding with
 * advice. A scan reads the threshold and the look-back window, fetches one report of utilisation
 * rows from Cost Explorer, and passes each row to a local function that returns a finding or null.
 * The evidence stored in a finding is also the only source for the advice text, so the keys
 * written in one place must match those read in the other. The module initialiser at the end
 * registers the rule.
 */
#include "tallymere/rules/commitment_mismatch/underused_reservation.h"

#include <algorithm>

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/commitments.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

using namespace underused_reservation;

// The same id as rule_id() in the header. Settings, window and permissions are looked up with this
// copy, so the two must change together.
constexpr const char* kRuleId = "AWS-RI-001";
// Shared by settings(), which announces it, and scan(), which reads it, so name and default cannot
// drift apart.
const core::RuleSetting kUtilizationThreshold{"utilization_threshold", _UTILIZATION_THRESHOLD};

// One utilisation row of a reservation; null when it is used at or above the threshold.
core::FindingPtr evaluate(const RegionScan& scan, const CostWindow& window, const Json& threshold,
                          const Json& row) {
  // A row without a utilisation falls back to 100, so at thresholds up to 100 it yields no
  // finding.
  const double utilization = number_or(row, "utilization_pct", 100.0);
  const double threshold_pct = threshold.get<double>();
  if (utilization >= threshold_pct) return nullptr;
  const double unused_hours = number_or(row, "unused_hours", 0.0);
  const double monthly_waste = number_or(row, "monthly_waste_usd", 0.0);
  const double lookback = window.lookback_days.get<double>();

  // The weights 0.5, 0.3 and 0.2 add up to 1, and the scores are capped at 1. With 40 % used
  // against a threshold of 80, 300 unused hours and 30 days, the sum is 0.5 x 0.5 + 0.3 x 0.6 +
  // 0.2 x 1 = 0.63. The division needs a threshold above 0.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"utilization_pct", utilization, 0.5, std::max(0.0, 1.0 - utilization / threshold_pct)},
      {"unused_hours", unused_hours, 0.3, std::min(1.0, unused_hours / 500.0)},
      {"observation_days", window.lookback_days, 0.2, std::min(1.0, lookback / 30.0)},
  });

  const std::string reservation_id = text_or(row, "reservation_id", "unknown");
  // The region is the reservation's own, with the scanned region only as a fallback. The threshold
  // goes in as the Json that was read, so a setting of 90 stays 90 and not 90.0.
  Json evidence = {
      {"reservation_id", reservation_id},
      {"service", text_or(row, "service", "unknown")},
      {"instance_type", text_or(row, "instance_type", "unknown")},
      {"region", text_or(row, "region", scan.region)},
      {"purchased_hours", number_or(row, "purchased_hours", 0.0)},
      {"used_hours", number_or(row, "used_hours", 0.0)},
      {"unused_hours", unused_hours},
      {"utilization_pct", utilization},
      {"monthly_waste_usd", monthly_waste},
      {"lookback_days", window.lookback_days},
      {"threshold_pct", threshold},
      {"impact_scope_reason", "Commitment changes affect account-wide pricing"},
      {"cost_estimate_quality", "exact"},
  };
  // The evidence is moved away here; later lines must use the locals.
  auto finding = commitment_finding(scan, reservation_id, confidence, std::move(evidence),
                                    core::BlastRadiusLevel::MEDIUM);
  finding->estimated_monthly_waste_usd = base::round_to(monthly_waste, 2);
  return finding;
}

}  // namespace

std::vector<std::string> UnderutilizedReservedInstance::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::RuleSetting> UnderutilizedReservedInstance::settings() const {
  return {kUtilizationThreshold};
}

std::vector<core::ApiCallDescriptor> UnderutilizedReservedInstance::api_calls() const {
  return {core::ApiCallDescriptor("ce", "get_reservation_utilization", "fixed", 1,
                                  "Billable: RI utilization report (30-day window)")};
}

core::FindingList UnderutilizedReservedInstance::scan(providers::aws::SafeSession& session,
                                                      const std::string& region,
                                                      const std::string& tenant_id,
                                                      const core::ScanOptions& options) const {
  // Both option reads come before the query, so a bad setting throws without a billable request.
  const Json threshold = kUtilizationThreshold.read(options, kRuleId);
  const CostWindow window = cost_window(options, kRuleId);
  const auto scan = RegionScan::from_options(*this, session, region, tenant_id, options);

  const Json rows = cost_explorer_report(session, region, [&](auto& ce) {
    return ce.get_reservation_utilization(window.start, window.end);
  });

  core::FindingList findings;
  // Null means the row is at or above the threshold; the rest keep the report's order.
  for (const Json& row : rows)
    if (auto finding = evaluate(scan, window, threshold, row)) findings.push_back(finding);
  return findings;
}

core::Remediation UnderutilizedReservedInstance::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // The advice quotes the threshold the finding was judged by, and falls back to the default only
  // when the evidence holds none.
  const Json& threshold = field(evidence, "threshold_pct");
  return advice_only(
      text_lines({
          "# Reserved Instance Utilization Alert",
          "# Reservation: " +
              remediation::sanitize_shell_arg(evidence_text(evidence, "reservation_id", "unknown")),
          "# Instance type: " +
              remediation::sanitize_shell_arg(evidence_text(evidence, "instance_type", "unknown")),
          "# Utilization: " + evidence_number(evidence, "utilization_pct") + "% (threshold: " +
              (threshold.is_null() ? base::real_text(_UTILIZATION_THRESHOLD)
                                   : remediation::number_or_unknown(threshold)) +
              "%)",
          "# Action: Consider selling on RI Marketplace or modifying RI",
      }),
      {"Check RI marketplace eligibility", "Verify workload won't scale up to use this capacity"},
      60);
}

core::BlastRadiusLevel UnderutilizedReservedInstance::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  // The same level that evaluate() gives its findings; change both together.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::commitment_mismatch

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<
      tallymere::rules::commitment_mismatch::UnderutilizedReservedInstance>();
}
