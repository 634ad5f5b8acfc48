/*
 * Finds EBS snapshots whose source volume is gone, estimates what they cost per month and writes
 * the steps to delete one. Snapshots are judged page by page as the listing arrives, since none
 * depends on another. The checks run from tags to volume to age, and only a snapshot that passes
 * them leads to the image lookup that sets its impact. A snapshot used by an image is still
 * reported, with a HIGH impact instead of being dropped. The price loader is the one piece of
 * state that scans share.
 */
#include "tallymere/rules/orphaned/orphaned_snapshot.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/ebs_prices.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/terraform.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {

// Lives at namespace scope so that prices, once loaded, serve later snapshots and scans; it is not
// tied to one rule object.
pricing::LazySnapshot orphaned_snapshot::_snap_snapshot;

namespace {

using namespace orphaned_snapshot;

const base::Logger logger("tallymere.rules.orphaned.orphaned_snapshot");
constexpr const char* kRuleId = "AWS-SNAP-001";
// Two separate thresholds: below 14 days nothing is reported, and from 14 to 30 days the age part
// of the confidence is still growing.
constexpr double kMinimumAgeDays = 14.0;
constexpr int kFullConfidenceDays = 30;

// Null means the snapshot is not reported; an exception makes evaluate_each skip this snapshot
// alone. The volume lookup precedes the age check, so a young snapshot costs a call too.
core::FindingPtr evaluate(const OrphanedEBSSnapshot& rule, const RegionScan& scan,
                          providers::aws::AwsClient& ec2, const Json& snapshot) {
  const std::string snapshot_id = required_text(snapshot, "SnapshotId");
  // A snapshot with no volume id is treated like one whose volume is gone: _volume_exists answers
  // false for "" and the checks go on.
  const std::string volume_id = text_or(snapshot, "VolumeId", "");
  Json tags = tags_from_list(list_or_empty(snapshot, "Tags"));
  // Comes before the first API call for the snapshot, so exempt and parked ones cost nothing
  // beyond the listing.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  if (_volume_exists(ec2, volume_id)) return nullptr;

  const base::DateTime started = required_datetime(snapshot, "StartTime");
  // Age is kept in fractional days: 13 days and 23 hours is about 13.96 and is dropped, exactly 14
  // days is kept. Measuring from scan_time and not the clock gives each snapshot of a scan the
  // same reference point.
  const double age = base::total_seconds(scan.scan_time - started) / 86400.0;
  if (age < kMinimumAgeDays) return nullptr;

  const std::string description = text_or(snapshot, "Description", "");
  const bool has_description = !description.empty();
  // The weights 0.5, 0.3 and 0.2 add up to 1. The age score is a share of 30 days capped at 1: 15
  // days gives 0.5, 45 days gives 1.0. A description lowers the confidence, as it suggests that
  // someone kept the snapshot on purpose. The volume signal is fixed at true because a snapshot
  // with a living volume has already returned.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"volume_deleted", true, 0.5, 1.0},
      {"age_days", age, 0.3, std::min(age / kFullConfidenceDays, 1.0)},
      {"has_description", has_description, 0.2, has_description ? 0.0 : 1.0},
  });

  // Makes the image lookup, so it stands after the checks that can still drop the snapshot. If it
  // fails, the snapshot is skipped and not reported with a guessed impact.
  const core::BlastRadiusLevel impact =
      rule.assess_impact_scope(scan.session, snapshot, scan.region);
  // Held as JSON so that the evidence shows the number as it was read. A missing size becomes 0
  // and makes the cost 0. This is the size of the source volume, while EBS bills the blocks a
  // snapshot stores, hence "approximate" in the evidence. At 0.05 per GB, 100 GB would give 5.0 a
  // month.
  const Json size = number_field(snapshot, "VolumeSize").value_or(0);
  const double monthly =
      size.get<double>() * ebs_snapshot_price_per_gb(_snap_snapshot, logger, scan.region);

  // The reason text follows the impact computed above, so the two cannot disagree. Age is rounded
  // to one decimal for display only; the threshold and the confidence used the full value.
  Json evidence = {
      {"snapshot_id", snapshot_id},
      {"source_volume_id", volume_id},
      {"volume_deleted", true},
      {"size_gb", size},
      {"age_days", base::round_to(age, 1)},
      {"start_time", started.isoformat()},
      {"description", description},
      {"lookback_days", kFullConfidenceDays},
      {"impact_scope_reason", impact == core::BlastRadiusLevel::HIGH
                                  ? "Snapshot referenced by AMI(s)"
                                  : "Source volume deleted and no AMI references"},
      {"cost_estimate_quality", "approximate"},
  };
  // Needs both the finished evidence and the tags, so it must run before either is moved into the
  // finding.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(snapshot_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = impact;
  finding->estimated_monthly_waste_usd = monthly;
  // The list-price estimate is kept beside the discounted one, and the remediation text quotes the
  // former.
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

}  // namespace

