/*
 * Finds load balancers with neither a healthy target nor traffic over 14 days, prices their hourly
 * charge and builds the steps to delete them. The scan walks the listing and gives each balancer
 * to evaluate, which drops it at the first sign of use, going from tags to target health to
 * CloudWatch. What is left is graded, capped by age and returned as a finding whose resource id is
 * the ARN that the remediation later needs. Price lookups share one lazily loaded snapshot.
 */
#include "tallymere/rules/idle/idle_load_balancer.h"

#include <map>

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
#include "tallymere/rules/kit/terraform.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {

pricing::LazySnapshot idle_load_balancer::_elb_snapshot;

namespace {

using namespace idle_load_balancer;

const base::Logger logger("tallymere.rules.idle.idle_load_balancer");
constexpr const char* kRuleId = "AWS-ELB-001";
// The average month: 24 x 365 / 12 = 730.
constexpr int kHoursPerMonth = 730;
// Both the metric window and the age check use this. The evidence key no_requests_14d carries the
// number in its name, so the two must change together.
constexpr int kLookbackDays = 14;

const std::map<std::string, double, std::less<>> kHourlyPriceFallback{
    {"application", 0.0225}, {"network", 0.0225}, {"gateway", 0.0125}};
const std::map<std::string, std::string, std::less<>> kTypeToVariant{
    {"application", "alb"}, {"network", "nlb"}, {"gateway", "gateway"}};

// Groups are counted apart from targets so that a balancer with no groups can be graded
// differently from one whose groups hold no healthy target.
struct TargetCounts {
  std::size_t groups = 0;
  int healthy = 0;
  int total = 0;
};

// Target groups of the balancer and the health of their targets; a failed read leaves.
TargetCounts count_targets(providers::aws::AwsClient& elbv2, const std::string& arn) {
  TargetCounts counts;
  for (const Json& page :
       elbv2.get_paginator("describe_target_groups").paginate({{"LoadBalancerArn", arn}})) {
    for (const Json& group : list_or_empty(page, "TargetGroups")) {
      ++counts.groups;
      Json health = elbv2.call("describe_target_health",
                               {{"TargetGroupArn", required_text(group, "TargetGroupArn")}});
      for (const Json& target : list_or_empty(health, "TargetHealthDescriptions")) {
        ++counts.total;
        // Only the exact state "healthy" counts. A target that is initial, draining or unhealthy
        // adds to the total alone, so two such targets give 0 healthy of 2.
        if (text_or(object_or_empty(target, "TargetHealth"), "State", "") == "healthy")
          ++counts.healthy;
      }
    }
  }
  return counts;
}

// True when the balancer had no requests (application) or flows (other types) in the window.
bool has_no_traffic(const RegionScan& scan, providers::aws::CloudWatchMetricsCollector& collector,
                    const std::string& arn, const std::string& lb_type) {
  // The network values are the defaults: gateway changes the namespace but keeps ActiveFlowCount,
  // and a type not named below is read as network.
  std::string namespace_ = "AWS/NetworkELB", metric = "ActiveFlowCount";
  if (lb_type == "application") {
    namespace_ = "AWS/ApplicationELB";
    metric = "RequestCount";
  } else if (lb_type == "gateway") {
    namespace_ = "AWS/GatewayELB";
  }
  const Json dimensions =
      Json::array({{{"Name", "LoadBalancer"}, {"Value", _get_lb_name_from_arn(arn)}}});
  const auto& read = collector.read_metric(namespace_, metric, dimensions,
                                           std::vector<std::string>{"Average", "Maximum"}, 3600,
                                           kLookbackDays, scan.scan_time);
  auto maximum = providers::aws::average_and_max(datapoints_of(read)).maximum;
  // No datapoints count as no traffic, because CloudWatch publishes RequestCount only when it is
  // above zero. A maximum above zero anywhere in the window keeps the balancer out of the
  // findings.
  return !maximum || *maximum == 0.0;
}

// Gives nullptr for a balancer that is exempt, parked, has a healthy target or saw traffic. The
// tag check comes first, so an exempt one needs no target or metric reads; errors are left to
// evaluate_or_skip in scan.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& elbv2,
                          providers::aws::CloudWatchMetricsCollector& collector, const Json& lb) {
  const std::string arn = required_text(lb, "LoadBalancerArn");
  const std::string name = text_or(lb, "LoadBalancerName", "");
  const std::string lb_type = base::ascii_lower(text_or(lb, "Type", "application"));
  const std::optional<base::DateTime> created = datetime_or_none(lb, "CreatedTime");

  Json tags = _extract_tags_from_elbv2(elbv2, arn);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const TargetCounts targets = count_targets(elbv2, arn);
  const bool no_target_groups = targets.groups == 0;
  const bool no_healthy = targets.healthy == 0;
  if (!no_healthy) return nullptr;
  // A balancer without target groups may still answer with redirects or fixed responses:
  // it too must have had no traffic.
  const bool no_requests = has_no_traffic(scan, collector, arn, lb_type);
  if (!no_requests) return nullptr;

  // The second and third signals are true by now, as the returns above dropped everything else.
  // Only no_targets varies: 1.0 without target groups, 0.0 with them, so a balancer that still has
  // groups is backed by two signals instead of three.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_targets", no_target_groups, 0.4, no_target_groups ? 1.0 : 0.0},
      {"no_healthy_targets", no_healthy, 0.3, 1.0},
      {"no_requests", no_requests, 0.3, 1.0},
  });
  const core::SignalQualityResult age =
      core::assess_resource_age(created, scan.scan_time, kLookbackDays);
  // A balancer too young for the 14-day window has not shown that it stays idle, so HIGH is capped
  // at MEDIUM; lower grades are kept.
  if (confidence == core::Confidence::HIGH && !age.is_sufficient)
    confidence = core::Confidence::MEDIUM;

  // An application balancer at 0.0225 an hour comes to 16.425 a month. Charges by usage are not
  // added.
  const double monthly = _get_lb_hourly_price(lb_type, scan.region) * kHoursPerMonth;

  Json evidence = {
      {"lb_name", name},
      {"lb_type", lb_type},
      {"target_group_count", targets.groups},
      {"healthy_target_count", targets.healthy},
      {"total_target_count", targets.total},
      {"no_requests_14d", no_requests},
      {"age_days", base::round_to(age.observed, 1)},
      {"age_coverage_ratio", base::round_to(age.coverage_ratio, 3)},
      {"age_coverage_sufficient", age.is_sufficient},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason", "Load balancer may have DNS records or client integrations"},
      {"cost_estimate_quality", "approximate"},
  };
  // Present whenever the age check gave a reason, also when the grade was already below HIGH and
  // did not change.
  if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;

  auto finding = scan.new_finding(arn);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Ownership must be read before the next line moves the tags away.
  finding->ownership_signal = _determine_ownership(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

}  // namespace

