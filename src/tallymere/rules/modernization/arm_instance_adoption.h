// AWS-EC2-005: running x86_64 EC2 instances of fifteen families with a Graviton (ARM64)
// counterpart; advice only, since whether the workload runs on ARM is unknown.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class GravitonAdoption final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EC2-005"; }
  std::string resource_type() const override { return "ec2:instance"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice only: what to test before moving to ARM, and how to move back.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH: x86 binaries do not run on ARM.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::modernization
