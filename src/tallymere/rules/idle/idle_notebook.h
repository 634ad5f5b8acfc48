// AWS-SM-001: in-service SageMaker notebook instances whose average CPU over the look-back
// window (7 days unless configured) stays below a threshold (5 % unless configured).
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::idle {

class IdleSageMakerNotebook final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SM-001"; }
  std::string resource_type() const override { return "sagemaker:notebook-instance"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: exemption_checker, cost_estimator, scan_time and the thresholds settings
  // "lookback_days" (default 7) and "cpu_threshold_pct" (default 5.0); a setting that is not
  // a number above 0 is an error. A notebook instance whose tags or CPU cannot be read is
  // passed over with a warning.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Stop (never delete) the notebook instance after a status check and a typed YES; its
  // volume and files stay.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: a stopped notebook instance starts again with its files.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::idle
