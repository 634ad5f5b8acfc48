// AWS-EBS-003: io1 EBS volumes, which io2 replaces in place at the same price; the proposal is
// one online volume modification.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class Io1ToIo2Migration final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EBS-003"; }
  std::string resource_type() const override { return "ec2:volume"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Changes the volume to io2 online, once a fresh read shows it is still an in-use or
  // available io1 volume.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW: the change is online and needs no detach.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::modernization
