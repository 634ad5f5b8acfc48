// AWS-RS-002: available Redshift clusters whose average CPU stayed below 5 % and average
// database connections below 1 over the last 14 days.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::idle {

class IdleRedshiftCluster final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RS-002"; }
  std::string resource_type() const override { return "redshift:cluster"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  // The table's entry; empty (the module still loads) when the table has none.
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. Each finding carries its
  // stamped proposal. A cluster whose CPU or connections cannot be read is passed over with a
  // warning.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice without commands: checks to make before acting on an idle cluster.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always HIGH: a cluster holds analytical data.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace idle_warehouse_cluster {

// On-demand price of one node-hour of the node type; 1.0 for a type missing from the table.
double _get_hourly_price(const std::string& node_type);

// Tags of a cluster's tag list.
Json _extract_tags(const Json& tag_list);

// OWNED when an owner or creator tag holds a value that is not blank, else UNOWNED.
core::OwnershipSignal _determine_ownership(const Json& tags);

}  // namespace idle_warehouse_cluster

}  // namespace tallymere::rules::idle
