// AWS-EBS-001: EBS volumes attached to nothing ("available"), billed for their size while
// nothing uses them, with the waste they have cost since they were created.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class OrphanedEBSVolume final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EBS-001"; }
  std::string resource_type() const override { return "ec2:volume"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the volume after re-checking that it is still available and a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM when the account holds snapshots of the volume ("VolumeId" of the map), else LOW;
  // a failed lookup leaves as an AwsError.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::orphaned
