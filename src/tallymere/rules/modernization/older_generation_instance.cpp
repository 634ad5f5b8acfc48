/*
 * Finds running EC2 instances of older families and proposes the same size in the family that
 * replaces them. scan() reads the gap setting, lists the running instances of one region and gives
 * each to evaluate(), which returns a finding or nothing. generate_remediation() later works from
 * the finding alone, so the evidence keys written by evaluate(), above all
 * recommended_instance_type, are what links the two and must keep their names on both sides.
 */
#include "tallymere/rules/modernization/older_generation_instance.h"

#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/generations.h"
#include "tallymere/rules/kit/instances.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/type_change.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

const base::Logger logger("tallymere.rules.modernization.older_generation_instance");
constexpr const char* kRuleId = "AWS-EC2-004";
// settings() announces this same object that scan() reads, so the name, default and kind cannot
// drift apart.
const core::RuleSetting kMinGenerationGap{"min_generation_gap", 1,
                                          core::RuleSetting::Kind::integer};

// The family that replaces each older one. Only these families are reported.
const std::map<std::string, std::string, std::less<>> kGenerationMap{
    {"t2", "t3"},  {"m3", "m6i"}, {"m4", "m6i"},  {"c3", "c6i"}, {"c4", "c6i"},
    {"r3", "r6i"}, {"r4", "r6i"}, {"i3", "i3en"}, {"d2", "d3"},
};

// `min_gap` is the min_generation_gap setting, an integer.
core::FindingPtr evaluate(const RegionScan& scan, const Json& min_gap, const Json& instance) {
  // A record without an id cannot be reported and fails here. A missing type is tolerated: it
  // becomes "unknown", which has no family and so ends in nullptr.
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = text_or(instance, "InstanceType", "unknown");
  // Parsed before the type is looked at, so a malformed tag list fails the record whatever its
  // family.
  Json tags = tags_from_list(list_or_empty(instance, "Tags"));
  if (exempt(scan, tags)) return nullptr;

  const std::optional<std::string> family = instance_family(instance_type);
  // A type that is not a family, one dot and a size has no family here, such as "m4" or
  // "t2.micro.x".
  if (!family) return nullptr;
  const auto successor = kGenerationMap.find(*family);
  if (successor == kGenerationMap.end()) return nullptr;
  const std::string& recommended_family = successor->second;
  // t2 to t3 gives 1, m4 to m6i gives 2 and c3 to c6i gives 3. i3 to i3en counts as 1 although
  // both names carry a 3.
  const int gap = generation_gap(*family, recommended_family);
  // The setting is the smallest gap still reported: with 2, m4 (gap 2) stays and t2 (gap 1) is
  // left out. Zero or a negative number leaves out nothing.
  if (Json(gap) < min_gap) return nullptr;
  // Only the family part changes, so m4.10xlarge gives m6i.10xlarge. Whether the region offers
  // that type is not asked here; the remediation script checks it before it stops the instance.
  const std::string recommended = same_size_in(instance_type, *family, recommended_family);

  auto finding = scan.new_finding(instance_id);
  finding->confidence =
      core::ConfidenceEngine().evaluate({generation_gap_signal(gap), owner_key_signal(tags)});
  finding->evidence = {
      {"current_instance_type", instance_type},
      {"instance_family", *family},
      {"recommended_family", recommended_family},
      {"recommended_instance_type", recommended},
      {"generation_gap", gap},
      {"min_generation_gap", min_gap},
      {"lookback_days", 0},
      {"impact_scope_reason", "Instance type change from " + instance_type + " to " + recommended +
                                  " requires a stop/start cycle; verify application compatibility"},
      {"cost_estimate_quality", "rough"},
  };
  finding->ownership_signal = ownership_by_key(tags);
  // The move empties the local map, so it must follow the confidence and ownership steps, which
  // both read the tags.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  return finding;
}

}  // namespace

