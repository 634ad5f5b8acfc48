/*
 * Reports SageMaker endpoints that are in service but had no invocations over the lookback window,
 * prices their instances by the month and writes the steps to delete them. scan() walks the
 * listing and hands each entry to evaluate(), which reads tags, configuration and metrics in that
 * order and stops as soon as the endpoint drops out. The variants found by describe() feed both
 * invocations() and price(). The helpers throw when data is unusable, and evaluate() catches
 * nothing, so errors pass up to evaluate_each(). generate_remediation() works from the finding
 * alone and makes no AWS call.
 */
#include "tallymere/rules/idle/idle_inference_endpoint.h"

#include <algorithm>
#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/tags.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

const base::Logger logger("tallymere.rules.idle.idle_inference_endpoint");
// The module initialiser at the end spells this id out again, so the two have to change together.
constexpr const char* kRuleId = "AWS-SM-002";
// Seven days unless the options say otherwise. The value has to be a positive whole number because
// invocations() derives both the window's start and the metric period from it, and 0 would leave
// an empty window.
const core::RuleSetting kLookbackDays{"lookback_days", 7, core::RuleSetting::Kind::positive_whole};
// 365 days of 24 hours, divided by 12 months.
constexpr int kHoursPerMonth = 730;
// Price of an instance type missing from the table.
constexpr double kDefaultHourlyPrice = 0.128;
// Price of one instance for an hour, found by the exact type name; price() multiplies it by the
// instance count. The default for other types equals the ml.m5.large entry.
const std::map<std::string, double, std::less<>> kEndpointHourlyPrice{
    {"ml.t2.medium", 0.065},  {"ml.t2.large", 0.128},    {"ml.t2.xlarge", 0.256},
    {"ml.m5.large", 0.128},   {"ml.m5.xlarge", 0.256},   {"ml.m5.2xlarge", 0.512},
    {"ml.m5.4xlarge", 1.024}, {"ml.c5.large", 0.119},    {"ml.c5.xlarge", 0.238},
    {"ml.c5.2xlarge", 0.476}, {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 1.052},
    {"ml.g5.xlarge", 1.408},  {"ml.p3.2xlarge", 4.284},
};

// A serverless variant has a ServerlessConfig and no instances: it is billed per request.
bool is_serverless(const Json& variant) {
  // Both conditions have to hold. A variant that names an instance type is priced by its instances
  // even with a ServerlessConfig, and one with neither field counts as instance-backed.
  return !field(variant, "ServerlessConfig").is_null() && field(variant, "InstanceType").is_null();
}

// The endpoint's configuration and its production variants. Invocations are read per
// variant, so an endpoint that names no configuration, or whose configuration lists no
// variant, leaves as a LookupError: nothing could show it idle. A failed describe leaves as
// an AwsError.
struct Configuration {
  std::string name;
  // Not empty when it comes from describe(). evaluate() relies on that, since all_of over an empty
  // list is true and would pass the endpoint off as serverless.
  Json variants;
};

// Takes two calls: the endpoint is asked only for the name of its configuration, and the variants
// with their instance types and counts are read from there.
Configuration describe(providers::aws::AwsClient& sagemaker, const std::string& endpoint_name) {
  const Json endpoint = sagemaker.call("describe_endpoint", {{"EndpointName", endpoint_name}});
  const std::string config_name = text_or(endpoint, "EndpointConfigName", "");
  // Ends here so that the second call is not sent with an empty name.
  if (config_name.empty()) throw LookupError("field \"EndpointConfigName\" is missing");
  Json variants = list_or_empty(
      sagemaker.call("describe_endpoint_config", {{"EndpointConfigName", config_name}}),
      "ProductionVariants");
  if (variants.empty())
    throw LookupError("endpoint configuration " + config_name + " lists no production variant");
  return {config_name, std::move(variants)};
}

// Invocations of every variant over the window, each read as one period with the endpoint
// and variant dimensions (how SageMaker publishes them): the integer part of the summed
// "Sum"s. A failed read leaves as an AwsError.
std::int64_t invocations(const RegionScan& scan, providers::aws::AwsClient& cloudwatch,
                         const std::string& endpoint_name, const Json& variants,
                         std::int64_t lookback_days) {
  // The window ends at the scan's own time and not at the current clock, so all endpoints of a
  // scan are measured over the same span.
  const base::DateTime start = scan.scan_time - base::days(lookback_days);
  double total = 0.0;
  for (const Json& variant : variants) {
    // CloudWatch keeps a separate metric for each exact set of dimensions. A request without
    // VariantName would match nothing, and a busy endpoint would look idle. The start, end and
    // period are passed to fetch_datapoints() separately.
    const Json request = {
        {"Namespace", "AWS/SageMaker"},
        {"MetricName", "Invocations"},
        {"Dimensions", Json::array({{{"Name", "EndpointName"}, {"Value", endpoint_name}},
                                    {{"Name", "VariantName"},
                                     {"Value", required_text(variant, "VariantName")}}})},
        {"Statistics", Json::array({"Sum"})}};
    // The period is as long as the window, 7 * 86400 = 604800 seconds by default.
    total += providers::aws::sum_statistic(
                 providers::aws::fetch_datapoints(cloudwatch, request, start, scan.scan_time,
                                                  lookback_days * 86400),
                 &providers::aws::MetricDatapoint::sum)
                 .get<double>();
  }
  // One total for all variants, serverless ones included, so traffic to a single variant is enough
  // to keep the endpoint out of the report.
  return whole_count(total, "the invocations");
}

