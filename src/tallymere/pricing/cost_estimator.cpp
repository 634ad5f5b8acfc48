/*
 * Turns list prices from a snapshot into monthly costs and takes the customer's discount off an
 * amount. An estimate looks up the price, brings an hourly one to a month and multiplies by the
 * quantity; the discount is a separate step that the caller applies. The object is not changed
 * after construction, and a null snapshot is a valid state that gives no estimates.
 */
#include "tallymere/pricing/cost_estimator.h"

#include <cmath>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::pricing {
namespace {

const base::Logger logger("tallymere.pricing.cost_estimator");

}  // namespace

CostEstimator::CostEstimator(double discount, std::shared_ptr<const SnapshotLoader> snapshot)
    : discount_(discount), snapshot_(std::move(snapshot)) {
  // The isfinite test is needed for NaN, which is neither below 0 nor at least 1 and would pass
  // the other two.
  if (!std::isfinite(discount) || discount < 0.0 || discount >= 1.0)
    throw ValueError("discount must be a fraction from 0 up to 1 (got " +
                     base::real_text(discount) + ")");
}

std::shared_ptr<const CostEstimator> CostEstimator::with_default_snapshot(double discount) {
  std::shared_ptr<const SnapshotLoader> snapshot;
  try {
    snapshot = shared_snapshot();
  } catch (const Error& e) {
    logger.warning("Price snapshot unavailable, estimates stay empty: %s", e.what());
  }
  return std::make_shared<const CostEstimator>(discount, std::move(snapshot));
}

std::optional<double> CostEstimator::estimate_monthly_waste(std::string_view kind,
                                                            std::string_view region,
                                                            std::string_view variant,
                                                            double quantity) const {
  std::optional<double> price;
  if (snapshot_) price = snapshot_->get_price(kind, region, variant);
  // A null snapshot ends here too, so the code below can dereference it.
  if (!price) {
    logger.warning("No list price for %s/%s in %s in the price snapshot", kind, variant, region);
    return std::nullopt;
  }
  // The found price shows that the snapshot knows the kind, which the dereference relies on. An
  // hourly 0.045 becomes 32.85 a month.
  double per_month = *snapshot_->unit_is_hourly(kind) ? *price * HOURS_PER_MONTH : *price;
  return per_month * quantity;
}

double CostEstimator::apply_discount(double monthly) const { return monthly * (1.0 - discount_); }

}  // namespace tallymere::pricing

TALLYMERE_MODULE_INIT {}
