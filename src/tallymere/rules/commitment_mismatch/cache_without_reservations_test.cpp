/*
 * Runs the rule against scripted AWS answers and checks which clusters are reported, with what
 * grade, cost, evidence and advice. The fixture starts with no reservations and empty tag lists;
 * each test then scripts its clusters, adds reservations or per-cluster tags where it needs them,
 * and scans. Findings are looked up by cluster id, so the ids double as case names. The last test
 * covers failures, where one bad cluster is skipped but a refused listing throws.
 */
#include "tallymere/rules/commitment_mismatch/cache_without_reservations.h"

#include "tallymere/base/clock.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

using namespace testing;

// The tag scripts match on this ARN, so cluster records and tags_of have to build it the same way.
std::string arn_of(const std::string& id) {
  return "arn:aws:elasticache:us-east-1:111122223333:cluster:" + id;
}

class CacheWithoutReservationsTest : public RuleTest {
 protected:
  // These defaults let a test script only what it cares about: nothing is reserved, and a cluster
  // without its own tag script has no tags.
  CacheWithoutReservationsTest() {
    reservations(Json::array());
    aws->on("elasticache", "list_tags_for_resource").returns({{"TagList", Json::array()}});
  }

  void reservations(const Json& reserved) {
    aws->on("elasticache", "describe_reserved_cache_nodes")
        .returns({{"ReservedCacheNodes", reserved}});
  }
  // Available one-node cache.m5.large Redis clusters 200 days old, unless `fields` says
  // otherwise (null removes a field).
  void clusters(const std::vector<std::pair<std::string, Json>>& listed) {
    Json records = Json::array();
    for (const auto& [id, fields] : listed) {
      Json cluster = {{"CacheClusterId", id},
                      {"CacheNodeType", "cache.m5.large"},
                      {"Engine", "redis"},
                      {"EngineVersion", "7.1"},
                      {"CacheClusterStatus", "available"},
                      {"NumCacheNodes", 1},
                      {"CacheClusterCreateTime", days_before_scan(200)},
                      {"ARN", arn_of(id)}};
      // The patch is applied last, so a case can override or remove even the id and the ARN.
      cluster.merge_patch(fields);
      records.push_back(cluster);
    }
    aws->on("elasticache", "describe_cache_clusters").returns({{"CacheClusters", records}});
  }
  // Narrows the answer to one cluster's ARN; the other clusters keep the constructor's empty tag
  // list.
  fake::Script& tags_of(const std::string& id) {
    return aws->on("elasticache", "list_tags_for_resource").when({{"ResourceName", arn_of(id)}});
  }

  // Findings are made a minute after the scan time.
  std::shared_ptr<base::FixedClock> clock =
      std::make_shared<base::FixedClock>(scan_time + base::seconds(60));
  // Declared after clock because members are initialized in order and this one takes the clock. It
  // puts the fixed time in force for the life of each test.
  base::ScopedClock scoped_clock{clock};
  ElastiCacheClustersWithoutReservedNodes rule;
};

