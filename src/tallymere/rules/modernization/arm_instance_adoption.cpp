/*
 * Suggests a Graviton instance type for running x86_64 EC2 instances and phrases the move as
 * advice for a person to carry out. `scan` fetches the running instances and passes them to
 * `evaluate`, which drops exempt instances, other architectures and families without a counterpart
 * in `kGravitonMap`. The types stored in the evidence are what `generate_remediation` reads back,
 * so its text can be built from the finding alone.
 */
#include "tallymere/rules/modernization/arm_instance_adoption.h"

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
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

const base::Logger logger("tallymere.rules.modernization.arm_instance_adoption");
constexpr const char* kRuleId = "AWS-EC2-005";

// The Graviton family of each x86 family that has one; families match whole (m5d finds none).
const std::map<std::string, std::string, std::less<>> kGravitonMap{
    {"t3", "t4g"},  {"t3a", "t4g"}, {"m5", "m7g"},  {"m5a", "m7g"}, {"m5n", "m7g"},
    {"m6i", "m7g"}, {"c5", "c7g"},  {"c5a", "c7g"}, {"c5n", "c7g"}, {"c6i", "c7g"},
    {"r5", "r7g"},  {"r5a", "r7g"}, {"r5n", "r7g"}, {"r6i", "r7g"}, {"i3", "i4g"},
};

// A null pointer means no finding. The tags arrive within the instance record, so the exemption
// check can come first without costing a call.
core::FindingPtr evaluate(const RegionScan& scan, const Json& instance) {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = text_or(instance, "InstanceType", "unknown");
  Json tags = tags_from_list(list_or_empty(instance, "Tags"));
  if (exempt(scan, tags)) return nullptr;
  // A record without an architecture is taken as x86_64, so the family lookup below decides about
  // it.
  if (text_or(instance, "Architecture", "x86_64") != "x86_64") return nullptr;

  const std::optional<std::string> family = instance_family(instance_type);
  if (!family) return nullptr;
  const auto graviton = kGravitonMap.find(*family);
  // The Graviton families are values of the map and not keys, so m7g, for one, finds nothing here.
  if (graviton == kGravitonMap.end()) return nullptr;
  // For m5.large the family m5 maps to m7g, and `same_size_in` derives the recommended type from
  // these three values.
  const std::string recommended = same_size_in(instance_type, *family, graviton->second);

  auto finding = scan.new_finding(instance_id);
  finding->confidence = core::ConfidenceEngine().evaluate(
      {{"graviton_available", true, 0.6, 1.0}, owner_key_signal(tags)});
  // `generate_remediation` reads `current_instance_type` and `recommended_graviton_type` again by
  // key; renaming one only here would make the advice fall back to its default words.
  finding->evidence = {
      {"current_instance_type", instance_type},
      {"current_architecture", "x86_64"},
      {"recommended_graviton_type", recommended},
      {"estimated_savings_pct", "20-40%"},
      {"compatibility_unknown", true},
      {"lookback_days", 0},
      {"impact_scope_reason", "Architecture change from x86_64 to ARM64 (" + instance_type +
                                  " -> " + recommended +
                                  "). x86 binaries will not run on ARM. Requires application "
                                  "compatibility testing."},
      {"cost_estimate_quality", "approximate"},
  };
  // Reads `tags`, so it has to stay ahead of the move on the next line.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  return finding;
}

}  // namespace

std::vector<std::string> GravitonAdoption::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> GravitonAdoption::api_calls() const {
  // No call per instance is listed, as the tags come with the describe_instances records.
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                              "Paginated list of running instances"),
  };
}

core::FindingList GravitonAdoption::scan(providers::aws::SafeSession& session,
                                         const std::string& region, const std::string& tenant_id,
                                         const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  evaluate_each(scan, logger, running_instances(*ec2), "InstanceId", findings,
                [&](const Json& instance) { return evaluate(scan, instance); });
  return findings;
}

core::Remediation GravitonAdoption::generate_remediation(const core::Finding& finding) const {
  // Both types come from the evidence and are sanitised before they enter the text, even though no
  // command is built from them. Missing evidence gives "unknown" here and "original type" below.
  const std::string recommended = remediation::sanitize_shell_arg(
      evidence_text(finding.evidence, "recommended_graviton_type", "unknown"));
  const std::string current = remediation::sanitize_shell_arg(
      evidence_text(finding.evidence, "current_instance_type", "original type"));
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Verify application has no x86-specific binary dependencies",
                        "Test workload on Graviton instance in non-production",
                        "Schedule maintenance window for stop/start cycle"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Stop instance, modify back to " + current + ", start instance"},
      .reversible = true,
      .risk_summary = "Architecture change to ARM64 (" + recommended +
                      "). x86 binaries won't run on ARM. Test workload compatibility first. AWS "
                      "reports 20-40% price-performance improvement.",
  };
}

core::BlastRadiusLevel GravitonAdoption::assess_impact_scope(providers::aws::SafeSession&,
                                                             const Json&,
                                                             const std::string&) const {
  // The level does not depend on the arguments. `evaluate` writes the same constant into the
  // finding without calling this method, so the two have to change together.
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::modernization

// Stands outside the namespace, hence the fully qualified class name in the registration.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::GravitonAdoption>();
}
