/*
 * Checks where an hourly price comes from and what is logged on the way, then the arithmetic of
 * the monthly saving. A price file is put in place for each lookup test, and a log capture counts
 * the messages, since the warning is part of the behaviour and must come exactly when the table is
 * used.
 */
#include "tallymere/rules/kit/prices.h"

#include <gtest/gtest.h>

#include "tallymere/pricing/snapshot.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules {
namespace {

const HourlyPriceTable kTable{{"m5.large", 0.096}, {"m5.xlarge", 0.192}};
constexpr const char* kFailure = "Failed to load pricing snapshot for EC2 instance lookup";

// A price snapshot whose ec2_instance prices in eu-west-1 are `prices`.
Json snapshot_with(const Json& prices) {
  // Starts from the full test price list and replaces only the ec2_instance kind, so that kind has
  // prices in eu-west-1 alone.
  Json snapshot = testing::test_price_list();
  snapshot["kinds"]["ec2_instance"] = {{"per", "hour"}, {"prices", {{"eu-west-1", prices}}}};
  return snapshot;
}

TEST(KitPrices, HourlyPriceFromTheSnapshotElseTheTableWithAWarning) {
  const base::Logger logger("tallymere.rules.test");
  struct Case {
    const char* name;
    Json snapshot;  // a string: no readable snapshot
    const char* type;
    std::optional<double> price;
    bool warned, debug;
  };
  // The values differ from the table on purpose: m5.large is 0.2 here and 0.096 there.
  const Json priced = snapshot_with({{"m5.large", 0.2}, {"m5.xlarge", 1}, {"t3.nano", 0.0}});
  for (const Case& c : std::vector<Case>{
           {"the snapshot's price", priced, "m5.large", 0.2, false, false},
           {"an integer price is a real one", priced, "m5.xlarge", 1.0, false, false},
           {"a free type is priced, not unknown", priced, "t3.nano", 0.0, false, false},
           {"not in the snapshot: the table", snapshot_with(Json::object()), "m5.large", 0.096,
            true, false},
           {"snapshot unreadable: the table", "not a price snapshot", "m5.xlarge", 0.192, true,
            true},
           {"known to neither", snapshot_with(Json::object()), "m5.medium", std::nullopt, false,
            false},
           {"unreadable and unknown", "not a price snapshot", "m5.medium", std::nullopt, false,
            true},
       }) {
    SCOPED_TRACE(c.name);
    // File, snapshot and log capture are new for each case, so neither a loaded snapshot nor a
    // message carries over to the next one.
    testing::ScopedPriceFile file(c.snapshot);
    pricing::LazySnapshot snapshot;
    base::LogCapture log;
    const HourlyPriceLookup lookup{snapshot, logger, "ec2_instance", kFailure, kTable};
    EXPECT_EQ(hourly_price(lookup, c.type, "eu-west-1"), c.price);
    const std::string warning = std::string("Using hardcoded us-east-1 price for ") + c.type +
                                " (region eu-west-1 not in snapshot)";
    // The count catches a second or unexpected warning, which the text check below would miss.
    EXPECT_EQ(log.at(base::Level::warning).size(), c.warned ? 1u : 0u);
    EXPECT_EQ(log.contains(base::Level::warning, warning), c.warned);
    // The debug line belongs to an unreadable snapshot only; a type that is merely absent from a
    // readable one must not cause it.
    EXPECT_EQ(log.contains(base::Level::debug, kFailure), c.debug);
    if (c.debug) {
      EXPECT_NE(log.at(base::Level::debug).at(0).exception, "");  // the error's text
    }
  }
}

// Uses one snapshot object for both lookups: the first falls back to the table's 0.096, and once
// the file is readable the second must give 0.107, so a failed load must not be remembered.
TEST(KitPrices, ASnapshotThatFailedToLoadIsReadAgainOnTheNextLookup) {
  const base::Logger logger("tallymere.rules.test");
  testing::ScopedPriceFile file(Json("not a price snapshot"));
  pricing::LazySnapshot snapshot;
  const HourlyPriceLookup lookup{snapshot, logger, "ec2_instance", kFailure, kTable};
  EXPECT_EQ(hourly_price(lookup, "m5.large", "eu-west-1"), 0.096);
  file.write(snapshot_with({{"m5.large", 0.107}}));
  EXPECT_EQ(hourly_price(lookup, "m5.large", "eu-west-1"), 0.107);
}

TEST(KitPrices, MonthlySavingIsNeverBelowZero) {
  const base::Logger logger("tallymere.rules.test");
  struct Case {
    double current, recommended, per_month, saving;
    bool warned;
  };
  // The first row is (0.192 - 0.096) * 730 = 70.08. Equal prices save nothing and stay silent,
  // while the last two rows cost more and so give 0.0 with a warning, for hourly and monthly
  // prices alike.
  for (const Case& c : std::vector<Case>{
           {0.192, 0.096, 730, 70.08, false},
           {0.0832, 0.0416, 730, 30.37, false},
           {0.342, 0.171, 730, 124.83, false},
           {0.1, 0.1, 730, 0.0, false},
           {0.096, 0.192, 730, 0.0, true},
           {10.0, 12.5, 1, 0.0, true},
       }) {
    SCOPED_TRACE(c.current);
    base::LogCapture log;
    EXPECT_EQ(monthly_saving(logger, "AWS-EC2-002", "i-1", "us-east-1", c.current, c.recommended,
                             c.per_month),
              c.saving);
    EXPECT_EQ(log.at(base::Level::warning).size(), c.warned ? 1u : 0u);
  }
  base::LogCapture log;
  // Only the message matters here; it must show the whole price as "10.0", not "10".
  monthly_saving(logger, "AWS-EBS-002", "vol-1", "eu-west-1", 10.0, 12.5, 1);
  EXPECT_TRUE(log.contains(base::Level::warning,
                           "AWS-EBS-002: no saving for vol-1 in eu-west-1: the recommended price "
                           "12.5 is above the current price 10.0"));
}

}  // namespace
}  // namespace tallymere::rules
