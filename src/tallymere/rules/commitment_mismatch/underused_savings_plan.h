// AWS-SP-001: Savings Plans used below 80 % over the look-back window, with their unused
// commitment put per month as the waste.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::commitment_mismatch {

// Detect Savings Plans with low utilization.
class UnderutilizedSavingsPlan final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SP-001"; }
  std::string resource_type() const override { return "ce:savings-plan"; }
  core::Category category() const override { return core::Category::COMMITMENT_MISMATCH; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  bool is_global() const override { return true; }

  // Options read: lookback_days, account_id. One Cost Explorer query; its errors and denials
  // leave.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice: review the plan's terms and right-size it on renewal.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always MEDIUM: commitments price the whole account.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace underused_savings_plan {

// The utilisation threshold, in percent; no setting overrides it.
inline constexpr double _UTILIZATION_THRESHOLD = 80.0;

}  // namespace underused_savings_plan

}  // namespace tallymere::rules::commitment_mismatch
