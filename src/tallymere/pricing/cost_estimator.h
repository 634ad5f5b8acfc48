// The cost estimator: monthly list cost of an amount of a priced kind, and the customer's
// discount. The host builds one per scan and hands it to every rule and worker thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "tallymere/pricing/snapshot.h"

namespace tallymere::pricing {

// Hours in a billing month: an hourly price times 730 is a monthly one.
inline constexpr int HOURS_PER_MONTH = 730;

class CostEstimator {
 public:
  // `discount` is the fraction taken off list prices (0.15 for 15 %), from 0 up to but not
  // including 1; anything else throws ValueError. Without a snapshot every estimate is
  // empty.
  explicit CostEstimator(double discount = 0.0,
                         std::shared_ptr<const SnapshotLoader> snapshot = nullptr);

  // An estimator on the process's shared snapshot (shared_snapshot()). When that cannot be read it
  // logs one warning with the reason and returns an estimator without prices, so a scan
  // still runs and the rules fall back to their own prices.
  static std::shared_ptr<const CostEstimator> with_default_snapshot(double discount = 0.0);

  // The monthly list cost of `quantity` units (GB, addresses, ...) of `kind` in `region`:
  // an hourly price times 730, or a monthly price, times the quantity. nullopt, with a
  // warning naming kind, variant and region, when the snapshot has no such price.
  std::optional<double> estimate_monthly_waste(std::string_view kind, std::string_view region,
                                               std::string_view variant = DEFAULT_VARIANT,
                                               double quantity = 1.0) const;

  // The amount after the customer's discount.
  double apply_discount(double monthly) const;

  double discount() const { return discount_; }
  const std::shared_ptr<const SnapshotLoader>& snapshot() const { return snapshot_; }

 private:
  double discount_;
  std::shared_ptr<const SnapshotLoader> snapshot_;
};

}  // namespace tallymere::pricing
