// AWS-BEDROCK-004: regions whose on-demand Bedrock traffic of the last 14 days falls almost
// wholly (95 %) into a few hours of the day (at most 4), the shape of a batch job.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::overprovisioned {

class BatchCompatibleBedrockTraffic final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-BEDROCK-004"; }
  std::string resource_type() const override { return "bedrock:on-demand-usage"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time, account_id. At most one finding, whose
  // stamped remediation is attached; a failed model read or cost query skips the region.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // A checklist for moving the traffic to batch inference; no command.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM: batch inference changes how the application waits for answers.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace batch_compatible_traffic {

inline constexpr int _LOOKBACK_DAYS = 14;
inline constexpr double _CONCENTRATION_THRESHOLD = 0.95;
inline constexpr int _WINDOW_HOURS = 4;
inline constexpr double _MIN_MEDIUM_SPEND_USD = 100.0;
inline constexpr double _BATCH_SAVINGS_RATIO = 0.5;

// The hour of day (0-23) of a datapoint's "Timestamp" as written, without applying its
// offset ("Z" reads as "+00:00"); 0 when it does not parse.
int _timestamp_to_hour(const Json& timestamp);

// The smallest window of consecutive hours (wrapping past midnight) whose best placement
// holds at least _CONCENTRATION_THRESHOLD of an hourly profile's invocations, with the
// share it holds; (0.0, 24) for a profile without traffic.
std::pair<double, int> _compute_concentration(const std::map<int, double>& hourly_totals);

}  // namespace batch_compatible_traffic

}  // namespace tallymere::rules::overprovisioned
