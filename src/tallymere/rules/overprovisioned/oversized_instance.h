// AWS-EC2-002: running EC2 instances whose CPU use over the last 14 days fits the next
// smaller size of their family. The module also holds the EC2 size ladder and the hourly
// price lookup that the schedule-blind EC2 rule shares.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/rules/kit/prices.h"

namespace tallymere::rules::overprovisioned {

class OversizedEC2Instance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-EC2-002"; }
  std::string resource_type() const override { return "ec2:instance"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Stop, change to the recommended type and start again, after checking that the region
  // offers the type and a typed YES; advice when the finding recommends no type.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM: a resize needs a stop and a start.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The EC2 sizing and pricing helpers; they make no AWS call.
namespace oversized_instance {

// The size ladder, smallest first.
inline constexpr std::array<std::string_view, 13> _INSTANCE_SIZES{
    "nano",    "micro",   "small",    "medium",   "large",    "xlarge", "2xlarge",
    "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge", "metal"};
// On-demand us-east-1 prices of 102 instance types, US dollars per hour: the fallback for
// every region the snapshot does not price.
extern const HourlyPriceTable _HOURLY_PRICES_US_EAST_1;
// Hours in a month: an hourly amount times 730 is a monthly one.
inline constexpr int _HOURS_PER_MONTH = 730;

// The module's price-snapshot handle, and its loader (created on first use).
extern pricing::LazySnapshot _snapshot;
std::shared_ptr<const pricing::SnapshotLoader> _get_snapshot();

// The next smaller size of the same family ("m5.xlarge" -> "m5.large"); nullopt when the
// type is not "family.size", its size is not on the ladder (case counts) or is the smallest.
// The result need not exist (m5.large -> m5.medium).
std::optional<std::string> _get_next_size_down(std::string_view instance_type);

// The on-demand hourly price of the type in the region: the snapshot's "ec2_instance" price,
// else the built-in us-east-1 table with a warning, else nullopt.
std::optional<double> _get_hourly_price(std::string_view instance_type,
                                        std::string_view region = "us-east-1");

// Tags of an instance's tag list; an entry without "Key" or "Value" is a LookupError.
Json _extract_tags(const Json& tag_list);

}  // namespace oversized_instance

}  // namespace tallymere::rules::overprovisioned
