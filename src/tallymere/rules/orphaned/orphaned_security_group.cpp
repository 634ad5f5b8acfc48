/*
 * Finds EC2 security groups that nothing in a region uses, and writes the script that deletes one.
 * The scan makes two passes over the same listing: the first collects each group id that some
 * permission names, the second judges the groups one by one against that set. The set must be
 * complete before the second pass starts, because a group on the last page may reference one on
 * the first. A group is dropped at the first reason to keep it, and what remains becomes a finding
 * with no cost attached. Remediation works from the stored finding alone, so its script asks AWS
 * about interfaces again before it deletes.
 */
#include "tallymere/rules/orphaned/orphaned_security_group.h"

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/core/impact_scope.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace orphaned_security_group;

const base::Logger logger("tallymere.rules.orphaned.orphaned_security_group");
// The same id is written out in rule_id() and in the module initializer below, and it is the key
// of the permission entry, so all of these must change together.
constexpr const char* kRuleId = "AWS-SG-001";

// True when a network interface uses the group (a filtered listing, read until it shows one);
// a failed call leaves.
bool used_by_interface(providers::aws::AwsClient& ec2, const std::string& group_id) {
  // AWS does the matching through this filter, so an empty listing already means that no interface
  // carries the group.
  const Json by_group = {{"Name", "group-id"}, {"Values", Json::array({group_id})}};
  return any_listed(ec2, "describe_network_interfaces", {{"Filters", Json::array({by_group})}},
                    "NetworkInterfaces");
}

// Returns null when there is nothing to report. An exception from a lookup or a malformed field is
// left to evaluate_each, which logs the group as skipped and goes on with the next one.
core::FindingPtr evaluate(const OrphanedSecurityGroup& rule, const RegionScan& scan,
                          providers::aws::AwsClient& ec2,
                          const std::unordered_set<std::string>& referenced, const Json& group) {
  // The id is required and the name is not: a group without a name gets "", which differs from
  // "default", so it is still judged.
  const std::string group_id = required_text(group, "GroupId");
  const std::string group_name = text_or(group, "GroupName", "");
  // AWS does not allow a VPC's default group to be deleted, so a finding for it could not be acted
  // on.
  if (group_name == "default") return nullptr;
  Json tags = tags_from_list(list_or_empty(group, "Tags"));
  // Tags are tested before the interface lookup, so exempt and parked groups cost no API call.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  if (used_by_interface(ec2, group_id)) return nullptr;
  const bool is_referenced = referenced.contains(group_id);
  // A group that names itself in its own permissions counts as referenced and is dropped here too.
  // Past this line is_referenced is false, so the impact below comes out LOW for each finding of a
  // scan.
  if (is_referenced) return nullptr;

  const core::BlastRadiusLevel impact = rule.assess_impact_scope(
      scan.session, {{"GroupId", group_id}, {"is_referenced", is_referenced}}, scan.region);
  // The rule counts are numbers of permission entries, not of sources: one entry that lists three
  // source groups counts as 1.
  Json evidence = {
      {"group_name", group_name},
      {"vpc_id", text_or(group, "VpcId", "")},
      {"is_attached", false},
      {"is_referenced_by_other_sgs", is_referenced},
      {"inbound_rules", list_or_empty(group, "IpPermissions").size()},
      {"outbound_rules", list_or_empty(group, "IpPermissionsEgress").size()},
      {"impact_scope_reason", "Not referenced by other security groups or attached to resources"},
      {"cost_estimate_quality", "exact"},
  };
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(group_id);
  finding->confidence = core::Confidence::HIGH;
  finding->evidence = std::move(evidence);
  // The ownership signal is read from the tags, so it must be set before they are moved into the
  // finding on the next line.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = impact;
  // AWS makes no charge for a security group; the finding is about clutter, not spend.
  finding->estimated_monthly_waste_usd = 0.0;
  return finding;
}

}  // namespace

// Does not check who names whom: a self-reference or an id outside the region's listing goes in as
// well, and the latter simply matches no group. If one group names A inbound and A and B outbound,
// the result is A and B.
std::unordered_set<std::string> orphaned_security_group::_referenced_group_ids(const Json& groups) {
  std::unordered_set<std::string> referenced;
  for (const Json& group : groups)
    for (const char* direction : {"IpPermissions", "IpPermissionsEgress"})
      for (const Json& permission : list_or_empty(group, direction))
        for (const Json& pair : list_or_empty(permission, "UserIdGroupPairs")) {
          // A pair may identify its source without a group id; leaving "" out keeps the set to
          // real ids.
          std::string id = text_or(pair, "GroupId", "");
          if (!id.empty()) referenced.insert(std::move(id));
        }
  return referenced;
}

