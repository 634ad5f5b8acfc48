// AWS-DDB-002: active provisioned DynamoDB tables whose read or write capacity has no
// Application Auto Scaling target, so they pay for fixed capacity around the clock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules::overprovisioned {

class DynamoDBWithoutAutoscaling final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-DDB-002"; }
  std::string resource_type() const override { return "dynamodb:table"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Register each dimension without scaling as a scalable target (bounds a quarter to four
  // times its units) with a 70 % target-tracking policy.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM for every table.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;

  // Whether a read and a write scalable target are registered for "table/<name>" (one
  // DescribeScalableTargets call); a failed lookup leaves as an AwsError.
  static std::pair<bool, bool> _check_autoscaling(providers::aws::AwsClient& autoscaling,
                                                  const std::string& resource_id);
};

}  // namespace tallymere::rules::overprovisioned
