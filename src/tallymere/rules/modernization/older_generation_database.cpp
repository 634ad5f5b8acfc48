/*
 * Reports RDS instances whose class belongs to an older family with a mapped successor, and writes
 * the advice for moving them. scan() lists the instances of a region and passes each to
 * evaluate(), which reads the tags, applies exemptions, looks up the successor family and fills in
 * a finding. generate_remediation() works from such a finding alone and takes both classes out of
 * its evidence, so the two have to agree on the evidence keys. The module initializer at the end
 * registers the rule.
 */
#include "tallymere/rules/modernization/older_generation_database.h"

#include <exception>
#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/databases.h"
#include "tallymere/rules/kit/generations.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/type_change.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

const base::Logger logger("tallymere.rules.modernization.older_generation_database");
constexpr const char* kRuleId = "AWS-RDS-002";

// The class family that replaces each older one. Only these families are reported.
const std::map<std::string, std::string, std::less<>> kGenerationMap{
    {"db.t2", "db.t3"},  {"db.m3", "db.m6i"}, {"db.m4", "db.m6i"},
    {"db.r3", "db.r6i"}, {"db.r4", "db.r6i"},
};

// Returns null for an instance that is exempt or whose class family has no successor in the map,
// and otherwise a finding. For example, db.m4 leads to db.m6i, while db.m6i is a value in the map
// but not a key and so gives no finding. Throws when the tags of a reportable instance could not
// be read.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& rds, const Json& db) {
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  const std::string instance_class = text_or(db, "DBInstanceClass", "unknown");
  const std::string engine = text_or(db, "Engine", "unknown");
  const std::string engine_version = text_or(db, "EngineVersion", "unknown");
  // The tags of every listed instance are read before its class is judged. A failed read
  // counts only for an instance the class test reports: its owner and exemption are unknown.
  Json tags = Json::object();
  // Holds the failure until the class is known. For a db.m6i instance it is dropped without a
  // trace; for a db.m4 instance it is thrown again further down.
  std::exception_ptr tag_failure;
  try {
    tags = db_instance_tags(rds, db);
  } catch (const Error&) {
    tag_failure = std::current_exception();
  }
  // Tags left empty by a failed read prove nothing about an exemption, so the check runs only when
  // they were read.
  if (!tag_failure && exempt(scan, tags)) return nullptr;

  const std::optional<std::string> family = db_class_family(instance_class);
  if (!family) return nullptr;
  const auto successor = kGenerationMap.find(*family);
  if (successor == kGenerationMap.end()) return nullptr;
  // Must stay after the successor lookup and before the tags are used below, or an instance with
  // unread tags would pass for an unowned one.
  if (tag_failure) std::rethrow_exception(tag_failure);
  const std::string& recommended_family = successor->second;
  const int gap = generation_gap(*family, recommended_family);
  const std::string recommended = same_size_in(instance_class, *family, recommended_family);

  auto finding = scan.new_finding(db_id);
  finding->confidence =
      core::ConfidenceEngine().evaluate({generation_gap_signal(gap), owner_key_signal(tags)});
  // generate_remediation() reads current_instance_class and recommended_instance_class back from
  // here, so renaming either key needs the same change there.
  finding->evidence = {
      {"current_instance_class", instance_class},
      {"instance_family", *family},
      {"recommended_family", recommended_family},
      {"recommended_instance_class", recommended},
      {"generation_gap", gap},
      {"engine", engine},
      {"engine_version", engine_version},
      {"multi_az", multi_az(db)},
      {"lookback_days", 0},
      {"impact_scope_reason", "Instance class change from " + instance_class + " to " +
                                  recommended +
                                  " requires a reboot; active connections will drop during the "
                                  "switch"},
      {"cost_estimate_quality", "rough"},
  };
  finding->ownership_signal = ownership_by_key(tags);
  // The move comes after the confidence and ownership steps because both still read the tags.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  return finding;
}

}  // namespace

std::vector<std::string> OlderGenRDSInstance::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> OlderGenRDSInstance::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                              "Paginated list of DB instances"),
      core::per_resource("rds", "list_tags_for_resource", "Tag fetch per DB instance"),
  };
}

core::FindingList OlderGenRDSInstance::scan(providers::aws::SafeSession& session,
                                            const std::string& region, const std::string& tenant_id,
                                            const core::ScanOptions& options) const {
  auto rds = session.client("rds", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  evaluate_each(scan, logger, db_instances(*rds), "DBInstanceIdentifier", findings,
                [&](const Json& db) { return evaluate(scan, *rds, db); });
  return findings;
}

core::Remediation OlderGenRDSInstance::generate_remediation(const core::Finding& finding) const {
  // The target is optional. When it is absent, unknown takes its place so that the texts can still
  // be built, and the result is turned into advice at the end.
  const std::optional<std::string> target =
      proposed_type(finding.evidence, "recommended_instance_class");
  const std::string current_class =
      evidence_text(finding.evidence, "current_instance_class", "unknown");
  // The values for the script, the template and the rollback all go through this one object.
  // altered() must therefore be asked after the last command, the rollback, has been built.
  remediation::CommandArgs args;
  const std::string db_id = args.for_double_quotes(finding.resource_id);
  const std::string current = args.for_double_quotes(current_class);
  const std::string recommended = args.for_double_quotes(target.value_or("unknown"));
  // Used in both the shell script and the approval workflow, so the two carry the same command.
  const std::string change = db_class_change_command(args, finding.resource_id,
                                                     target.value_or("unknown"), finding.region);
  const std::string rule_id(kRuleId);

  // In the script, set -euo pipefail ends the run when the change command fails, so the closing
  // message about the maintenance window is printed only after a success. The rollback is the same
  // command with the current class as its target.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere — " + rule_id + ": Upgrade " + db_id,
          "# Current: " + current + " -> Recommended: " + recommended,
          "set -euo pipefail",
          "",
          yes_prompt("Change " + db_id + " from " + current + " to " + recommended +
                     "? This will require a reboot."),
          "",
          change,
          "echo \"Instance " + db_id + " class change to " + recommended +
              " scheduled for next maintenance window\"",
      }),
      .terraform = text_lines({
          "# TallyMere — " + rule_id + ": " + db_id,
          "# Upgrade from " + current + " to " + recommended,
          "# resource \"aws_db_instance\" \"...\" {",
          "#   instance_class = \"" + recommended + "\"",
          "# }",
      }),
      .openops = approval_workflow(
          "upgrade-rds-" + db_id,
          "Older-gen RDS " + db_id + " (" + current + ") — recommend " + recommended, {change}),
      .preconditions = {"Test application compatibility with new instance class in non-production",
                        "Schedule maintenance window for reboot (connections will drop)",
                        "Verify Multi-AZ failover behavior during instance class change",
                        "Review parameter group compatibility with new instance family"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {db_class_change_command(args, finding.resource_id, current_class,
                                                 finding.region)},
      .reversible = true,
      .risk_summary =
          "Requires reboot during maintenance window; active connections will drop. "
          "Verify application compatibility before applying.",
  };
  // Checked before altered() so that the missing class is given as the reason.
  if (!target)
    return remediation::advisory_remediation(std::move(fix), finding,
                                             "no recommended instance class is known");
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel OlderGenRDSInstance::assess_impact_scope(providers::aws::SafeSession&,
                                                                const Json&,
                                                                const std::string&) const {
  // Matches the level that evaluate() writes into each finding.
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::modernization

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::OlderGenRDSInstance>();
}
