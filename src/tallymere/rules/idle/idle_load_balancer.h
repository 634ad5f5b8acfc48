// AWS-ELB-001: application, network and gateway load balancers without a healthy target
// and without traffic over the last 14 days.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::idle {

class IdleLoadBalancer final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-ELB-001"; }
  std::string resource_type() const override { return "elbv2:loadbalancer"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the balancer after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always MEDIUM: DNS records or clients may still point at a balancer.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers and state.
namespace idle_load_balancer {

// The module's price loader, created on first use (tests may reset it).
extern pricing::LazySnapshot _elb_snapshot;
std::shared_ptr<const pricing::SnapshotLoader> _get_elb_snapshot();

// Hourly list price of one balancer of the (lower-cased) type in the region: the snapshot's
// "elb" price of its variant (alb, nlb, gateway), else the built-in price with a warning.
double _get_lb_hourly_price(const std::string& lb_type, const std::string& region);

// The tags of one balancer (describe_tags); a failed read leaves as an AwsError.
Json _extract_tags_from_elbv2(providers::aws::AwsClient& elbv2, const std::string& resource_arn);

// OWNED when an owner or creator tag holds a value that is not blank, else UNOWNED.
core::OwnershipSignal _determine_ownership(const Json& tags);

// The CloudWatch "LoadBalancer" dimension: the ARN after its first "loadbalancer/"
// ("app/name/id"), or the whole ARN when it holds none.
std::string _get_lb_name_from_arn(const std::string& arn);

}  // namespace idle_load_balancer

}  // namespace tallymere::rules::idle
