/*
 * Reports active DynamoDB tables that pay for provisioned capacity while reads, writes or both
 * lack autoscaling, and drafts proposals for adding it. scan() walks the pages of table names and
 * passes each name to evaluate(), which returns a finding or null. The evidence in the finding
 * links the two halves: generate_remediation() makes no AWS call and rebuilds one Dimension for
 * reads and one for writes from it, so the evidence keys must stay the same on both sides. The
 * block functions then turn each dimension that does not scale into script, Terraform and workflow
 * text.
 */
#include "tallymere/rules/overprovisioned/table_without_autoscaling.h"

#include <algorithm>
#include <optional>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/tags.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

const base::Logger logger("tallymere.rules.overprovisioned.table_without_autoscaling");
constexpr const char* kRuleId = "AWS-DDB-002";
// A year of 8760 hours divided by 12 months.
constexpr int kHoursPerMonth = 730;
// US dollars per provisioned capacity unit-hour (list prices), and the share of the
// provisioned cost that counts as waste.
constexpr double kReadUnitHour = 0.00013;
constexpr double kWriteUnitHour = 0.00065;
constexpr double kWasteFraction = 0.3;
// Both names must match the ScalableDimension values of Application Auto Scaling letter for
// letter, as must the strings that Dimension::dimension() builds.
constexpr const char* kReadDimension = "dynamodb:table:ReadCapacityUnits";
constexpr const char* kWriteDimension = "dynamodb:table:WriteCapacityUnits";

// Null means there is nothing to report. One describe_table call settles status, billing mode and
// units, and only tables that pass those checks cost a tag read and then a read of their scaling
// targets.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& dynamodb,
                          providers::aws::AwsClient& autoscaling, const std::string& table_name) {
  const Json described = dynamodb.call("describe_table", {{"TableName", table_name}});
  const Json& table = object_or_empty(described, "Table");
  const std::string table_arn = text_or(table, "TableArn", "");
  const Json item_count = number_field(table, "ItemCount").value_or(0);
  if (text_or(table, "TableStatus", "") != "ACTIVE") return nullptr;
  // DynamoDB can leave BillingModeSummary out for a provisioned table, so a missing mode has to
  // mean PROVISIONED; otherwise such tables would be misjudged.
  const std::string billing_mode =
      text_or(object_or_empty(table, "BillingModeSummary"), "BillingMode", "PROVISIONED");
  if (billing_mode == "PAY_PER_REQUEST") return nullptr;
  const Json& throughput = object_or_empty(table, "ProvisionedThroughput");
  const Json read_units = number_field(throughput, "ReadCapacityUnits").value_or(0);
  const Json write_units = number_field(throughput, "WriteCapacityUnits").value_or(0);
  const double reads = read_units.get<double>();
  const double writes = write_units.get<double>();
  if (reads == 0 && writes == 0) return nullptr;

  // Without an ARN there is nothing to ask tags for, so the table is treated as having none.
  Json tags = table_arn.empty() ? Json::object() : dynamodb_tags(dynamodb, table_arn);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const auto [has_read, has_write] =
      DynamoDBWithoutAutoscaling::_check_autoscaling(autoscaling, "table/" + table_name);
  // One scaling dimension is not enough to pass: the table is still reported, with 0.6 instead of
  // 1.0 for the first signal below.
  if (has_read && has_write) return nullptr;

  const bool untagged_owner = !has_owner_key(tags);
  const bool both_missing = !has_read && !has_write;
  const double total_units = reads + writes;
  // Both limits are exclusive: 101 units score 1.0, 100 score 0.6 and 10 score 0.3.
  const double capacity_score = total_units > 100 ? 1.0 : total_units > 10 ? 0.6 : 0.3;
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_autoscaling", both_missing, 0.5, both_missing ? 1.0 : 0.6},
      {"high_capacity", total_units, 0.3, capacity_score},
      {"ownership", untagged_owner, 0.2, untagged_owner ? 1.0 : 0.3},
  });

  // For 100 read and 100 write units, 0.013 plus 0.065 is 0.078 dollars an hour, or 56.94 a month,
  // and 30 percent of that is 17.082. Both dimensions count in full even when one of them already
  // scales.
  const double monthly_provisioned =
      (reads * kReadUnitHour + writes * kWriteUnitHour) * kHoursPerMonth;
  const double monthly = base::round_to(monthly_provisioned * kWasteFraction, 4);

  // generate_remediation() reads table_name, both unit counts and both autoscaling flags back from
  // here. lookback_days is 0 because no metric history is consulted.
  Json evidence = {
      {"table_name", table_name},
      {"table_arn", table_arn},
      {"billing_mode", "PROVISIONED"},
      {"read_capacity_units", read_units},
      {"write_capacity_units", write_units},
      {"has_read_autoscaling", has_read},
      {"has_write_autoscaling", has_write},
      {"item_count", item_count},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Enabling autoscaling is non-disruptive and allows capacity to scale with demand"},
      {"cost_estimate_quality", "rough"},
  };

  auto finding = scan.new_finding(table_name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // This move gives the tags away, so has_owner_key() has to look at them earlier.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  finding->ownership_signal =
      untagged_owner ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED;
  return finding;
}

