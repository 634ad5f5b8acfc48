/*
 * Finds Lambda functions without an invocation in the last 30 days and works out what their
 * provisioned concurrency costs. scan() walks the function list page by page and hands each
 * function to evaluate(), which reads the tags, then the invocation metric, then the concurrency
 * configurations, and stops with null once the function proves exempt, parked or in use. The
 * finding keeps the ARN as its resource id and the plain name in the evidence, and
 * generate_remediation() later builds the delete script from those.
 */
#include "tallymere/rules/idle/idle_function.h"

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/core/confidence.h"
#include "tallymere/core/evidence_grade.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

using namespace idle_function;

const base::Logger logger("tallymere.rules.idle.idle_function");
constexpr const char* kRuleId = "AWS-LAMBDA-001";
// Tied to kSecondsPerMonth, which serves as the metric period for the same window, and to the
// evidence keys and texts that spell out 30; they have to change together.
constexpr int kLookbackDays = 30;
constexpr double kProvisionedConcurrencyCostPerGbSecond = 4.646e-06;
constexpr std::int64_t kSecondsPerMonth = 2592000;  // 30 days

// Invocations over the 30 days before the scan, read as one period: the integer part of the
// datapoints' "Sum"; a failed read leaves as an AwsError.
std::int64_t invocations(const RegionScan& scan, providers::aws::AwsClient& cloudwatch,
                         const std::string& function_name) {
  const Json request = {
      {"Namespace", "AWS/Lambda"},
      {"MetricName", "Invocations"},
      {"Dimensions", Json::array({{{"Name", "FunctionName"}, {"Value", function_name}}})},
      {"Statistics", Json::array({"Sum"})}};
  // The period is as long as the window, 30 x 86,400 = 2,592,000 seconds, so CloudWatch does the
  // adding up. Summing the datapoints also covers an answer of several points.
  const providers::aws::MetricDatapoints points = providers::aws::fetch_datapoints(
      cloudwatch, request, scan.scan_time - base::days(kLookbackDays), scan.scan_time,
      kSecondsPerMonth);
  return whole_count(
      providers::aws::sum_statistic(points, &providers::aws::MetricDatapoint::sum).get<double>(),
      "the invocations");
}

// Every provisioned-concurrency configuration of the function, all pages.
Json concurrency_configs(providers::aws::AwsClient& lambda, const std::string& function_name) {
  Json configs = Json::array();
  for (const Json& page : lambda.get_paginator("list_provisioned_concurrency_configs")
                              .paginate({{"FunctionName", function_name}}))
    for (const Json& config : list_or_empty(page, "ProvisionedConcurrencyConfigs"))
      configs.push_back(config);
  return configs;
}

// The concurrency units the configurations keep warm: each one's allocated units, else the
// requested ones, else 1.
double concurrency_units(const Json& configs) {
  // One configuration with 5 allocated units and one that only shows 3 requested add up to 8.
  double units = 0;
  for (const Json& config : configs)
    units += number_or(config, "AllocatedProvisionedConcurrentExecutions",
                       number_or(config, "RequestedProvisionedConcurrentExecutions", 1));
  return units;
}

// "LastModified" as Lambda writes it ("2025-01-10T08:00:00.000+0000"); nullopt when it is no
// text or does not parse.
std::optional<base::DateTime> last_modified_time(const Json& last_modified) {
  // Lambda writes the offset without a colon, so it is rewritten to the +00:00 form before
  // parsing.
  if (!last_modified.is_string() || last_modified.get<std::string>().empty()) return std::nullopt;
  return base::DateTime::try_parse_iso(
      base::replace_all(last_modified.get<std::string>(), "+0000", "+00:00"));
}

core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& lambda,
                          providers::aws::AwsClient& cloudwatch, const Json& function) {
  const std::string name = required_text(function, "FunctionName");
  const std::string arn = required_text(function, "FunctionArn");
  // 128 MB is Lambda's own default and stands in when the record has no size; the value scales the
  // cost below.
  const Json memory_mb = number_field(function, "MemorySize").value_or(128);
  const Json& last_modified = field(function, "LastModified");

  // The function list carries no tags, so each function costs a get_function call. It comes first
  // because an exemption makes the metric read unnecessary.
  Json tags =
      _extract_tags(object_or_empty(lambda.call("get_function", {{"FunctionName", name}}), "Tags"));
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  // The concurrency read below is spent only on functions without invocations, as api_calls()
  // declares.
  if (invocations(scan, cloudwatch, name) > 0) return nullptr;
  const Json configs = concurrency_configs(lambda, name);

  // A missing owner key raises the confidence: 0.7 + 0.3 x 1.0 = 1.0, against 0.7 + 0.3 x 0.3 =
  // 0.79 when there is one. The same flag sets the ownership signal further down.
  const bool untagged = !has_owner_key(tags);
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_invocations", true, 0.7, 1.0},
      {"ownership", untagged, 0.3, untagged ? 1.0 : 0.3},
  });
  const core::SignalQualityResult age =
      core::assess_resource_age(last_modified_time(last_modified), scan.scan_time, kLookbackDays);
  // Zero invocations say less about a function whose age does not cover the look-back, so the
  // grade is then capped at MEDIUM. Lower grades stay as they are.
  if (confidence == core::Confidence::HIGH && !age.is_sufficient)
    confidence = core::Confidence::MEDIUM;

  // An idle function costs nothing unless units are kept warm. Five units at 512 MB come to 5 x
  // 0.5 x 0.000004646 x 2,592,000 = 30.1061 dollars a month.
  double monthly = 0.0;
  if (!configs.empty())
    monthly = base::round_to(concurrency_units(configs) * (memory_mb.get<double>() / 1024) *
                                 kProvisionedConcurrencyCostPerGbSecond * kSecondsPerMonth,
                             4);

  Json evidence = {
      {"function_name", name},
      {"function_arn", arn},
      {"runtime", text_or(function, "Runtime", "unknown")},
      {"memory_mb", memory_mb},
      {"code_size_bytes", number_field(function, "CodeSize").value_or(0)},
      {"last_modified", last_modified.is_null() ? Json("") : last_modified},
      {"total_invocations_30d", 0},
      {"age_days_since_last_modified", base::round_to(age.observed, 1)},
      {"age_coverage_ratio", base::round_to(age.coverage_ratio, 3)},
      {"age_coverage_sufficient", age.is_sufficient},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason",
       "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled "
       "triggers"},
      {"cost_estimate_quality", "approximate"},
  };
  // These keys are added only when they apply, so a reader of the evidence has to expect them to
  // be absent.
  if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
  if (!configs.empty()) evidence["has_provisioned_concurrency"] = true;
  // Works on the tags and the evidence, so it has to run before both are moved into the finding.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(arn);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  // Without a cost the adjusted amount stays unset instead of becoming 0.
  if (monthly > 0) finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  finding->ownership_signal =
      untagged ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED;
  return finding;
}

}  // namespace

