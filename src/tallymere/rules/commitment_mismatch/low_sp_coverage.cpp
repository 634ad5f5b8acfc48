/*
 * Asks Cost Explorer once for the account's Savings Plans coverage over the look-back window and
 * turns a low figure into one finding. The scan passes the summary through two gates, scores the
 * confidence, and keeps the window's amounts as evidence beside a saving scaled to a month. The
 * advice is rebuilt later from that evidence alone, so the keys written by the scan and read by
 * the remediation must stay the same.
 */
#include "tallymere/rules/commitment_mismatch/low_sp_coverage.h"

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

using namespace low_sp_coverage;

// Looks up the permissions and goes to the window helper; the header spells the same id in
// rule_id(), so change both together.
constexpr const char* kRuleId = "AWS-SP-002";

// Money in the advice: "12,345.68"; "?" for evidence that is no number.
std::string money(const Json& amount) {
  // The type is tested first because get<double>() throws on text.
  return amount.is_number() ? base::grouped(amount.get<double>(), 2) : "?";
}

}  // namespace

std::vector<std::string> LowSavingsPlanCoverage::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> LowSavingsPlanCoverage::api_calls() const {
  return {core::ApiCallDescriptor("ce", "get_savings_plans_coverage", "fixed", 1,
                                  "Billable: Savings Plans coverage report (30-day window)")};
}

core::FindingList LowSavingsPlanCoverage::scan(providers::aws::SafeSession& session,
                                               const std::string& region,
                                               const std::string& tenant_id,
                                               const core::ScanOptions& options) const {
  // One window serves the query dates, the observation score and the monthly scaling, so the three
  // cannot disagree.
  const CostWindow window = cost_window(options, kRuleId);
  const auto scan = RegionScan::from_options(*this, session, region, tenant_id, options);

  const Json summary = cost_explorer_report(session, region, [&](auto& ce) {
    return ce.get_savings_plan_coverage(window.start, window.end);
  });

  // Amounts of the whole window; the gates read them as they are.
  const double coverage = number_or(summary, "coverage_pct", 100.0);
  const double uncovered = number_or(summary, "uncovered_spend_usd", 0.0);
  // Missing coverage counts as 100 % and missing uncovered spend as 0, so an answer lacking either
  // stops here. The limits differ: exactly 60 % gives nothing, exactly $100 uncovered still
  // reports.
  if (coverage >= _COVERAGE_THRESHOLD || uncovered < _MIN_UNCOVERED_SPEND) return {};
  const double saving = uncovered * _ESTIMATED_SAVINGS_PCT;
  const double lookback = window.lookback_days.get<double>();

  // Each entry holds a value, its weight and its score from 0 to 1. With 25 % coverage, $9,000
  // uncovered and 90 days: 0.4 x 0.5833 + 0.4 x 1 + 0.2 x 1 = 0.8333, which is HIGH.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"coverage_pct", coverage, 0.4, std::max(0.0, 1.0 - coverage / _COVERAGE_THRESHOLD)},
      {"uncovered_spend", uncovered, 0.4, std::min(1.0, uncovered / 5000.0)},
      {"observation_days", window.lookback_days, 0.2, std::min(1.0, lookback / 30.0)},
  });
  Json evidence = {
      {"total_spend_usd", number_or(summary, "total_spend_usd", 0.0)},
      {"covered_spend_usd", number_or(summary, "covered_spend_usd", 0.0)},
      {"uncovered_spend_usd", uncovered},
      {"coverage_pct", coverage},
      {"estimated_savings_pct", static_cast<int>(_ESTIMATED_SAVINGS_PCT * 100)},
      {"estimated_savings_usd", base::round_to(saving, 2)},
      {"lookback_days", window.lookback_days},
      {"threshold_pct", _COVERAGE_THRESHOLD},
      {"impact_scope_reason", "Coverage gap analysis; no infrastructure change required"},
      {"cost_estimate_quality", "exact"},
  };
  // The finding covers the account as a whole, so its id is built from the account id instead of
  // being read from an answer.
  auto finding =
      commitment_finding(scan, "arn:aws:ce:" + scan.account_id + ":savings-plan-coverage",
                         confidence, std::move(evidence), core::BlastRadiusLevel::LOW);
  // Scaled from the unrounded saving: $2,700 over 90 days becomes $913.20 a month.
  finding->estimated_monthly_waste_usd = base::round_to(per_month(saving, window), 2);
  return {finding};
}

core::Remediation LowSavingsPlanCoverage::generate_remediation(const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // Missing spend becomes 0 and prints as 0.00. Text is passed on unchanged and prints as "?", so
  // a line break in it cannot start a line outside the comments.
  const Json uncovered = field(evidence, "uncovered_spend_usd").is_null()
                             ? Json(0)
                             : field(evidence, "uncovered_spend_usd");
  const Json saving =
      uncovered.is_number() ? Json(uncovered.get<double>() * _ESTIMATED_SAVINGS_PCT) : uncovered;
  // Comment lines only, never run: the amounts are those of the whole window.
  return advice_only(
      text_lines({
          "# Savings Plans Coverage Alert",
          "# Current coverage: " + evidence_number(evidence, "coverage_pct") + "%",
          "# Uncovered spend: $" + money(uncovered) + "/mo",
          "# Estimated savings from Compute SP: ~30% = $" + money(saving) + "/mo",
          "# Action: Evaluate Compute Savings Plans for stable workloads",
      }),
      {"Workload is stable enough for commitment", "Review 3-month spend trend before committing"},
      45);
}

core::BlastRadiusLevel LowSavingsPlanCoverage::assess_impact_scope(providers::aws::SafeSession&,
                                                                   const Json&,
                                                                   const std::string&) const {
  // The scan gives its finding the same level directly; keep the two in step.
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::commitment_mismatch

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::commitment_mismatch::LowSavingsPlanCoverage>();
}
