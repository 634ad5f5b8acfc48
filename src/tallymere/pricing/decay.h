// Cumulative waste: what an idle or orphaned resource has cost since it became so.
#pragma once

#include <optional>

#include "tallymere/base/datetime.h"

namespace tallymere::pricing {

// Days in the average month.
inline constexpr double DAYS_PER_MONTH = 30.44;

// Monthly waste x months since idle, to the cent. Keeps no state.
class CostDecayCurveCalculator {
 public:
  // nullopt when idle_since is unknown; 0.0 when it is not before scan_time; otherwise
  // monthly_waste_usd x months rounded to cents (ties to even).
  std::optional<double> calculate_cumulative_waste(double monthly_waste_usd,
                                                   const std::optional<base::DateTime>& idle_since,
                                                   const base::DateTime& scan_time) const;
  // Months from idle_since to scan_time, negative when idle_since is later. A time without an
  // offset is read as UTC.
  double calculate_months_since(const base::DateTime& idle_since,
                                const base::DateTime& scan_time) const;
};

}  // namespace tallymere::pricing