std::shared_ptr<const pricing::SnapshotLoader> idle_load_balancer::_get_elb_snapshot() {
  return _elb_snapshot.get();
}

// A type outside the tables is priced as an application balancer, first as "alb" in the snapshot
// and then at 0.0225. The type must already be lower-case, or a gateway balancer would miss its
// own 0.0125.
double idle_load_balancer::_get_lb_hourly_price(const std::string& lb_type,
                                                const std::string& region) {
  auto variant = kTypeToVariant.find(lb_type);
  auto price =
      snapshot_price(_elb_snapshot, logger, "Failed to load pricing snapshot for ELB lookup", "elb",
                     region, variant == kTypeToVariant.end() ? "alb" : variant->second);
  if (price) return *price;
  auto fallback = kHourlyPriceFallback.find(lb_type);
  const double hourly = fallback == kHourlyPriceFallback.end() ? 0.0225 : fallback->second;
  logger.warning("Using hardcoded fallback price $%.4f/hr for %s LB in %s", hourly, lb_type,
                 region);
  return hourly;
}

// The answer is matched by ARN rather than by position. Without a matching entry the result is an
// empty object, which then holds no owner tag.
Json idle_load_balancer::_extract_tags_from_elbv2(providers::aws::AwsClient& elbv2,
                                                  const std::string& resource_arn) {
  Json answer = elbv2.call("describe_tags", {{"ResourceArns", Json::array({resource_arn})}});
  for (const Json& description : list_or_empty(answer, "TagDescriptions"))
    if (text_or(description, "ResourceArn", "") == resource_arn)
      return tags_from_list(list_or_empty(description, "Tags"));
  return Json::object();
}

