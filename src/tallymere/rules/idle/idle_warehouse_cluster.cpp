/*
 * Looks for Redshift clusters that are available but hardly used, and turns each into a finding
 * with a monthly cost and a confidence. scan() pages through the region's clusters and passes each
 * to evaluate(), which returns nullptr as soon as a check rules the cluster out. Status and tags
 * are checked before CPU, and CPU before connections, so metrics are read just for clusters still
 * in question. What remains is priced from a fixed table, graded, and given its advice text.
 */
#include "tallymere/rules/idle/idle_warehouse_cluster.h"

#include <algorithm>
#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/core/evidence_grade.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

using namespace idle_warehouse_cluster;

const base::Logger logger("tallymere.rules.idle.idle_warehouse_cluster");
// Same text as rule_id() in the header; the permission lookup uses this one, so the two have to
// change together.
constexpr const char* kRuleId = "AWS-RS-002";
// Sets the metric window and the sample count expected by the density check; the descriptions in
// api_calls() spell out 14 days and have to follow a change.
constexpr int kLookbackDays = 14;
// Percent. The limit itself is not idle: an average of exactly 5.0 clears the cluster, as exactly
// 1.0 connections does below.
constexpr double kCpuIdleThreshold = 5.0;
constexpr double kConnectionsThreshold = 1.0;
// Average month: 8760 hours a year / 12.
constexpr double kHoursPerMonth = 730.0;
constexpr double kHourlyPriceDefault = 1.0;
// Dollars per node-hour, matched on the exact, case-sensitive node type.
const std::map<std::string, double, std::less<>> kHourlyPrices{
    {"dc2.large", 0.25},   {"dc2.8xlarge", 4.8},    {"ra3.xlplus", 1.086},
    {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04},
};

// The datapoints' "Average" values (those that carry one) and their largest "Maximum".
struct DailyValues {
  std::vector<double> averages;
  std::optional<double> maximum;
  // Needs at least one average. With none, 0.0 / 0 gives NaN, which fails the ">=" checks in
  // evaluate() and would pass for idle, so callers test for empty first.
  double mean() const {
    double sum = 0.0;
    for (double value : averages) sum += value;
    return sum / static_cast<double>(averages.size());
  }
};

DailyValues daily_values(const providers::aws::MetricDatapoints& datapoints) {
  DailyValues values;
  for (const providers::aws::MetricDatapoint& point : datapoints) {
    if (point.average) values.averages.push_back(*point.average);
    // The first maximum seeds the comparison, so no artificial start value enters. The two
    // statistics are gathered independently: points (average 2, maximum 9) and (no average,
    // maximum 12) give averages {2} and maximum 12.
    if (point.maximum)
      values.maximum = std::max(values.maximum.value_or(*point.maximum), *point.maximum);
  }
  return values;
}

// One daily metric of the cluster over the window; a failed read leaves as ReadFailed.
DailyValues read_daily(const RegionScan& scan,
                       providers::aws::CloudWatchMetricsCollector& collector,
                       const std::string& metric, const Json& dimensions,
                       std::vector<std::string> statistics) {
  // 86400 seconds make one datapoint per day, which the density check relies on when it counts
  // them.
  return daily_values(
      datapoints_of(collector.read_metric("AWS/Redshift", metric, dimensions, std::move(statistics),
                                          86400, kLookbackDays, scan.scan_time)));
}

