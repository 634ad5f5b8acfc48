// AWS-EC2-004: running EC2 instances of nine older families that a newer generation replaces
// (t2 -> t3, m4 -> m6i, ...), graded by how many generations behind they are; no price.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class OlderGenEC2Instance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EC2-004"; }
  std::string resource_type() const override { return "ec2:instance"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: exemption_checker, scan_time and the threshold min_generation_gap (an
  // integer, default 1; any other value fails the scan in every region before any call).
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Checks that the region offers the recommended type, then after a typed YES stops a running
  // instance, changes its type and starts it again (a stopped one is changed and stays
  // stopped); advice when the finding recommends no type.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM: the change needs a stop and a start.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::modernization