// One capacity dimension of a proposal: its names, its units and whether it already scales.
struct Dimension {
  std::string word;                   // "read" or "write"
  std::string name;                   // "Read" or "Write"
  std::optional<std::int64_t> units;  // nullopt when the evidence holds no whole number
  bool scales;
  // Scaling bounds: a quarter of the units (at least 1) to four times them.
  std::int64_t min() const { return std::max<std::int64_t>(1, *units / 4); }
  // Both bounds read *units, so they may be called only when it holds a value. 5 units give 1 to
  // 20 and 100 give 25 to 400; 3 give 1 to 12, because 3 / 4 is 0 in whole numbers and is raised
  // to 1.
  std::int64_t max() const { return std::max(*units * 4, *units); }
  std::string dimension() const { return "dynamodb:table:" + name + "CapacityUnits"; }
  // A dimension without units cannot be registered: a comment stands in its place.
  std::string no_units() const {
    return "# " + name + " capacity has " + std::to_string(*units) +
           " provisioned units: provision at least 1 before registering a scalable target";
  }
};

// The units of one dimension in the evidence (5 when absent); a value that is no whole
// number turns the proposal into advice.
std::optional<std::int64_t> capacity_units(const Json& evidence, std::string_view key,
                                           remediation::CommandArgs& args) {
  // A refused value is also remembered in args, which is how generate_remediation() later learns
  // that the proposal has to become advice.
  const Json& value = field(evidence, key);
  return value.is_null() ? 5 : args.whole_number(value);
}

bool flag(const Json& evidence, std::string_view key) {
  const Json& value = field(evidence, key);
  return value.is_boolean() && value.get<bool>();
}

// Lines joined by line feeds, none after the last.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // The break goes before each line except the first, so an empty list gives an empty text, and an
  // empty last entry leaves the text ending in a line feed.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

void append(std::vector<std::string>& lines, std::initializer_list<std::string> more) {
  lines.insert(lines.end(), more);
}

// Relies on TABLE_NAME and REGION being set at the top of the script and on d.units holding a
// value. The table name lands inside double quotes, so it must have been through
// for_double_quotes().
void script_block(std::vector<std::string>& lines, const Dimension& d, const std::string& table) {
  if (*d.units < 1) return append(lines, {d.no_units(), ""});
  const std::string register_comment = "# Register " + d.word + " capacity as a scalable target";
  // The order matters: Application Auto Scaling accepts a policy only for a dimension that is
  // already registered as a target. The policy then steers capacity so that about 70 percent of it
  // is used.
  append(lines, {
                    register_comment,
                    "aws application-autoscaling register-scalable-target \\",
                    "  --service-namespace dynamodb \\",
                    "  --resource-id \"table/$TABLE_NAME\" \\",
                    "  --scalable-dimension " + d.dimension() + " \\",
                    "  --min-capacity " + std::to_string(d.min()) + " \\",
                    "  --max-capacity " + std::to_string(d.max()) + " \\",
                    "  --region \"$REGION\"",
                    "",
                    "# Attach target-tracking scaling policy for " + d.word + " capacity",
                    "aws application-autoscaling put-scaling-policy \\",
                    "  --service-namespace dynamodb \\",
                    "  --resource-id \"table/$TABLE_NAME\" \\",
                    "  --scalable-dimension " + d.dimension() + " \\",
                    "  --policy-name \"" + table + "-" + d.word + "-autoscaling\" \\",
                    "  --policy-type TargetTrackingScaling \\",
                    "  --target-tracking-scaling-policy-configuration "
                    "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":"
                    "{\"PredefinedMetricType\":\"DynamoDB" +
                        d.name + "CapacityUtilization\"}}' \\",
                    "  --region \"$REGION\"",
                    "",
                });
}

