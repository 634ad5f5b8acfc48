/*
 * Scans a region's attached EBS volumes and proposes gp3 for gp2 volumes and for little-used io1
 * and io2 volumes. scan() pages through the listing and hands each volume to evaluate(), which
 * drops exempt volumes and then branches on the type: gp2 is reported from the listing alone,
 * provisioned-IOPS types after reading two CloudWatch metrics. Both branches finish in
 * new_volume_finding(). generate_remediation() works later from the finding alone, so whatever it
 * needs, such as the size and type, must have been put into the evidence under the keys it reads.
 */
#include "tallymere/rules/overprovisioned/wrong_volume_type.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/prices.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace wrong_volume_type;

const base::Logger logger("tallymere.rules.overprovisioned.wrong_volume_type");
constexpr const char* kRuleId = "AWS-EBS-002";
constexpr int kLookbackDays = 14;
// The default of 100 operations a second applies when the options carry no threshold; a value that
// is not a whole number, such as 50.5 or true, makes read() throw.
const core::RuleSetting kIoThreshold{"io_threshold", 100, core::RuleSetting::Kind::integer};
constexpr const char* kNoDependencies = "Volume type change has no downstream dependencies";
// gp3 keeps a gp2 volume's baseline up to these sizes (GiB): 3 IOPS a GiB up to 3,000 IOPS,
// and 125 MiB/s up to 170 GiB (gp2 gives up to 250 MiB/s above).
constexpr double kGp3BaselineIopsGib = 1000;
constexpr double kGp3BaselineThroughputGib = 170;

// Operations per second of one EBS metric: the mean hourly "Sum" over 3600; nullopt when the
// metric has no data. A failed read leaves as ReadFailed.
std::optional<double> operations_per_second(providers::aws::CloudWatchMetricsCollector& cw,
                                            const RegionScan& scan, const std::string& metric,
                                            const Json& dimensions) {
  // Hourly sums are asked for, so the divisor 3600 below has to stay equal to the period passed
  // here.
  const providers::aws::MetricDatapoints& points =
      datapoints_of(cw.read_metric("AWS/EBS", metric, dimensions, std::vector<std::string>{"Sum"},
                                   3600, kLookbackDays, scan.scan_time));
  // Besides preventing a division by zero, this keeps "no data" apart from a measured rate of
  // zero; the caller treats the two differently.
  if (points.empty()) return std::nullopt;
  // The mean runs over the hours that returned a point, not over all 14 days, so hours without
  // data do not pull it down. Two points of 72,000 operations give 144,000 / 2 / 3600 = 20 a
  // second.
  return providers::aws::sum_statistic(points, &providers::aws::MetricDatapoint::sum)
             .get<double>() /
         static_cast<double>(points.size()) / 3600.0;
}

// The monthly cost of the volume's size on a type, through the estimator.
std::optional<double> monthly_cost(const pricing::CostEstimator& estimator, const RegionScan& scan,
                                   const std::string& type, const Json& size) {
  // Type and size are all that is priced; a volume's provisioned IOPS do not enter the estimate.
  // The result is empty when the type has no price.
  return estimator.estimate_monthly_waste("ec2_volume", scan.region, type, size.get<double>());
}

