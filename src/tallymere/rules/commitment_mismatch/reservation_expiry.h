// AWS-RI-002: active EC2 Reserved Instances of the region that expire within the look-ahead
// window (60 days unless set), with their monthly commitment, so renewal can be decided in time.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::commitment_mismatch {

// Detect Reserved Instances approaching expiration.
class RIExpirationLookahead final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RI-002"; }
  std::string resource_type() const override { return "ec2:reserved-instance"; }
  core::Category category() const override { return core::Category::COMMITMENT_MISMATCH; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;
  // Regional: every scanned region lists its own reservations.

  // Options read: scan_time, thresholds ("AWS-RI-002": warning_days, a number above 0),
  // account_id. A failed listing leaves; a reservation whose description is malformed is
  // skipped with a warning.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice: renew, convert to a Savings Plan, or let it lapse.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always MEDIUM: on-demand rates apply account-wide after expiry.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace reservation_expiry {

// The look-ahead window, in days, unless the rule's `warning_days` is set.
inline constexpr int _DEFAULT_WARNING_DAYS = 60;

}  // namespace reservation_expiry

}  // namespace tallymere::rules::commitment_mismatch