// The hourly price of the variants with one evidence map per variant; a serverless variant
// adds nothing (instance type null, count 0).
struct Price {
  // Covers all variants together and stays unrounded; evaluate() rounds once, after turning it
  // into a monthly amount.
  double hourly = 0.0;
  // Keeps the order of the configuration and becomes production_variants in the evidence.
  Json variants = Json::array();
};

// Two ml.m5.xlarge instances beside a serverless variant cost 2 * 0.256 = 0.512 an hour, which
// evaluate() turns into 373.76 a month.
Price price(const Json& variants) {
  Price price;
  for (const Json& variant : variants) {
    Json name = field(variant, "VariantName");
    // Has to come before the defaults below, which would otherwise price a serverless variant as
    // one ml.m5.large.
    if (is_serverless(variant)) {
      price.variants.push_back(
          {{"variant_name", name}, {"instance_type", nullptr}, {"instance_count", 0}});
      continue;
    }
    const std::string type = text_or(variant, "InstanceType", "ml.m5.large");
    // A variant without a count is taken as one instance. The number stays Json so that the
    // evidence can carry it as it was read, and is converted only for the price.
    const Json count = number_field(variant, "InitialInstanceCount").value_or(1);
    const auto listed = kEndpointHourlyPrice.find(type);
    // Three instances of an unlisted type add 3 * 0.128 = 0.384 an hour.
    price.hourly += (listed == kEndpointHourlyPrice.end() ? kDefaultHourlyPrice : listed->second) *
                    count.get<double>();
    price.variants.push_back(
        {{"variant_name", name}, {"instance_type", type}, {"instance_count", count}});
  }
  return price;
}

// Returns null for an endpoint that is not to be reported. The checks run from cheap to costly:
// the status is already in the listing entry, tags come next, then the two describe calls, and
// last one metric read per variant.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& sagemaker,
                          providers::aws::AwsClient& cloudwatch, const Json& lookback_days,
                          const Json& endpoint) {
  const std::string name = required_text(endpoint, "EndpointName");
  const std::string arn = required_text(endpoint, "EndpointArn");
  const std::string status = text_or(endpoint, "EndpointStatus", "");
  // The generated script tests for the same status again before it deletes.
  if (status != "InService") return nullptr;

  Json tags = sagemaker_tags(sagemaker, arn);
  // Placed before the describe and metric calls, so an exempt or parked endpoint costs none of
  // them.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const Configuration config = describe(sagemaker, name);
  // Only an endpoint made up entirely of serverless variants leaves here. A mixed one goes on,
  // because its instances are billed whether or not they are called.
  if (std::all_of(config.variants.begin(), config.variants.end(), is_serverless)) {
    logger.debug("Endpoint %s has only serverless variants, which cost nothing while idle", name);
    return nullptr;
  }
  // Past this point the whole-number total is zero, which is why the evidence below can state it
  // as a literal.
  if (invocations(scan, cloudwatch, name, config.variants, lookback_days.get<std::int64_t>()) > 0)
    return nullptr;

  const bool owned = has_owner_key(tags);
  // The first signal always holds here, since an endpoint with invocations has already returned.
  // An owner key unsets the second and lowers its last value from 1.0 to 0.3.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_invocations", true, 0.7, 1.0},
      {"ownership", !owned, 0.3, owned ? 0.3 : 1.0},
  });

  // Not const, because its variants are moved into the evidence.
  Price cost = price(config.variants);
  // The listed prices have three decimals, so with whole instance counts the product has at most
  // two, and rounding only clears floating-point residue. One ml.t2.medium gives 0.065 * 730 =
  // 47.45.
  const double monthly = base::round_to(cost.hourly * kHoursPerMonth, 2);

  // generate_remediation() reads lookback_days back from this map, so that key has to keep its
  // name.
  Json evidence = {
      {"endpoint_name", name},
      {"endpoint_arn", arn},
      {"endpoint_config_name", config.name},
      {"status", status},
      {"production_variants", std::move(cost.variants)},
      {"total_invocations_lookback", 0},
      {"lookback_days", lookback_days},
      {"impact_scope_reason",
       "Endpoints serve client inference traffic; deletion breaks any caller still invoking it "
       "even if CloudWatch shows zero invocations"},
      {"cost_estimate_quality", "approximate"},
  };
  // Needs the tags, so it has to run before they are moved into the finding.
  note_lapsed_exemption(scan, tags, evidence);

  // The endpoint's name serves as the resource id, not its ARN, because the delete command passes
  // the id to --endpoint-name.
  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  // The same level that assess_impact_scope() returns; the two have to stay in step.
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  finding->ownership_signal = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  return finding;
}

}  // namespace