// The write block comes last and, unlike the read block, ends without an empty line.
void terraform_block(std::vector<std::string>& lines, const Dimension& d, const std::string& table,
                     bool last) {
  if (*d.units < 1) {
    lines.push_back(d.no_units());
  } else {
    const std::string label = "\"ddb_" + d.word + "\" {";
    // The resources are written as comment lines, so pasting the text changes nothing until
    // someone uncomments them.
    append(lines,
           {
               "# resource \"aws_appautoscaling_target\" " + label,
               "#   max_capacity       = " + std::to_string(d.max()),
               "#   min_capacity       = " + std::to_string(d.min()),
               "#   resource_id        = \"table/" + table + "\"",
               "#   scalable_dimension = \"" + d.dimension() + "\"",
               "#   service_namespace  = \"dynamodb\"",
               "# }",
               "",
               "# resource \"aws_appautoscaling_policy\" " + label,
               "#   name               = \"" + table + "-" + d.word + "-autoscaling\"",
               "#   policy_type        = \"TargetTrackingScaling\"",
               "#   resource_id        = \"table/" + table + "\"",
               "#   scalable_dimension = \"" + d.dimension() + "\"",
               "#   service_namespace  = \"dynamodb\"",
               "#   target_tracking_scaling_policy_configuration {",
               "#     predefined_metric_specification {",
               "#       predefined_metric_type = \"DynamoDB" + d.name + "CapacityUtilization\"",
               "#     }",
               "#     target_value = 70",
               "#   }",
               "# }",
           });
  }
  // The flag marks the write dimension, not the last block written: when only reads lack scaling,
  // the text still ends with the empty line.
  if (!last) lines.push_back("");
}

// The eight leading spaces keep each line inside the block text under "action" in
// generate_remediation(). Both arguments arrive already quoted for the shell, so no quotes are
// added here.
void workflow_block(std::string& text, const Dimension& d, const std::string& table_arg,
                    const std::string& region_arg) {
  if (*d.units < 1) {
    text += "        " + d.no_units() + "\n";
    return;
  }
  text += text_lines({
      "        aws application-autoscaling register-scalable-target \\",
      "          --service-namespace dynamodb \\",
      "          --resource-id " + table_arg + " \\",
      "          --scalable-dimension " + d.dimension() + " \\",
      "          --min-capacity " + std::to_string(d.min()) + " \\",
      "          --max-capacity " + std::to_string(d.max()) + " \\",
      "          --region " + region_arg,
  });
}

}  // namespace

// The read flag comes first and the write flag second, the order in which evaluate() unpacks them.
// A table without targets gives false for both, and targets of other dimensions change neither
// flag.
std::pair<bool, bool> DynamoDBWithoutAutoscaling::_check_autoscaling(
    providers::aws::AwsClient& autoscaling, const std::string& resource_id) {
  const Json targets =
      all_listed(autoscaling, "describe_scalable_targets",
                 {{"ServiceNamespace", "dynamodb"}, {"ResourceIds", Json::array({resource_id})}},
                 "ScalableTargets");
  bool has_read = false, has_write = false;
  for (const Json& target : targets) {
    const std::string dimension = text_or(target, "ScalableDimension", "");
    has_read = has_read || dimension == kReadDimension;
    has_write = has_write || dimension == kWriteDimension;
  }
  return {has_read, has_write};
}

std::vector<std::string> DynamoDBWithoutAutoscaling::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// These are the calls a scan makes, so one added to evaluate() belongs here too. The last two are
// reached only by tables that pass the status, billing and unit checks.
std::vector<core::ApiCallDescriptor> DynamoDBWithoutAutoscaling::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1,
                              "Paginated list of DynamoDB tables"),
      core::per_resource("dynamodb", "describe_table", "Describe per table"),
      core::per_resource("dynamodb", "list_tags_of_resource", "Tag fetch per provisioned table"),
      core::per_resource("application-autoscaling", "describe_scalable_targets",
                         "Check autoscaling targets per provisioned table"),
  };
}

