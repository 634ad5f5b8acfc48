/*
 * Finds Savings Plans that are used too little and reports their unused commitment as monthly
 * waste. A scan reads the look-back window, fetches the plans' utilisation rows from Cost Explorer
 * in one report, and passes each row to a local function that returns a finding or null. Advice is
 * written from the finding's evidence, apart from the threshold, which is a constant here. The
 * module initialiser at the end registers the rule.
 */
#include "tallymere/rules/commitment_mismatch/underused_savings_plan.h"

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

using namespace underused_savings_plan;

// The same id as rule_id() in the header; the window and permission lookups use this copy, so the
// two must change together.
constexpr const char* kRuleId = "AWS-SP-001";

// One plan's utilisation row; null when it is used at or above the threshold.
core::FindingPtr evaluate(const RegionScan& scan, const CostWindow& window, const Json& row) {
  // A row without a utilisation falls back to 100 and so yields no finding.
  const double utilization = number_or(row, "utilization_pct", 100.0);
  if (utilization >= _UTILIZATION_THRESHOLD) return nullptr;
  const double commitment = number_or(row, "commitment_usd", 0.0);
  const double unused = number_or(row, "unused_usd", 0.0);
  const double lookback = window.lookback_days.get<double>();

  // The weights add up to 1 and the scores are capped at 1. The second score grows with the size
  // of the commitment, not with the unused part, and is full from $1000 over the window. With 40 %
  // used, $500 committed and 30 days, the sum is 0.5 x 0.5 + 0.3 x 0.5 + 0.2 x 1 = 0.6.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"utilization_pct", utilization, 0.5,
       std::max(0.0, 1.0 - utilization / _UTILIZATION_THRESHOLD)},
      {"commitment_size", commitment, 0.3, std::min(1.0, commitment / 1000.0)},
      {"observation_days", window.lookback_days, 0.2, std::min(1.0, lookback / 30.0)},
  });

  const std::string plan_arn = text_or(row, "plan_arn", "unknown");
  // Amounts of the whole window, as Cost Explorer gave them.
  Json evidence = {
      {"plan_arn", plan_arn},
      {"plan_type", text_or(row, "plan_type", "unknown")},
      {"commitment_usd", commitment},
      {"used_usd", number_or(row, "used_usd", 0.0)},
      {"unused_usd", unused},
      {"utilization_pct", utilization},
      {"lookback_days", window.lookback_days},
      {"threshold_pct", _UTILIZATION_THRESHOLD},
      {"impact_scope_reason", "Savings Plan changes affect account-wide pricing"},
      {"cost_estimate_quality", "exact"},
  };
  // The evidence is moved away here, so the waste below is worked out from the local amount.
  auto finding = commitment_finding(scan, plan_arn, confidence, std::move(evidence),
                                    core::BlastRadiusLevel::MEDIUM);
  // The unused amount covers the whole window, so it must be scaled to a month first; unscaled, a
  // 60-day window would report about two months of waste. The evidence keeps the unscaled amount.
  finding->estimated_monthly_waste_usd = base::round_to(per_month(unused, window), 2);
  return finding;
}

}  // namespace

std::vector<std::string> UnderutilizedSavingsPlan::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> UnderutilizedSavingsPlan::api_calls() const {
  return {core::ApiCallDescriptor("ce", "get_savings_plans_utilization_details", "fixed", 1,
                                  "Billable: Savings Plans utilization report (30-day window)")};
}

core::FindingList UnderutilizedSavingsPlan::scan(providers::aws::SafeSession& session,
                                                 const std::string& region,
                                                 const std::string& tenant_id,
                                                 const core::ScanOptions& options) const {
  // Read before the query, so a bad look-back option throws before any billable request.
  const CostWindow window = cost_window(options, kRuleId);
  const auto scan = RegionScan::from_options(*this, session, region, tenant_id, options);

  const Json rows = cost_explorer_report(session, region, [&](auto& ce) {
    return ce.get_savings_plan_utilization(window.start, window.end);
  });

  core::FindingList findings;
  // Plans at or above the threshold come back as null and are skipped; the rest keep the report's
  // order.
  for (const Json& row : rows)
    if (auto finding = evaluate(scan, window, row)) findings.push_back(finding);
  return findings;
}

core::Remediation UnderutilizedSavingsPlan::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // The plan and utilisation keys must match those evaluate() writes. The threshold comes from the
  // constant, which is also what evaluate() compares with, so the text agrees with the judgement.
  return advice_only(text_lines({
                         "# Savings Plan Utilization Alert",
                         "# Plan: " + remediation::sanitize_shell_arg(
                                          evidence_text(evidence, "plan_arn", "unknown")),
                         "# Utilization: " + evidence_number(evidence, "utilization_pct") +
                             "% (threshold: " + base::real_text(_UTILIZATION_THRESHOLD) + "%)",
                         "# Action: Review SP terms and consider right-sizing on renewal",
                     }),
                     {"Review SP terms and remaining commitment period",
                      "Evaluate workload changes before SP modification"},
                     60);
}

core::BlastRadiusLevel UnderutilizedSavingsPlan::assess_impact_scope(providers::aws::SafeSession&,
                                                                     const Json&,
                                                                     const std::string&) const {
  // The same level that evaluate() gives its findings; the arguments play no part.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::commitment_mismatch

// Stands outside the namespace, hence the fully qualified names.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<
      tallymere::rules::commitment_mismatch::UnderutilizedSavingsPlan>();
}
