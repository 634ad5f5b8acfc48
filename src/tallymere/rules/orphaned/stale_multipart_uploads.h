// AWS-S3-003: S3 buckets holding incomplete multipart uploads started a week or more ago that
// no enabled lifecycle rule aborts; their parts are billed as storage nobody can use.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class IncompleteMultipartUploads final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-S3-003"; }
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
  // A lifecycle rule that aborts incomplete uploads 7 days after they start, put only over a
  // configuration holding no other rule.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: aborting incomplete uploads leaves every completed object alone.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::orphaned