Json idle_function::_extract_tags(const Json& tag_dict) { return tags_from_map(tag_dict); }

std::vector<std::string> IdleLambdaFunction::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Declares the calls and does not drive them, so a change to the reads in evaluate() has to be
// repeated here.
std::vector<core::ApiCallDescriptor> IdleLambdaFunction::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                              "Paginated list of all Lambda functions"),
      core::per_resource("lambda", "get_function", "Fetch tags per function"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "Invocations metric per function over 30-day lookback"),
      core::per_resource("lambda", "list_provisioned_concurrency_configs",
                         "Check provisioned concurrency only for functions with zero invocations",
                         "per_resource_conditional"),
  };
}

core::FindingList IdleLambdaFunction::scan(providers::aws::SafeSession& session,
                                           const std::string& region, const std::string& tenant_id,
                                           const core::ScanOptions& options) const {
  auto lambda = session.client("lambda", region);
  auto cloudwatch = session.client("cloudwatch", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The listing is read outside evaluate_each(), so a failed page ends the scan with its error.
  // The callback borrows the clients and the scan context, which outlive the loop.
  for (const Json& page : lambda->get_paginator("list_functions").paginate())
    evaluate_each(
        scan, logger, list_or_empty(page, "Functions"), "FunctionName", findings,
        [&](const Json& function) { return evaluate(scan, *lambda, *cloudwatch, function); });
  return findings;
}

core::Remediation IdleLambdaFunction::generate_remediation(const core::Finding& finding) const {
  // Evidence without a name falls back to the resource id, which is the ARN; delete-function
  // accepts that as well.
  const std::string raw_name =
      evidence_text(finding.evidence, "function_name", finding.resource_id);
  remediation::CommandArgs args;
  // This form of the name goes inside text that stands in double quotes, while args.quoted() makes
  // a complete shell argument for the command.
  const std::string name = args.for_double_quotes(raw_name);
  const std::string delete_command = "aws lambda delete-function --function-name " +
                                     args.quoted(raw_name) + " --region " +
                                     args.quoted(finding.region);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string header = "# TallyMere — " + std::string(kRuleId) + ": " + name;
  // The prefix keeps the label valid for a function name that starts with a digit, which Terraform
  // does not allow in an identifier.
  const std::string address = "aws_lambda_function." + remediation::tf_label("idle_" + name);

  // With set -e a failed delete ends the script, so the closing message is printed only after a
  // deletion. The workflow gets the same command as a YAML scalar, since the command carries shell
  // quoting of its own.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          header,
          "set -euo pipefail",
          "",
          yes_prompt("Delete Lambda function " + name + "?"),
          "",
          delete_command,
          "echo \"Deleted Lambda function " + name + "\"",
      }),
      .terraform = text_lines({
          header,
          "# Import the function into state before destroying:",
          "# terraform import " + address + " " + name,
          "removed {",
          "  from = " + address,
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + name,
          .message = {"Idle Lambda function " + name + " in " + region,
                      "Zero invocations in last 30 days"},
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                        "Check for API Gateway integrations",
                        "Export function code if not in source control"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Warning: function deletion is permanent",
                         "Recreate from source code if available in version control"},
      .reversible = false,
      .risk_summary =
          "Function deletion is permanent. Verify no scheduled triggers or API integrations.",
  };
  // Asked last, when the name and region have gone through args. A changed value may no longer
  // name the real function, so the fix then goes through advisory_remediation().
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// evaluate() writes LOW into the finding directly and does not call this method, so the two have
// to be kept in step.
core::BlastRadiusLevel IdleLambdaFunction::assess_impact_scope(providers::aws::SafeSession&,
                                                               const Json&,
                                                               const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::idle

// The id is written out here, outside the namespace that holds kRuleId, and has to match it.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-LAMBDA-001");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleLambdaFunction>();
}
