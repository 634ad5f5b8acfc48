// AWS-SM-003: SageMaker Studio apps of a billable type left in service for a day or more
// (the "stale_hours" setting), priced at their instance type for a whole month.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class StaleSageMakerStudioApp final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SM-003"; }
  std::string resource_type() const override { return "sagemaker:app"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: cost_estimator, scan_time and thresholds["AWS-SM-003"]["stale_hours"]
  // (default 24; a value that is no number above 0 fails the scan). Tags are not read.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the app after a typed YES, naming its user profile or its space.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: a user can launch the app again; persistent files stay. Makes no AWS call.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::orphaned
