// Guards that keep thin evidence from HIGH confidence: too few metric datapoints for the
// look-back window, or a resource younger than the window it is judged over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tallymere/base/datetime.h"

namespace tallymere::core {

// The default minimum share of the expected datapoints, or of the window a resource must
// have existed.
inline constexpr double DEFAULT_MIN_COVERAGE = 0.5;

// How strong one signal is. `reason` is empty exactly when the signal is sufficient.
struct SignalQualityResult {
  bool is_sufficient;
  double observed;        // datapoints seen, or the resource's age in days
  double expected;        // datapoints expected, or the look-back days
  double coverage_ratio;  // observed / expected, never clamped
  std::string reason;

  bool operator==(const SignalQualityResult&) const = default;
};

// Whether `datapoint_count` datapoints cover enough of a `lookback_days` window at
// `expected_per_day` datapoints a day. A window or rate of 0 or less is always sufficient.
SignalQualityResult assess_sample_density(std::int64_t datapoint_count, std::int64_t lookback_days,
                                          std::int64_t expected_per_day,
                                          double min_coverage = DEFAULT_MIN_COVERAGE);

// Whether a resource created (or last modified) at `resource_timestamp` is old enough at
// `scan_time` for a `lookback_days` window. No timestamp means no age signal (sufficient);
// a time without an offset is read as UTC.
SignalQualityResult assess_resource_age(const std::optional<base::DateTime>& resource_timestamp,
                                        const base::DateTime& scan_time, std::int64_t lookback_days,
                                        double min_fraction = DEFAULT_MIN_COVERAGE);

}  // namespace tallymere::core
