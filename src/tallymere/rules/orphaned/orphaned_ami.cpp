/*
 * Reports the account's own images that are old enough and have no instances, prices their backing
 * snapshots and writes the proposal to remove both. scan pages through the images and passes each
 * to evaluate, which first applies the checks that need only the listing, then counts instances,
 * and last asks the LatestTemplateImages object shared by the whole scan. generate_remediation
 * makes no AWS call: it works from the stored finding, and the "snapshot_ids" that evaluate put
 * into the evidence become its delete commands.
 */
#include "tallymere/rules/orphaned/orphaned_ami.h"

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

// One loader serves each scan in the process, so whatever it has loaded outlasts a single scan
// until it is reset.
pricing::LazySnapshot orphaned_ami::_ami_snapshot;

namespace {

using namespace orphaned_ami;

const base::Logger logger("tallymere.rules.orphaned.orphaned_ami");
constexpr const char* kRuleId = "AWS-AMI-001";
// The comparison is strict, so an image of exactly 30.0 days is reported and one of 29.9 days is
// not.
constexpr double kMinimumAgeDays = 30.0;
// Age at which the age factor stops growing. The same number goes into the evidence as
// "lookback_days", so changing it alters both.
constexpr int kFullConfidenceDays = 90;
constexpr double kFullConfidenceSnapshots = 3.0;

// The snapshot id of a mapping that an EBS snapshot backs, else empty text.
std::string mapping_snapshot_id(const Json& mapping) {
  return text_or(object_or_empty(mapping, "Ebs"), "SnapshotId", "");
}

// Turns one image into a finding, or null when there is nothing to report. An exception from any
// step, such as an unreadable date or a refused call, makes evaluate_each log a warning and skip
// this image alone.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& ec2,
                          LatestTemplateImages& templates, const Json& image) {
  const std::string ami_id = required_text(image, "ImageId");
  Json tags = tags_from_list(list_or_empty(image, "Tags"));
  // Tags come with the listing, so an exempt image is dropped before it costs a request.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  // An image without a creation date has age 0 and is never reported.
  const base::DateTime created = datetime_or_none(image, "CreationDate").value_or(scan.scan_time);
  // Kept as a fraction of days; rounding happens only for the evidence, so 29.96 days shows as
  // 30.0 there but would not pass the limit.
  const double age = base::total_seconds(scan.scan_time - created) / 86400.0;
  if (age < kMinimumAgeDays) return nullptr;
  // This costs at least one request per image, which is why it follows the age check. A stopped
  // instance is enough to keep the image out of the findings.
  if (_instances_using_ami(ec2, ami_id) > 0) return nullptr;

  const std::vector<std::string> snapshot_ids = _get_snapshot_ids(image);
  const auto snapshot_count = static_cast<std::int64_t>(snapshot_ids.size());
  // Each factor is name, observed value, weight and score from 0 to 1. The first always scores
  // 1.0, since an image with instances has already returned. An image of 60 days with 2 snapshots
  // gets 0.5 + 0.3 * 60/90 + 0.2 * 2/3 = 0.833; one of 30 days without snapshots gets 0.6.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_instances", true, 0.5, 1.0},
      {"age_days", age, 0.3, std::min(age / kFullConfidenceDays, 1.0)},
      {"snapshot_count", snapshot_count, 0.2,
       std::min(static_cast<double>(snapshot_count) / kFullConfidenceSnapshots, 1.0)},
  });

  // Asked last, so a region without candidates reads no launch template. If the templates cannot
  // be read this throws, and the image is skipped instead of being rated LOW on incomplete data.
  const core::BlastRadiusLevel impact =
      templates.names(ami_id) ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::LOW;
  const double total_gb = _get_snapshot_total_size(image);
  // Snapshots of 8 and 12 GB at 0.05 per GB give 1.0 a month. The sizes are those of the volumes,
  // not of the data stored in the snapshots, so the amount is an estimate.
  const double monthly = total_gb * ebs_snapshot_price_per_gb(_ami_snapshot, logger, scan.region);

  // The keys are a contract with generate_remediation, which reads "snapshot_ids" and
  // "snapshot_count" back. A renamed "snapshot_ids" would look like an image without snapshots:
  // the script would still deregister, but delete nothing.
  Json evidence = {
      {"ami_id", ami_id},
      {"name", text_or(image, "Name", "")},
      {"creation_date", text_or(image, "CreationDate", "")},
      {"age_days", base::round_to(age, 1)},
      {"instance_count", 0},
      {"snapshot_count", snapshot_count},
      {"total_snapshot_gb", total_gb},
      {"snapshot_ids", snapshot_ids},
      {"lookback_days", kFullConfidenceDays},
      {"impact_scope_reason", impact == core::BlastRadiusLevel::HIGH
                                  ? "AMI referenced by launch templates"
                                  : "No active instances or launch templates use this AMI"},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(ami_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Has to read the tags before the next line moves them away.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = impact;
  finding->estimated_monthly_waste_usd = monthly;
  // Stays empty when the scan has no cost estimator, although the undiscounted amount above is set
  // even then.
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

// The finding's backing snapshot ids as quoted command words. An entry that is no text, or
// a list that is none, names no snapshot: it counts as altered, so the proposal is advice.
std::vector<std::string> quoted_snapshot_ids(remediation::CommandArgs& args, const Json& evidence) {
  const Json& ids = field(evidence, "snapshot_ids");
  std::vector<std::string> quoted;
  // A missing list is a valid finding without snapshots, so it does not mark the arguments as
  // altered.
  if (ids.is_null()) return quoted;
  if (!ids.is_array()) {
    // Called for its effect on args alone: empty text is no usable word, so altered() turns true
    // and generate_remediation falls back to advice.
    args.quoted("");
    return quoted;
  }
  for (const Json& id : ids)
    quoted.push_back(args.quoted(id.is_string() ? id.get<std::string>() : ""));
  return quoted;
}

}  // namespace

std::vector<std::string> orphaned_ami::_get_snapshot_ids(const Json& image) {
  std::vector<std::string> ids;
  for (const Json& mapping : list_or_empty(image, "BlockDeviceMappings")) {
    std::string id = mapping_snapshot_id(mapping);
    // Instance-store mappings have no "Ebs" map and give empty text, so they are left out.
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Selects mappings by the same test as _get_snapshot_ids, so the size and the id list describe the
// same snapshots. A snapshot without a size adds 0 here but still counts there.
double orphaned_ami::_get_snapshot_total_size(const Json& image) {
  double total = 0.0;
  for (const Json& mapping : list_or_empty(image, "BlockDeviceMappings"))
    if (!mapping_snapshot_id(mapping).empty())
      total += number_or(object_or_empty(mapping, "Ebs"), "VolumeSize", 0);
  return total;
}

std::int64_t orphaned_ami::_instances_using_ami(providers::aws::AwsClient& ec2,
                                                const std::string& ami_id) {
  const Json by_image = {{"Name", "image-id"}, {"Values", Json::array({ami_id})}};
  // Sums the instances inside each reservation, because one reservation can hold several.
  std::int64_t count = 0;
  for (const Json& page :
       ec2.get_paginator("describe_instances").paginate({{"Filters", Json::array({by_image})}}))
    for (const Json& reservation : list_or_empty(page, "Reservations"))
      count += static_cast<std::int64_t>(list_or_empty(reservation, "Instances").size());
  return count;
}

// After the first call exactly one of image_ids_ and failure_ is set, and that outcome stands for
// the life of the object. There is no lock, so an object belongs to one thread.
bool orphaned_ami::LatestTemplateImages::names(const std::string& image_id) {
  if (!image_ids_ && !failure_) {
    try {
      read();
    } catch (...) {
      // Keeps the failure so that later images get the same error without repeating the requests.
      failure_ = std::current_exception();
    }
  }
  // Must come before the set is used, which is empty of any value after a failed read.
  if (failure_) std::rethrow_exception(failure_);
  return image_ids_->contains(image_id);
}

void orphaned_ami::LatestTemplateImages::read() {
  // Collected locally and stored only at the end, so an exception halfway leaves no partial set
  // that names() could take for the full one.
  std::unordered_set<std::string> ids;
  for (const Json& page : ec2_.get_paginator("describe_launch_templates").paginate()) {
    for (const Json& launch_template : list_or_empty(page, "LaunchTemplates")) {
      const std::string template_id = required_text(launch_template, "LaunchTemplateId");
      Json versions;
      try {
        versions =
            all_listed(ec2_, "describe_launch_template_versions",
                       {{"LaunchTemplateId", template_id}, {"Versions", Json::array({"$Latest"})}},
                       "LaunchTemplateVersions");
      } catch (const AwsError& e) {
        // Only a vanished template may be passed over. Ignoring a throttled or refused call would
        // drop image ids and make images in use by a template look LOW.
        if (e.code() == "InvalidLaunchTemplateId.NotFound") continue;  // deleted meanwhile
        throw;
      }
      for (const Json& version : versions) {
        std::string id = text_or(object_or_empty(version, "LaunchTemplateData"), "ImageId", "");
        // Empty text is never stored, so names("") is false and a resource without an "ImageId" is
        // rated LOW.
        if (!id.empty()) ids.insert(std::move(id));
      }
    }
  }
  image_ids_ = std::move(ids);
}

std::vector<std::string> OrphanedAMI::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::ApiCallDescriptor> OrphanedAMI::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("ec2", "describe_images", "fixed", 1, "Filtered to self-owned AMIs"),
      core::per_resource("ec2", "describe_instances",
                         "1 paginated call per AMI older than 30 days to count using instances"),
      core::per_resource(
          "ec2", "describe_launch_templates",
          "1 paginated call per AMI candidate to check launch template references (blast radius)"),
      core::per_resource("ec2", "describe_launch_template_versions",
                         "1 call per launch template when checking AMI reference",
                         "per_resource_conditional"),
  };
}

core::FindingList OrphanedAMI::scan(providers::aws::SafeSession& session, const std::string& region,
                                    const std::string& tenant_id,
                                    const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  // Read once for every candidate of this call, when the first one needs them.
  LatestTemplateImages templates(*ec2);

  core::FindingList findings;
  const Json params = {{"Owners", Json::array({"self"})}};
  for (const Json& page : ec2->get_paginator("describe_images").paginate(params))
    evaluate_each(scan, logger, list_or_empty(page, "Images"), "ImageId", findings,
                  [&](const Json& image) { return evaluate(scan, *ec2, templates, image); });
  return findings;
}

core::Remediation OrphanedAMI::generate_remediation(const core::Finding& finding) const {
  // Remembers whether any value had to be changed to fit its quotes. Each value of the finding
  // that enters a command must pass through it before altered() is asked at the end.
  remediation::CommandArgs args;
  // This form goes between the double quotes of the script's AMI_ID and REGION assignments, while
  // quoted() yields a complete shell word.
  const std::string ami_id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const std::vector<std::string> snapshot_ids = quoted_snapshot_ids(args, finding.evidence);
  const std::string title = "# TallyMere Remediation — " + std::string(kRuleId);
  const std::string resource = "# Resource: " + ami_id;
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  // For the workflow, which runs outside the script and cannot see its variables, so the values
  // are written out.
  const std::string deregister_command = "aws ec2 deregister-image --image-id " +
                                         args.quoted(finding.resource_id) + " --region " +
                                         args.quoted(finding.region);
  std::string delete_lines;
  for (const std::string& id : snapshot_ids) {
    // Separators go between the commands only, as text_lines ends the block itself. With no
    // snapshots the block is one empty line.
    if (!delete_lines.empty()) delete_lines += "\n";
    delete_lines += "aws ec2 delete-snapshot --snapshot-id " + id + " --region " +
                    remediation::shell_var("REGION");
  }

  // The script deregisters before it deletes, since EC2 refuses to delete a snapshot that a
  // registered image still uses. Under "set -e" a failed deregistration also stops the script
  // before any deletion.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          title,
          resource,
          "# Est. Monthly Waste: $" + waste,
          "#",
          "set -euo pipefail",
          "",
          "AMI_ID=\"" + ami_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Approval gate",
          "echo \"About to DEREGISTER AMI $AMI_ID and delete " +
              std::to_string(snapshot_ids.size()) + " backing snapshots\"",
          confirmation_prompt(),
          "",
          "aws ec2 deregister-image --image-id " + remediation::shell_var("AMI_ID") + " --region " +
              remediation::shell_var("REGION"),
          "echo \"Deregistered AMI $AMI_ID\"",
          "",
          "# Delete backing snapshots",
          delete_lines,
          "echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = text_lines({
          title,
          resource,
          "",
          terraform_removed("aws_ami", "orphaned_" + ami_id),
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + ami_id,
          .message = {"Orphaned AMI " + ami_id + " in " + region,
                      evidence_number(finding.evidence, "snapshot_count") + " backing snapshots",
                      "Monthly waste: $" + waste},
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(deregister_command),
      }),
      .preconditions = {"AMI is not referenced by any launch template or ASG",
                        "No instances currently using this AMI"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Warning: AMI deregistration is irreversible",
                         "Re-create AMI from a running instance if source still exists"},
      .reversible = false,
      .risk_summary = "Cannot launch instances from this AMI after deregistration",
  };
  // One altered value replaces the commands of the entire proposal, not just the line it belongs
  // to.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// Reads the launch templates afresh on each call, unlike scan, which shares one reading among its
// images.
core::BlastRadiusLevel OrphanedAMI::assess_impact_scope(providers::aws::SafeSession& session,
                                                        const Json& resource,
                                                        const std::string& region) const {
  auto ec2 = session.client("ec2", region);
  return LatestTemplateImages(*ec2).names(text_or(resource, "ImageId", ""))
             ? core::BlastRadiusLevel::HIGH
             : core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::orphaned

// The permission lookup runs first, so a failure there leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-AMI-001");
  tallymere::rules::register_rule<tallymere::rules::orphaned::OrphanedAMI>();
}
