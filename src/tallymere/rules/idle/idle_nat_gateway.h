// AWS-NGW-001: available NAT gateways that sent less than 1 MiB to their destinations over
// the last 14 days.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::idle {

class IdleNATGateway final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-NGW-001"; }
  std::string resource_type() const override { return "ec2:nat-gateway"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the gateway once no route table routes through it, after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH while a route table routes through the gateway ("NatGatewayId" of the map), else
  // MEDIUM; a failed lookup leaves as an AwsError.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers and state.
namespace idle_nat_gateway {

// The module's price loader, created on first use (tests may reset it).
extern pricing::LazySnapshot _ngw_snapshot;
std::shared_ptr<const pricing::SnapshotLoader> _get_ngw_snapshot();

// Hourly list price of a NAT gateway in the region: the snapshot's "nat_gateway" price, else
// 0.045 with a warning.
double _get_ngw_hourly_price(const std::string& region);

// Tags of a gateway's tag list.
Json _extract_tags(const Json& tag_list);

// OWNED when an owner or creator tag holds a value that is not blank, else UNOWNED.
core::OwnershipSignal _determine_ownership(const Json& tags);

// How many route tables hold a route through the gateway (one filtered call); a failed
// call leaves as an AwsError.
int _route_tables_reference_ngw(providers::aws::AwsClient& ec2, const std::string& ngw_id);

}  // namespace idle_nat_gateway

}  // namespace tallymere::rules::idle
