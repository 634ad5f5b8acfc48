// AWS-ELASTICACHE-001: ElastiCache clusters that have run on on-demand nodes for 90 days or
// more while the region holds no active reserved node of their node type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::commitment_mismatch {

class ElastiCacheClustersWithoutReservedNodes final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-ELASTICACHE-001"; }
  std::string resource_type() const override { return "elasticache:cluster"; }
  core::Category category() const override { return core::Category::COMMITMENT_MISMATCH; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: scan_time, account_id. Exempt and parked clusters are reported like any
  // other: buying a reservation changes no resource.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice only: the reservation terms to weigh, from the finding's evidence.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM for every cluster.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace cache_without_reservations {

// The on-demand price of one node-hour of the node type, US dollars; 0.1 for a type the
// module's table lacks.
double _get_hourly_price(std::string_view node_type);

// True when "Owner", else "owner", else "team" holds a value that is not empty (blanks count);
// "Team" is not asked.
bool _has_owner_tag(const Json& tags);

}  // namespace cache_without_reservations

}  // namespace tallymere::rules::commitment_mismatch
