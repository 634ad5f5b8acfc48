// AWS-S3-001: empty S3 buckets that no lifecycle configuration looks after, proposed for
// deletion; they cost nothing, so the finding carries no money.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class OrphanedS3Bucket final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-S3-001"; }
  std::string resource_type() const override { return "s3:bucket"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. Only buckets located in
  // `region` are examined.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the bucket after re-checking that it is unversioned and still empty and a typed
  // YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM when the bucket ("Name" of the map) sends event notifications, else LOW; a failed
  // lookup leaves as an AwsError.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::orphaned
