/*
 * Runs the blast-radius assessor over a table of dependency contexts and compares the level each
 * one gets, including a mix where a direct reference outranks snapshots.
 */
#include "tallymere/core/impact_scope.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallymere::core {
namespace {

TEST(BlastRadiusAssessor, TheStrongestDependencyDecides) {
  struct Case {
    const char* name;
    DependencyContext context;
    BlastRadiusLevel expected;
  };
  // Each row names just the fields it sets and the others keep their defaults, so a level can be
  // traced to those fields. A count of 3 without the has_snapshots flag stays LOW, because the
  // flag is graded and the count is not.
  const std::vector<Case> cases = {
      {"all defaults", {}, BlastRadiusLevel::LOW},
      {"referenced by another group wins over snapshots",
       {.has_snapshots = true, .snapshot_count = 2, .is_referenced_by_other_sgs = true},
       BlastRadiusLevel::HIGH},
      {"referenced by a resource",
       {.referenced_by_resources = {"lt-0abc"}},
       BlastRadiusLevel::HIGH},
      {"snapshot count alone is not graded", {.snapshot_count = 3}, BlastRadiusLevel::LOW},
      {"snapshots without a count", {.has_snapshots = true}, BlastRadiusLevel::MEDIUM},
      {"event notifications", {.has_event_notifications = true}, BlastRadiusLevel::MEDIUM},
      {"active streams", {.has_active_streams = true}, BlastRadiusLevel::MEDIUM},
  };
  const BlastRadiusAssessor assessor;
  for (const auto& c : cases) EXPECT_EQ(assessor.assess(c.context), c.expected) << c.name;
}

}  // namespace
}  // namespace tallymere::core
