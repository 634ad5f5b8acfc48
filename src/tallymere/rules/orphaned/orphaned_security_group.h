// AWS-SG-001: security groups, other than "default", that no network interface uses and no
// rule of any group of the region references.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class OrphanedSecurityGroup final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SG-001"; }
  std::string resource_type() const override { return "ec2:security-group"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the group after re-checking that no interface uses it and a typed YES; never
  // safe to automate, as launch templates and configurations may still name the group.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH when the map's "is_referenced" is true, else LOW; makes no AWS call.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace orphaned_security_group {

// Every group id that a "UserIdGroupPairs" entry of an inbound or outbound permission of one
// of the groups names.
std::unordered_set<std::string> _referenced_group_ids(const Json& groups);

}  // namespace orphaned_security_group

}  // namespace tallymere::rules::orphaned
