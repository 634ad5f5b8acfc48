// AWS-CT-001: CloudTrail trails whose coverage another trail already gives: every
// multi-region trail after the first by name and, beside a multi-region trail, every
// single-region one.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::overprovisioned {

class RedundantCloudTrail final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-CT-001"; }
  std::string resource_type() const override { return "cloudtrail:trail"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  // Called once per account, with the scan's first region: it sees the trails that region
  // lists without shadow trails.
  bool is_global() const override { return true; }

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice to confirm the retained trail's coverage before removing this one; no command.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM: removing a trail stops audit logging for its scope.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace redundant_trail {

// The estimated monthly waste of one redundant trail, in US dollars.
inline constexpr double _COST_PER_EXTRA_TRAIL_MONTHLY = 2.0;

}  // namespace redundant_trail

}  // namespace tallymere::rules::overprovisioned
