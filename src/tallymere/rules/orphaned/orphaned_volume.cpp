/*
 * Lists the EBS volumes of a region that are in the available state, turns them into findings and
 * writes the scripts that delete them. scan() pages through the listing and hands each volume to
 * evaluate(), which checks the exemption tags, derives the confidence from the age, asks
 * assess_impact_scope() about snapshots and prices the volume. generate_remediation() works later
 * from a finding alone and makes no AWS calls. The rule registers itself when its module is
 * loaded.
 */
#include "tallymere/rules/orphaned/orphaned_volume.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/core/impact_scope.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/pricing/decay.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/terraform.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

const base::Logger logger("tallymere.rules.orphaned.orphaned_volume");
// Has to stay equal to rule_id() in the header and to the literal in the module init below, since
// the permission entry is looked up by this id.
constexpr const char* kRuleId = "AWS-EBS-001";
// Age at which the confidence score reaches its maximum of 1.0. It is also shown in the evidence
// as lookback_days.
constexpr int kFullConfidenceDays = 14;

// Filled from left to right: without a monthly price the other two stay empty as well.
struct Money {
  std::optional<double> monthly, adjusted, cumulative;
};

// The volume's list price through the estimator, its discounted price and what it has cost
// since it was created; all empty without an estimator or a price.
Money price_volume(const RegionScan& scan, const std::string& type, double size_gb,
                   const base::DateTime& created) {
  // An empty value means "not known" and is different from 0.0, which is a real price, for example
  // that of a volume of 0 GB.
  Money money;
  const pricing::CostEstimator* estimator = scan.options.cost_estimator;
  if (estimator == nullptr) return money;
  money.monthly = estimator->estimate_monthly_waste("ec2_volume", scan.region, type, size_gb);
  // Tests whether there is a price, not whether it is above zero, so a price of 0.0 goes on and
  // yields zeros in all three.
  if (!money.monthly) return money;
  money.adjusted = estimator->apply_discount(*money.monthly);
  // Accrues at the list price, not the discounted one. At 8.0 a month, a volume created 30.44 days
  // before the scan has cost 8.0.
  money.cumulative = pricing::CostDecayCurveCalculator().calculate_cumulative_waste(
      *money.monthly, created, scan.scan_time);
  return money;
}

// Returns null for a volume passed over on purpose. Malformed fields and failed lookups leave as
// exceptions, which evaluate_each() turns into a warning about that one volume. The tag checks
// come first so that exempt and parked volumes cost no snapshot lookup.
core::FindingPtr evaluate(const OrphanedEBSVolume& rule, const RegionScan& scan,
                          const Json& volume) {
  const std::string volume_id = required_text(volume, "VolumeId");
  Json tags = tags_from_list(list_or_empty(volume, "Tags"));
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  // Without a checker no tag protects a volume, and exempt or parked ones are reported like the
  // rest.
  if (checker != nullptr && checker->is_exempt(tags, scan.scan_time)) {
    logger.debug("Skipping exempt volume %s", volume_id);
    return nullptr;
  }
  if (checker != nullptr && checker->is_parked(tags)) {
    logger.debug("Skipping parked volume %s", volume_id);
    return nullptr;
  }

  // DescribeVolumes gives no detach time: the days since creation are an upper bound.
  const base::DateTime created = required_datetime(volume, "CreateTime");
  // Kept fractional, so 36 hours are 1.5 days. A creation time after the scan time gives a
  // negative number, which is not clamped.
  const double days = base::total_seconds(scan.scan_time - created) / 86400.0;
  // Age is the sole signal. 7 days score 7 / 14 = 0.5 and come out MEDIUM, 12 days score 0.86 and
  // come out HIGH; the cap stops 30 days from scoring 2.14. There is no lower bound, so a negative
  // age scores below zero and comes out LOW.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate(
      {{"unattached_duration_days", days, 1.0, std::min(days / kFullConfidenceDays, 1.0)}});

  // Makes a request per volume and may throw. That happens before a finding exists, so no partly
  // filled one can reach the list.
  const core::BlastRadiusLevel impact = rule.assess_impact_scope(scan.session, volume, scan.region);
  // The default is used for the price and the evidence alike, so the two agree.
  const std::string type = text_or(volume, "VolumeType", "gp2");
  // Kept as JSON so that the evidence shows 80 as listed and not 80.0; the conversion to double is
  // for the price alone.
  const Json size = number_field(volume, "Size").value_or(0);
  const Money money = price_volume(scan, type, size.get<double>(), created);

  // Keys appear in the evidence in this order, and the tests compare the text. The age is rounded
  // to one decimal for display, while the confidence above used the exact value.
  Json evidence = {
      {"volume_type", type},
      {"size_gb", size},
      {"status", "available"},
      {"create_time", created.isoformat()},
      {"days_unattached", base::round_to(days, 1)},
      {"lookback_days", kFullConfidenceDays},
      {"impact_scope_reason", impact == core::BlastRadiusLevel::MEDIUM
                                  ? "Has dependent snapshots that may be affected by deletion"
                                  : "No downstream dependencies detected"},
      {"cost_estimate_quality", "approximate"},
  };
  // Needs both the tags and the finished evidence, so it has to run before either is moved into
  // the finding.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(volume_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Reads the tags, so it has to stay ahead of the line that moves them away.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = impact;
  finding->estimated_monthly_waste_usd = money.monthly;
  finding->cumulative_waste_usd = money.cumulative;
  finding->adjusted_monthly_waste_usd = money.adjusted;
  return finding;
}

}  // namespace

