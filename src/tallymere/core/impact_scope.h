// Turning a resource's known downstream dependencies into a blast-radius level.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/schemas.h"

namespace tallymere::core {

// What depends on one resource, as a rule discovered it.
struct DependencyContext {
  bool has_snapshots = false;
  int snapshot_count = 0;  // informational; not graded
  bool is_referenced_by_other_sgs = false;
  bool has_event_notifications = false;
  bool has_active_streams = false;
  std::vector<std::string> referenced_by_resources = {};  // ids of resources that refer to this one
};

// HIGH when other live resources refer to the resource, MEDIUM for indirect dependencies
// (snapshots, event notifications, active streams), else LOW. Keeps no state.
class BlastRadiusAssessor {
 public:
  BlastRadiusLevel assess(const DependencyContext& context) const;
};

}  // namespace tallymere::core
