/*
 * Finds active DynamoDB tables that consumed no read or write capacity in the last 30 days,
 * estimates their monthly cost and words the advice for removing them. A scan lists the table
 * names; evaluate then describes each table, reads its tags and sums two metrics, stopping at the
 * first reason not to report. Two static methods do the metric sum and the pricing. Deleting a
 * table loses its data, so the impact is rated HIGH throughout and the remediation holds comment
 * lines only, with no script to run.
 */
#include "tallymere/rules/idle/idle_table.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/core/evidence_grade.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/tags.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

using namespace idle_table;

const base::Logger logger("tallymere.rules.idle.idle_table");
constexpr const char* kRuleId = "AWS-DDB-001";
// Serves as the metric window and as the yardstick for the table's age. The evidence keys ending
// in _30d and the texts in api_calls repeat the number, so change them along with it.
constexpr int kLookbackDays = 30;
constexpr int kHoursPerMonth = 730;
// List prices in US dollars: provisioned capacity per unit-hour, storage per GiB-month.
constexpr double kReadCapacityUnitHour = 0.00013;
constexpr double kWriteCapacityUnitHour = 0.00065;
// Used only for tables that are not on provisioned capacity.
constexpr double kStorageGbMonth = 0.25;

// Null means there is nothing to report. A failed call leaves as an exception, which scan turns
// into a skip of this one table.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& dynamodb,
                          providers::aws::AwsClient& cw, const std::string& table_name) {
  const Json described = dynamodb.call("describe_table", {{"TableName", table_name}});
  const Json& table = object_or_empty(described, "Table");
  const std::string table_arn = text_or(table, "TableArn", "");
  // Kept as Json so that the evidence shows the count in the form AWS sent it; a missing value
  // counts as 0.
  const Json item_count = number_field(table, "ItemCount").value_or(0);
  const Json size_bytes = number_field(table, "TableSizeBytes").value_or(0);
  // A table in another state, such as one being created or deleted, is left alone, and so is one
  // without a status.
  if (text_or(table, "TableStatus", "") != "ACTIVE") return nullptr;
  const std::optional<base::DateTime> created = datetime_or_none(table, "CreationDateTime");
  // DynamoDB leaves the summary out for tables that have never been on demand, so its absence
  // means provisioned capacity.
  const std::string billing_mode =
      text_or(object_or_empty(table, "BillingModeSummary"), "BillingMode", "PROVISIONED");
  const Json& throughput = object_or_empty(table, "ProvisionedThroughput");
  const Json read_units = number_field(throughput, "ReadCapacityUnits").value_or(0);
  const Json write_units = number_field(throughput, "WriteCapacityUnits").value_or(0);

  // Without an ARN no tags can be asked for. The table then counts as untagged: no exemption
  // applies and it has no owner.
  Json tags = table_arn.empty() ? Json::object() : dynamodb_tags(dynamodb, table_arn);
  // Placed before the two metric reads, which an exempt or parked table does not need.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  // Both sums use the same start and end, so reads and writes are judged over one window.
  const base::DateTime start = scan.scan_time - base::days(kLookbackDays);
  const Json dimensions = Json::array({{{"Name", "TableName"}, {"Value", table_name}}});
  const Json read_sum = IdleDynamoDBTable::_get_cw_sum(
      cw, "AWS/DynamoDB", "ConsumedReadCapacityUnits", dimensions, start, scan.scan_time);
  const Json write_sum = IdleDynamoDBTable::_get_cw_sum(
      cw, "AWS/DynamoDB", "ConsumedWriteCapacityUnits", dimensions, start, scan.scan_time);
  // Any consumption at all, reads or writes, rules the table out; there is no threshold to
  // configure.
  if (read_sum.get<double>() > 0 || write_sum.get<double>() > 0) return nullptr;

  const bool has_owner = has_owner_key(tags);
  // A table that gets this far has shown no activity, so the first signal is fixed at full score
  // and only the owner tag moves the result.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_activity", true, 0.6, 1.0},
      {"ownership", !has_owner, 0.4, has_owner ? 0.3 : 1.0},
  });
  // A table younger than the window cannot show 30 days without use: one made ten days ago has
  // been idle for ten days at most.
  const core::SignalQualityResult age =
      core::assess_resource_age(created, scan.scan_time, kLookbackDays);
  // Only HIGH is lowered. A level that is already MEDIUM or LOW stays as it is, whatever the age.
  if (confidence == core::Confidence::HIGH && !age.is_sufficient)
    confidence = core::Confidence::MEDIUM;

  const bool provisioned = billing_mode == "PROVISIONED";
  // Empty when there is nothing to price, for example an on-demand table without data. The table
  // is still reported, just without an amount.
  const std::optional<double> monthly = IdleDynamoDBTable::_estimate_monthly_waste(
      billing_mode, read_units.get<double>(), write_units.get<double>(), size_bytes.get<double>());

  // table_name, billing_mode and item_count are read back by generate_remediation. The cost counts
  // as approximate for provisioned tables, priced from their configured units, and as rough for
  // the others, where only storage is priced.
  Json evidence = {
      {"table_name", table_name},
      {"table_arn", table_arn},
      {"billing_mode", billing_mode},
      {"item_count", item_count},
      {"table_size_bytes", size_bytes},
      {"total_read_consumed_30d", read_sum},
      {"total_write_consumed_30d", write_sum},
      {"age_days", base::round_to(age.observed, 1)},
      {"age_coverage_ratio", base::round_to(age.coverage_ratio, 3)},
      {"age_coverage_sufficient", age.is_sufficient},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason",
       "DynamoDB tables contain production data. Deletion is permanent and irreversible."},
      {"cost_estimate_quality", provisioned ? "approximate" : "rough"},
  };
  if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
  // Left out for other billing modes, where the estimate does not use them.
  if (provisioned) {
    evidence["read_capacity_units"] = read_units;
    evidence["write_capacity_units"] = write_units;
  }

  auto finding = scan.new_finding(table_name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->estimated_monthly_waste_usd = monthly;
  // The estimate may be empty, and an empty optional must not be dereferenced.
  if (monthly) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  finding->ownership_signal =
      has_owner ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  return finding;
}

}  // namespace

