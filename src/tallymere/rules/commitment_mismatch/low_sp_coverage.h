// AWS-SP-002: an account whose Savings Plans cover less than 60 % of its eligible spend over
// the look-back window while at least $100 of it goes uncovered.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::commitment_mismatch {

// Detect accounts with low Savings Plans coverage.
class LowSavingsPlanCoverage final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SP-002"; }
  std::string resource_type() const override { return "ce:savings-plan-coverage"; }
  core::Category category() const override { return core::Category::COMMITMENT_MISMATCH; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  bool is_global() const override { return true; }

  // Options read: lookback_days, account_id. One Cost Explorer query; its errors and denials
  // leave. At most one finding.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice: evaluate Compute Savings Plans for stable workloads.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: the finding names no resource that could change.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace low_sp_coverage {

// Coverage at or above this percentage gives no finding.
inline constexpr double _COVERAGE_THRESHOLD = 60.0;
// Less uncovered spend than this over the window, in US dollars, gives no finding.
inline constexpr double _MIN_UNCOVERED_SPEND = 100.0;
// The share of the uncovered spend that Compute Savings Plans would save.
inline constexpr double _ESTIMATED_SAVINGS_PCT = 0.3;

}  // namespace low_sp_coverage

}  // namespace tallymere::rules::commitment_mismatch
