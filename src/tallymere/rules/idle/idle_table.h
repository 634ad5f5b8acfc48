// AWS-DDB-001: active DynamoDB tables that consumed no read or write capacity in the last
// 30 days.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::idle {

class IdleDynamoDBTable final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-DDB-001"; }
  std::string resource_type() const override { return "dynamodb:table"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice only (a comment text in `openops`): back up, check users, then delete.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always HIGH: deleting a table loses its data.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;

  // The "Sum" statistic of one metric over [start_time, end_time], summed over the daily
  // datapoints from the integer 0 (a datapoint without "Sum" adds 0.0); a failed read leaves
  // as an AwsError, a datapoint with a negative statistic as a ValueError.
  static Json _get_cw_sum(providers::aws::AwsClient& cw, const std::string& namespace_,
                          const std::string& metric_name, const Json& dimensions,
                          const base::DateTime& start_time, const base::DateTime& end_time);
  // Monthly list cost of the table: provisioned capacity for "PROVISIONED" (negative units
  // count as 0), else its storage; rounded to 4 decimals, nullopt when not above 0.
  static std::optional<double> _estimate_monthly_waste(const std::string& billing_mode,
                                                       double read_capacity_units,
                                                       double write_capacity_units,
                                                       double table_size_bytes);
};

// The module's helpers.
namespace idle_table {

// Tags of a list_tags_of_resource answer's "Tags" list.
Json _extract_tags(const Json& tag_list);

}  // namespace idle_table

}  // namespace tallymere::rules::idle
