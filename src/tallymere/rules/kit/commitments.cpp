/*
 * Turns a scan's look-back option into a dated Cost Explorer window, scales amounts of that window
 * to a month, and builds the findings and advice-only proposals of commitment rules. The option is
 * checked before any date is computed, so a window that is returned covers at least one day and
 * can be divided by.
 */
#include "tallymere/rules/kit/commitments.h"

#include <cmath>

#include "tallymere/base/json.h"

namespace tallymere::rules {

namespace {
constexpr double kDaysPerMonth = 30.44;
}

CostWindow cost_window(const core::ScanOptions& options, std::string_view rule_id) {
  // Only an absent option takes the default: an explicit null is no number of days.
  const bool given = options.extras.is_object() && options.extras.contains("lookback_days");
  CostWindow window{.lookback_days = given ? options.get("lookback_days") : Json(30)};
  // JSON booleans and numeric strings are not numbers, so true and "30" are refused here instead
  // of being converted.
  if (!window.lookback_days.is_number())
    throw TypeError(std::string(rule_id) + ": option 'lookback_days' must be a number (got " +
                    base::dump_json_line(window.lookback_days) + ")");
  const double days = window.lookback_days.get<double>();
  // Refuses 0.5, 0 and -7 as well as NaN and infinity, none of which gives a usable date range.
  if (!(std::isfinite(days) && days >= 1))
    throw ValueError(std::string(rule_id) +
                     ": option 'lookback_days' must be at least one day (got " +
                     base::dump_json_line(window.lookback_days) + ")");
  std::tie(window.start, window.end) = providers::aws::CostExplorerClient::make_date_range(days);
  // Counted from the dates, not copied from the option: 45.5 yields 45, so per_month divides by
  // the days really queried.
  window.days = providers::aws::CostExplorerClient::window_days(window.start, window.end);
  return window;
}

double per_month(double window_amount, const CostWindow& window) {
  // For example, 300 over 90 days gives 300 / 90 * 30.44, about 101.47.
  return window_amount / window.days * kDaysPerMonth;
}

core::Remediation advice_only(std::string advice, std::vector<std::string> preconditions,
                              int effort_minutes) {
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::move(advice),
      .preconditions = std::move(preconditions),
      .estimated_effort_minutes = effort_minutes,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk \xe2\x80\x94 advisory only",
  };
}

core::FindingPtr commitment_finding(const RegionScan& scan, const std::string& resource_id,
                                    core::Confidence confidence, Json evidence,
                                    core::BlastRadiusLevel impact) {
  auto finding = scan.new_finding(resource_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->impact_scope = impact;
  finding->ownership_signal = core::OwnershipSignal::UNKNOWN;
  finding->scanned_at = core::utc_now_text();
  // Kept last because the rule builds its proposal from the finding and should see the evidence
  // and grade set above.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  return finding;
}

}  // namespace tallymere::rules
