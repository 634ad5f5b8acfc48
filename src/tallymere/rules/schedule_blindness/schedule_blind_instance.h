// AWS-EC2-003: running EC2 instances without a schedule tag whose hourly CPU over the last 14
// days follows office hours (busy Monday to Friday 08:00-20:00 UTC, idle the rest).
#pragma once

#include <string>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/core/rule_core.h"

namespace tallymere::rules::schedule_blindness {

class ScheduleBlindEC2Instance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EC2-003"; }
  std::string resource_type() const override { return "ec2:instance"; }
  core::Category category() const override { return core::Category::SCHEDULE_BLINDNESS; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, account_id. The exemption test and the CPU window are
  // taken at the moment each instance is judged, not at the scan time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // A "Schedule" tag of "office-hours" on the instance, as one command and as Terraform.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM for every instance: stopping it at night needs its owners' agreement.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace schedule_blind_instance {

// Monday to Friday, from 08:00 up to 20:00, on the time's own clock (no conversion to UTC).
bool _is_business_hours(const base::DateTime& at);

// True when a tag key, lower-cased, is one that a scheduler or an Auto Scaling group sets
// ("schedule", "auto:start", "auto:stop", "tallymere:schedule", "aws:autoscaling:groupname");
// values are not looked at.
bool _has_schedule_tags(const Json& tags);

}  // namespace schedule_blind_instance

}  // namespace tallymere::rules::schedule_blindness
