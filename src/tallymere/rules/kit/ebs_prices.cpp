/*
 * Looks up the snapshot storage price of a region and falls back to a fixed price, with a warning,
 * when none is found.
 */
#include "tallymere/rules/kit/ebs_prices.h"

#include "tallymere/pricing/snapshot.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

double ebs_snapshot_price_per_gb(pricing::LazySnapshot& snapshot, const base::Logger& logger,
                                 const std::string& region) {
  auto price =
      snapshot_price(snapshot, logger, "Failed to load pricing snapshot for EBS snapshot lookup",
                     "ebs_snapshot", region, pricing::DEFAULT_VARIANT);
  // Tests whether a price exists, not its value, so a listed price of 0.0 is returned.
  if (price) return *price;
  logger.warning("Using hardcoded fallback price $%.3f/GB for EBS snapshot in %s",
                 EBS_SNAPSHOT_PRICE_FALLBACK, region);
  return EBS_SNAPSHOT_PRICE_FALLBACK;
}

}  // namespace tallymere::rules