std::vector<std::string> IdleSageMakerEndpoint::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::RuleSetting> IdleSageMakerEndpoint::settings() const { return {kLookbackDays}; }

// This list is kept by hand, so a new AWS call in evaluate() or its helpers needs an entry here
// too.
std::vector<core::ApiCallDescriptor> IdleSageMakerEndpoint::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("sagemaker", "list_endpoints", "fixed", 1,
                              "Paginated list of endpoints"),
      core::per_resource("sagemaker", "describe_endpoint",
                         "Fetch endpoint config and production variants"),
      core::per_resource("sagemaker", "describe_endpoint_config",
                         "Fetch production variant instance types and counts"),
      core::per_resource("sagemaker", "list_tags", "Fetch tags per endpoint"),
      core::per_resource("cloudwatch", "get_metric_statistics", "Invocations metric over lookback"),
  };
}

core::FindingList IdleSageMakerEndpoint::scan(providers::aws::SafeSession& session,
                                              const std::string& region,
                                              const std::string& tenant_id,
                                              const core::ScanOptions& options) const {
  // Read once, so the metric window and the evidence of every endpoint use the same value.
  const Json lookback_days = kLookbackDays.read(options, kRuleId);
  auto sagemaker = session.client("sagemaker", region);
  auto cloudwatch = session.client("cloudwatch", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The lambda binds the clients and the window, which leaves only the endpoint for
  // evaluate_each() to supply.
  for (const Json& page : sagemaker->get_paginator("list_endpoints").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "Endpoints"), "EndpointName", findings,
                  [&](const Json& endpoint) {
                    return evaluate(scan, *sagemaker, *cloudwatch, lookback_days, endpoint);
                  });
  return findings;
}

// The endpoint name and region pass through args, which notes whether either had to be changed to
// fit. That record decides at the end between a ready fix and mere advice, so a new value from the
// finding should take the same path.
core::Remediation IdleSageMakerEndpoint::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // The name is needed in two forms: this one stands inside the double-quoted prompts and
  // messages, the next is a complete quoted argument for the commands.
  const std::string name = args.for_double_quotes(finding.resource_id);
  const std::string name_arg = args.quoted(finding.resource_id);
  const std::string region_arg = args.quoted(finding.region);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string header =
      "# TallyMere — " + remediation::sanitize_shell_arg(finding.rule_id) + ": " + name;
  // Shared by the script and the workflow, so what is approved there is the same command the
  // script runs.
  const std::string delete_command =
      "aws sagemaker delete-endpoint --endpoint-name " + name_arg + " --region " + region_arg;
  // Taken from the evidence and not from the current setting, so the message names the window the
  // finding was based on.
  const std::string days = remediation::number_or_unknown(field(finding.evidence, "lookback_days"));

  // The finding may be old when the script runs, so the script asks for the status first. With set
  // -e, a failed describe call, for example on an endpoint already gone, ends it before the
  // prompt.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          header,
          "set -euo pipefail",
          "",
          "STATUS=$(aws sagemaker describe-endpoint --endpoint-name " + name_arg + " --region " +
              region_arg + " --query 'EndpointStatus' --output text)",
          "if [ \"$STATUS\" != \"InService\" ]; then",
          "  echo \"Endpoint " + name + " is $STATUS, not InService. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Delete endpoint " + name + "?"),
          "",
          delete_command,
          "echo \"Deleted endpoint " + name +
              ". EndpointConfig and Model objects persist and can redeploy.\"",
      }),
      .terraform = text_lines({
          header,
          "removed {",
          "  from = aws_sagemaker_endpoint." + remediation::tf_label("idle_" + name),
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + name,
          .message = {"Idle SageMaker endpoint " + name + " in " + region,
                      "Zero invocations over last " + days + " days"},
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"No clients are still calling this endpoint",
                        "EndpointConfig and Model resources still exist (preserved for redeploy)"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate endpoint from preserved EndpointConfig via create-endpoint",
                         "Verify clients can reach the new endpoint URL before enabling traffic"},
      .reversible = true,
      .risk_summary =
          "Clients still invoking this endpoint will fail until a replacement is "
          "deployed. EndpointConfig and Model are preserved, so redeploy is "
          "straightforward.",
  };
  // Comes last because altered() can only tell of values that have already passed through args. A
  // changed name could address a different endpoint, so the fix is then reduced to advice.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// Does not depend on the resource, so neither the session nor the endpoint is looked at.
core::BlastRadiusLevel IdleSageMakerEndpoint::assess_impact_scope(providers::aws::SafeSession&,
                                                                  const Json&,
                                                                  const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::idle

// The permission lookup stands before the registration, so a rule without its entry is not
// registered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-SM-002");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleSageMakerEndpoint>();
}