// The answer decides whether a snapshot is called orphaned, so false is returned only where the
// volume is known to be absent or no volume is named.
bool orphaned_snapshot::_volume_exists(providers::aws::AwsClient& ec2,
                                       const std::string& volume_id) {
  if (volume_id.empty()) return false;
  try {
    return any_listed(ec2, "describe_volumes", {{"VolumeIds", Json::array({volume_id})}},
                      "Volumes");
  } catch (const AwsError& e) {
    // AWS reports an unknown volume id as an error and not as an empty list, so this code is a
    // normal answer. Others, such as denied access or throttling, say nothing about the volume;
    // treating them as absence would report snapshots whose volume still exists.
    if (e.code() == "InvalidVolume.NotFound") return false;
    throw;
  }
}

bool orphaned_snapshot::_ami_references_snapshot(providers::aws::AwsClient& ec2,
                                                 const std::string& snapshot_id) {
  const Json by_snapshot = {{"Name", "block-device-mapping.snapshot-id"},
                            {"Values", Json::array({snapshot_id})}};
  // With the owner limited to "self", images that other accounts own are not searched, so a false
  // result speaks for this account alone.
  return any_listed(ec2, "describe_images",
                    {{"Filters", Json::array({by_snapshot})}, {"Owners", Json::array({"self"})}},
                    "Images");
}

std::vector<std::string> OrphanedEBSSnapshot::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// The image lookup is marked conditional because evaluate reaches it only after the tag, volume
// and age checks. These entries are a description, and must follow any change to those checks.
std::vector<core::ApiCallDescriptor> OrphanedEBSSnapshot::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("ec2", "describe_snapshots", "fixed", 1,
                              "Paginated; filtered to self-owned snapshots"),
      core::per_resource("ec2", "describe_volumes",
                         "1 call per snapshot to check whether source volume still exists"),
      core::per_resource(
          "ec2", "describe_images",
          "1 call per orphaned snapshot candidate to check AMI references (blast radius)",
          "per_resource_conditional"),
  };
}

core::FindingList OrphanedEBSSnapshot::scan(providers::aws::SafeSession& session,
                                            const std::string& region, const std::string& tenant_id,
                                            const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // Without an owner the listing would also take in public snapshots and those shared by other
  // accounts, which this account cannot delete.
  const Json params = {{"OwnerIds", Json::array({"self"})}};
  for (const Json& page : ec2->get_paginator("describe_snapshots").paginate(params))
    evaluate_each(scan, logger, list_or_empty(page, "Snapshots"), "SnapshotId", findings,
                  [&](const Json& snapshot) { return evaluate(*this, scan, *ec2, snapshot); });
  return findings;
}

// Works from the finding alone and makes no AWS call, so the image reference noted at scan time is
// not checked again here; it is left to the preconditions.
core::Remediation OrphanedEBSSnapshot::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // These forms are for text inside double quotes, as in the assignments to SNAPSHOT_ID and
  // REGION; the delete command for the workflow takes the separately quoted forms.
  const std::string snapshot_id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string title = "# TallyMere Remediation — " + std::string(kRuleId);
  const std::string resource = "# Resource: " + snapshot_id;
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string delete_command = "aws ec2 delete-snapshot --snapshot-id " +
                                     args.quoted(finding.resource_id) + " --region " +
                                     args.quoted(finding.region);

  // The script assigns the id and region once and then refers to the variables, so the message
  // shown before the prompt and the delete command name the same snapshot. There is no rollback,
  // which is why reversible is false and approval is required.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          title,
          "# Finding: " + remediation::sanitize_shell_arg(finding.finding_id),
          resource,
          "# Est. Monthly Waste: $" + waste,
          "# Confidence: " + remediation::sanitize_shell_arg(finding.confidence.value()),
          "#",
          "set -euo pipefail",
          "",
          "SNAPSHOT_ID=\"" + snapshot_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Approval gate",
          "echo \"About to DELETE snapshot $SNAPSHOT_ID in $REGION\"",
          confirmation_prompt(),
          "",
          "aws ec2 delete-snapshot --snapshot-id " + remediation::shell_var("SNAPSHOT_ID") +
              " --region " + remediation::shell_var("REGION"),
          "echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = text_lines({
          title,
          resource,
          "",
          terraform_removed("aws_ebs_snapshot", "orphaned_" + snapshot_id),
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + snapshot_id,
          .message = {"Orphaned EBS snapshot " + snapshot_id + " in " + region,
                      "Source volume deleted. Monthly waste: $" + waste},
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"Snapshot is not referenced by any AMI",
                        "No pending volume restores from this snapshot"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: snapshot deletion is irreversible",
                         "No recovery path exists after deletion"},
      .reversible = false,
      .risk_summary = "Permanent data loss — snapshot cannot be recovered",
  };
  // Must follow every use of args above, since altered() covers only the values handled so far. A
  // changed id could point at a different snapshot, so the fix is then advisory.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel OrphanedEBSSnapshot::assess_impact_scope(
    providers::aws::SafeSession& session, const Json& resource, const std::string& region) const {
  // Opens its own client because the interface passes a session, not the client that scan already
  // holds; this also lets it be called outside a scan.
  auto ec2 = session.client("ec2", region);
  return _ami_references_snapshot(*ec2, text_or(resource, "SnapshotId", ""))
             ? core::BlastRadiusLevel::HIGH
             : core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::orphaned

// Registration is what makes the rule known to the registry. The permission lookup comes first, so
// a failure there leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-SNAP-001");
  tallymere::rules::register_rule<tallymere::rules::orphaned::OrphanedEBSSnapshot>();
}
