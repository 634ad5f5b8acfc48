// AWS-BEDROCK-003: custom (fine-tuned) and imported Bedrock models at least 30 days old that
// were invoked at most 10 times in the last 30 days; each finding carries its stamped proposal.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::orphaned {

class UnusedCustomBedrockModel final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-BEDROCK-003"; }
  std::string resource_type() const override { return "bedrock:custom-model"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  bool is_global() const override { return false; }

  // Options read: exemption_checker, scan_time, account_id ("unknown" when absent). A region
  // where Bedrock is not offered gives no finding; any other listing failure leaves.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the model after a typed DELETE; the texts warn that this cannot be undone.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always HIGH: the training that produced a model cannot be replayed. Makes no AWS call.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::orphaned
