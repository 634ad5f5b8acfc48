/*
 * Reports each available Redshift cluster that has no pause or resume schedule, with an estimate
 * of what pausing would save. `scan` pages through the region's clusters and hands each record to
 * `evaluate`, which drops it or builds a finding. The tests on the record itself come first, and
 * the scheduled-action lookups, which cost AWS calls, come last. A cluster that passes them all is
 * priced from a fixed table, graded for confidence and given fixed advice. Nothing is kept between
 * clusters except the scan context and the client they share.
 */
#include "tallymere/rules/schedule_blindness/schedule_blind_warehouse.h"

#include <map>
#include <optional>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::schedule_blindness {

namespace sbw = schedule_blind_warehouse;

namespace {

const base::Logger logger("tallymere.rules.schedule_blindness.schedule_blind_warehouse");
// Used for the permission lookup. `rule_id()` in the header spells the same literal again, so the
// two have to change together.
constexpr const char* kRuleId = "AWS-RS-001";
constexpr double kHoursPerMonth = 730.0;
// The share of the monthly node cost that a pause schedule saves.
constexpr double kPausableFraction = 0.5;
constexpr double kHourlyPriceDefault = 1.0;
// The transparent comparator `std::less<>` lets `find` take a `string_view` without building a
// `std::string`.
const std::map<std::string, double, std::less<>> kHourlyPrices{
    {"dc2.large", 0.25},   {"dc2.8xlarge", 4.8},    {"ra3.xlplus", 1.086},
    {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04},
};

core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& redshift,
                          const Json& cluster) {
  const std::string cluster_id = required_text(cluster, "ClusterIdentifier");
  // A missing status reads as empty text and so counts as not available. Returning here also
  // spares such a cluster the lookups below.
  if (text_or(cluster, "ClusterStatus", "") != "available") return nullptr;
  Json tags = tags_from_list(list_or_empty(cluster, "Tags"));
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  // An `AwsError` from the lookup is not caught here. It leaves `evaluate`, so a cluster whose
  // schedule could not be read never becomes a finding.
  if (sbw::_has_pause_schedule(redshift, cluster_id)) return nullptr;

  const std::string node_type = text_or(cluster, "NodeType", "unknown");
  // Kept as `Json` so that the evidence shows the count as AWS sent it, 2 and not 2.0. A missing
  // count is taken as one node.
  const Json node_count = number_field(cluster, "NumberOfNodes").value_or(1);
  // Two dc2.large nodes give 2 * 0.25 * 730 * 0.5 = 182.50 a month.
  const double monthly = node_count.get<double>() * sbw::_get_hourly_price(node_type) *
                         kHoursPerMonth * kPausableFraction;
  const core::OwnershipSignal owner = ownership_by_value(tags);

  // The weights 0.5, 0.3 and 0.2 add up to 1. Two nodes with no owner score 0.5 + 0.3 * 0.6 + 0.2
  // = 0.88 as a weighted sum, and a known owner lowers that to 0.78. The node score rises to 1.0
  // only from three nodes up.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_schedule", true, 0.5, 1.0},
      {"node_count", node_count, 0.3, node_count.get<double>() > 2 ? 1.0 : 0.6},
      {"ownership", owner == core::OwnershipSignal::UNOWNED, 0.2,
       owner == core::OwnershipSignal::OWNED ? 0.5 : 1.0},
  });

  const std::optional<std::string> created = time_text(cluster, "ClusterCreateTime");
  // The status and `has_scheduled_pause` can be constants because the early returns above let no
  // other value get this far. A missing creation time is written as JSON null.
  Json evidence = {
      {"cluster_identifier", cluster_id},
      {"node_type", node_type},
      {"number_of_nodes", node_count},
      {"cluster_status", "available"},
      {"has_scheduled_pause", false},
      {"cluster_create_time", created ? Json(*created) : Json()},
      {"impact_scope_reason",
       "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
      {"cost_estimate_quality", "approximate"},
      {"lookback_days", 0},
  };

  auto finding = scan.new_finding(cluster_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = base::round_to(monthly, 2);
  finding->ownership_signal = owner;
  // Filled last, because the advice is generated from the finding itself and then stamped.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  return finding;
}

}  // namespace

// The match is exact, so a record without a node type, passed in as "unknown", gets the default:
// one such node comes to 1.0 * 730 * 0.5 = 365 a month.
double sbw::_get_hourly_price(std::string_view node_type) {
  const auto price = kHourlyPrices.find(node_type);
  return price == kHourlyPrices.end() ? kHourlyPriceDefault : price->second;
}

bool sbw::_has_pause_schedule(providers::aws::AwsClient& redshift, const std::string& cluster_id) {
  const Json filter = {{"Name", "cluster-identifier"}, {"Values", Json::array({cluster_id})}};
  std::optional<AwsError> failure;
  // The pause lookup goes first, and a hit ends the loop, so a cluster with a pause action costs
  // one call and the others cost two.
  for (const char* action_type : {"PauseCluster", "ResumeCluster"}) {
    try {
      if (any_listed(redshift, "describe_scheduled_actions",
                     {{"TargetActionType", action_type}, {"Filters", Json::array({filter})}},
                     "ScheduledActions"))
        return true;
    } catch (const AwsError& e) {
      // Half a read is no answer, unless the other half finds an action.
      if (!failure) failure = e;
    }
  }
  // Reached only when neither lookup found an action. The first error wins if both failed, and
  // `false` therefore means that both reads succeeded and came back empty.
  if (failure) throw *failure;
  return false;
}

std::vector<std::string> ScheduleBlindRedshiftCluster::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> ScheduleBlindRedshiftCluster::api_calls() const {
  // Two lookups per cluster is the upper bound, as `_has_pause_schedule` stops at the first hit.
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                              "Paginated list of Redshift clusters"),
      core::per_resource("redshift", "describe_scheduled_actions",
                         "Two calls per available cluster (PauseCluster + ResumeCluster action "
                         "types)"),
  };
}

core::FindingList ScheduleBlindRedshiftCluster::scan(providers::aws::SafeSession& session,
                                                     const std::string& region,
                                                     const std::string& tenant_id,
                                                     const core::ScanOptions& options) const {
  auto redshift = session.client("redshift", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // Errors while listing pages are not caught here and end the scan of the region, whereas a
  // failure on one cluster is logged and the loop goes on to the next.
  for (const Json& page : redshift->get_paginator("describe_clusters").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "Clusters"), "ClusterIdentifier", findings,
                  [&](const Json& cluster) { return evaluate(scan, *redshift, cluster); });
  return findings;
}

core::Remediation ScheduleBlindRedshiftCluster::generate_remediation(const core::Finding&) const {
  // The finding is ignored, so all clusters get the same advice. Designated initializers must
  // follow the order in which `Remediation` declares its fields.
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = {"Identify idle periods (nights, weekends)",
                        "Verify no scheduled queries run during proposed pause windows",
                        "Check for Redshift Serverless as alternative"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Remove the scheduled action to revert to 24/7 availability"},
      .reversible = true,
      .risk_summary =
          "Pausing Redshift stops all queries. Only pause during confirmed idle windows.",
  };
}

core::BlastRadiusLevel ScheduleBlindRedshiftCluster::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  // `evaluate` sets the same level directly instead of calling this method, so a change here has
  // to be made there too.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::schedule_blindness

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<
      tallymere::rules::schedule_blindness::ScheduleBlindRedshiftCluster>();
}
