// AWS-BEDROCK-002: Bedrock provisioned throughput in service on a foundation model that a newer
// version of its family supersedes; advice graded by whether the newer model's model unit is
// cheaper.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules::modernization {

class SupersededBedrockModelPT final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-BEDROCK-002"; }
  std::string resource_type() const override { return "bedrock:provisioned-throughput"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time, account_id. A region without Bedrock gives no
  // findings; a refused throughput listing leaves; a model listing that fails gives one
  // skip warning and no findings for the region.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advisory text on the version switch (OpenOps text only; nothing to run).
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH: a model switch changes what every caller of the throughput gets back.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace superseded_model_pt {

// The module's price loader, created on first use (tests may reset it).
extern pricing::LazySnapshot _snapshot;

// The model identifiers the region lists (ListFoundationModels, one call); a failed call
// leaves as its AwsError.
std::set<std::string> _list_foundation_models(providers::aws::AwsClient& bedrock);

// The newer versions of the model, newest first: those the region lists when it listed any,
// else every newer version in the catalogue.
std::vector<std::string> _candidates(const std::string& model_id,
                                     const std::set<std::string>& available_models);

}  // namespace superseded_model_pt

}  // namespace tallymere::rules::modernization
