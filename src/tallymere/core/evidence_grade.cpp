/*
 * Judges whether a metric window or a resource's lifetime holds enough evidence for HIGH
 * confidence. Both assessments follow one path: settle the cases with nothing to measure, divide
 * what was observed by what was expected, accept a ratio at or above the minimum, and otherwise
 * build a sentence that explains the shortfall. The comparison uses the unrounded ratio;
 * percentages are rounded or cut just for the text. They share no state and can be called in
 * either order.
 */
#include "tallymere/core/evidence_grade.h"

#include <cmath>

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::core {
namespace {

// The ratio as a whole percent with its sign: 100 x ratio, ties to the even integer.
std::string whole_percent(double ratio) {
  // Rounding has to come before the cast, which would cut the fraction: a ratio of 0.497 gives
  // 49.7 and prints as 50%, not 49%.
  return std::to_string(static_cast<std::int64_t>(base::round_to(ratio * 100, 0))) + "%";
}

// The minimum as a whole number of percent, cut toward zero (0.29 gives 28).
std::string truncated_percent(double minimum) {
  return std::to_string(static_cast<std::int64_t>(std::trunc(minimum * 100)));
}

}  // namespace

SignalQualityResult assess_sample_density(std::int64_t datapoint_count, std::int64_t lookback_days,
                                          std::int64_t expected_per_day, double min_coverage) {
  const auto observed = static_cast<double>(datapoint_count);
  // Returns before the division, so an expectation of zero can't become the divisor; the fixed
  // ratio of 1.0 passes whatever min_coverage is.
  if (lookback_days <= 0 || expected_per_day <= 0) return {true, observed, 0.0, 1.0, ""};

  const std::int64_t expected = lookback_days * expected_per_day;
  const double ratio = observed / static_cast<double>(expected);
  if (ratio >= min_coverage) return {true, observed, static_cast<double>(expected), ratio, ""};

  // Rounded up because part of a datapoint can't meet the minimum: 336 x 0.3 = 100.8 needs 101.
  const auto min_needed =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(expected) * min_coverage));
  const std::string days = std::to_string(lookback_days);
  std::string reason = "Only " + std::to_string(datapoint_count) +
                       " CloudWatch datapoint(s) over a " + days + "-day window; expected ~" +
                       std::to_string(expected) + " (" + std::to_string(expected_per_day) +
                       "/day \u00d7 " + days + "d). Coverage " + whole_percent(ratio) +
                       " is below the " + truncated_percent(min_coverage) + "% minimum (" +
                       std::to_string(min_needed) +
                       " datapoints) required for HIGH confidence \u2014 this likely reflects a "
                       "recently-deployed resource or a metric gap, not genuine "
                       "under-utilisation.";
  return {false, observed, static_cast<double>(expected), ratio, std::move(reason)};
}

SignalQualityResult assess_resource_age(const std::optional<base::DateTime>& resource_timestamp,
                                        const base::DateTime& scan_time, std::int64_t lookback_days,
                                        double min_fraction) {
  const auto window = static_cast<double>(lookback_days);
  if (!resource_timestamp) return {true, window, window, 1.0, ""};

  // DateTime differences compare instants, reading a naive value as UTC.
  double age_seconds = base::total_seconds(scan_time - *resource_timestamp);
  // A timestamp at or after the scan counts as age zero, which keeps the ratio and the printed age
  // from going negative. The negated test also turns a NaN into zero.
  if (!(age_seconds > 0.0)) age_seconds = 0.0;
  const double age_days = age_seconds / 86400.0;
  // A window of 0 or less gives 1.0 instead of dividing, which still falls short when min_fraction
  // is above 1.
  const double ratio = lookback_days > 0 ? age_days / window : 1.0;
  if (ratio >= min_fraction) return {true, age_days, window, ratio, ""};

  std::string reason = "Resource is only " + base::fixed(age_days, 1) +
                       " day(s) old, but the rule relies on a " + std::to_string(lookback_days) +
                       "-day observation window. Coverage " + whole_percent(ratio) +
                       " is below the " + truncated_percent(min_fraction) + "% minimum (" +
                       base::fixed(window * min_fraction, 1) +
                       " days) required for HIGH confidence \u2014 there is not yet enough "
                       "history to distinguish 'genuinely idle' from 'newly deployed'.";
  return {false, age_days, window, ratio, std::move(reason)};
}

}  // namespace tallymere::core

TALLYMERE_MODULE_INIT {}
