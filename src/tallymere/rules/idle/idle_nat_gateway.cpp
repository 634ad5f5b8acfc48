/*
 * Finds available NAT gateways that sent almost nothing out during the lookback window, prices
 * them and writes the scripts to delete them. scan() lists the gateways of one region and hands
 * each to evaluate(), which stops at the first reason not to report and otherwise builds a finding
 * from two CloudWatch metrics, the route tables and the hourly price. generate_remediation() works
 * from such a finding alone, while assess_impact_scope() asks EC2 again. The price snapshot is
 * state shared between scans.
 */
#include "tallymere/rules/idle/idle_nat_gateway.h"

#include <algorithm>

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
#include "tallymere/rules/kit/terraform.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {

pricing::LazySnapshot idle_nat_gateway::_ngw_snapshot;

namespace {

using namespace idle_nat_gateway;

const base::Logger logger("tallymere.rules.idle.idle_nat_gateway");
constexpr const char* kRuleId = "AWS-NGW-001";
// Average month: 365 * 24 / 12 = 730.
constexpr int kHoursPerMonth = 730;
constexpr double kHourlyPriceFallback = 0.045;
// Both metric reads cover this window. The evidence keys ending in _14d and the 14.0 divisor in
// the confidence inputs spell the number out, so they have to change with it.
constexpr int kLookbackDays = 14;
// Also the scale of the bytes score and the divisor behind total_mb_out_14d, so moving the limit
// moves the reported megabytes too.
constexpr double kLowBytesThreshold = 1048576;  // 1 MiB over the window

// Returns null when there is nothing to report. The checks run from cheap to costly: tags need no
// request, the bytes read settles busy gateways, and only the rest pay for the connections read
// and the route-table lookup. A failed request is left to the wrapper in scan().
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& ec2,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const Json& gateway) {
  const std::string ngw_id = required_text(gateway, "NatGatewayId");
  Json tags = _extract_tags(list_or_empty(gateway, "Tags"));
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const Json dimensions = Json::array({{{"Name", "NatGatewayId"}, {"Value", ngw_id}}});
  // Kept as JSON so the evidence shows the sum as it came: the integer 0 without datapoints,
  // otherwise a float such as 1048575.0. No datapoints therefore means nothing sent.
  const Json total_bytes_out = providers::aws::sum_statistic(
      datapoints_of(collector.read_metric("AWS/NATGateway", "BytesOutToDestination", dimensions,
                                          std::vector<std::string>{"Sum"}, 86400, kLookbackDays,
                                          scan.scan_time)),
      &providers::aws::MetricDatapoint::sum);
  const double bytes_out = total_bytes_out.get<double>();
  // The limit itself is not idle: 1048576 bytes returns here, 1048575 goes on.
  if (bytes_out >= kLowBytesThreshold) return nullptr;

  const auto& connections = collector.read_metric(
      "AWS/NATGateway", "ActiveConnectionCount", dimensions,
      std::vector<std::string>{"Average", "Maximum"}, 3600, kLookbackDays, scan.scan_time);
  const std::optional<double> max_conn =
      providers::aws::average_and_max(datapoints_of(connections)).maximum;
  // Missing datapoints count the same as a peak of zero; a single connection in the window is
  // enough to make this false.
  const bool no_connections = !max_conn || *max_conn == 0.0;

  const double bytes_score = std::max(0.0, 1.0 - bytes_out / kLowBytesThreshold);
  // The weights add up to 1. With 524288 bytes and no connections the parts are 0.4 * 0.5, 0.4 and
  // 0.2, together 0.8; an active connection takes away the middle 0.4. The window of 14 days earns
  // its 0.2 in full.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"low_bytes_out", total_bytes_out, 0.4, bytes_score},
      {"no_active_connections", no_connections, 0.4, no_connections ? 1.0 : 0.0},
      {"observation_days", kLookbackDays, 0.2, std::min(kLookbackDays / 14.0, 1.0)},
  });

  const int route_table_count = _route_tables_reference_ngw(ec2, ngw_id);
  const double monthly = _get_ngw_hourly_price(scan.region) * kHoursPerMonth;

  Json evidence = {
      {"ngw_id", ngw_id},
      {"subnet_id", text_or(gateway, "SubnetId", "")},
      {"vpc_id", text_or(gateway, "VpcId", "")},
      {"total_bytes_out_14d", total_bytes_out},
      {"total_mb_out_14d", base::round_to(bytes_out / kLowBytesThreshold, 2)},
      {"max_active_connections", max_conn ? Json(*max_conn) : Json()},
      {"route_tables_referencing", route_table_count},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason",
       route_table_count > 0
           ? "Referenced by " + std::to_string(route_table_count) + " route table(s)"
           : "Not referenced in any route tables"},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(ngw_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Must come before the tags are moved into the finding on the next line.
  finding->ownership_signal = _determine_ownership(tags);
  finding->tags = std::move(tags);
  finding->impact_scope =
      route_table_count > 0 ? core::BlastRadiusLevel::HIGH : core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

}  // namespace

