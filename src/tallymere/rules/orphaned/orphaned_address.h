// AWS-EIP-001: Elastic IP addresses associated with nothing, billed while they serve nothing.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class OrphanedElasticIP final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EIP-001"; }
  std::string resource_type() const override { return "ec2:eip"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Release the address after re-checking that it is still unassociated and a typed YES;
  // advice only when the finding names no allocation ("eipalloc-...").
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: nothing depends on an unassociated address. Makes no AWS call.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::orphaned