// Each row changes a 200-day-old available cluster, which by itself grades HIGH. Rows that test
// the owner tag through the grade therefore use 100 days, where the tag decides between MEDIUM and
// HIGH.
TEST_F(CacheWithoutReservationsTest, OldOnDemandClustersGradedByAgeAndOwnerTag) {
  struct Case {
    std::string id;
    Json fields, tags;
    // A case with nullptr here also expects the id to be absent from the findings.
    const char* confidence;  // nullptr: no finding
    bool owned = false;
  };
  // The first 19 characters hold the date and time to the second, without a zone, so this checks
  // that a create time lacking an offset is still read.
  const std::string naive_100 = days_before_scan(100).substr(0, 19);
  const std::vector<Case> cases{
      {"age-90.0", {{"CacheClusterCreateTime", days_before_scan(90.0)}}, {}, "MEDIUM"},
      {"age-89.99", {{"CacheClusterCreateTime", days_before_scan(89.99)}}, {}, nullptr},
      {"age-180.0", {{"CacheClusterCreateTime", days_before_scan(180.0)}}, {}, "HIGH"},
      {"age-179.9", {{"CacheClusterCreateTime", days_before_scan(179.9)}}, {}, "MEDIUM"},
      {"naive-time-100", {{"CacheClusterCreateTime", naive_100}}, {}, "MEDIUM"},
      {"young-owned",
       {{"CacheClusterCreateTime", days_before_scan(100)}},
       {{"Owner", "cache-team"}},
       "HIGH",
       true},
      {"empty-owner-then-team", Json::object(), {{"Owner", ""}, {"team", "ops"}}, "HIGH", true},
      {"blank-owner", Json::object(), {{"Owner", "  "}}, "HIGH", true},
      {"capital-team-only",
       {{"CacheClusterCreateTime", days_before_scan(100)}},
       {{"Team", "ops"}},
       "MEDIUM"},
      {"modifying", {{"CacheClusterStatus", "modifying"}}, {}, "HIGH"},
      {"creating", {{"CacheClusterStatus", "creating"}}, {}, nullptr},
      {"snapshotting", {{"CacheClusterStatus", "snapshotting"}}, {}, nullptr},
      {"no-status", {{"CacheClusterStatus", nullptr}}, {}, nullptr},
      {"no-create-time", {{"CacheClusterCreateTime", nullptr}}, {}, nullptr},
      // Exemption and parking are not this rule's business.
      {"exempt-and-parked",
       Json::object(),
       {{"tallymere:exempt", "2099-01-01"}, {"backup", "true"}},
       "HIGH"},
  };
  std::vector<std::pair<std::string, Json>> listed;
  for (const Case& c : cases) {
    listed.emplace_back(c.id, c.fields);
    // Cases written with {} have null tags and fall back to the fixture's empty list.
    if (!c.tags.is_null()) tags_of(c.id).returns({{"TagList", tag_list(c.tags)}});
  }
  clusters(listed);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // An ASSERT, because the at() below would throw for a cluster that was expected but not found.
    ASSERT_EQ(found.count(c.id), c.confidence ? 1u : 0u);
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal,
              c.owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNKNOWN);
  }
  // Only clusters that pass every gate cost a tag read; no message for the passed-over ones.
  EXPECT_EQ(aws->count("elasticache", "list_tags_for_resource"), found.size());
  // A cluster stopped by a gate is a normal outcome, unlike one skipped because a read failed,
  // which logs a warning.
  EXPECT_TRUE(log.at(base::Level::warning).empty());
  EXPECT_EQ(aws->calls("elasticache", "describe_cache_clusters")[0].params["ShowCacheNodeInfo"],
            false);
}

// The states "payment-pending" and "retired" do not count as cover. The single active reservation
// is for one Redis node, yet it covers both a two-node Redis cluster and a five-node Memcached
// cluster of the same node type.
TEST_F(CacheWithoutReservationsTest, OnlyActiveReservationsCoverANodeTypeAndOneCoversThemAll) {
  reservations(Json::parse(R"([
      {"ReservedCacheNodeId": "ri-1", "CacheNodeType": "cache.r5.large", "CacheNodeCount": 1,
       "ProductDescription": "redis", "State": "active"},
      {"ReservedCacheNodeId": "ri-2", "CacheNodeType": "cache.m5.large", "State": "payment-pending"},
      {"ReservedCacheNodeId": "ri-3", "CacheNodeType": "cache.t3.small", "State": "retired"}])"));
  clusters({{"r5-redis", {{"CacheNodeType", "cache.r5.large"}, {"NumCacheNodes", 2}}},
            {"r5-memcached",
             {{"CacheNodeType", "cache.r5.large"}, {"NumCacheNodes", 5}, {"Engine", "memcached"}}},
            {"m5-pending", Json::object()},
            {"t3-retired", {{"CacheNodeType", "cache.t3.small"}}}});
  auto found = scan_by_id(rule, "us-east-1", options());
  // Four clusters are listed; the two cache.r5.large ones are covered, which leaves these two.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("m5-pending") && found.count("t3-retired"));
}

