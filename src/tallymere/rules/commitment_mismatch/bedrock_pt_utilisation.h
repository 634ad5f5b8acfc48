// AWS-BEDROCK-001: Bedrock provisioned throughput in service whose hourly utilisation over the
// last 14 days stays below 80 % at the 95th percentile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"

namespace tallymere::rules::commitment_mismatch {

class UnderUtilisedBedrockPT final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-BEDROCK-001"; }
  std::string resource_type() const override { return "bedrock:provisioned-throughput"; }
  core::Category category() const override { return core::Category::COMMITMENT_MISMATCH; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time, account_id.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the throughput after checking it is in service and a typed YES; the script warns
  // that a commitment term may still be charged.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM: no data is lost, but traffic needs an on-demand fallback.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace bedrock_pt_utilisation {

// The module's handle on the price snapshot (tests may reset it).
extern pricing::LazySnapshot _snapshot;

// The nearest-rank 95th percentile: the value at index floor(0.95 * N) of the sorted values,
// never past the last; nullopt for no values.
std::optional<double> _compute_p95(std::vector<double> values);

}  // namespace bedrock_pt_utilisation

}  // namespace tallymere::rules::commitment_mismatch