// Shared last step of both branches. An empty `monthly` leaves both amounts unset, which means the
// saving is unknown; 0.0 means it was worked out and there is none.
core::FindingPtr new_volume_finding(const RegionScan& scan, const std::string& volume_id,
                                    const Json& tags, core::Confidence confidence, Json evidence,
                                    std::optional<double> monthly) {
  auto finding = scan.new_finding(volume_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = tags;
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  if (monthly) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  // The presence of an owner key decides, not its value: an Owner tag with empty text still counts
  // as owned.
  finding->ownership_signal =
      has_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  return finding;
}

// Needs no metrics: being gp2 is reason enough, so the single confidence signal has full weight
// and full score, and the finding is made even when no price is known.
core::FindingPtr evaluate_gp2(const RegionScan& scan, const std::string& volume_id,
                              const Json& size, const Json& tags) {
  const core::Confidence confidence =
      core::ConfidenceEngine().evaluate({{"gp2_to_gp3_savings", true, 1.0, 1.0}});
  std::optional<double> monthly;
  if (const pricing::CostEstimator* estimator = scan.options.cost_estimator) {
    const auto gp2 = monthly_cost(*estimator, scan, "gp2", size);
    const auto gp3 = monthly_cost(*estimator, scan, "gp3", size);
    // Both prices are needed for a difference. For 100 GB at 10.00 on gp2 and 8.00 on gp3 the
    // saving is 2.00; should gp3 be the dearer one, monthly_saving() logs a warning and yields
    // 0.0.
    if (gp2 && gp3)
      monthly = monthly_saving(logger, kRuleId, volume_id, scan.region, *gp2, *gp3, 1.0);
  }
  Json evidence = {
      {"volume_type", "gp2"},
      {"size_gb", size},
      {"recommended_type", "gp3"},
      {"reason",
       "gp3 is always cheaper than gp2 at same size and provides better baseline "
       "performance"},
      {"impact_scope_reason", kNoDependencies},
      {"cost_estimate_quality", "approximate"},
  };
  return new_volume_finding(scan, volume_id, tags, confidence, std::move(evidence), monthly);
}

// Returns null when the volume has no data or is busy enough to keep its type. An exception from
// either metric read passes through, so a volume is never judged on reads alone because its writes
// were refused.
core::FindingPtr evaluate_provisioned_iops(const RegionScan& scan,
                                           providers::aws::CloudWatchMetricsCollector& cw,
                                           const std::string& volume_id, const std::string& type,
                                           const Json& size, const Json& tags,
                                           std::int64_t io_threshold) {
  const Json dimensions = Json::array({{{"Name", "VolumeId"}, {"Value", volume_id}}});
  const auto reads = operations_per_second(cw, scan, "VolumeReadOps", dimensions);
  const auto writes = operations_per_second(cw, scan, "VolumeWriteOps", dimensions);
  // No data in either metric says nothing about the load, so the volume is left alone instead of
  // being taken for idle.
  if (!reads && !writes) return nullptr;
  // With data in one metric, the other counts as zero.
  const double total_iops = reads.value_or(0.0) + writes.value_or(0.0);
  const auto threshold = static_cast<double>(io_threshold);
  // A volume exactly at the threshold keeps its type. This return also protects the division
  // below: with a threshold of 0 no total can be smaller, so the code never divides by zero.
  if (total_iops >= threshold) return nullptr;

  // The load signal falls in a straight line from 1 at no operations to 0 at the threshold: with a
  // threshold of 100, 20 operations score 0.8 and 50 score 0.5. It weighs 0.7 against 0.3 for the
  // type, which is certain.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"low_iops", total_iops, 0.7, std::max(0.0, 1.0 - total_iops / threshold)},
      {"provisioned_type", type, 0.3, 1.0},
  });
  std::optional<double> monthly;
  if (const pricing::CostEstimator* estimator = scan.options.cost_estimator) {
    const auto current = monthly_cost(*estimator, scan, type, size);
    const auto gp3 = monthly_cost(*estimator, scan, "gp3", size);
    // Unlike the gp2 branch, a gp3 price that is not lower leaves the amount unset instead of
    // zero; the finding is still made.
    if (current && gp3 && *current > *gp3) monthly = base::round_to(*current - *gp3, 2);
  }
  // A metric without data becomes a JSON null, so that a reader of the evidence can tell it from a
  // measured 0.0.
  auto per_second = [](const std::optional<double>& value) {
    return value ? Json(base::round_to(*value, 1)) : Json();
  };
  // Rounding happens here, after the threshold has been compared with the exact total.
  Json evidence = {
      {"volume_type", type},
      {"size_gb", size},
      {"avg_read_ops", per_second(reads)},
      {"avg_write_ops", per_second(writes)},
      {"total_avg_iops", base::round_to(total_iops, 1)},
      {"recommended_type", "gp3"},
      {"reason", "Provisioned IOPS volume averaging " + base::fixed(total_iops, 0) +
                     " IOPS (threshold: " + std::to_string(io_threshold) +
                     ") — gp3 provides 3000 baseline free"},
      {"lookback_days", kLookbackDays},
      {"io_threshold", io_threshold},
      {"impact_scope_reason", kNoDependencies},
      {"cost_estimate_quality", "approximate"},
  };
  return new_volume_finding(scan, volume_id, tags, confidence, std::move(evidence), monthly);
}