// Three clusters show the three ways to a price: a type in the table, a type the table lacks, and
// no type at all.
TEST_F(CacheWithoutReservationsTest, ThirtyPercentOfTheOnDemandNodeHoursAndTheFindingsEvidence) {
  // An age of 123.44 days tells the two roundings apart: 123.4 for cluster_age_days and 123.0 for
  // lookback_days.
  clusters({{"sessions",
             {{"CacheNodeType", "cache.r5.large"},
              {"NumCacheNodes", 2},
              {"CacheClusterCreateTime", days_before_scan(123.44)}}},
            {"odd-type", {{"CacheNodeType", "cache.x9.huge"}}},
            {"bare",
             {{"CacheClusterId", nullptr},
              {"CacheNodeType", nullptr},
              {"Engine", nullptr},
              {"EngineVersion", nullptr},
              {"NumCacheNodes", nullptr},
              {"ARN", nullptr}}}});
  core::ScanOptions opts = options();
  opts.account_id = kAccount;
  auto found = scan_by_id(rule, "us-east-1", opts);

  const core::Finding& sessions = *found.at("sessions");
  // 2 nodes * 0.206 * 730 * 0.3 = 90.228, rounded to cents.
  EXPECT_EQ(sessions.estimated_monthly_waste_usd, 90.23);
  EXPECT_EQ(sessions.adjusted_monthly_waste_usd, std::nullopt);  // no discount is applied
  // Compares the dumped text, so the order of the keys and the form of the numbers (2, but 123.0)
  // are checked along with the values.
  EXPECT_EQ(sessions.evidence.dump(),
            R"({"cluster_id":"sessions","cache_node_type":"cache.r5.large","engine":"redis",)"
            R"("engine_version":"7.1","num_cache_nodes":2,"cluster_age_days":123.4,)"
            R"("has_reservation":false,"hourly_price_per_node_usd":0.206,"lookback_days":123.0,)"
            R"("impact_scope_reason":"Purchasing reserved nodes is a commitment decision. No )"
            R"(resource changes needed.","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(sessions.account_id, kAccount);
  EXPECT_EQ(sessions.category, core::Category::COMMITMENT_MISMATCH);
  EXPECT_EQ(sessions.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(sessions.scanned_at, clock->now().isoformat());  // made now, not at the scan time
  // An unlisted type takes the default price: 1 * 0.1 * 730 * 0.3 = 21.9.
  EXPECT_EQ(found.at("odd-type")->estimated_monthly_waste_usd, 21.9);

  // Without an identifier, an ARN or other fields the stated defaults stand; no tag read.
  const core::Finding& bare = *found.at("unknown");
  // A missing node type stays an empty string rather than "unknown". The price table has no such
  // key, so the default price applies and the cost equals that of odd-type.
  EXPECT_EQ(bare.evidence["cache_node_type"], "");
  EXPECT_EQ(bare.evidence["engine"], "unknown");
  EXPECT_EQ(bare.evidence["num_cache_nodes"], 1);
  EXPECT_EQ(bare.estimated_monthly_waste_usd, 21.9);
  EXPECT_EQ(bare.tags, Json::object());
  // The two reads are for sessions and odd-type. The count is taken before the second scan below,
  // which reads tags again.
  EXPECT_EQ(aws->count("elasticache", "list_tags_for_resource"), 2u);

  // The account id comes from the options alone: no identity call is made to find it, and without
  // the option it reads "unknown".
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options()).at("odd-type")->account_id, "unknown");
}

