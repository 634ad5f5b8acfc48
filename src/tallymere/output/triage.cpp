/*
 * Ranks findings by urgency and marks which ones a former scan already had. assign_priority stores
 * a score, the product of waste, confidence and impact scope, along with its label. For drift,
 * previous_scan_hashes supplies the set that mark_drift compares against.
 */
#include "tallymere/output/triage.h"

#include <algorithm>
#include <cmath>

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::output {
namespace {

// Logarithmic, so large amounts do not swamp the rest: 99 gives 0.667, and 999 or more gives 1.
// Missing, non-finite and non-positive amounts give 0.
double waste_weight(const std::optional<double>& waste) {
  if (!waste || !std::isfinite(*waste) || *waste <= 0.0) return 0.0;
  return std::min(1.0, std::log10(1.0 + *waste) / 3.0);
}

double confidence_weight(const core::Confidence& confidence) {
  if (confidence == core::Confidence::HIGH) return 1.0;
  if (confidence == core::Confidence::MEDIUM) return 0.6;
  return 0.15;
}

double scope_weight(const core::BlastRadiusLevel& scope) {
  if (scope == core::BlastRadiusLevel::LOW) return 1.0;
  if (scope == core::BlastRadiusLevel::MEDIUM) return 0.75;
  return 0.5;
}

}  // namespace

// A waste of 99 scores 66.7 (P1) at HIGH confidence and LOW scope, but 30.0 (P3) with both at
// MEDIUM.
double priority_score(const core::Finding& finding) {
  const double score = 100.0 * waste_weight(finding.estimated_monthly_waste_usd) *
                       confidence_weight(finding.confidence) * scope_weight(finding.impact_scope);
  return base::round_to(score, 1);
}

std::string priority_label(double score) {
  if (score >= 60.0) return "P1";
  if (score >= 40.0) return "P2";
  if (score >= 20.0) return "P3";
  return "P4";
}

void assign_priority(const core::FindingList& findings) {
  for (const auto& finding : findings) {
    const double score = priority_score(*finding);
    finding->priority_score = score;
    finding->priority_label = priority_label(score);
  }
}

std::unordered_set<std::string> previous_scan_hashes(store::FindingsStore& store,
                                                     const std::string& tenant_id) {
  const Json scans = store.list_scans(tenant_id);
  // Without a stored scan the set is empty, so mark_drift marks each finding NEW.
  if (scans.empty()) return {};
  const auto hashes =
      store.list_finding_hashes(tenant_id, scans.front().at("scan_id").get<std::string>());
  return {hashes.begin(), hashes.end()};
}

void mark_drift(const core::FindingList& findings,
                const std::unordered_set<std::string>& previous_hashes) {
  for (const auto& finding : findings)
    finding->drift_status = previous_hashes.contains(finding->finding_hash)
                                ? core::DriftStatus::RECURRING
                                : core::DriftStatus::NEW;
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
