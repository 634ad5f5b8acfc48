/*
 * Finds the ElastiCache clusters of one region whose node type no active reservation covers, and
 * prices what a reservation would save. The scan reads the reserved node types first, then the
 * clusters, and passes each cluster with that set to evaluate, which returns null or a complete
 * finding. The advice text is built from the finding's evidence alone, so the evidence has to be
 * stored before the advice is generated. A failed listing ends the whole scan, while a failure on
 * one cluster costs that cluster only.
 */
#include "tallymere/rules/commitment_mismatch/cache_without_reservations.h"

#include <map>
#include <set>

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::commitment_mismatch {

namespace cwr = cache_without_reservations;

namespace {

const base::Logger logger("tallymere.rules.commitment_mismatch.cache_without_reservations");
// Has to equal what rule_id() returns, since the permission lookup below goes by this constant.
constexpr const char* kRuleId = "AWS-ELASTICACHE-001";
// Inclusive: a cluster exactly 90 days old is reported, one of 89.99 days is not.
constexpr double kMinAgeDays = 90;
// Inclusive too: at 180.0 days the age factor scores 1.0, at 179.9 it still scores 0.6.
constexpr double kHighAgeDays = 180;
constexpr double kDefaultHourlyPrice = 0.1;
// The share of the on-demand cost that a reservation saves.
constexpr double kReservedSavingsFraction = 0.3;
// The std::less<> comparator lets a string_view be looked up without first building a std::string.
const std::map<std::string, double, std::less<>> kHourlyPrices{
    {"cache.t3.micro", 0.017}, {"cache.t3.small", 0.034},  {"cache.t3.medium", 0.068},
    {"cache.m5.large", 0.154}, {"cache.m5.xlarge", 0.308}, {"cache.m5.2xlarge", 0.616},
    {"cache.r5.large", 0.206}, {"cache.r5.xlarge", 0.412}, {"cache.r5.2xlarge", 0.824},
};

using NodeTypes = std::set<std::string, std::less<>>;

// The node types of the region's active reservations; one covers every cluster of its type,
// whatever their node count or engine.
NodeTypes reserved_node_types(providers::aws::AwsClient& elasticache) {
  NodeTypes types;
  for (const Json& page : elasticache.get_paginator("describe_reserved_cache_nodes").paginate())
    for (const Json& reservation : list_or_empty(page, "ReservedCacheNodes"))
      if (text_or(reservation, "State", "") == "active")
        types.insert(text_or(reservation, "CacheNodeType", ""));
  return types;
}

// Gathers every page before any cluster is judged, so a listing that fails on a later page ends
// the scan before a finding is made.
Json all_clusters(providers::aws::AwsClient& elasticache) {
  Json clusters = Json::array();
  for (const Json& page : elasticache.get_paginator("describe_cache_clusters")
                              .paginate({{"ShowCacheNodeInfo", false}}))
    for (const Json& cluster : list_or_empty(page, "CacheClusters")) clusters.push_back(cluster);
  return clusters;
}

// The gates use only the listed record and run before the tag request, so a cluster that is passed
// over costs no extra call. Null means nothing to report. A malformed field or a refused tag read
// throws instead, and scan's evaluate_each then warns and skips the cluster.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& elasticache,
                          const NodeTypes& reserved, const Json& cluster) {
  const std::string status = text_or(cluster, "CacheClusterStatus", "");
  if (status != "available" && status != "modifying") return nullptr;
  const std::optional<base::DateTime> created = datetime_or_none(cluster, "CacheClusterCreateTime");
  if (!created) return nullptr;
  // Kept as fractional days, unrounded, so that the age limits compare exactly; rounding happens
  // only for the evidence.
  const double age_days = base::total_seconds(scan.scan_time - *created) / 86400.0;
  if (age_days < kMinAgeDays) return nullptr;
  const std::string node_type = text_or(cluster, "CacheNodeType", "");
  // Matches on the exact node type: a reservation for cache.r5.large does not cover
  // cache.r5.xlarge.
  if (reserved.count(node_type) != 0) return nullptr;

  const std::string cluster_id = text_or(cluster, "CacheClusterId", "unknown");
  // Held as Json so that the evidence shows a whole count as 2, not 2.0. A missing count is taken
  // as one node.
  const Json node_count = number_field(cluster, "NumCacheNodes").value_or(1);
  Json tags = Json::object();
  const std::string arn = text_or(cluster, "ARN", "");
  // Without an ARN there is nothing to ask for: the tags stay an empty object and the cluster is
  // still reported, as unowned.
  if (!arn.empty()) {
    const Json answer = elasticache.call("list_tags_for_resource", {{"ResourceName", arn}});
    tags = tags_from_list(list_or_empty(answer, "TagList"));
  }

  const double hourly_price = cwr::_get_hourly_price(node_type);
  // Two cache.r5.large nodes give 2 * 0.206 * 730 = 300.76 a month, and 30% of that is 90.228,
  // stored as 90.23.
  const double on_demand_monthly = node_count.get<double>() * hourly_price * 730;
  const double estimated_waste = on_demand_monthly * kReservedSavingsFraction;
  const bool owned = cwr::_has_owner_tag(tags);

  // Age and ownership move the level, as the first factor is the same for every cluster that gets
  // here. At 100 days without an owner tag the result is MEDIUM; an owner tag or an age of 180
  // days lifts it to HIGH.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_reservation", 1, 0.5, 1.0},
      {"cluster_age_days", age_days, 0.3, age_days >= kHighAgeDays ? 1.0 : 0.6},
      {"ownership", owned ? 1 : 0, 0.2, owned ? 1.0 : 0.5},
  });

  Json evidence = {
      {"cluster_id", cluster_id},
      {"cache_node_type", node_type},
      {"engine", text_or(cluster, "Engine", "unknown")},
      {"engine_version", text_or(cluster, "EngineVersion", "unknown")},
      {"num_cache_nodes", node_count},
      {"cluster_age_days", base::round_to(age_days, 1)},
      {"has_reservation", false},
      {"hourly_price_per_node_usd", hourly_price},
      {"lookback_days", base::round_to(age_days, 0)},
      {"impact_scope_reason",
       "Purchasing reserved nodes is a commitment decision. No resource changes needed."},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(cluster_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // The tags are moved away here, so the owner check has to come earlier.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = base::round_to(estimated_waste, 2);
  finding->ownership_signal = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNKNOWN;
  // Comes after the evidence is set because generate_remediation reads it; run sooner, the advice
  // would show only its defaults.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  // The finding's time is when it was made, not the scan's.
  finding->scanned_at = core::utc_now_text();
  return finding;
}

}  // namespace

