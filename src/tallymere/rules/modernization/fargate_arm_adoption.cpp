/*
 * Finds Fargate task definitions that do not run on ARM64 and advises moving them. scan walks the
 * described services of the clusters, evaluate_service reduces them to distinct task definitions,
 * and evaluate_task_definition describes one and builds its finding. The set of ARNs already met
 * is shared across the whole scan, so a definition used by many services is described and reported
 * at most once. The finding is about the task definition, but its tags, owner and names come from
 * the first service met. generate_remediation later reads those names back from the evidence.
 */
#include "tallymere/rules/modernization/fargate_arm_adoption.h"

#include <set>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/ecs.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/rollback.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

using namespace fargate_arm_adoption;

const base::Logger logger("tallymere.rules.modernization.fargate_arm_adoption");
constexpr const char* kRuleId = "AWS-ECS-002";

// A member kept as AWS gives it (CPU units and memory are texts), empty text when absent.
Json as_given(const Json& object, std::string_view key) {
  // The value keeps its JSON type; an explicit null is treated like an absent member.
  const Json& value = field(object, key);
  return value.is_null() ? Json("") : value;
}

// The service a task definition is judged for: the first Fargate service met that runs it.
struct FirstService {
  // Owns copies of its texts, so it does not depend on the service record they were read from.
  std::string name;
  std::string arn;
  std::string cluster_name;
};

// Makes up to two calls: the description first, and the tags only if the architecture leaves
// something to advise. Returns null when there is nothing to report.
core::FindingPtr evaluate_task_definition(const RegionScan& scan, providers::aws::AwsClient& ecs,
                                          const std::string& task_def_arn,
                                          const FirstService& service) {
  const Json described = ecs.call("describe_task_definition", {{"taskDefinition", task_def_arn}});
  const Json& task_definition = object_or_empty(described, "taskDefinition");
  // A task definition without a runtimePlatform counts as X86_64, which is what ECS assumes when
  // none is given.
  const std::string architecture =
      text_or(object_or_empty(task_definition, "runtimePlatform"), "cpuArchitecture", "X86_64");
  if (architecture == "ARM64") return nullptr;

  Json tags = ecs_service_tags(ecs, service.arn);
  // The tags are those of the first service, so its exemption decides for the task definition.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  // Needs the tags, so it comes before they are moved into the finding. The fixed signal has
  // weight 0.6; the second one depends on the owner key.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate(
      {{"graviton_available", true, 0.6, 1.0}, owner_key_signal(tags)});

  // cluster_name, service_name and task_definition are read back by generate_remediation; renaming
  // one would turn it into "unknown" in the advice.
  Json evidence = {
      {"cluster_name", service.cluster_name},
      {"service_name", service.name},
      {"task_definition_arn", task_def_arn},
      {"task_definition", _task_definition_label(task_definition, task_def_arn)},
      {"current_architecture", architecture},
      {"recommended_architecture", "ARM64"},
      {"cpu", as_given(task_definition, "cpu")},
      {"memory", as_given(task_definition, "memory")},
      {"estimated_savings_pct", "~20%"},
      {"compatibility_unknown", true},
      {"impact_scope_reason",
       "Architecture change from X86_64 to ARM64. Container images must be rebuilt for ARM."},
      {"cost_estimate_quality", "approximate"},
      {"lookback_days", 0},
  };

  auto finding = scan.new_finding(task_def_arn);
  finding->confidence = confidence;
  // No amount is worked out; the saving is given just as the text "~20%" in the evidence.
  finding->estimated_monthly_waste_usd = 0.0;
  finding->evidence = std::move(evidence);
  // Reads the tags, so it must precede the move on the next line.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  return finding;
}

// Judges the task definition of one described service unless it is no Fargate service or
// its task definition was met before in this call.
core::FindingPtr evaluate_service(const RegionScan& scan, providers::aws::AwsClient& ecs,
                                  const std::string& cluster_name, const Json& service,
                                  std::set<std::string>& seen) {
  // Tested before the ARN is recorded. Otherwise a service that is not on Fargate could mark a
  // shared task definition as seen and hide it from a later Fargate service.
  if (!is_fargate_service(service)) return nullptr;
  const std::string task_def_arn = text_or(service, "taskDefinition", "");
  // insert reports through second whether the ARN was new. Three services on one ARN therefore
  // lead to one description, and since the ARN is recorded before the judgement, a failed one is
  // not tried again for the next service.
  if (task_def_arn.empty() || !seen.insert(task_def_arn).second) return nullptr;
  const FirstService first{text_or(service, "serviceName", "unknown"),
                           text_or(service, "serviceArn", ""), cluster_name};
  // Guarded here as well as in scan, so that a failure in the calls is logged under the task
  // definition's ARN and not under the service's.
  return evaluate_or_skip(logger, kRuleId, task_def_arn, scan.region,
                          [&] { return evaluate_task_definition(scan, ecs, task_def_arn, first); });
}

}  // namespace

