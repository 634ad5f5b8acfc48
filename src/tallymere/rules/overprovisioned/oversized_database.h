// AWS-RDS-001: available RDS DB instances whose average CPU over the last 14 days stays
// under 10 %, with the saving of the next smaller class of their family.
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

class OversizedRDSInstance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RDS-001"; }
  std::string resource_type() const override { return "rds:db-instance"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // The class change for the next maintenance window, after a state check and a typed YES;
  // advice when the finding recommends no class.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH: every connected application feels a resize.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The RDS sizing and pricing helpers; they make no AWS call.
namespace oversized_database {

// The size ladder of DB instance classes, smallest first.
inline constexpr std::array<std::string_view, 11> _RDS_SIZES{
    "micro",   "small",   "medium",   "large",    "xlarge",  "2xlarge",
    "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge"};
// On-demand us-east-1 prices of 21 classes, US dollars per hour: the fallback in every region.
extern const HourlyPriceTable _RDS_HOURLY_PRICES;
inline constexpr int _HOURS_PER_MONTH = 730;

// The module's own price-snapshot handle, and its loader (created on first use).
extern pricing::LazySnapshot _rds_snapshot;
std::shared_ptr<const pricing::SnapshotLoader> _get_rds_snapshot();

// The on-demand hourly price of the class in the region: the snapshot's "rds_instance"
// price, else the built-in us-east-1 table with a warning, else nullopt.
std::optional<double> _get_rds_hourly_price(std::string_view instance_class,
                                            std::string_view region = "us-east-1");

// The next smaller class of the same family ("db.m5.xlarge" -> "db.m5.large"); nullopt unless
// the class is "db.family.size" with a size on the ladder above its first rung.
std::optional<std::string> _get_next_rds_size_down(std::string_view instance_class);

// Tags of an RDS tag list: an entry without "Key" is filed under "", one without "Value"
// holds "".
Json _extract_tags(const Json& tag_list);

}  // namespace oversized_database

}  // namespace tallymere::rules::overprovisioned
