// AWS-EBS-002: attached EBS volumes on a costlier type than their use needs: every gp2
// volume, and io1 or io2 volumes whose operations per second stay under a threshold; gp3
// would serve them for less.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::overprovisioned {

class WrongTypeEBSVolume final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EBS-002"; }
  std::string resource_type() const override { return "ec2:volume"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;
  std::vector<core::RuleSetting> settings() const override;

  // Options read: exemption_checker, cost_estimator, scan_time, and the whole number
  // thresholds["AWS-EBS-002"]["io_threshold"] (operations per second, default 100), read
  // once the region lists a volume.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // An online change to the recommended type after a state check and a typed YES; a large
  // gp2 volume keeps its baseline IOPS and throughput on gp3.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW: nothing depends on a volume's type.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace wrong_volume_type {

// Tags of a volume's tag list; an entry without "Key" or "Value" is a LookupError.
Json _extract_tags(const Json& tag_list);

}  // namespace wrong_volume_type

}  // namespace tallymere::rules::overprovisioned
