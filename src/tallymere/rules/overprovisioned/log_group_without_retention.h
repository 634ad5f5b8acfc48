// AWS-CWL-002: CloudWatch Logs log groups that hold data but no retention setting, so they
// keep every event forever.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::overprovisioned {

class NoRetentionLogGroup final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-CWL-002"; }
  std::string resource_type() const override { return "logs:log-group"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // A 90-day retention after re-checking the group and a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW: a retention setting changes nothing that reads the group.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace log_group_without_retention {

// US dollars per GB (2^30 bytes) of stored log data per month.
inline constexpr double _CWL_STORAGE_PRICE_PER_GB = 0.03;

}  // namespace log_group_without_retention

}  // namespace tallymere::rules::overprovisioned