// Judges one volume; null means nothing to report. Exceptions are left to the caller, which skips
// the volume with a warning.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::CloudWatchMetricsCollector& cw,
                          std::int64_t io_threshold, const Json& volume) {
  // A volume without an ID cannot be reported, so this throws instead of falling back to a default
  // as the next two fields do.
  const std::string volume_id = required_text(volume, "VolumeId");
  const std::string type = text_or(volume, "VolumeType", "unknown");
  const Json size = number_field(volume, "Size").value_or(0);
  // Tags are parsed before the type is looked at, so a malformed entry costs even a gp2 volume its
  // finding: its exemption could not be judged.
  const Json tags = _extract_tags(list_or_empty(volume, "Tags"));
  // Asked about every listed volume, whatever its type; parking plays no part.
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(tags, scan.scan_time)) return nullptr;
  // The exemption check stands before both branches, which also spares exempt volumes their metric
  // reads.
  if (type == "gp2") return evaluate_gp2(scan, volume_id, size, tags);
  if (type == "io1" || type == "io2")
    return evaluate_provisioned_iops(scan, cw, volume_id, type, size, tags, io_threshold);
  return nullptr;
}

// What gp3 must be given to keep a gp2 volume's baseline: nothing for other types and small
// volumes. A size that is no number turns the proposal into advice.
struct Gp3Baseline {
  // Empty means that the 3,000 IOPS gp3 starts with are enough.
  std::optional<std::int64_t> iops;
  bool throughput = false;  // 250 MiB/s
};

Gp3Baseline gp3_baseline(const Json& evidence, remediation::CommandArgs& args) {
  // A missing size is no error: the command is then built without extra settings.
  const Json& size_gb = field(evidence, "size_gb");
  if (evidence_text(evidence, "volume_type", "") != "gp2" || size_gb.is_null()) return {};
  // This call has a lasting effect on `args`: a size that is not a number marks it as altered, and
  // generate_remediation() checks that mark at its end. The type check that follows keeps
  // get<double>() from throwing.
  args.number(size_gb);
  if (!size_gb.is_number()) return {};
  const double gib = size_gb.get<double>();
  Gp3Baseline baseline;
  // The limits themselves need no setting: 1000 GiB at 3 IOPS each is exactly 3000. From there
  // 1001 GiB asks for 3003, and 6000 GiB would ask for 18000 but is capped at 16000.
  if (gib > kGp3BaselineIopsGib)
    baseline.iops = static_cast<std::int64_t>(std::min(16000.0, 3 * gib));
  baseline.throughput = gib > kGp3BaselineThroughputGib;
  return baseline;
}

}  // namespace

Json wrong_volume_type::_extract_tags(const Json& tag_list) { return tags_from_list(tag_list); }

// Looked up by rule ID; the module initializer at the end makes the same lookup, so a missing
// entry shows at load time and not first here.
std::vector<std::string> WrongTypeEBSVolume::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::RuleSetting> WrongTypeEBSVolume::settings() const { return {kIoThreshold}; }

// Describes by hand the calls that a scan makes. It is not derived from scan(), so a change there,
// or to kLookbackDays, which the text repeats as "14-day", has to be carried over.
std::vector<core::ApiCallDescriptor> WrongTypeEBSVolume::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                              "Paginated list of in-use volumes"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "IOPS read+write per io1/io2 volume (14-day window); skipped for gp2",
                         "per_resource_conditional"),
  };
}

// Failures are handled at two levels: listing errors and a bad threshold end the scan of the
// region, while an error in a single volume is logged and the rest go on.
core::FindingList WrongTypeEBSVolume::scan(providers::aws::SafeSession& session,
                                           const std::string& region, const std::string& tenant_id,
                                           const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector cw(session, region);

  core::FindingList findings;
  // The service filters by state, so detached volumes do not reach evaluate().
  const Json in_use = {{"Name", "status"}, {"Values", Json::array({"in-use"})}};
  for (const Json& page :
       ec2->get_paginator("describe_volumes").paginate({{"Filters", Json::array({in_use})}})) {
    const Json& volumes = list_or_empty(page, "Volumes");
    // Skipping empty pages before the setting is read is what lets a region without volumes pass
    // even with a bad threshold.
    if (volumes.empty()) continue;
    // A setting of the wrong kind fails the region once it lists a volume, not per volume.
    const std::int64_t io_threshold = kIoThreshold.read(options, kRuleId).get<std::int64_t>();
    // Collects the non-null results in `findings`; "VolumeId" names the field by which a skipped
    // volume is identified in the log.
    evaluate_each(scan, logger, volumes, "VolumeId", findings,
                  [&](const Json& volume) { return evaluate(scan, cw, io_threshold, volume); });
  }
  return findings;
}