TEST_F(CacheWithoutReservationsTest, TheAdviceNamesTheClusterAndTheTermsToWeigh) {
  clusters({{"sessions",
             {{"CacheNodeType", "cache.r5.large"},
              {"NumCacheNodes", 2},
              {"CacheClusterCreateTime", days_before_scan(123.44)}}}});
  // Copies the pointer, not a reference into the map, because the map returned by scan_by_id is
  // gone after this statement.
  const core::FindingPtr f = scan_by_id(rule, "us-east-1", options()).at("sessions");
  const std::string advice =
      "# ElastiCache Reserved Node Opportunity\n"
      "# Cluster:    sessions\n"
      "# Node type:  cache.r5.large  (2 node(s))\n"
      "# Engine:     redis\n"
      "# Cluster age: 123.4 days\n"
      "#\n"
      "# Actions to evaluate:\n"
      "#   1. Purchase a 1-year reserved cache node for this node type\n"
      "#      (approx. 30-40% savings over on-demand)\n"
      "#   2. Consider a 3-year term for even greater savings if the\n"
      "#      workload is expected to run long-term\n"
      "#   3. Right-size the node type before committing\n";
  const core::Remediation& fix = *f->remediation;
  EXPECT_EQ(fix.openops, advice);
  // Neither a script nor a Terraform change is offered, since the advice is for a person to weigh.
  EXPECT_FALSE(fix.cli_script || fix.terraform);
  EXPECT_EQ(fix.preconditions.size(), 3u);
  EXPECT_TRUE(fix.rollback_steps.empty());
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_TRUE(fix.reversible);

  // A finding with no evidence still has to yield full advice, so generate_remediation is called
  // directly here, without a scan.
  core::Finding bare{.resource_id = "x", .rule_id = "AWS-ELASTICACHE-001"};
  const std::string defaults = *rule.generate_remediation(bare).openops;
  EXPECT_NE(defaults.find("# Cluster:    unknown\n# Node type:  unknown  (1 node(s))\n"
                          "# Engine:     unknown\n# Cluster age: ? days\n"),
            std::string::npos);
  // Restored evidence cannot break out of its comment line.
  bare.evidence = {{"cluster_id", "a\nrm -rf /"}, {"num_cache_nodes", "2; reboot"}};
  // The line break is dropped, which joins "a" and "rm" into "arm" on the same comment line, and
  // the count "2; reboot" is not a number, so it shows as "?".
  const std::string hostile = *rule.generate_remediation(bare).openops;
  EXPECT_NE(hostile.find("# Cluster:    arm -rf /\n# Node type:  unknown  (? node(s))\n"),
            std::string::npos);
}

// One healthy cluster sits among four that each fail in a different place: the tag request, the
// tag list, the create time and the node count.
TEST_F(CacheWithoutReservationsTest, FailedReadsSkipAClusterAndFailedListingsFailTheRule) {
  clusters({{"good", Json::object()},
            {"tags-denied", Json::object()},
            {"bad-tag", Json::object()},
            {"bad-time", {{"CacheClusterCreateTime", "sometime in May"}}},
            {"bad-nodes", {{"NumCacheNodes", "two"}}}});
  tags_of("tags-denied").fails("AccessDenied", "not authorized: elasticache:ListTagsForResource");
  // This tag has a key but no value, which makes the cluster fail instead of counting as unowned.
  tags_of("bad-tag").returns({{"TagList", Json::parse(R"([{"Key": "Owner"}])")}});

  auto found = scan_by_id(rule, "us-east-1", options());
  // A create time that cannot be parsed is an error with a warning, while a missing one is passed
  // over in silence, as the no-create-time case above shows.
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count("good"), 1u);
  for (const char* id : {"tags-denied", "bad-tag", "bad-time", "bad-nodes"})
    EXPECT_TRUE(warned(std::string("AWS-ELASTICACHE-001: skipping ") + id + " in us-east-1: "))
        << id;

  // Replaces the listing scripted above. The error has to leave scan, so that a refused listing is
  // not mistaken for a region without clusters.
  aws->on("elasticache", "describe_cache_clusters").fails("AccessDenied", "not authorized");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
  // A refused reservation listing is no licence to report every cluster.
  aws->on("elasticache", "describe_reserved_cache_nodes").fails("AccessDenied", "not authorized");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
}

}  // namespace
}  // namespace tallymere::rules::commitment_mismatch
