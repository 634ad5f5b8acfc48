/*
 * Checks the estimator against a small price list written in the test, then against the process's
 * shared snapshot. The fixed list makes the expected amounts computable by hand, and log captures
 * confirm the warnings that go with missing prices. The shared snapshot is steered through an
 * environment variable, so that test has to set and clear it in a fixed order.
 */
#include "tallymere/pricing/cost_estimator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::pricing {
namespace {

// Holds two hourly kinds and one monthly kind, for us-east-1 only, so another region or variant is
// a missing price.
std::shared_ptr<const SnapshotLoader> prices() {
  return std::make_shared<const SnapshotLoader>(SnapshotLoader::from_json(Json::parse(R"({
    "snapshot_date": "2025-06-01", "currency": "USD",
    "kinds": {
      "nat_gateway": {"per": "hour", "prices": {"us-east-1": {"_default": 0.045}}},
      "eip": {"per": "hour", "prices": {"us-east-1": {"_default": 0.005}}},
      "ec2_volume": {"per": "month", "prices": {"us-east-1": {"gp3": 0.08, "gp2": 0.10}}}
    }
  })")));
}

TEST(CostEstimator, MonthlyCostOfAQuantity) {
  CostEstimator estimator(0.0, prices());
  struct Case {
    const char* kind;
    const char* variant;
    double quantity;
    double monthly;
  };
  // The rows cover both units: 0.005 an hour times 730 is 3.65, and 0.08 a month times 100 is 8.0.
  // A quantity of 0 still gives an estimate of 0.0, not an empty one.
  for (const Case& c : std::vector<Case>{
           {"nat_gateway", "_default", 1.0, 0.045 * 730},  // hourly: times 730
           {"eip", "_default", 1.0, 3.65},
           {"ec2_volume", "gp3", 100.0, 8.0},  // per GB-month: times the GB
           {"ec2_volume", "gp2", 20.0, 2.0},
           {"ec2_volume", "gp2", 0.0, 0.0},
       }) {
    auto monthly = estimator.estimate_monthly_waste(c.kind, "us-east-1", c.variant, c.quantity);
    ASSERT_TRUE(monthly) << c.kind << "/" << c.variant;
    EXPECT_DOUBLE_EQ(*monthly, c.monthly) << c.kind << "/" << c.variant;
  }
}

// The two lookups miss for different reasons: the first has an unknown region, the second an
// unknown variant in a known region. Both must name what was asked for in the warning.
TEST(CostEstimator, NoPriceGivesNoEstimateAndAWarning) {
  CostEstimator estimator(0.0, prices());
  base::LogCapture log;
  EXPECT_EQ(estimator.estimate_monthly_waste("ec2_volume", "eu-west-1", "gp3", 10.0), std::nullopt);
  EXPECT_EQ(estimator.estimate_monthly_waste("ec2_volume", "us-east-1", "magnetic", 10.0),
            std::nullopt);
  EXPECT_TRUE(log.contains(base::Level::warning, "No list price for ec2_volume/gp3 in eu-west-1"));
  EXPECT_TRUE(
      log.contains(base::Level::warning, "No list price for ec2_volume/magnetic in us-east-1"));

  // The default constructor leaves the snapshot null, and the lookup must then answer empty
  // instead of dereferencing it.
  CostEstimator without_prices;
  EXPECT_EQ(without_prices.estimate_monthly_waste("eip", "us-east-1"), std::nullopt);
}

TEST(CostEstimator, AppliesTheCustomerDiscount) {
  EXPECT_EQ(CostEstimator(0.0, prices()).apply_discount(32.85), 32.85);
  EXPECT_DOUBLE_EQ(CostEstimator(0.15, prices()).apply_discount(100.0), 85.0);
  EXPECT_EQ(CostEstimator(0.15, prices()).apply_discount(0.0), 0.0);
  // The value 1.0 is refused although it is the edge of the range, and NaN although it compares
  // false with both bounds.
  for (double bad : {-0.1, 1.0, 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(CostEstimator{bad}, ValueError) << bad;
}

TEST(CostEstimator, DefaultSnapshotOrNoPricesWithOneWarning) {
  // A value inherited from the environment would replace the bundled prices, so it is cleared
  // first.
  unsetenv(PRICE_SNAPSHOT_ENV);
  auto bundled = CostEstimator::with_default_snapshot(0.1);
  EXPECT_EQ(bundled->discount(), 0.1);
  EXPECT_TRUE(bundled->estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", 20.0));
  // The snapshot is read once per process: estimators and the rules' handles share it.
  EXPECT_EQ(CostEstimator::with_default_snapshot()->snapshot(), bundled->snapshot());
  // Pointer equality is checked, so an equal copy of the snapshot would fail.
  EXPECT_EQ(LazySnapshot().get(), bundled->snapshot());

  // The changed path must take effect even though a snapshot was already shared earlier in this
  // test.
  setenv(PRICE_SNAPSHOT_ENV, "/nonexistent/price-snapshot.json", 1);
  base::LogCapture log;
  auto without = CostEstimator::with_default_snapshot();
  // Cleared right after the call so that later code in this process gets the bundled snapshot
  // again.
  unsetenv(PRICE_SNAPSHOT_ENV);
  // Counted before the estimate at the end of the test, which logs a warning of its own for the
  // missing price.
  EXPECT_EQ(log.at(base::Level::warning).size(), 1u);
  EXPECT_TRUE(log.contains(base::Level::warning, "/nonexistent/price-snapshot.json"));
  EXPECT_EQ(without->snapshot(), nullptr);
  EXPECT_EQ(without->estimate_monthly_waste("ec2_volume", "us-east-1", "gp2", 20.0), std::nullopt);
}

}  // namespace
}  // namespace tallymere::pricing
