/*
 * Reports active Fargate services that want at least one task but have no scalable target
 * registered, with a flat cost estimate and advice for adding autoscaling. scan() opens the
 * clients and walks the described services of each cluster; evaluate() turns one service into a
 * finding or null. generate_remediation() later works from the finding alone, without asking AWS,
 * so the evidence keys that evaluate() writes are what it depends on. The registration at the end
 * makes the rule known to the registry.
 */
#include "tallymere/rules/overprovisioned/fargate_without_autoscaling.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/ecs.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

const base::Logger logger("tallymere.rules.overprovisioned.fargate_without_autoscaling");
// Used for the permission lookup and in the generated texts.
constexpr const char* kRuleId = "AWS-ECS-001";
// Assumed monthly cost of one desired Fargate task, and the share of it counted as waste.
constexpr double kMonthlyCostPerTask = 36.0;
// Together with the cost above this makes 36.0 x 0.3 = 10.8 USD a month for each desired task. It
// is a flat assumption and not a measurement, which is why the evidence calls the estimate rough.
constexpr double kWasteFraction = 0.3;

// Null means nothing to report. The checks run from cheap to costly: first those on the
// description already at hand, then the tag fetch, then the autoscaling query. A service dropped
// early costs no further API call.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& ecs,
                          providers::aws::AwsClient& autoscaling, const std::string& cluster_name,
                          const Json& service) {
  const std::string service_name = text_or(service, "serviceName", "unknown");
  const std::string service_arn = text_or(service, "serviceArn", "");
  // A missing desired count reads as 0 and so ends the check below. A missing running count only
  // shows up as 0 in the evidence and decides nothing.
  const Json desired_count = number_field(service, "desiredCount").value_or(0);
  const Json running_count = number_field(service, "runningCount").value_or(0);
  // Services that are draining or already deleted are passed over, as is one without a status.
  if (text_or(service, "status", "") != "ACTIVE") return nullptr;
  // A service scaled to zero runs no tasks by intent, so there is nothing to save.
  if (desired_count.get<double>() == 0) return nullptr;
  if (!is_fargate_service(service)) return nullptr;

  // Fetched by a separate call per service, and needed twice: for the exemption check here and for
  // ownership further down.
  Json tags = ecs_service_tags(ecs, service_arn);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  // The form in which Application Auto Scaling names an ECS service, for example service/prod/web.
  // It takes the plain cluster name, not an ARN.
  const std::string scaling_id = "service/" + cluster_name + "/" + service_name;
  if (ECSFargateServiceWithoutAutoscaling::_check_autoscaling(autoscaling, scaling_id))
    return nullptr;

  // Worked out before the tags are moved into the finding below; the moved-from object must not be
  // asked afterwards.
  const bool untagged_owner = !has_owner_key(tags);
  const double desired = desired_count.get<double>();
  // The weights 0.5, 0.3 and 0.2 add up to 1. The first signal is fixed, because a service with
  // autoscaling has already returned. The other two vary: more than two tasks score 1.0 instead of
  // 0.6, and a missing owner tag scores 1.0 instead of 0.3.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_autoscaling", true, 0.5, 1.0},
      {"task_count", desired_count, 0.3, desired > 2 ? 1.0 : 0.6},
      {"ownership", untagged_owner, 0.2, untagged_owner ? 1.0 : 0.3},
  });
  // Three desired tasks give 3 x 36.0 x 0.3 = 32.4. The desired count is used and not the running
  // one, so a service that is still starting gets the same figure.
  const double monthly = base::round_to(desired * kMonthlyCostPerTask * kWasteFraction, 2);

  // generate_remediation() reads cluster_name, service_name and desired_count back by these names,
  // so renaming one here would silently turn the advice to its defaults. The lookback is 0 because
  // no usage history is read.
  Json evidence = {
      {"cluster_name", cluster_name},
      {"service_name", service_name},
      {"service_arn", service_arn},
      {"launch_type", "FARGATE"},
      {"desired_count", desired_count},
      {"running_count", running_count},
      {"has_autoscaling", false},
      {"impact_scope_reason",
       "Enabling autoscaling is non-disruptive and allows task count to scale with demand"},
      {"cost_estimate_quality", "rough"},
      {"lookback_days", 0},
  };

  // The ARN identifies the service across clusters and accounts. Without one, cluster and service
  // name together still keep two services of the same name apart.
  auto finding =
      scan.new_finding(service_arn.empty() ? cluster_name + "/" + service_name : service_arn);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  finding->ownership_signal =
      untagged_owner ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED;
  return finding;
}

}  // namespace