core::FindingList DynamoDBWithoutAutoscaling::scan(providers::aws::SafeSession& session,
                                                   const std::string& region,
                                                   const std::string& tenant_id,
                                                   const core::ScanOptions& options) const {
  auto dynamodb = session.client("dynamodb", region);
  auto autoscaling = session.client("application-autoscaling", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // An error from the listing itself arises outside evaluate_or_skip() and leaves scan(), whereas
  // one from a single table is left to that helper.
  for (const Json& page : dynamodb->get_paginator("list_tables").paginate()) {
    for (const Json& name : list_or_empty(page, "TableNames")) {
      // A name that is not text is dumped as JSON so that there is something to call it by. The
      // throw for it sits inside the lambda, so it is treated as a failure of that one table.
      const std::string table_name = name.is_string() ? name.get<std::string>() : name.dump();
      auto finding = evaluate_or_skip(logger, kRuleId, table_name, region, [&] {
        if (!name.is_string()) throw TypeError("the table name " + table_name + " is not a text");
        return evaluate(scan, *dynamodb, *autoscaling, table_name);
      });
      if (finding) findings.push_back(std::move(finding));
    }
  }
  return findings;
}

core::Remediation DynamoDBWithoutAutoscaling::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  remediation::CommandArgs args;
  // The name is needed in two forms: escaped for use inside double quotes, and as a complete shell
  // argument. Both go through args, which keeps track of whether a value had to be changed.
  const std::string table =
      args.for_double_quotes(evidence_text(evidence, "table_name", finding.resource_id));
  const std::string region = args.for_double_quotes(finding.region);
  const std::string table_arg =
      args.quoted("table/" + evidence_text(evidence, "table_name", finding.resource_id));
  const std::string region_arg = args.quoted(finding.region);
  // Read must stay first and write second: the code below picks them by index and recognises the
  // write entry by its address.
  const Dimension dimensions[] = {
      {"read", "Read", capacity_units(evidence, "read_capacity_units", args),
       flag(evidence, "has_read_autoscaling")},
      {"write", "Write", capacity_units(evidence, "write_capacity_units", args),
       flag(evidence, "has_write_autoscaling")},
  };
  // Units that are no whole number leave the blocks out: the proposal becomes advice.
  const bool readable = dimensions[0].units && dimensions[1].units;
  auto units_text = [](const Dimension& d) { return d.units ? std::to_string(*d.units) : "?"; };
  auto scaling_text = [](const Dimension& d) { return d.scales ? "True" : "False"; };
  const std::string title =
      "# TallyMere — " + std::string(kRuleId) + ": Enable autoscaling for " + table;

  std::vector<std::string> script{
      "#!/bin/bash",
      title,
      "# Region: " + region,
      "set -euo pipefail",
      "",
      "TABLE_NAME=\"" + table + "\"",
      "REGION=\"" + region + "\"",
      "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "
      "\"$REGION\")",
      "",
  };
  std::vector<std::string> terraform{
      title, "# Add the following resources to your Terraform configuration:", ""};
  std::string openops = text_lines({
      "name: " + remediation::yaml_scalar("enable-autoscaling-" + table),
      "steps:",
      "  - notify:",
      "      message: |",
      "        DynamoDB table " + table + " has no autoscaling.",
      "        Read: " + units_text(dimensions[0]) +
          " RCU (autoscaling: " + scaling_text(dimensions[0]) + ")",
      "        Write: " + units_text(dimensions[1]) +
          " WCU (autoscaling: " + scaling_text(dimensions[1]) + ")",
      "  - approve:",
      "      timeout: 48h",
      "  - execute:",
      "      action: |",
  });
  // The block functions read *units without asking, so they may run only when both values are
  // present. If either is missing, neither dimension gets a block.
  if (readable) {
    // The loop variable has to be a reference, because the address test that spots the write entry
    // would fail for a copy.
    for (const Dimension& d : dimensions) {
      if (d.scales) continue;
      script_block(script, d, table);
      terraform_block(terraform, d, table, /*last=*/&d == &dimensions[1]);
      workflow_block(openops, d, table_arg, region_arg);
    }
    if (dimensions[0].scales && dimensions[1].scales)
      openops += "        # Both capacity dimensions already scale: nothing to register\n";
  }
  // The script runs under set -e, so this message is reached only if the commands before it
  // succeeded.
  script.push_back("echo \"Autoscaling enabled for " + table + "\"");

  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = joined(script),
      .terraform = joined(terraform),
      .openops = openops,
      .preconditions = {"Verify application can handle capacity fluctuations",
                        "Set appropriate min/max capacity values"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Deregister scalable targets: aws application-autoscaling "
                         "deregister-scalable-target",
                         "Reset provisioned capacity to original values if needed"},
      .reversible = true,
      .risk_summary = "Adding autoscaling is non-disruptive. Capacity adjusts to demand.",
  };
  // Asked last, once the table name, region and units have all gone through args. A single changed
  // value is enough to turn the whole proposal into advice.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel DynamoDBWithoutAutoscaling::assess_impact_scope(providers::aws::SafeSession&,
                                                                       const Json&,
                                                                       const std::string&) const {
  // This is the same level that evaluate() writes into the finding, so the two have to change
  // together.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::overprovisioned

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::DynamoDBWithoutAutoscaling>();
}
