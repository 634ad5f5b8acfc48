// AWS-CWL-001: CloudWatch Logs log groups that receive nothing: no stream at all, or no
// event for more than 30 days.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::idle {

class IdleCloudWatchLogGroup final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-CWL-001"; }
  std::string resource_type() const override { return "logs:log-group"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. Stored bytes are priced
  // through the cost estimator. A group whose streams or tags cannot be read is passed over
  // with a warning ("tag_fetch_failed" stays in the evidence, always false).
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the group after a typed YES, with a one-day retention as the milder option; a
  // name that sanitising changes (log group names may hold "#") gets advice instead.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: nothing depends on a log group.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::idle