// True when at least one target is listed. The query names a single resource id, so whatever comes
// back belongs to this service. A registered target is enough; scaling policies are not asked for.
bool ECSFargateServiceWithoutAutoscaling::_check_autoscaling(providers::aws::AwsClient& autoscaling,
                                                             const std::string& resource_id) {
  return any_listed(autoscaling, "describe_scalable_targets",
                    {{"ServiceNamespace", "ecs"}, {"ResourceIds", Json::array({resource_id})}},
                    "ScalableTargets");
}

std::vector<std::string> ECSFargateServiceWithoutAutoscaling::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// A declaration kept by hand beside the code: a call added to scan() or evaluate() needs an entry
// here. Two entries are fixed, while the others grow with the number of clusters or services.
std::vector<core::ApiCallDescriptor> ECSFargateServiceWithoutAutoscaling::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ecs", "list_clusters", "fixed", 1, "Paginated list of ECS clusters"),
      core::per_resource("ecs", "list_services", "Paginated service list per cluster"),
      core::per_resource("ecs", "describe_services",
                         "Describe services in batches of 10 per cluster"),
      core::per_resource("ecs", "list_tags_for_resource", "Tag fetch per Fargate service"),
      core::per_resource("application-autoscaling", "describe_scalable_targets",
                         "Check autoscaling per service"),
  };
}