// Builds the short name for people to read: family "web" with revision 7 gives "web:7".
std::string fargate_arm_adoption::_task_definition_label(const Json& task_definition,
                                                         const std::string& arn) {
  // Without a family, the text after the last slash of the ARN is used. If there is no slash,
  // rfind returns npos, adding 1 wraps to 0, and the whole ARN is kept.
  const std::string family = text_or(task_definition, "family", arn.substr(arn.rfind('/') + 1));
  const Json& revision = field(task_definition, "revision");
  // Null, 0 and an empty text all mean that there is no revision to append.
  const bool none = revision.is_null() || revision == 0 || revision == "";
  if (none) return family;
  return family + ":" +
         (revision.is_string() ? revision.get<std::string>() : base::number_text(revision));
}

std::vector<std::string> ECSTasksNotUsingGraviton::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// Declares the calls without making them. The description is counted per distinct task definition,
// which relies on the deduplication in evaluate_service.
std::vector<core::ApiCallDescriptor> ECSTasksNotUsingGraviton::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ecs", "list_clusters", "fixed", 1, "Paginated list of ECS clusters"),
      core::per_resource("ecs", "list_services", "Paginated service list per cluster"),
      core::per_resource("ecs", "describe_services",
                         "Describe services in batches of 10 per cluster"),
      core::per_resource("ecs", "describe_task_definition",
                         "Describe task definition per unique Fargate service (deduplicated by "
                         "task def ARN)"),
      core::per_resource("ecs", "list_tags_for_resource", "Tag fetch per Fargate service"),
  };
}

core::FindingList ECSTasksNotUsingGraviton::scan(providers::aws::SafeSession& session,
                                                 const std::string& region,
                                                 const std::string& tenant_id,
                                                 const core::ScanOptions& options) const {
  auto ecs = session.client("ecs", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  std::set<std::string> seen;  // task definitions already judged, over every cluster
  // The callback receives a cluster's name with a group of its described services. It can run many
  // times, which is why seen and findings live outside it.
  for_each_described_services(
      scan, logger, *ecs, [&](const std::string& cluster_name, const Json& services) {
        for (const Json& service : services) {
          // This guard covers reading the service record itself, and a skipped one is named by its
          // serviceArn. Null also stands for an ordinary service with nothing to report, hence the
          // test before push_back.
          auto finding = evaluate_or_skip(
              logger, kRuleId, resource_label(service, "serviceArn"), region,
              [&] { return evaluate_service(scan, *ecs, cluster_name, service, seen); });
          if (finding) findings.push_back(std::move(finding));
        }
      });
  return findings;
}

core::Remediation ECSTasksNotUsingGraviton::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  remediation::CommandArgs args;
  // Both names go into a command line, so they are quoted through args, and the same args object
  // is then handed to rollback_command_step. The quoting has to happen before that call.
  const std::string cluster = args.quoted(evidence_text(evidence, "cluster_name", "unknown"));
  const std::string service = args.quoted(evidence_text(evidence, "service_name", "unknown"));
  // The label appears in prose, not in a command, so it is cleaned but not quoted.
  const std::string label =
      remediation::sanitize_shell_arg(evidence_text(evidence, "task_definition", "unknown"));
  // There is no script to run. The rollback command is a text to complete by hand:
  // <previous-revision> stays as a placeholder, because the evidence does not record which
  // revision came before.
  return {
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions =
          {"Verify all container images used by this task definition have ARM64 variants",
           "Test service with an ARM64 task definition revision in a non-production environment",
           "Rebuild any native compiled dependencies (e.g., C extensions, shared libraries) for "
           "ARM"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {rollback_command_step(
          args, finding,
          "Update the ECS service to use the previous X86_64 task definition revision: aws ecs "
          "update-service --cluster " +
              cluster + " --service " + service + " --task-definition <previous-revision>")},
      .reversible = true,
      .risk_summary = "Architecture change on " + label +
                      ". Container images must support ARM64. AWS reports ~20% cost reduction "
                      "for equivalent Fargate Graviton tasks.",
  };
}

// The level is the same for any service; evaluate_task_definition sets it separately on the
// finding, so the two have to agree.
core::BlastRadiusLevel ECSTasksNotUsingGraviton::assess_impact_scope(providers::aws::SafeSession&,
                                                                     const Json&,
                                                                     const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::modernization

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::ECSTasksNotUsingGraviton>();
}
