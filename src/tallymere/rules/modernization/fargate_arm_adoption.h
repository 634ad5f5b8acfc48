// AWS-ECS-002: task definitions that Fargate services run on X86_64, where ARM64 (Graviton)
// tasks of the same size cost about 20% less. Advice only: images must be rebuilt for ARM64.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class ECSTasksNotUsingGraviton final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-ECS-002"; }
  std::string resource_type() const override { return "ecs:task-definition"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Each task definition of a Fargate service, judged once per call for the first service
  // met that runs it. Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Preconditions, the rollback to the previous revision and the risk; no command to run.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH for every task definition: an architecture change touches every task.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace fargate_arm_adoption {

// "family:revision" of a task definition ("family" alone without a revision other than 0;
// the ARN's last path segment without a family).
std::string _task_definition_label(const Json& task_definition, const std::string& arn);

}  // namespace fargate_arm_adoption

}  // namespace tallymere::rules::modernization