std::vector<std::string> OrphanedEBSVolume::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Written by hand and not derived from the code: a call added to scan() or assess_impact_scope()
// needs its entry here too.
std::vector<core::ApiCallDescriptor> OrphanedEBSVolume::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                              "Paginated; filtered to available volumes"),
      core::per_resource(
          "ec2", "describe_snapshots",
          "1 call per available volume to check for backing snapshots (blast radius)"),
  };
}

// Reports on one region. An error while listing is not caught here and ends the scan, whereas
// trouble with a single volume is dealt with inside evaluate_each().
core::FindingList OrphanedEBSVolume::scan(providers::aws::SafeSession& session,
                                          const std::string& region, const std::string& tenant_id,
                                          const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // EC2 does the filtering, which is why evaluate() can write the status "available" into the
  // evidence without checking it.
  const Json available = {{"Name", "status"}, {"Values", Json::array({"available"})}};
  const Json params = {{"Filters", Json::array({available})}};
  for (const Json& page : ec2->get_paginator("describe_volumes").paginate(params))
    evaluate_each(scan, logger, list_or_empty(page, "Volumes"), "VolumeId", findings,
                  [&](const Json& volume) { return evaluate(*this, scan, volume); });
  return findings;
}

// Builds a shell script, a Terraform block and an approval workflow from one finding. Text from
// the finding is passed through the sanitizers before it enters them, and `args` remembers whether
// a value had to be changed on the way.
core::Remediation OrphanedEBSVolume::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // Prepared for use inside double quotes, as in VOLUME_ID="...". The workflow command below uses
  // args.quoted() instead, which supplies its own single quotes.
  const std::string volume_id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string title = "# TallyMere Remediation — " + std::string(kRuleId);
  // The id stands in a comment line, where a line break would turn the rest into a command.
  // "f-1\nrm -rf /" becomes "f-1rm -rf /".
  const std::string finding_line =
      "# Finding: " + remediation::sanitize_shell_arg(finding.finding_id);
  const std::string resource = "# Resource: " + volume_id;
  // Gives "N/A" when the finding has no price, so the texts then read "$N/A".
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string confidence = remediation::sanitize_shell_arg(finding.confidence.value());
  const std::string impact = remediation::sanitize_shell_arg(finding.impact_scope.value());
  // For the workflow, which has no shell variables and needs the values spelled out. The script
  // refers to VOLUME_ID and REGION instead.
  const std::string delete_command = "aws ec2 delete-volume --volume-id " +
                                     args.quoted(finding.resource_id) + " --region " +
                                     args.quoted(finding.region);
  const std::string volume_var = remediation::shell_var("VOLUME_ID");
  const std::string region_var = remediation::shell_var("REGION");

  // The script checks the state, asks for YES and then deletes. The check comes first because the
  // volume may have been attached since the scan.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          title,
          finding_line,
          resource,
          "# Est. Monthly Waste: $" + waste,
          "# Confidence: " + confidence,
          "# Blast Radius: " + impact,
          "#",
          "# PRECONDITIONS:",
          "#   1. Volume is still in 'available' state",
          "#   2. Volume is not the source of active snapshots in use",
          "#",
          "set -euo pipefail",
          "",
          "VOLUME_ID=\"" + volume_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Precondition: verify volume still exists and is available",
          "STATUS=$(aws ec2 describe-volumes --volume-ids " + volume_var + " --region " +
              region_var + " --query 'Volumes[0].State' --output text 2>/dev/null)",
          "if [ \"$STATUS\" != \"available\" ]; then",
          "  echo \"Volume $VOLUME_ID is not in available state (current: $STATUS). Aborting.\"",
          "  exit 1",
          "fi",
          "",
          "# Approval gate",
          "echo \"About to DELETE volume $VOLUME_ID in $REGION\"",
          confirmation_prompt(),
          "",
          "aws ec2 delete-volume --volume-id " + volume_var + " --region " + region_var,
          "echo \"Deleted volume $VOLUME_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = text_lines({
          title,
          finding_line,
          resource,
          "# Est. Monthly Waste: $" + waste,
          "# Confidence: " + confidence,
          "# Blast Radius: " + impact,
          "",
          terraform_removed("aws_ebs_volume", "orphaned_" + volume_id),
      }),
      .openops = title + "\n" +
                 slack_approval_workflow({
                     .name = "remediate-" + volume_id,
                     .message = {"Orphaned EBS volume " + volume_id + " in " + region,
                                 "Monthly waste: $" + waste, "Confidence: " + confidence},
                     .approvers = "resource-owner",
                     .action = remediation::yaml_scalar(delete_command),
                 }) +
                 text_lines({"  - log:", "      outcome: completed"}),
      .preconditions = {"Volume is in 'available' state",
                        "Volume is not the source of active snapshots in use"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Restore volume from snapshot if one exists",
                         "Recreate volume with same configuration (type, size, AZ)"},
      .reversible = true,
      .risk_summary = "Permanent data loss if volume contains unsnapshotted data",
  };
  // Asked last, after the ids have gone through `args`. A changed id may no longer name the real
  // volume, so such a fix is passed to advisory_remediation() and not returned as it is.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// Looks for snapshots made from the volume and lets the assessor grade what it finds.
core::BlastRadiusLevel OrphanedEBSVolume::assess_impact_scope(providers::aws::SafeSession& session,
                                                              const Json& resource,
                                                              const std::string& region) const {
  auto ec2 = session.client("ec2", region);
  core::DependencyContext context;
  const Json by_volume = {{"Name", "volume-id"},
                          {"Values", Json::array({text_or(resource, "VolumeId", "")})}};
  // The "self" owner limits the search to the account's own snapshots, so one that another account
  // made from a shared copy does not raise the impact.
  const Json snapshots = all_listed(
      *ec2, "describe_snapshots",
      {{"Filters", Json::array({by_volume})}, {"OwnerIds", Json::array({"self"})}}, "Snapshots");
  // Without snapshots the context keeps its defaults, which the assessor grades LOW.
  if (!snapshots.empty()) {
    context.has_snapshots = true;
    context.snapshot_count = static_cast<int>(snapshots.size());
  }
  return core::BlastRadiusAssessor().assess(context);
}

}  // namespace tallymere::rules::orphaned

// The permission lookup stands before the registration, so a rule without an entry is not
// registered; its result is not needed here.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-EBS-001");
  tallymere::rules::register_rule<tallymere::rules::orphaned::OrphanedEBSVolume>();
}