double cwr::_get_hourly_price(std::string_view node_type) {
  const auto price = kHourlyPrices.find(node_type);
  return price == kHourlyPrices.end() ? kDefaultHourlyPrice : price->second;
}

bool cwr::_has_owner_tag(const Json& tags) {
  for (const char* key : {"Owner", "owner", "team"}) {
    // An empty or non-string value does not end the search: with an empty "Owner" and "team" set
    // to "ops" the answer is true.
    const Json& value = field(tags, key);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

std::vector<std::string> ElastiCacheClustersWithoutReservedNodes::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// Declares the calls that scan makes, and has to be kept in step with them.
std::vector<core::ApiCallDescriptor> ElastiCacheClustersWithoutReservedNodes::api_calls() const {
  return {
      core::ApiCallDescriptor("elasticache", "describe_reserved_cache_nodes", "fixed", 1,
                              "Paginated list of active reserved cache nodes"),
      core::ApiCallDescriptor("elasticache", "describe_cache_clusters", "fixed", 1,
                              "Paginated list of all cache clusters"),
      core::per_resource("elasticache", "list_tags_for_resource", "Tag fetch per flagged cluster"),
  };
}

core::FindingList ElastiCacheClustersWithoutReservedNodes::scan(
    providers::aws::SafeSession& session, const std::string& region, const std::string& tenant_id,
    const core::ScanOptions& options) const {
  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  auto elasticache = session.client("elasticache", region);
  // Read before the clusters and not guarded: going on with an empty set after a failure would
  // report covered clusters as well.
  const NodeTypes reserved = reserved_node_types(*elasticache);
  const Json clusters = all_clusters(*elasticache);

  core::FindingList findings;
  evaluate_each(scan, logger, clusters, "CacheClusterId", findings, [&](const Json& cluster) {
    return evaluate(scan, *elasticache, reserved, cluster);
  });
  return findings;
}

core::Remediation ElastiCacheClustersWithoutReservedNodes::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // Evidence may have been restored from elsewhere, so text is sanitized before it enters a
  // comment line; a line break in a cluster id would otherwise start a new line outside the
  // comment.
  const auto text = [&](const char* key) {
    return remediation::sanitize_shell_arg(evidence_text(evidence, key, "unknown"));
  };
  const Json& nodes = field(evidence, "num_cache_nodes");
  const Json& age = field(evidence, "cluster_age_days");
  // A missing count reads as 1, the same default as in evaluate, while a value that is not a
  // number shows as "?".
  const std::string node_count = nodes.is_null() ? "1" : remediation::number_or_unknown(nodes);
  const std::string age_text = age.is_null() ? "?" : remediation::number_or_unknown(age, 1);

  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = text_lines({
          "# ElastiCache Reserved Node Opportunity",
          "# Cluster:    " + text("cluster_id"),
          "# Node type:  " + text("cache_node_type") + "  (" + node_count + " node(s))",
          "# Engine:     " + text("engine"),
          "# Cluster age: " + age_text + " days",
          "#",
          "# Actions to evaluate:",
          "#   1. Purchase a 1-year reserved cache node for this node type",
          "#      (approx. 30-40% savings over on-demand)",
          "#   2. Consider a 3-year term for even greater savings if the",
          "#      workload is expected to run long-term",
          "#   3. Right-size the node type before committing",
      }),
      .preconditions = {"Review workload forecast for 1-3 year commitment",
                        "Compare reserved node pricing across payment options (no-upfront, "
                        "partial-upfront, all-upfront)",
                        "Check if cluster node type is still appropriate (right-size before "
                        "reserving)"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "Purchasing reserved nodes is a commitment decision. No resource changes. "
          "AWS offers 1-year and 3-year terms.",
  };
}

// Ignores its arguments. evaluate sets the same level directly instead of calling this, so a
// change has to be made in both places.
core::BlastRadiusLevel ElastiCacheClustersWithoutReservedNodes::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::commitment_mismatch

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<
      tallymere::rules::commitment_mismatch::ElastiCacheClustersWithoutReservedNodes>();
}