std::vector<std::string> OrphanedSecurityGroup::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Describes the cost of a scan without making a call, so it has to be kept in step with scan and
// evaluate. Exempt and parked groups return before the interface lookup, so they add none.
std::vector<core::ApiCallDescriptor> OrphanedSecurityGroup::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("ec2", "describe_security_groups", "fixed", 1,
                              "Paginated; returns all SGs in the region"),
      core::per_resource("ec2", "describe_network_interfaces",
                         "1 call per non-default SG to check ENI attachment"),
  };
}

core::FindingList OrphanedSecurityGroup::scan(providers::aws::SafeSession& session,
                                              const std::string& region,
                                              const std::string& tenant_id,
                                              const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  // Every group of the region first: any of them, "default" included, may reference another.
  const std::vector<Json> pages = ec2->get_paginator("describe_security_groups").paginate().all();
  // One group whose permissions cannot be read could hide a reference to any other group,
  // so that fails the region's scan rather than one group.
  std::unordered_set<std::string> referenced;
  // merge moves over the ids not yet present; an id named on several pages is kept once.
  for (const Json& page : pages)
    referenced.merge(_referenced_group_ids(list_or_empty(page, "SecurityGroups")));

  core::FindingList findings;
  // With A on the first page and B on the second naming A, the set already holds A when A is
  // judged here, so A is not reported.
  for (const Json& page : pages)
    evaluate_each(
        scan, logger, list_or_empty(page, "SecurityGroups"), "GroupId", findings,
        [&](const Json& group) { return evaluate(*this, scan, *ec2, referenced, group); });
  return findings;
}

// The id and region come from the finding and end up inside a shell script, so each one passes
// through args, which also remembers whether it had to change a value.
core::Remediation OrphanedSecurityGroup::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // Two forms of the same id are needed: this one goes inside double-quoted echo text and
  // comments, the next is a complete quoted argument for a command.
  const std::string group_id = args.for_double_quotes(finding.resource_id);
  const std::string group_arg = args.quoted(finding.resource_id);
  const std::string region_arg = args.quoted(finding.region);
  const std::string header = "# TallyMere — " + std::string(kRuleId) + ": " + group_id;
  const std::string delete_command =
      "aws ec2 delete-security-group --group-id " + group_arg + " --region " + region_arg;

  // Under "set -e" a failed interface lookup ends the script at the ENI_COUNT assignment, so the
  // delete is reached only after a successful count of 0 and a confirmation.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          header,
          "set -euo pipefail",
          "",
          "ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=" +
              group_arg + " --region " + region_arg +
              " --query 'length(NetworkInterfaces)' --output text)",
          "if [ \"$ENI_COUNT\" != \"0\" ]; then",
          "  echo \"SG " + group_id + " is now in use. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Delete security group " + group_id + "?"),
          "",
          delete_command,
          "echo \"Deleted SG " + group_id + "\"",
      }),
      .terraform = text_lines({
          header,
          "removed {",
          "  from = aws_security_group." + remediation::tf_label("orphaned_" + group_id),
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("remediate-" + group_id),
          "steps:",
          "  - notify:",
          "      message: \"Orphaned SG " + group_id + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"Security group is not attached to any ENI",
                        "Security group is not referenced by other security groups"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Recreate security group with the same inbound and outbound rules"},
      .reversible = true,
      .risk_summary = "None — security group is already unused",
  };
  // Read last, once each value has gone through args: if one was altered, the commands might name
  // another resource, so the fix is turned into an advisory one.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel OrphanedSecurityGroup::assess_impact_scope(providers::aws::SafeSession&,
                                                                  const Json& resource,
                                                                  const std::string&) const {
  // A missing or non-boolean value counts as not referenced, so an empty map gives LOW.
  const Json& is_referenced = field(resource, "is_referenced");
  core::DependencyContext context;
  context.is_referenced_by_other_sgs = is_referenced.is_boolean() && is_referenced.get<bool>();
  return core::BlastRadiusAssessor().assess(context);
}

}  // namespace tallymere::rules::orphaned

TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-SG-001");
  tallymere::rules::register_rule<tallymere::rules::orphaned::OrphanedSecurityGroup>();
}