std::shared_ptr<const pricing::SnapshotLoader> idle_nat_gateway::_get_ngw_snapshot() {
  return _ngw_snapshot.get();
}

double idle_nat_gateway::_get_ngw_hourly_price(const std::string& region) {
  auto price = snapshot_price(_ngw_snapshot, logger,
                              "Failed to load pricing snapshot for NAT Gateway lookup",
                              "nat_gateway", region, pricing::DEFAULT_VARIANT);
  // Tests for presence, not for a positive number, so a listed price of 0 is returned as 0 and
  // does not trigger the fallback.
  if (price) return *price;
  logger.warning("Using hardcoded fallback price $%.4f/hr for NAT Gateway in %s",
                 kHourlyPriceFallback, region);
  return kHourlyPriceFallback;
}

Json idle_nat_gateway::_extract_tags(const Json& tag_list) { return tags_from_list(tag_list); }

core::OwnershipSignal idle_nat_gateway::_determine_ownership(const Json& tags) {
  return has_owner_value(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
}

// EC2 does the matching through the filter, so the result counts tables, not routes: a table with
// two routes through the gateway adds 1.
int idle_nat_gateway::_route_tables_reference_ngw(providers::aws::AwsClient& ec2,
                                                  const std::string& ngw_id) {
  const Json filter = {{"Name", "route.nat-gateway-id"}, {"Values", Json::array({ngw_id})}};
  return static_cast<int>(
      all_listed(ec2, "describe_route_tables", {{"Filters", Json::array({filter})}}, "RouteTables")
          .size());
}

std::vector<std::string> IdleNATGateway::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Keep this in step with scan() and evaluate(). A reported gateway costs the three per-resource
// calls, a busy one only the first, an exempt one none.
std::vector<core::ApiCallDescriptor> IdleNATGateway::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_nat_gateways", "fixed", 1,
                              "Paginated list of available NAT gateways"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "BytesOutToDestination metric per NAT gateway"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "ActiveConnectionCount metric per NAT gateway"),
      core::per_resource("ec2", "describe_route_tables",
                         "Check if any route tables reference the NAT gateway"),
  };
}

// Client, scan context and collector are created once for the region. A gateway that cannot be
// read is skipped with a warning, but an error from the listing itself is not caught here.
core::FindingList IdleNATGateway::scan(providers::aws::SafeSession& session,
                                       const std::string& region, const std::string& tenant_id,
                                       const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector collector(session, region);

  core::FindingList findings;
  const Json available = {{"Name", "state"}, {"Values", Json::array({"available"})}};
  // The EC2 API names this parameter Filter, in the singular, for NAT gateways, whereas
  // describe_route_tables takes Filters.
  const Json params = {{"Filter", Json::array({available})}};
  for (const Json& page : ec2->get_paginator("describe_nat_gateways").paginate(params)) {
    for (const Json& gateway : list_or_empty(page, "NatGateways")) {
      const std::string label = text_or(gateway, "NatGatewayId", "a NAT gateway without id");
      auto finding = evaluate_or_skip(logger, kRuleId, label, region,
                                      [&] { return evaluate(scan, *ec2, collector, gateway); });
      if (finding) findings.push_back(std::move(finding));
    }
  }
  return findings;
}