Json idle_table::_extract_tags(const Json& tag_list) { return tags_from_list(tag_list); }

// Sums one metric over the window in a single request. Daily periods give about 30 datapoints for
// 30 days, far below the 1,440 that CloudWatch allows per request, so nothing has to be split.
Json IdleDynamoDBTable::_get_cw_sum(providers::aws::AwsClient& cw, const std::string& namespace_,
                                    const std::string& metric_name, const Json& dimensions,
                                    const base::DateTime& start_time,
                                    const base::DateTime& end_time) {
  const providers::aws::MetricDatapoints datapoints =
      cw.get_metric_datapoints({{"Namespace", namespace_},
                                {"MetricName", metric_name},
                                {"Dimensions", dimensions},
                                {"StartTime", start_time.isoformat()},
                                {"EndTime", end_time.isoformat()},
                                {"Period", 86400},
                                {"Statistics", Json::array({"Sum"})}});
  // Has to come before the sum: values of -5 and 5 would add up to 0 and make a busy table look
  // idle.
  providers::aws::refuse_negative(datapoints, metric_name);
  return providers::aws::sum_statistic(datapoints, &providers::aws::MetricDatapoint::sum, 0.0);
}

// Prices either the capacity or the storage, never both, depending on the billing mode.
std::optional<double> IdleDynamoDBTable::_estimate_monthly_waste(const std::string& billing_mode,
                                                                 double read_capacity_units,
                                                                 double write_capacity_units,
                                                                 double table_size_bytes) {
  double monthly;
  if (billing_mode == "PROVISIONED") {
    // Provisioned units are paid for whether used or not. Example: 5 read and 5 write units cost
    // (0.00065 + 0.00325) x 730 = 2.847 a month. Negative units are raised to 0 so that one side
    // cannot reduce the other.
    monthly = (std::max(read_capacity_units, 0.0) * kReadCapacityUnitHour +
               std::max(write_capacity_units, 0.0) * kWriteCapacityUnitHour) *
              kHoursPerMonth;
  } else {
    // Bytes to GiB, then the storage price: 10 GiB give 2.50 a month. Every mode other than
    // PROVISIONED ends up here.
    monthly = table_size_bytes / 1073741824.0 * kStorageGbMonth;
  }
  // Written as a negation so that NaN also gives no estimate, as zero does; monthly <= 0 would let
  // NaN through.
  if (!(monthly > 0)) return std::nullopt;
  // Four decimals because small tables cost fractions of a cent: 10 MiB come to 0.0024, which two
  // decimals would show as 0.
  return base::round_to(monthly, 4);
}

