// AWS-RI-001: Reserved Instances whose utilisation over the look-back window lies below a
// threshold (80 % unless set), priced as the monthly cost of their unused hours.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::commitment_mismatch {

class UnderutilizedReservedInstance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RI-001"; }
  std::string resource_type() const override { return "ce:reservation"; }
  core::Category category() const override { return core::Category::COMMITMENT_MISMATCH; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;
  bool is_global() const override { return true; }

  // Options read: lookback_days, thresholds ("AWS-RI-001": utilization_threshold, a number
  // above 0), account_id. One Cost Explorer query; its errors and denials leave.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice: sell the reservation on the RI Marketplace or modify it.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always MEDIUM: commitments price the whole account.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace underused_reservation {

// The utilisation threshold, in percent, unless the rule's `utilization_threshold` is set.
inline constexpr double _UTILIZATION_THRESHOLD = 80.0;

}  // namespace underused_reservation

}  // namespace tallymere::rules::commitment_mismatch