// Builds three forms of the same deletion: a shell script, a Terraform block and an approval
// workflow. The id and region go through args, which remembers whether cleaning changed them, so
// altered() is asked last.
core::Remediation IdleNATGateway::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  const std::string ngw_id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  // The workflow runs this line without the script's variables, so the id and region are written
  // in as quoted literals.
  const std::string delete_command = "aws ec2 delete-nat-gateway --nat-gateway-id " +
                                     args.quoted(finding.resource_id) + " --region " +
                                     args.quoted(finding.region);
  const std::string title =
      "# TallyMere Remediation — " + remediation::sanitize_shell_arg(finding.rule_id);
  const std::string resource = "# Resource: " + ngw_id;
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string region_var = remediation::shell_var("REGION");
  // Double quotes let the shell expand $NGW_ID, and the trailing backslash continues the command.
  // Counting and listing share this text, so both look at the same tables.
  const std::string filters = "--filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\";

  // The designated initialisers have to follow the member order of core::Remediation. In the
  // script, set -e ends the run when the counting call fails, so the deletion is not reached.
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
          "NGW_ID=\"" + ngw_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Abort if any route tables still reference this NAT Gateway",
          "RT_COUNT=$(aws ec2 describe-route-tables \\",
          "  " + filters,
          "  --region " + region_var + " \\",
          "  --query 'length(RouteTables)' --output text)",
          "if [ \"$RT_COUNT\" != \"0\" ] && [ -n \"$RT_COUNT\" ]; then",
          "  echo \"ERROR: $RT_COUNT route table(s) still reference $NGW_ID.\"",
          "  echo \"Remove those routes before deleting this NAT Gateway.\"",
          "  aws ec2 describe-route-tables \\",
          "    " + filters,
          "    --region " + region_var + " \\",
          "    --query 'RouteTables[].RouteTableId' --output text",
          "  exit 1",
          "fi",
          "",
          "# Approval gate",
          "echo \"About to DELETE NAT Gateway $NGW_ID in $REGION\"",
          "echo \"WARNING: This will break outbound internet for private subnets using this NGW\"",
          confirmation_prompt(),
          "",
          "aws ec2 delete-nat-gateway --nat-gateway-id " + remediation::shell_var("NGW_ID") +
              " --region " + region_var,
          "echo \"Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = text_lines({
          title,
          resource,
          "",
          terraform_removed("aws_nat_gateway", "idle_" + ngw_id),
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + ngw_id,
          .message = {"Idle NAT Gateway " + ngw_id + " in " + region, "Monthly waste: $" + waste,
                      "WARNING: Removing may break private subnet internet access"},
          .approvers = "network-team",
          .action = remediation::yaml_scalar(delete_command),
      }),
      .preconditions =
          {"No route tables reference this NAT Gateway",
           "Private subnets have alternative outbound path or no longer need internet"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate NAT Gateway in the same subnet",
                         "Update route tables to point to new NAT Gateway"},
      .reversible = true,
      .risk_summary = "Outbound connectivity loss for private subnets until recreated",
  };
  // A changed id would point the commands at another resource, or at none, so such a finding gets
  // advice in place of the delete commands.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel IdleNATGateway::assess_impact_scope(providers::aws::SafeSession& session,
                                                           const Json& resource,
                                                           const std::string& region) const {
  // Asks EC2 anew, so the answer can differ from the scope stored in a finding if routes changed
  // in between.
  auto ec2 = session.client("ec2", region);
  return _route_tables_reference_ngw(*ec2, text_or(resource, "NatGatewayId", "")) > 0
             ? core::BlastRadiusLevel::HIGH
             : core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::idle

TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-NGW-001");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleNATGateway>();
}
