// AWS-ECR-001: ECR repositories without a lifecycle policy, whose images pile up and are billed
// as storage without end; sized and priced from every image they hold.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class ECRNoLifecyclePolicy final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-ECR-001"; }
  std::string resource_type() const override { return "ecr:repository"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. A failed repository listing
  // leaves.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // A policy that expires untagged images 14 days after their push, put after a typed YES and
  // only while the repository still has no policy.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: images that running containers use are tagged and kept. Makes no AWS call.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace registry_without_lifecycle {

// Tags of an ECR tag list; an entry without "Key" or "Value" counts it as empty text.
Json _extract_tags(const Json& tag_list);

}  // namespace registry_without_lifecycle

}  // namespace tallymere::rules::orphaned
