// AWS-EC2-001: EC2 instances stopped for at least `idle_days` days, whose EBS volumes are
// still billed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::idle {

class IdleEC2Instance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EC2-001"; }
  std::string resource_type() const override { return "ec2:instance"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: exemption_checker, cost_estimator, scan_time and the thresholds setting
  // "idle_days" (default 7; a setting that is not a number above 0 is an error).
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Terminate the instance after a state check and a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW: the volumes outlive the instance.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace idle_instance {

// Tags of an instance's tag list.
Json _extract_tags(const Json& tag_list);

// The stop time written into "StateTransitionReason" ("User initiated (2026-01-15 10:30:00
// GMT)") as an aware UTC time; nullopt when there is none or it is no valid time.
std::optional<base::DateTime> _parse_stop_time(const Json& instance);

}  // namespace idle_instance

}  // namespace tallymere::rules::idle
