// AWS-SM-004: SageMaker training jobs completed within the look-back window that ran without
// managed spot training; advice for future jobs, with the job's on-demand cost and the share
// spot capacity would have saved.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class OnDemandTrainingJobAdvisory final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SM-004"; }
  std::string resource_type() const override { return "sagemaker:training-job"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: exemption_checker, scan_time and thresholds["AWS-SM-004"]["lookback_days"]
  // (days, default 30; a number greater than 0, checked before any call).
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // The same advice for every finding: checkpoint, then turn managed spot training on.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW for every job: the job has finished; the advice touches future jobs only.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace on_demand_training {

// The on-demand price of one training instance hour of the type, in US dollars; 0.275 for a
// type the table lacks.
double _hourly_price(const std::string& instance_type);

}  // namespace on_demand_training

}  // namespace tallymere::rules::modernization
