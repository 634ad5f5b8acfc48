/*
 * Grades a resource by its strongest known dependency: direct references are tested before
 * indirect ones, so a referenced resource with snapshots is HIGH, not MEDIUM.
 */
#include "tallymere/core/impact_scope.h"

#include "tallymere/base/modules.h"

namespace tallymere::core {

BlastRadiusLevel BlastRadiusAssessor::assess(const DependencyContext& context) const {
  if (context.is_referenced_by_other_sgs || !context.referenced_by_resources.empty())
    return BlastRadiusLevel::HIGH;
  if (context.has_snapshots || context.has_event_notifications || context.has_active_streams)
    return BlastRadiusLevel::MEDIUM;
  return BlastRadiusLevel::LOW;
}

}  // namespace tallymere::core

TALLYMERE_MODULE_INIT {}
