/*
 * Turns a monthly figure and an idle start into a total by way of fractional months of 30.44 days.
 * The months stay unrounded and rounding happens once, on the product.
 */
#include "tallymere/pricing/decay.h"

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::pricing {

std::optional<double> CostDecayCurveCalculator::calculate_cumulative_waste(
    double monthly_waste_usd, const std::optional<base::DateTime>& idle_since,
    const base::DateTime& scan_time) const {
  if (!idle_since) return std::nullopt;
  const double months = calculate_months_since(*idle_since, scan_time);
  // A start after the scan gives negative months, which would otherwise turn the waste into a
  // negative amount.
  if (months <= 0) return 0.0;
  return base::round_to(monthly_waste_usd * months, 2);
}

double CostDecayCurveCalculator::calculate_months_since(const base::DateTime& idle_since,
                                                        const base::DateTime& scan_time) const {
  const double days = base::total_seconds(scan_time - idle_since) / 86400;
  return days / DAYS_PER_MONTH;
}

}  // namespace tallymere::pricing

TALLYMERE_MODULE_INIT {}
