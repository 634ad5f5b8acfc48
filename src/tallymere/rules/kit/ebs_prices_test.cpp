/*
 * Checks where the EBS snapshot price comes from and what is logged on the way, using temporary
 * price files. The first test runs listed, free, unlisted and unreadable prices through one lookup
 * each; the second reuses one loader to show that a failed load is not remembered.
 */
#include "tallymere/rules/kit/ebs_prices.h"

#include <gtest/gtest.h>

#include "tallymere/pricing/snapshot.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules {
namespace {

using testing::test_price_list;

TEST(KitEbsPrices, SnapshotStoragePriceFromTheSnapshotElseTheFallbackWithAWarning) {
  const base::Logger logger("tallymere.rules.test");
  Json free = test_price_list();
  free["kinds"]["ebs_snapshot"]["prices"]["us-east-1"]["_default"] = 0;
  struct Case {
    const char* name;
    std::optional<Json> prices;  // nullopt: no readable snapshot file
    const char* region;
    double price;
    bool warned, debug;
  };
  // The listed price equals the fallback, so in the first case only the missing warning proves
  // that the file was used. An unlisted region warns without the debug line, since the file itself
  // loaded.
  for (const Case& c : std::vector<Case>{
           {"listed", test_price_list(), "us-east-1", 0.05, false, false},
           {"free is a price", free, "us-east-1", 0.0, false, false},
           {"region not listed", test_price_list(), "sa-east-1", 0.05, true, false},
           {"snapshot unreadable", std::nullopt, "eu-west-1", 0.05, true, true},
       }) {
    SCOPED_TRACE(c.name);
    // A bare JSON string is no valid price list, so loading it fails.
    testing::ScopedPriceFile file(c.prices.value_or(Json("not a price snapshot")));
    pricing::LazySnapshot snapshot;
    base::LogCapture log;
    EXPECT_EQ(ebs_snapshot_price_per_gb(snapshot, logger, c.region), c.price);
    EXPECT_EQ(log.contains(base::Level::warning,
                           std::string("Using hardcoded fallback price $0.050/GB for EBS "
                                       "snapshot in ") +
                               c.region),
              c.warned);
    EXPECT_EQ(
        log.contains(base::Level::debug, "Failed to load pricing snapshot for EBS snapshot lookup"),
        c.debug);
  }
}

TEST(KitEbsPrices, ALoaderThatFailedIsCreatedAgainOnTheNextLookup) {
  const base::Logger logger("tallymere.rules.test");
  testing::ScopedPriceFile file(Json("not a price snapshot"));
  pricing::LazySnapshot snapshot;
  EXPECT_EQ(ebs_snapshot_price_per_gb(snapshot, logger, "us-east-1"), 0.05);
  Json cheap = test_price_list();
  // 0.04 differs from the fallback of 0.05, so the second lookup can only get it from the
  // rewritten file.
  cheap["kinds"]["ebs_snapshot"]["prices"]["us-east-1"]["_default"] = 0.04;
  file.write(cheap);
  EXPECT_EQ(ebs_snapshot_price_per_gb(snapshot, logger, "us-east-1"), 0.04);
}

}  // namespace
}  // namespace tallymere::rules