core::FindingList ECSFargateServiceWithoutAutoscaling::scan(
    providers::aws::SafeSession& session, const std::string& region, const std::string& tenant_id,
    const core::ScanOptions& options) const {
  // Both clients are opened before anything is listed, so a failure to get either one shows before
  // the first ECS read.
  auto ecs = session.client("ecs", region);
  auto autoscaling = session.client("application-autoscaling", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The callbacks hold the clients, the scan and the findings by reference, so these locals must
  // outlive the walk. The outer callback receives a cluster name with a group of described
  // services, and the inner one judges them one at a time.
  for_each_described_services(
      scan, logger, *ecs, [&](const std::string& cluster_name, const Json& services) {
        evaluate_each(scan, logger, services, "serviceArn", findings, [&](const Json& service) {
          return evaluate(scan, *ecs, *autoscaling, cluster_name, service);
        });
      });
  return findings;
}

// Builds the same change in three forms: a shell script, commented Terraform and a workflow with
// an approval step. All three share the capacities and names prepared first, so a change to those
// reaches every form.
core::Remediation ECSFargateServiceWithoutAutoscaling::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // Collects whether any value had to be changed to fit into a command. Each value has to pass
  // through it before altered() is asked at the end, including those quoted while the fix is being
  // built.
  remediation::CommandArgs args;
  const std::string cluster_value = evidence_text(evidence, "cluster_name", "unknown");
  const std::string service_value = evidence_text(evidence, "service_name", "unknown");
  // Prepared for use between double quotes in the script. The raw values are kept beside them
  // because other places need a different quoting.
  const std::string cluster = args.for_double_quotes(cluster_value);
  const std::string service = args.for_double_quotes(service_value);
  const std::string region = args.for_double_quotes(finding.region);
  const Json& desired_value = field(evidence, "desired_count");
  // A missing or unusable count is taken as 1, the smallest service that could have been reported.
  const std::int64_t desired =
      args.whole_number(desired_value.is_null() ? Json(1) : desired_value).value_or(1);
  // Half the desired count, rounded down but at least 1, up to three times as many: 5 tasks give 2
  // to 15, and a single task gives 1 to 3. The lower bound of 1 keeps the policy from scaling the
  // service to nothing.
  const std::string min_capacity = std::to_string(std::max<std::int64_t>(1, desired / 2));
  const std::string max_capacity = std::to_string(std::max(desired, desired * 3));
  // Put together from the raw names and quoted once as a whole, for commands that take it as a
  // bare argument. Using the prepared names here would treat them twice.
  const std::string scaling_id = args.quoted("service/" + cluster_value + "/" + service_value);
  // The policy block refers to the target by this label, so both must use the same string.
  const std::string target = remediation::tf_label("ecs_" + service);
  const std::string rule_id(kRuleId);

  // Designated initializers have to follow the order in which the members are declared, so a new
  // field cannot be put just anywhere. The fix asks for approval and is not marked for automation,
  // since suitable limits depend on load that this rule has not measured. The rollback restores
  // the desired count seen at scan time, because scaling may have moved it since.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere — " + rule_id + ": Enable autoscaling for " + service,
          "# Cluster: " + cluster + "  Region: " + region,
          "set -euo pipefail",
          "",
          "CLUSTER=\"" + cluster + "\"",
          "SERVICE=\"" + service + "\"",
          "REGION=\"" + region + "\"",
          "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "
          "\"$REGION\")",
          "",
          "# Register the ECS service task count as a scalable target",
          "aws application-autoscaling register-scalable-target \\",
          "  --service-namespace ecs \\",
          "  --resource-id \"service/$CLUSTER/$SERVICE\" \\",
          "  --scalable-dimension ecs:service:DesiredCount \\",
          "  --min-capacity " + min_capacity + " \\",
          "  --max-capacity " + max_capacity + " \\",
          "  --region \"$REGION\"",
          "",
          "# Attach a target-tracking policy (target 70% CPU utilization)",
          "aws application-autoscaling put-scaling-policy \\",
          "  --service-namespace ecs \\",
          "  --resource-id \"service/$CLUSTER/$SERVICE\" \\",
          "  --scalable-dimension ecs:service:DesiredCount \\",
          "  --policy-name \"$SERVICE-cpu-autoscaling\" \\",
          "  --policy-type TargetTrackingScaling \\",
          "  --target-tracking-scaling-policy-configuration '{\"TargetValue\":70.0,"
          "\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
          "\"ECSServiceAverageCPUUtilization\"}}' \\",
          "  --region \"$REGION\"",
          "",
          "echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"",
      }),
      .terraform = text_lines({
          "# TallyMere — " + rule_id + ": Enable autoscaling for " + service,
          "# Add the following resources to your Terraform configuration:",
          "",
          "# resource \"aws_appautoscaling_target\" \"" + target + "\" {",
          "#   max_capacity       = " + max_capacity,
          "#   min_capacity       = " + min_capacity,
          "#   resource_id        = \"service/" + cluster + "/" + service + "\"",
          "#   scalable_dimension = \"ecs:service:DesiredCount\"",
          "#   service_namespace  = \"ecs\"",
          "# }",
          "",
          "# resource \"aws_appautoscaling_policy\" \"" + remediation::tf_label(target + "_cpu") +
              "\" {",
          "#   name               = \"" + service + "-cpu-autoscaling\"",
          "#   policy_type        = \"TargetTrackingScaling\"",
          "#   resource_id        = aws_appautoscaling_target." + target + ".resource_id",
          "#   scalable_dimension = aws_appautoscaling_target." + target + ".scalable_dimension",
          "#   service_namespace  = aws_appautoscaling_target." + target + ".service_namespace",
          "#   target_tracking_scaling_policy_configuration {",
          "#     predefined_metric_specification {",
          "#       predefined_metric_type = \"ECSServiceAverageCPUUtilization\"",
          "#     }",
          "#     target_value = 70",
          "#   }",
          "# }",
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("enable-ecs-autoscaling-" + service),
          "steps:",
          "  - notify:",
          "      message: |",
          "        ECS Fargate service " + service + " (cluster: " + cluster + ")",
          "        has no autoscaling. Desired tasks: " +
              remediation::number_or_unknown(desired_value.is_null() ? Json(1) : desired_value) +
              ".",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: |",
          "        aws application-autoscaling register-scalable-target \\",
          "          --service-namespace ecs \\",
          "          --resource-id " + scaling_id + " \\",
          "          --scalable-dimension ecs:service:DesiredCount \\",
          "          --min-capacity " + min_capacity + " \\",
          "          --max-capacity " + max_capacity + " \\",
          "          --region " + args.quoted(finding.region),
      }),
      .preconditions =
          {"Verify service can handle task count changes without connection disruption",
           "Set appropriate min/max task counts based on observed load patterns",
           "Ensure ECS service IAM role has application-autoscaling permissions"},
      .estimated_effort_minutes = 20,
      .rollback_steps =
          {"Deregister scalable target: aws application-autoscaling deregister-scalable-target "
           "--service-namespace ecs --resource-id " +
               scaling_id + " --scalable-dimension ecs:service:DesiredCount",
           "Reset desired count if needed: aws ecs update-service --cluster " +
               args.quoted(cluster_value) + " --service " + args.quoted(service_value) +
               " --desired-count " + std::to_string(desired)},
      .reversible = true,
      .risk_summary =
          "Adding autoscaling is non-disruptive. Task count will scale with CPU demand.",
  };
  // A changed name may no longer point at the real service, so its commands must not be offered as
  // ready to run; the fix then goes through advisory_remediation(). This test has to stay after
  // the whole fix is built, because quoting inside it can still set the flag.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// Fixed, whatever the resource or region. evaluate() writes the same level into the finding
// directly, so the two have to be changed together.
core::BlastRadiusLevel ECSFargateServiceWithoutAutoscaling::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::overprovisioned

// Runs as module initialisation and not from a call in this file. Without it the rule would
// compile but would not be registered here.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<
      tallymere::rules::overprovisioned::ECSFargateServiceWithoutAutoscaling>();
}
