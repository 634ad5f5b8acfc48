// The IAM actions tallymere needs: per detection rule, and per optional feature, for the
// permission hint of a failed rule and for the generated read-only policies.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tallymere::providers::aws {

// Rule identifier -> the IAM actions its AWS calls need, in a fixed order.
using RulePermissionTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Every detection rule's entry, in table order (by subsystem, then as the rules are listed).
const RulePermissionTable& rule_permission_table();

// The entry of `rule_id`; throws LookupError naming the rule when the table has none.
// A rule module that reads its entry this way fails to load without it.
std::vector<std::string> rule_permissions(const std::string& rule_id);

// The entry of `rule_id`, or `fallback` when the table has none.
std::vector<std::string> rule_permissions_or(const std::string& rule_id,
                                             std::vector<std::string> fallback = {});

// What every scan needs: account lookup and region discovery.
extern const std::vector<std::string> COMMON_PERMISSIONS;
// The AWS price list.
extern const std::vector<std::string> PRICING_PERMISSIONS;
// Compute Optimizer and Cost Optimization Hub recommendations.
extern const std::vector<std::string> INGESTION_PERMISSIONS;
// Athena queries over the Cost and Usage Report and the Glue catalogue behind them. The
// S3 access Athena needs (reading the report's bucket, writing query results) is left to
// a grant scoped to those buckets: these actions go to a statement on every resource.
extern const std::vector<std::string> CUR_PERMISSIONS;
// Organisation scans: listing the accounts and assuming the member role.
extern const std::vector<std::string> ORG_PERMISSIONS;
// The tag lookup of the empty-region probe.
extern const std::vector<std::string> TAGGING_PERMISSIONS;
// Read-only Bedrock access for the Bedrock rules and the Bedrock region probe.
extern const std::vector<std::string> BEDROCK_PERMISSIONS;
// The scan archive's reads and writes; only ever granted on the archive bucket itself.
extern const std::vector<std::string> SCAN_ARCHIVE_PERMISSIONS;

}  // namespace tallymere::providers::aws
