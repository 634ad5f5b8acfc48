/*
 * Finds io1 volumes and offers a ready command script that changes them to io2. scan asks EC2 for
 * io1 volumes only, and evaluate turns each one that is not exempt into a finding without further
 * calls, since the tags come with the volume. generate_remediation then builds a shell script, a
 * commented Terraform hint and an approval workflow from the volume id and region of the finding.
 * The script and the workflow share one list of commands, which checks the volume again before
 * changing it.
 */
#include "tallymere/rules/modernization/provisioned_iops_migration.h"

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

const base::Logger logger("tallymere.rules.modernization.provisioned_iops_migration");
constexpr const char* kRuleId = "AWS-EBS-003";

// Does not look at the volume type; the "io1" in the evidence rests on the filter that scan sends.
// Returns null for an exempt volume.
core::FindingPtr evaluate(const RegionScan& scan, const Json& volume) {
  const std::string volume_id = required_text(volume, "VolumeId");
  Json tags = tags_from_list(list_or_empty(volume, "Tags"));
  if (exempt(scan, tags)) return nullptr;

  auto finding = scan.new_finding(volume_id);
  finding->confidence = core::ConfidenceEngine().evaluate({{"io1_detected", true, 1.0, 1.0}});
  // A size or IOPS value that is not given is shown as 0. The look-back is 0 because the finding
  // uses only the volume's present state, with no metrics.
  finding->evidence = {
      {"current_volume_type", "io1"},
      {"recommended_volume_type", "io2"},
      {"volume_size_gb", number_field(volume, "Size").value_or(0)},
      {"provisioned_iops", number_field(volume, "Iops").value_or(0)},
      {"impact_scope_reason", "Online volume type modification — no detach or downtime required"},
      {"cost_estimate_quality", "exact"},
      {"lookback_days", 0},
  };
  // Must be read before the tags are moved into the finding on the next line.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  // Set to 0.0 and not left empty: the change is offered for durability at the same price, so no
  // money is counted as wasted.
  finding->estimated_monthly_waste_usd = 0.0;
  return finding;
}

}  // namespace

std::vector<std::string> Io1ToIo2Migration::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> Io1ToIo2Migration::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                              "Paginated list of io1 volumes (filtered by volume-type=io1)"),
  };
}

core::FindingList Io1ToIo2Migration::scan(providers::aws::SafeSession& session,
                                          const std::string& region, const std::string& tenant_id,
                                          const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The filter keeps other volume types out. Without it, every volume would be reported as io1, as
  // evaluate does not check again.
  const Json io1 = {{"Name", "volume-type"}, {"Values", Json::array({"io1"})}};
  const Json params = {{"Filters", Json::array({io1})}};
  for (const Json& page : ec2->get_paginator("describe_volumes").paginate(params))
    evaluate_each(scan, logger, list_or_empty(page, "Volumes"), "VolumeId", findings,
                  [&](const Json& volume) { return evaluate(scan, volume); });
  return findings;
}

core::Remediation Io1ToIo2Migration::generate_remediation(const core::Finding& finding) const {
  // Collects the outcome of all the quoting below, so each value from the finding has to pass
  // through it before altered() is asked at the end.
  remediation::CommandArgs args;
  // Two forms of the same id: this one for use inside double-quoted echo texts, the next one as a
  // complete shell argument.
  const std::string volume_id = args.for_double_quotes(finding.resource_id);
  const std::string id_arg = args.quoted(finding.resource_id);
  const std::string region_arg = " --region " + args.quoted(finding.region);
  // Builds both the upgrade and the rollback command, so the two differ only in the volume type.
  auto modify = [&](const std::string& type) {
    return "aws ec2 modify-volume --volume-id " + id_arg + " --volume-type " + type + region_arg;
  };
  // The volume is read again first: only a volume that is still io1, in use or available, is
  // changed.
  const std::vector<std::string> commands{
      "VOLUME=$(aws ec2 describe-volumes --volume-ids " + id_arg + region_arg +
          " --query 'Volumes[0].[VolumeType,State]' --output text)",
      "read -r TYPE STATE <<< \"$VOLUME\"",
      "if [ \"$TYPE\" != \"io1\" ] || { [ \"$STATE\" != \"in-use\" ] && [ \"$STATE\" != "
      "\"available\" ]; }; then",
      "  echo \"Volume " + volume_id +
          " is $TYPE and $STATE, not an in-use or available io1 volume. Aborting.\"",
      "  exit 1",
      "fi",
      modify("io2"),
  };
  const std::string rule_id(kRuleId);

  // The `set` line stops the script if describe-volumes fails, before the type and state are
  // compared. After a good read, "io1 available" goes on to the change, while "io2 in-use" prints
  // the abort message and exits with 1.
  std::string script = text_lines({
      "#!/bin/bash",
      "# TallyMere — " + rule_id + ": Migrate " + volume_id + " from io1 to io2",
      "set -euo pipefail",
      "",
  });
  for (const std::string& command : commands) script += command + "\n";
  // Printed only when modify-volume succeeded. It says "initiated" because EC2 carries on with the
  // change after the command returns.
  script += "echo \"Volume " + volume_id + " migration to io2 initiated (online, no downtime)\"\n";

  // Marked for automation without approval; the Terraform text consists of comment lines only, so
  // applying it changes nothing.
  core::Remediation fix{
      .safe_to_automate = true,
      .requires_approval = false,
      .cli_script = script,
      .terraform = text_lines({
          "# TallyMere — " + rule_id + ": " + volume_id,
          "# Change volume type from io1 to io2",
          "# resource \"aws_ebs_volume\" \"...\" {",
          "#   type = \"io2\"",
          "# }",
      }),
      .openops = approval_workflow(
          "migrate-io1-to-io2-" + volume_id,
          "io1 volume " + volume_id + " — recommend io2 migration (same price, better durability)",
          commands),
      .preconditions = {"Verify no application-level io1 assumptions"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {modify("io1")},
      .reversible = true,
      .risk_summary = "Online migration with no downtime. io2 is a strict improvement over io1.",
  };
  // If quoting had to alter the id or region, the commands may no longer name the real volume, so
  // the fix is passed through advisory_remediation and not returned as it is.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel Io1ToIo2Migration::assess_impact_scope(providers::aws::SafeSession&,
                                                              const Json&,
                                                              const std::string&) const {
  // The same for every volume, as the type change needs no detach or downtime.
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::modernization

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::Io1ToIo2Migration>();
}