// Builds a script, a Terraform hint and a workflow from the same few values. The values go through
// `args` first, because one that cannot be used unchanged in a command must turn the whole
// proposal into advice.
core::Remediation WrongTypeEBSVolume::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // Two forms of the ID are in use: this one for text inside double quotes, such as echo lines and
  // the prompt, and args.quoted() for command arguments.
  const std::string volume = args.for_double_quotes(finding.resource_id);
  // The current type appears in comments and messages but not in a command argument. It is cleaned
  // outside `args`, so an odd value here does not turn the proposal into advice.
  const std::string current =
      remediation::sanitize_shell_arg(evidence_text(finding.evidence, "volume_type", "unknown"));
  const std::string target = evidence_text(finding.evidence, "recommended_type", "gp3");
  const std::string recommended = args.for_double_quotes(target);
  const std::string region_arg = " --region " + args.quoted(finding.region);
  const Gp3Baseline baseline = gp3_baseline(finding.evidence, args);
  std::string flags, terraform_settings;
  // The same settings go into the command and the Terraform text. The Terraform lines are comments
  // because that whole text is a hint for editing an existing resource, not a resource to apply.
  if (baseline.iops) {
    flags += " --iops " + std::to_string(*baseline.iops);
    terraform_settings += "#   iops = " + std::to_string(*baseline.iops) + "\n";
  }
  if (baseline.throughput) {
    flags += " --throughput 250";
    terraform_settings += "#   throughput = 250\n";
  }
  // Built once, so the script and the workflow run the identical command.
  const std::string modify = "aws ec2 modify-volume --volume-id " +
                             args.quoted(finding.resource_id) + " --volume-type " +
                             args.quoted(target) + flags + region_arg;
  const std::string rule_id(kRuleId);

  // The script asks for the volume's state again when it runs, since the volume may have been
  // detached after the scan, and changes nothing unless it is in use and YES is typed. Designated
  // initializers must follow the order in which the fields are declared.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere — " + rule_id + ": Migrate " + volume,
          "# Current: " + current + " -> Recommended: " + recommended,
          "set -euo pipefail",
          "",
          "STATUS=$(aws ec2 describe-volumes --volume-ids " + args.quoted(finding.resource_id) +
              region_arg + " --query 'Volumes[0].State' --output text)",
          "if [ \"$STATUS\" != \"in-use\" ]; then",
          "  echo \"Volume " + volume + " is $STATUS, not in-use. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Migrate " + volume + " from " + current + " to " + recommended + "?"),
          "",
          modify,
          "echo \"Migration initiated for " + volume + " to " + recommended + "\"",
      }),
      .terraform = text_lines({
                       "# TallyMere — " + rule_id + ": " + volume,
                       "# Migrate from " + current + " to " + recommended,
                       "# Update the type attribute in your Terraform config:",
                       "# resource \"aws_ebs_volume\" \"...\" {",
                       "#   type = \"" + recommended + "\"",
                   }) +
                   terraform_settings + "# }\n",
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("migrate-volume-" + volume),
          "steps:",
          "  - notify:",
          "      message: \"" + current + " volume " + volume + " — recommend " + recommended +
              "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar(modify),
      }),
      .preconditions = {"Volume is in in-use state", "No pending volume modification for " + volume,
                        "Volume type migration is non-disruptive (online operation)"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Modify volume back to original type and IOPS settings"},
      .reversible = true,
      .risk_summary = "No downtime — online volume modification",
  };
  // Has to come last: altered() covers the values converted so far, so a conversion added after
  // this check would go unnoticed.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel WrongTypeEBSVolume::assess_impact_scope(providers::aws::SafeSession&,
                                                               const Json&,
                                                               const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::overprovisioned

// Registers the rule when the module loads. The ID is spelled out here and in the header's
// rule_id(), and both must stay equal to kRuleId. The permission lookup comes first, so that a
// failure there leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-EBS-002");
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::WrongTypeEBSVolume>();
}
