// AWS-SECRETS-001: Secrets Manager secrets nobody has read for 90 days or more, or ever;
// each is billed a flat monthly fee. Advice only: the proposal holds no command to run.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class UnusedSecret final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SECRETS-001"; }
  std::string resource_type() const override { return "secretsmanager:secret"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. Works from the listing alone
  // (never a secret's value); a failed listing leaves.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Preconditions, a restore command as the rollback step and a risk summary; no script.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always HIGH: an application still reading the secret would fail. Makes no AWS call.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace unused_secret {

// Tags of a secret's tag list; an entry without "Key" or "Value" counts it as empty text.
Json _extract_tags(const Json& tag_list);

}  // namespace unused_secret

}  // namespace tallymere::rules::orphaned