core::OwnershipSignal idle_load_balancer::_determine_ownership(const Json& tags) {
  return has_owner_value(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
}

std::string idle_load_balancer::_get_lb_name_from_arn(const std::string& arn) {
  constexpr std::string_view marker = "loadbalancer/";
  auto at = arn.find(marker);
  return at == std::string::npos ? arn : arn.substr(at + marker.size());
}

std::vector<std::string> IdleLoadBalancer::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Keep in step with the calls made by scan and its helpers: the account lookup and the listing are
// fixed, the other four grow with the number of balancers.
std::vector<core::ApiCallDescriptor> IdleLoadBalancer::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("elbv2", "describe_load_balancers", "fixed", 1,
                              "Paginated list of all load balancers"),
      core::per_resource("elbv2", "describe_tags", "Fetch tags per load balancer"),
      core::per_resource("elbv2", "describe_target_groups",
                         "Check if load balancer has target groups"),
      core::per_resource("elbv2", "describe_target_health",
                         "Check healthy target count per target group"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "Request/flow count metric per load balancer"),
  };
}

// The listing runs outside evaluate_or_skip, so its failure leaves the scan, whereas judging a
// balancer runs inside it and concerns that one alone.
core::FindingList IdleLoadBalancer::scan(providers::aws::SafeSession& session,
                                         const std::string& region, const std::string& tenant_id,
                                         const core::ScanOptions& options) const {
  auto elbv2 = session.client("elbv2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector collector(session, region);

  core::FindingList findings;
  for (const Json& page : elbv2->get_paginator("describe_load_balancers").paginate()) {
    for (const Json& lb : list_or_empty(page, "LoadBalancers")) {
      const std::string label = text_or(lb, "LoadBalancerArn", "a load balancer without ARN");
      auto finding = evaluate_or_skip(logger, kRuleId, label, region,
                                      [&] { return evaluate(scan, *elbv2, collector, lb); });
      if (finding) findings.push_back(std::move(finding));
    }
  }
  return findings;
}

// args records whether a value had to be changed to fit a command, so the ARN and region must go
// through it before altered() is asked at the end.
core::Remediation IdleLoadBalancer::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  const std::string lb_arn = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string delete_command = "aws elbv2 delete-load-balancer --load-balancer-arn " +
                                     args.quoted(finding.resource_id) + " --region " +
                                     args.quoted(finding.region);
  // Cleaned outside args, so a changed name does not turn the result into advice. It appears only
  // in comments, messages and names; the commands find the balancer by ARN.
  const std::string lb_name =
      remediation::sanitize_shell_arg(evidence_text(finding.evidence, "lb_name", ""));
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string title = "# TallyMere Remediation — " + std::string(kRuleId);

  // The script asks for confirmation before the delete line, and set -e stops it on a failed
  // command. An empty name becomes idle_unknown in the Terraform block and remediate-lb in the
  // workflow.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          title,
          "# Resource: " + lb_arn,
          "# Est. Monthly Waste: $" + waste,
          "#",
          "set -euo pipefail",
          "",
          "LB_ARN=\"" + lb_arn + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Approval gate",
          "echo \"About to DELETE load balancer $LB_ARN\"",
          confirmation_prompt(),
          "",
          "aws elbv2 delete-load-balancer --load-balancer-arn " + remediation::shell_var("LB_ARN") +
              " --region " + remediation::shell_var("REGION"),
          "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = text_lines({
          title,
          "# Resource: " + lb_name,
          "",
          terraform_removed("aws_lb", "idle_" + (lb_name.empty() ? "unknown" : lb_name)),
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + (lb_name.empty() ? "lb" : lb_name),
          .message = {"Idle load balancer " + lb_name + " in " + region,
                      "Monthly waste: $" + waste},
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"No DNS records point to this load balancer",
                        "No active connections remain"},
      .estimated_effort_minutes = 20,
      .rollback_steps =
          {"Recreate load balancer with same listener and target group configuration"},
      .reversible = true,
      .risk_summary = "None — load balancer has no active targets",
  };
  // An altered ARN or region could point at another balancer, so the commands then give way to
  // advice.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// evaluate writes the same level into the finding by itself, so a change here needs one there.
core::BlastRadiusLevel IdleLoadBalancer::assess_impact_scope(providers::aws::SafeSession&,
                                                             const Json&,
                                                             const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::idle

// The id is spelled out here and must stay equal to kRuleId, which required_permissions looks up.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-ELB-001");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleLoadBalancer>();
}