// Returns nullptr for a cluster that is not to be reported. A failed read is not caught here; it
// passes up to evaluate_each in scan(), so one unreadable cluster does not stop the others.
core::FindingPtr evaluate(const RegionScan& scan,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const core::BaseRule& rule, const Json& cluster) {
  const std::string id = required_text(cluster, "ClusterIdentifier");
  if (text_or(cluster, "ClusterStatus", "") != "available") return nullptr;
  Json tags = _extract_tags(list_or_empty(cluster, "Tags"));
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const Json dimensions = Json::array({{{"Name", "ClusterIdentifier"}, {"Value", id}}});
  const DailyValues cpu =
      read_daily(scan, collector, "CPUUtilization", dimensions, {"Average", "Maximum"});
  // Without CPU data nothing shows that the cluster is idle, so it is not reported.
  if (cpu.averages.empty()) return nullptr;
  const double avg_cpu = cpu.mean();
  // Goes into the evidence alone; a short CPU peak does not clear a cluster whose average is low.
  const double max_cpu = cpu.maximum.value_or(avg_cpu);
  if (avg_cpu >= kCpuIdleThreshold) return nullptr;

  const DailyValues connections =
      read_daily(scan, collector, "DatabaseConnections", dimensions, {"Average"});
  // Unlike CPU, missing connection data counts as no connections. The sample count below is then
  // 0, which feeds the density check.
  const double avg_connections = connections.averages.empty() ? 0.0 : connections.mean();
  if (avg_connections >= kConnectionsThreshold) return nullptr;

  const std::string node_type = text_or(cluster, "NodeType", "unknown");
  const Json nodes = number_field(cluster, "NumberOfNodes").value_or(1);
  // Example: 2 nodes of ra3.xlplus cost 2 * 1.086 * 730 = 1585.56. A missing node count is taken
  // as 1.
  const double monthly =
      base::round_to(nodes.get<double>() * _get_hourly_price(node_type) * kHoursPerMonth, 2);
  const core::OwnershipSignal owner = _determine_ownership(tags);
  const bool owned = owner == core::OwnershipSignal::OWNED;

  // The third numbers are fixed and add up to 1.0; the fourth drops when a signal is weaker. An
  // average CPU of 3 % gets 0.7 instead of 1.0, and an owned cluster gets 0.5.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"low_cpu", avg_cpu, 0.5, avg_cpu < 2.0 ? 1.0 : 0.7},
      {"low_connections", avg_connections, 0.3, avg_connections < 0.5 ? 1.0 : 0.7},
      {"ownership", !owned, 0.2, owned ? 0.5 : 1.0},
  });
  // The sparser metric decides: 14 CPU and 6 connection averages count as 6 samples.
  const auto datapoint_count =
      static_cast<std::int64_t>(std::min(cpu.averages.size(), connections.averages.size()));
  const core::SignalQualityResult density =
      core::assess_sample_density(datapoint_count, kLookbackDays, 1);
  // Thin data can take away HIGH but does not lower a MEDIUM or LOW result further.
  if (confidence == core::Confidence::HIGH && !density.is_sufficient)
    confidence = core::Confidence::MEDIUM;

  // Rounding is for display, after the decisions were made on the full values: an average CPU of
  // 4.996 passes as idle yet shows as 5.0.
  Json evidence = {
      {"cluster_identifier", id},
      {"node_type", node_type},
      {"number_of_nodes", nodes},
      {"avg_cpu_pct", base::round_to(avg_cpu, 2)},
      {"max_cpu_pct", base::round_to(max_cpu, 2)},
      {"avg_connections", base::round_to(avg_connections, 2)},
      {"cpu_datapoints", cpu.averages.size()},
      {"connection_datapoints", connections.averages.size()},
      {"sample_coverage_ratio", base::round_to(density.coverage_ratio, 3)},
      {"sample_density_sufficient", density.is_sufficient},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason",
       "Redshift clusters hold analytical data. Deletion loses cluster configuration and "
       "requires data reload."},
      {"cost_estimate_quality", "approximate"},
  };
  // Depends on the density reason alone, so the key can also appear when the confidence was below
  // HIGH already.
  if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;

  auto finding = scan.new_finding(id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Moves the tags out, so the ownership check has to come before this.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  finding->ownership_signal = owner;
  // Comes last so that the proposal is built from a finding whose other fields are set.
  finding->remediation = rule.stamp_proposal_headers(rule.generate_remediation(*finding));
  return finding;
}

}  // namespace

// The "unknown" that evaluate() uses for a missing node type is not in the table either, so it
// gets the default price.
double idle_warehouse_cluster::_get_hourly_price(const std::string& node_type) {
  const auto listed = kHourlyPrices.find(node_type);
  return listed == kHourlyPrices.end() ? kHourlyPriceDefault : listed->second;
}

Json idle_warehouse_cluster::_extract_tags(const Json& tag_list) {
  return tags_from_list(tag_list);
}

// Goes by the tag's value, so an empty Owner tag leaves the cluster UNOWNED.
core::OwnershipSignal idle_warehouse_cluster::_determine_ownership(const Json& tags) {
  return ownership_by_value(tags);
}

std::vector<std::string> IdleRedshiftCluster::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// The two CloudWatch entries match the two read_daily() calls; a cluster ruled out early makes
// fewer.
std::vector<core::ApiCallDescriptor> IdleRedshiftCluster::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                              "Paginated list of all Redshift clusters"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "CPUUtilization metric per cluster over 14-day lookback"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "DatabaseConnections metric per cluster over 14-day lookback"),
  };
}

core::FindingList IdleRedshiftCluster::scan(providers::aws::SafeSession& session,
                                            const std::string& region, const std::string& tenant_id,
                                            const core::ScanOptions& options) const {
  auto redshift = session.client("redshift", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector collector(session, region);

  core::FindingList findings;
  // Findings of all pages collect in one list. An error from the paging itself is not handled in
  // this loop, unlike one raised while a single cluster is evaluated.
  for (const Json& page : redshift->get_paginator("describe_clusters").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "Clusters"), "ClusterIdentifier", findings,
                  [&](const Json& cluster) { return evaluate(scan, collector, *this, cluster); });
  return findings;
}

// The advice is the same for each cluster, so the finding is ignored and the script fields keep
// their defaults.
core::Remediation IdleRedshiftCluster::generate_remediation(const core::Finding&) const {
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Review query history for periodic batch workloads",
                        "Check if cluster is used for DR/testing purposes",
                        "Consider Redshift Serverless as cost-effective alternative"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore cluster from final snapshot if deleted in error"},
      .reversible = false,
      .risk_summary =
          "Cluster contains analytical data. Verify no active workloads before taking action.",
  };
}

// evaluate() sets HIGH on the finding directly without calling this, so a change of level has to
// be made in both places.
core::BlastRadiusLevel IdleRedshiftCluster::assess_impact_scope(providers::aws::SafeSession&,
                                                                const Json&,
                                                                const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::idle

// Makes the rule known to the registry when the module is initialised; it stands outside the
// namespace, hence the full names.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::idle::IdleRedshiftCluster>();
}