std::vector<std::string> OlderGenEC2Instance::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::RuleSetting> OlderGenEC2Instance::settings() const { return {kMinGenerationGap}; }

std::vector<core::ApiCallDescriptor> OlderGenEC2Instance::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                              "Paginated list of running instances"),
  };
}

core::FindingList OlderGenEC2Instance::scan(providers::aws::SafeSession& session,
                                            const std::string& region, const std::string& tenant_id,
                                            const core::ScanOptions& options) const {
  // Read before the client is made, so a value of the wrong kind throws without a single AWS call.
  const Json min_gap = kMinGenerationGap.read(options, kRuleId);
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // A nullptr from evaluate() adds nothing, and a record on which it throws is logged and passed
  // over, so one bad instance does not cost the region its other findings. A failure of the
  // listing itself leaves scan() as an exception.
  evaluate_each(scan, logger, running_instances(*ec2), "InstanceId", findings,
                [&](const Json& instance) { return evaluate(scan, min_gap, instance); });
  return findings;
}

core::Remediation OlderGenEC2Instance::generate_remediation(const core::Finding& finding) const {
  // Empty when the evidence recommends no type. The texts are then built with "unknown" in its
  // place, and the check near the end replaces them with advice.
  const std::optional<std::string> target =
      proposed_type(finding.evidence, "recommended_instance_type");
  remediation::CommandArgs args;
  const std::string iid = args.for_double_quotes(finding.resource_id);
  const std::string recommended = args.for_double_quotes(target.value_or("unknown"));
  // Sanitised without args, so a change made here does not count in args.altered(). The current
  // type appears only in texts for the reader; no aws command takes it.
  const std::string current = remediation::sanitize_shell_arg(
      evidence_text(finding.evidence, "current_instance_type", "unknown"));
  const std::string rule_id(kRuleId);

  const InstanceTypeChange change{
      .instance_id = finding.resource_id,
      .region = finding.region,
      .target_type = target.value_or("unknown"),
      .stopped_too = true,
      .question = "Change " + iid + " from " + current + " to " + recommended +
                  "? This requires a stop/start.",
      .done_message = "Instance " + iid + " changed to " + recommended + " and started",
  };
  const std::string script =
      type_change_script({"# TallyMere — " + rule_id + ": Upgrade " + iid,
                          "# Current: " + current + " -> Recommended: " + recommended},
                         change, args);
  const std::string openops = approval_workflow(
      "upgrade-instance-" + iid,
      "Older-gen instance " + iid + " (" + current + ") — recommend " + recommended,
      type_change_commands(change, args));

  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = script,
      .terraform = text_lines({
          "# TallyMere — " + rule_id + ": " + iid,
          "# Upgrade from " + current + " to " + recommended,
          "# Update instance_type in your Terraform config:",
          "# resource \"aws_instance\" \"...\" {",
          "#   instance_type = \"" + recommended + "\"",
          "# }",
      }),
      .openops = openops,
      .preconditions = {"Verify application compatibility with new instance type",
                        "Check for instance store volumes (data will be lost on stop)",
                        "Schedule maintenance window for the stop/start cycle"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Change instance type back to " + current, "Restart instance"},
      .reversible = true,
      .risk_summary = "Requires stop/start cycle; verify application compatibility",
  };
  // Tested before args.altered(), so a missing type is named as the reason even if the id was
  // altered too. The advice replaces the script, Terraform and workflow texts, while the rollback
  // steps stay.
  if (!target)
    return remediation::advisory_remediation(std::move(fix), finding,
                                             "no recommended instance type is known");
  // Asked only after the script and the workflow are built, because the region reaches args
  // through those calls. A region with a trailing newline, for example, would go unnoticed if this
  // were asked earlier.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel OlderGenEC2Instance::assess_impact_scope(providers::aws::SafeSession&,
                                                                const Json&,
                                                                const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::modernization

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::OlderGenEC2Instance>();
}
