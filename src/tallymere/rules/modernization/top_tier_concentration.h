// AWS-BEDROCK-005: accounts whose Bedrock spend over the last 30 days lies 40% or more on
// top-tier models. An observation for the AI engineering team; no waste, no action.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/rules/kit/bedrock_costs.h"

namespace tallymere::rules::modernization {

class TopTierBedrockConcentration final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-BEDROCK-005"; }
  std::string resource_type() const override { return "bedrock:usage-profile"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  bool is_global() const override { return true; }

  // At most one finding per account. Options read: scan_time, account_id. A Cost Explorer
  // error leaves.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Questions for the team as comment text (OpenOps text only; nothing to run).
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW: the finding proposes nothing.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace top_tier_concentration {

// Positive costs by model: the top-tier model whose identifier, or its part after the first
// ".", a usage type holds (members tried in ascending order), else "other"; and their total
// in the order given. Zero lines and credits are left out.
std::pair<std::map<std::string, double>, double> _aggregate_by_model(
    const std::vector<UsageTypeCost>& costs);

}  // namespace top_tier_concentration

}  // namespace tallymere::rules::modernization
