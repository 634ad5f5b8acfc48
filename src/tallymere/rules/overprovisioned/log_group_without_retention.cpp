/*
 * Reports CloudWatch log groups that hold data but have no retention period, prices their storage,
 * and offers commands that set a 90-day period. The scan walks the pages of the group listing and
 * passes each group to evaluate, which returns either a finding or null for a group to pass over.
 * Remediation works later from the finding alone, taking its resource id as the group name. The
 * module initializer at the end registers the rule.
 */
#include "tallymere/rules/overprovisioned/log_group_without_retention.h"

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace log_group_without_retention;

const base::Logger logger("tallymere.rules.overprovisioned.log_group_without_retention");
constexpr const char* kRuleId = "AWS-CWL-002";
// This is 2^30, so 5368709120 stored bytes count as 5.0 GB.
constexpr double kBytesPerGb = 1073741824.0;

// Checks what the listing already tells before it asks for tags, so groups with a retention period
// or no data cost no further request.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& logs,
                          const Json& group) {
  const std::string name = text_or(group, "logGroupName", "");
  // CloudWatch Logs leaves this field out for groups whose events never expire, so a missing value
  // is the condition being looked for.
  if (!field(group, "retentionInDays").is_null()) return nullptr;
  // A group without a stored size counts as 0 bytes and is passed over like an empty one.
  const Json stored_bytes = number_field(group, "storedBytes").value_or(0);
  if (stored_bytes.get<double>() == 0) return nullptr;

  Json tags = tags_from_map(
      object_or_empty(logs.call("list_tags_log_group", {{"logGroupName", name}}), "tags"));
  // The checker is optional; without one, no group is exempt.
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(tags, scan.scan_time)) return nullptr;

  const double stored_gb = stored_bytes.get<double>() / kBytesPerGb;
  // Only the last number of the size entry depends on the group, and the comparison is strict: 5
  // GB gives 1.0, while exactly 1 GB or less gives 0.6.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_retention", true, 0.5, 1.0},
      {"stored_bytes", stored_gb, 0.5, stored_gb > 1.0 ? 1.0 : 0.6},
  });

  // The size is rounded here for display only. A group of 1048576 bytes is still reported, though
  // its stored_gb reads 0.0.
  Json evidence = {
      {"log_group_name", name},
      {"retention_days", nullptr},
      {"stored_bytes", stored_bytes},
      {"stored_gb", base::round_to(stored_gb, 2)},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Setting retention deletes logs older than the period. Policy itself is removable, but "
       "deleted logs are unrecoverable."},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Ownership has to be read before the tags are moved into the finding below; afterwards the
  // local value can no longer be relied on.
  finding->ownership_signal =
      has_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  // Priced from the unrounded size, so the result can differ slightly from stored_gb times the
  // price.
  finding->estimated_monthly_waste_usd = base::round_to(stored_gb * _CWL_STORAGE_PRICE_PER_GB, 2);
  return finding;
}

}  // namespace

std::vector<std::string> NoRetentionLogGroup::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> NoRetentionLogGroup::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1,
                              "Paginated list of all log groups"),
      core::per_resource("logs", "list_tags_log_group", "Tag fetch per log group (best-effort)"),
  };
}

core::FindingList NoRetentionLogGroup::scan(providers::aws::SafeSession& session,
                                            const std::string& region, const std::string& tenant_id,
                                            const core::ScanOptions& options) const {
  auto logs = session.client("logs", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // Each page is evaluated as it is read, and the findings of all pages collect in one list.
  for (const Json& page : logs->get_paginator("describe_log_groups").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "logGroups"), "logGroupName", findings,
                  [&](const Json& group) { return evaluate(scan, *logs, group); });
  return findings;
}

core::Remediation NoRetentionLogGroup::generate_remediation(const core::Finding& finding) const {
  // One object does all the quoting and remembers whether a value had to be changed, so name and
  // region must both pass through it before altered() is asked at the end.
  remediation::CommandArgs args;
  // The name is needed in two forms: this one goes inside text that is already in double quotes,
  // the next stands as an argument of its own.
  const std::string name = args.for_double_quotes(finding.resource_id);
  const std::string name_arg = args.quoted(finding.resource_id);
  const std::string region_arg = args.quoted(finding.region);
  // The script and the workflow share this string, so both run the same command.
  const std::string put_command = "aws logs put-retention-policy --log-group-name " + name_arg +
                                  " --retention-in-days 90 --region " + region_arg;
  // The prefix query may list other groups: the check reads the one named exactly.
  const std::string current_retention =
      "CURRENT=$(aws logs describe-log-groups --log-group-name-prefix " + name_arg + " --region " +
      region_arg + " --query \"logGroups[?logGroupName=='" + name +
      "'].retentionInDays | [0]\" --output text)";

  // The script reads the retention again when it runs, since someone may have set one after the
  // scan, and leaves any existing period alone. With "set -e" a failed lookup ends it before the
  // change, and the prompt comes before the command because deleted events cannot be restored.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere \xe2\x80\x94 " + std::string(kRuleId) + ": Set retention on " + name,
          "set -euo pipefail",
          "",
          "# Check current retention",
          current_retention,
          "if [ \"$CURRENT\" != \"None\" ] && [ \"$CURRENT\" != \"null\" ]; then",
          "  echo \"Log group " + name + " already has retention: $CURRENT days. Aborting.\"",
          "  exit 0",
          "fi",
          "",
          "echo \"About to set a 90-day retention on " + name +
              ": events older than 90 days will be deleted for good.\"",
          confirmation_prompt(),
          "",
          put_command,
          "echo \"Retention set to 90 days on " + name + "\"",
      }),
      .terraform = text_lines({
          "# TallyMere \xe2\x80\x94 " + std::string(kRuleId) + ": " + name,
          "# Set retention policy on log group",
          "# resource \"aws_cloudwatch_log_group\" \"...\" {",
          "#   retention_in_days = 90",
          "# }",
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("set-retention-" + name),
          "steps:",
          "  - notify:",
          "      message: \"Log group " + name +
              " has no retention policy \xe2\x80\x94 storage growing indefinitely\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: |",
          "        " + put_command,
      }),
      .preconditions = {"Verify retention period meets compliance/audit requirements",
                        "Check if logs are shipped to a separate archive (e.g., S3, SIEM)",
                        "Confirm with security team if log group is in compliance scope"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"aws logs delete-retention-policy --log-group-name " + name_arg +
                             " --region " + region_arg,
                         "Note: Restores infinite retention but does NOT recover deleted logs"},
      .reversible = false,
      .risk_summary =
          "Setting retention deletes logs older than the period. This is "
          "irreversible. Verify compliance requirements before applying.",
  };
  // If quoting changed the name or region, the commands could act on a different group from the
  // one found, so advice is returned in their place.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// The same level is written into each finding by evaluate, so a change here has to be made there
// too.
core::BlastRadiusLevel NoRetentionLogGroup::assess_impact_scope(providers::aws::SafeSession&,
                                                                const Json&,
                                                                const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::overprovisioned

// Stands outside the namespaces, so the rule's type is named in full.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::NoRetentionLogGroup>();
}
