/*
 * Checks the text rules for families, gaps and sizes with tables of examples, each failure naming
 * its input. The cases lean towards the edges: extra dots, missing digits, numbers of several
 * digits and gaps that would fall below one.
 */
#include "tallymere/rules/kit/generations.h"

#include <gtest/gtest.h>

namespace tallymere::rules {
namespace {

TEST(KitGenerations, FamiliesOfInstanceTypesAndDbClasses) {
  struct Case {
    const char* type;
    std::optional<std::string> instance, db_class;
  };
  // Each text goes through both functions, because the dot count decides which one accepts it:
  // "db.m4" has one dot and so reads as an EC2 type of family "db", yet is too short for a
  // database class.
  for (const Case& c : std::vector<Case>{
           {"m4.xlarge", "m4", std::nullopt},
           {"i3en.metal", "i3en", std::nullopt},
           {"db.m4.large", std::nullopt, "db.m4"},
           {"db.m4.large.tpc2", std::nullopt, "db.m4"},  // a four-part class keeps two parts
           {"db.m4", "db", std::nullopt},
           {"m4", std::nullopt, std::nullopt},
           {"unknown", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(instance_family(c.type), c.instance) << c.type;
    EXPECT_EQ(db_class_family(c.type), c.db_class) << c.type;
  }
}

TEST(KitGenerations, TheGapIsTheDifferenceOfTheFirstDigitsAndAtLeastOne) {
  struct Case {
    const char* from;
    const char* to;
    int gap;
  };
  for (const Case& c : std::vector<Case>{
           {"t2", "t3", 1},
           {"m3", "m6i", 3},
           {"m4", "m6i", 2},
           {"i3", "i3en", 1},  // same generation, raised to 1
           {"m6i", "m4", 1},   // an older successor too
           {"db.m4", "db.m6i", 2},
           {"db.t2", "db.t3", 1},
           {"x", "m6i", 1},  // no digits
           {"m10", "m12", 2},
       }) {
    EXPECT_EQ(generation_gap(c.from, c.to), c.gap) << c.from << " -> " << c.to;
  }
}

TEST(KitGenerations, TheSameSizeInTheNewFamilyAndTheGapSignal) {
  EXPECT_EQ(same_size_in("m4.10xlarge", "m4", "m6i"), "m6i.10xlarge");
  EXPECT_EQ(same_size_in("i3.metal", "i3", "i3en"), "i3en.metal");
  EXPECT_EQ(same_size_in("db.m4.large.tpc2", "db.m4", "db.m6i"), "db.m6i.large.tpc2");

  const core::ConfidenceSignal two = generation_gap_signal(2);
  EXPECT_EQ(two.name, "generation_gap");
  EXPECT_EQ(two.value, 2);
  EXPECT_EQ(two.weight, 0.6);
  // Exact equality holds here because the expected value comes from the same division as the
  // score.
  EXPECT_EQ(two.score, 2 / 3.0);
  // 5 / 3.0 is above one, so the cap applies.
  EXPECT_EQ(generation_gap_signal(5).score, 1.0);
}

}  // namespace
}  // namespace tallymere::rules
