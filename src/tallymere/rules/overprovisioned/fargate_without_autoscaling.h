// AWS-ECS-001: active ECS services on Fargate that want at least one task and have no
// Application Auto Scaling target, so they pay for a fixed task count whatever the demand.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules::overprovisioned {

class ECSFargateServiceWithoutAutoscaling final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-ECS-001"; }
  std::string resource_type() const override { return "ecs:service"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Register the desired count as a scalable target (half to three times it) with a 70 %
  // CPU target-tracking policy.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM for every service.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;

  // Whether any scalable target is registered for the resource id ("service/<cluster>/<name>",
  // one DescribeScalableTargets call); a failed lookup leaves as an AwsError.
  static bool _check_autoscaling(providers::aws::AwsClient& autoscaling,
                                 const std::string& resource_id);
};

}  // namespace tallymere::rules::overprovisioned