// Falls back to an empty list when the rule has no permission entry, so a missing entry is no
// error here.
std::vector<std::string> IdleDynamoDBTable::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId, {});
}

// The metric call is declared twice because reads and writes are separate requests for each table.
// Tables that are inactive, exempt or parked cost fewer calls than declared.
std::vector<core::ApiCallDescriptor> IdleDynamoDBTable::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1,
                              "Paginated list of DynamoDB tables"),
      core::per_resource("dynamodb", "describe_table",
                         "Describe per table for billing mode and capacity"),
      core::per_resource("dynamodb", "list_tags_of_resource", "Tag fetch per active table"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "ConsumedReadCapacityUnits sum per table (30-day window)"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "ConsumedWriteCapacityUnits sum per table (30-day window)"),
  };
}

core::FindingList IdleDynamoDBTable::scan(providers::aws::SafeSession& session,
                                          const std::string& region, const std::string& tenant_id,
                                          const core::ScanOptions& options) const {
  auto dynamodb = session.client("dynamodb", region);
  auto cw = session.client("cloudwatch", region);
  // Built once for the whole scan, so tables on later pages are measured against the same scan
  // time as those on the first.
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  for (const Json& page : dynamodb->get_paginator("list_tables").paginate()) {
    for (const Json& name : list_or_empty(page, "TableNames")) {
      // A name that is not a string is turned into its JSON text, so there is still something to
      // pass on and to name in a warning.
      const std::string table_name = name.is_string() ? name.get<std::string>() : name.dump();
      // The error handling wraps one table at a time: a denied describe, tag or metric call loses
      // that table and the loop goes on.
      auto finding = evaluate_or_skip(logger, kRuleId, table_name, region,
                                      [&] { return evaluate(scan, *dynamodb, *cw, table_name); });
      // Null stands both for a skipped table and for one that is in use; neither adds a finding.
      if (finding) findings.push_back(std::move(finding));
    }
  }
  return findings;
}

// Gives advice in place of commands to run. Script and Terraform stay empty, and each line of the
// workflow text starts with "#", so passing it to a shell would do nothing.
core::Remediation IdleDynamoDBTable::generate_remediation(const core::Finding& finding) const {
  using remediation::sanitize_shell_arg;
  // Prefers the name in the evidence and falls back to the resource id, which evaluate fills with
  // the same table name.
  const std::string table =
      sanitize_shell_arg(evidence_text(finding.evidence, "table_name", finding.resource_id));
  // The same default that evaluate uses when AWS sends no billing mode.
  const std::string billing_mode =
      sanitize_shell_arg(evidence_text(finding.evidence, "billing_mode", "PROVISIONED"));
  const std::string item_count = evidence_number(finding.evidence, "item_count");
  // The backup comes first in the list because it is the only way back after a deletion, as the
  // rollback step shows. Its name is built from the table's: orders gives orders-final-backup.
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops =
          "# DynamoDB Idle Table Advisory\n"
          "# Table: " +
          table + "\n" + "# Billing mode: " + billing_mode + "\n" + "# Item count: " + item_count +
          "\n" +
          "# Actions to evaluate:\n"
          "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name " +
          table + " --backup-name " + table + "-final-backup\n" +
          "#   2. Verify no application code references this table\n"
          "#   3. Check for DynamoDB Streams consumers\n"
          "#   4. If safe to delete: aws dynamodb delete-table --table-name " +
          table + "\n" +
          "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.\n",
      .preconditions = {"Create on-demand backup before deletion",
                        "Verify no application references this table",
                        "Check for DynamoDB Streams consumers"},
      .estimated_effort_minutes = 60,
      .rollback_steps =
          {"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"},
      .reversible = false,
      .risk_summary =
          "Table deletion is permanent. Data cannot be recovered. Create a backup first.",
  };
}

// The answer does not depend on the table, so the parameters stay unnamed. evaluate sets HIGH on
// its own; keep the two in step.
core::BlastRadiusLevel IdleDynamoDBTable::assess_impact_scope(providers::aws::SafeSession&,
                                                              const Json&,
                                                              const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::idle

// Registers the rule without looking up its permissions first, in keeping with the empty fallback
// in required_permissions.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::idle::IdleDynamoDBTable>();
}
