// AWS-RS-001: available Redshift clusters with no scheduled action that pauses or resumes
// them, so they run, and are billed, around the clock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules::schedule_blindness {

class ScheduleBlindRedshiftCluster final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RS-001"; }
  std::string resource_type() const override { return "redshift:cluster"; }
  core::Category category() const override { return core::Category::SCHEDULE_BLINDNESS; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice only: what to check before scheduling pauses; no command.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM for every cluster: a pause stops all queries.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace schedule_blind_warehouse {

// The on-demand price of one node-hour of the node type, US dollars; 1.0 for a type the
// module's table lacks.
double _get_hourly_price(std::string_view node_type);

// True when the cluster has a scheduled action of type PauseCluster or, failing that,
// ResumeCluster (whatever its state); the first page of each lookup is judged. A lookup that
// fails leaves as its AwsError, unless the other one found an action.
bool _has_pause_schedule(providers::aws::AwsClient& redshift, const std::string& cluster_id);

}  // namespace schedule_blind_warehouse

}  // namespace tallymere::rules::schedule_blindness
