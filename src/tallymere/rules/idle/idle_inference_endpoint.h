// AWS-SM-002: in-service SageMaker inference endpoints whose production variants received no
// invocation over the look-back window (7 days unless configured).
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::idle {

class IdleSageMakerEndpoint final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SM-002"; }
  std::string resource_type() const override { return "sagemaker:endpoint"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: exemption_checker, cost_estimator, scan_time and the thresholds setting
  // "lookback_days" (default 7; a setting that is not a whole number above 0 is an error).
  // Invocations are read per production variant and summed; an endpoint of serverless
  // variants only costs nothing while idle and is not reported. An endpoint whose tags,
  // description or invocations cannot be read is passed over with a warning.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the endpoint (its configuration and model stay, for redeploying) after a status
  // check and a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always MEDIUM: callers may still hold the endpoint's address.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::idle
