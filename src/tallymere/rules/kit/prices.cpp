/*
 * Finds an hourly price, from the snapshot first and the built-in table second, and turns two
 * prices into a monthly saving that is never negative.
 */
#include "tallymere/rules/kit/prices.h"

#include "tallymere/base/numbers.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

std::optional<double> hourly_price(const HourlyPriceLookup& lookup, std::string_view type,
                                   std::string_view region) {
  auto price = snapshot_price(lookup.snapshot, lookup.logger, lookup.failure_message, lookup.kind,
                              region, type);
  // This asks whether a price is present, not whether it is above zero, so a free type does not
  // fall through to the table.
  if (price) return price;
  auto listed = lookup.table.find(type);
  if (listed == lookup.table.end()) return std::nullopt;
  lookup.logger.warning("Using hardcoded us-east-1 price for %s (region %s not in snapshot)", type,
                        region);
  return listed->second;
}

double monthly_saving(const base::Logger& logger, std::string_view rule_id,
                      std::string_view resource, std::string_view region, double current,
                      double recommended, double per_month) {
  if (recommended > current) {
    logger.warning(
        "%s: no saving for %s in %s: the recommended price %s is above the current "
        "price %s",
        rule_id, resource, region, base::number_text(recommended), base::number_text(current));
    return 0.0;
  }
  // Rounded once, after multiplying: (0.0832 - 0.0416) * 730 is 30.368 and becomes 30.37. Equal
  // prices give 0.0 without a warning.
  return base::round_to((current - recommended) * per_month, 2);
}

}  // namespace tallymere::rules
