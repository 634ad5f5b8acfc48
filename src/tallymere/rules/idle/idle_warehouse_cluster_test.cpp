/*
 * Runs the Redshift idle-cluster rule against scripted AWS answers and checks which clusters it
 * reports, with what confidence, cost, evidence and advice. Each test describes its clusters as
 * plain structs, and account() turns them into one describe_clusters answer plus a CPU and a
 * connection metric per cluster. A scan then returns the findings keyed by cluster identifier, so
 * the tests do not depend on the order of reporting. The answers must be scripted before the scan,
 * and the counts of metric reads show at which step a cluster was dropped.
 */
#include "tallymere/rules/idle/idle_warehouse_cluster.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// A flat series, so its average is the given value whatever the number of days. The default of 14
// fills the whole lookback window, and smaller counts make sparse data without moving the average.
std::vector<double> days_of(double value, int count = 14) {
  return std::vector<double>(static_cast<std::size_t>(count), value);
}

// One cluster of the scripted account.
struct Cluster {
  // The defaults describe a cluster that is reported with HIGH confidence, so a test case names
  // only what it changes.
  std::string id;
  std::vector<double> cpu = days_of(1.0);  // daily averages; each day's maximum is 3 more
  std::vector<double> connections = days_of(0.0);
  Json tags = Json::object();
  // Held as Json, not as a text and a number, so that a case can script null for the type and the
  // count, as rs-no-type-or-count does.
  Json node_type = "dc2.large";
  Json nodes = 1;
  Json status = "available";
};

// The list of clusters is a member that account() appends to. The test framework builds a new
// fixture for every test, so each one starts from an empty list.
class IdleRedshiftClusterTest : public IdleRuleTest {
 protected:
  // Scripts the listing and both metrics for every cluster, including those the rule should drop
  // before reading a metric. That way an unwanted read shows up in the read counts.
  void account(const std::vector<Cluster>& clusters) {
    for (const Cluster& c : clusters) {
      listed.push_back({{"ClusterIdentifier", c.id},
                        {"ClusterStatus", c.status},
                        {"NodeType", c.node_type},
                        {"NumberOfNodes", c.nodes},
                        {"Tags", tag_list(c.tags)}});
      Json cpu = datapoints("Average", c.cpu);
      // The maximum is derived from the average of the same day: an average of 1.5 gets a maximum
      // of 4.5. A rule that judged by the maximum would therefore give other results than one that
      // judges by the average.
      for (Json& point : cpu) point["Maximum"] = point["Average"].get<double>() + 3;
      metric("CPUUtilization", dimension("ClusterIdentifier", c.id), cpu);
      metric("DatabaseConnections", dimension("ClusterIdentifier", c.id),
             datapoints("Average", c.connections));
    }
    aws->on("redshift", "describe_clusters").returns({{"Clusters", listed}});
  }

  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }

  Json listed = Json::array();
  IdleRedshiftCluster rule;
};

TEST_F(IdleRedshiftClusterTest, ReportsAvailableClustersWithIdleCpuAndNoConnections) {
  struct Case {
    Cluster c;
    std::optional<std::string> confidence;  // nullopt: not reported
    bool dense = true;                      // enough datapoints for HIGH
    // The expected monthly amount for one dc2.large node, which is what Cluster describes by
    // default.
    double waste = 182.5;
  };
  // Both limits are exclusive: a CPU average of 4.99 is reported although its daily maximum is
  // 7.99, while 5.0 is not, and 0.99 connections pass where 1.0 does not. An owner tag lowers the
  // last term of the score from 0.2 to 0.1, so 0.35 + 0.21 + 0.1 = 0.66 is only MEDIUM. Missing
  // connection data still gives a finding, with lower confidence, but missing CPU data gives none.
  // The amount grows with the nodes: 4759.6 is 2 x 2379.8.
  const std::vector<Case> cases{
      {{.id = "rs-quiet"}, "HIGH"},
      {{.id = "rs-cpu-4-99", .cpu = days_of(4.99)}, "HIGH"},  // 0.35 + 0.3 + 0.2
      {{.id = "rs-cpu-5", .cpu = days_of(5.0)}, std::nullopt},
      {{.id = "rs-conn-0-99", .connections = days_of(0.99)}, "HIGH"},  // 0.5 + 0.21 + 0.2
      {{.id = "rs-conn-1", .connections = days_of(1.0)}, std::nullopt},
      {{.id = "rs-cpu-and-conn-owned",
        .cpu = days_of(3.0),
        .connections = days_of(0.7),
        .tags = {{"Owner", "bi"}}},
       "MEDIUM"},  // 0.35 + 0.21 + 0.1
      {{.id = "rs-six-days", .cpu = days_of(1.0, 6), .connections = days_of(0.0, 6)},
       "MEDIUM",
       false},
      {{.id = "rs-seven-days", .cpu = days_of(1.0, 7), .connections = days_of(0.0, 7)}, "HIGH"},
      {{.id = "rs-no-connection-data", .connections = {}}, "MEDIUM", false},
      {{.id = "rs-no-cpu-data", .cpu = {}}, std::nullopt},
      {{.id = "rs-two-ra3", .node_type = "ra3.4xlarge", .nodes = 2}, "HIGH", true, 4759.6},
      {{.id = "rs-unlisted-type", .node_type = "ds2.xlarge"}, "HIGH", true, 730.0},
      {{.id = "rs-no-type-or-count", .node_type = nullptr, .nodes = nullptr}, "HIGH", true, 730.0},
      {{.id = "rs-paused", .status = "paused"}, std::nullopt},
      {{.id = "rs-exempt", .tags = {{"tallymere:exempt", "2027-01-01"}}}, std::nullopt},
      {{.id = "rs-parked", .tags = {{"tallymere:parked", "true"}}}, std::nullopt},
  };
  std::vector<Cluster> clusters;
  for (const auto& c : cases) clusters.push_back(c.c);
  // All cases share one account and one scan, so identifiers must be unique and one cluster's
  // result must not affect another's.
  account(clusters);
  auto found = scan(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.id);
    // An assertion that ends the test, because the at() below would throw for a cluster that was
    // expected but not reported.
    ASSERT_EQ(found.count(c.c.id) == 1, c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.c.id);
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    EXPECT_EQ(f.evidence["sample_density_sufficient"], c.dense);
    // The reason is present exactly when the data is too sparse. A finding that is MEDIUM through
    // its score alone, such as rs-cpu-and-conn-owned, carries none.
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), !c.dense);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // Compared with a small tolerance because the factor 0.9 has no exact binary form, while the
    // amount before discount must match exactly.
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.waste * 0.9);
  }
  // 6 of 14 days is 0.42857, rounded to three places. With 7 of 14 the ratio is 0.5, which already
  // counts as dense enough.
  EXPECT_EQ(found.at("rs-six-days")->evidence["sample_coverage_ratio"], 0.429);
  EXPECT_EQ(found.at("rs-seven-days")->evidence["sample_coverage_ratio"], 0.5);
  EXPECT_EQ(found.at("rs-no-connection-data")->evidence["connection_datapoints"], 0);
  // The ratio is 0 although CPU has all 14 datapoints, so the sparser of the two metrics decides
  // it.
  EXPECT_EQ(found.at("rs-no-connection-data")->evidence["sample_coverage_ratio"], 0.0);
  EXPECT_EQ(found.at("rs-no-type-or-count")->evidence["node_type"], "unknown");
  EXPECT_EQ(found.at("rs-no-type-or-count")->evidence["number_of_nodes"], 1);

  // Daily reads over 14 days; connections only once CPU passed; nothing for clusters that
  // are not available, exempt or parked.
  const Json request = aws->calls("cloudwatch", "get_metric_statistics")[0].params;
  EXPECT_EQ(request["Namespace"], "AWS/Redshift");
  EXPECT_EQ(request["Period"], 86400);
  EXPECT_EQ(request["StartTime"], "2026-01-08T10:30:00+00:00");
  // Of the 16 clusters, the paused, the exempt and the parked one are dropped before any metric is
  // read, which leaves 13 reads.
  EXPECT_EQ(metric_reads("CPUUtilization"), cases.size() - 3);
  // Two more drop out after the CPU read, rs-cpu-5 for its average and rs-no-cpu-data for having
  // none, which leaves 11.
  EXPECT_EQ(metric_reads("DatabaseConnections"), cases.size() - 5);
}

TEST_F(IdleRedshiftClusterTest, EvidenceOwnershipAndTheAttachedAdvice) {
  // Two CPU days of 0.5 and 1.5 give an average of 1.0 and a maximum of 1.5 + 3 = 4.5. The
  // connections keep their 14 days, so the coverage is 2 / 14 = 0.143.
  account({{.id = "rs-blank-owner", .cpu = {0.5, 1.5}, .tags = {{"Owner", "  "}}},
           {.id = "rs-team-empty", .tags = {{"Team", ""}}},
           {.id = "rs-creator", .tags = {{"created-by", "ci"}}}});
  auto found = scan(options());
  const core::Finding& f = *found.at("rs-blank-owner");
  // Only the start of the reason is pinned here. The full text is then spliced into the expected
  // evidence below, so its later wording can change without breaking the test.
  const std::string reason = f.evidence.value("confidence_downgrade_reason", "");
  EXPECT_EQ(reason.rfind("Only 2 CloudWatch datapoint(s) over a 14-day window", 0), 0u) << reason;
  // Comparing the dumped text pins the order of the keys and the form of the numbers as well as
  // the values: 1.0 must stay a real and 14 an integer.
  EXPECT_EQ(f.evidence.dump(),
            R"({"cluster_identifier":"rs-blank-owner","node_type":"dc2.large",)"
            R"("number_of_nodes":1,"avg_cpu_pct":1.0,"max_cpu_pct":4.5,"avg_connections":0.0,)"
            R"("cpu_datapoints":2,"connection_datapoints":14,"sample_coverage_ratio":0.143,)"
            R"("sample_density_sufficient":false,"lookback_days":14,"impact_scope_reason":)"
            R"("Redshift clusters hold analytical data. Deletion loses cluster configuration and )"
            R"(requires data reload.","cost_estimate_quality":"approximate",)"
            R"("confidence_downgrade_reason":")" +
                reason + R"("})");
  // Ownership depends on the value, not on the key: a blank Owner and an empty Team leave the
  // cluster unowned, while a filled created-by tag is enough to own it.
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("rs-team-empty")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("rs-creator")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);

  // The proposal is attached while scanning: advice without any text, stamping or not.
  ASSERT_TRUE(f.remediation.has_value());
  // Generating the advice again from the finished finding must give the same result as the one
  // attached during the scan.
  EXPECT_EQ(*f.remediation, rule.generate_remediation(f));
  EXPECT_EQ(f.remediation->cli_script, std::nullopt);
  EXPECT_EQ(f.remediation->terraform, std::nullopt);
  EXPECT_EQ(f.remediation->openops, std::nullopt);
  EXPECT_EQ(
      f.remediation->preconditions,
      (std::vector<std::string>{"Review query history for periodic batch workloads",
                                "Check if cluster is used for DR/testing purposes",
                                "Consider Redshift Serverless as cost-effective alternative"}));
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 60);
  EXPECT_FALSE(f.remediation->reversible);
  EXPECT_EQ(f.remediation->risk_summary,
            "Cluster contains analytical data. Verify no active workloads before taking action.");
}

TEST_F(IdleRedshiftClusterTest, AClusterWhoseReadsFailOrWhoseEntryIsMalformedIsPassedOver) {
  account({{.id = "rs-cpu-denied"}, {.id = "rs-connections-denied"}, {.id = "rs-fine"}});
  // The failures are set after account(), which has already scripted working metrics for the same
  // clusters.
  metric_fails("CPUUtilization", dimension("ClusterIdentifier", "rs-cpu-denied"));
  metric_fails("DatabaseConnections", dimension("ClusterIdentifier", "rs-connections-denied"));
  // Two malformed entries: one has no identifier, the other has a tag with a key but no value.
  listed.push_back({{"ClusterStatus", "available"}});
  listed.push_back({{"ClusterIdentifier", "rs-bad-tag"},
                    {"ClusterStatus", "available"},
                    {"Tags", {{{"Key", "Owner"}}}}});
  // Scripted a second time because account() gave its answer when the list held only the three
  // well-formed clusters.
  aws->on("redshift", "describe_clusters").returns({{"Clusters", listed}});

  auto found = scan(options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("rs-fine"));
  // An entry without an identifier cannot be named in the warning, so a fixed phrase stands in its
  // place.
  for (const char* id : {"rs-cpu-denied", "rs-connections-denied", "rs-bad-tag",
                         "a resource without ClusterIdentifier"})
    EXPECT_TRUE(warned(std::string("AWS-RS-002: skipping ") + id + " in us-east-1: ")) << id;
}

}  // namespace
}  // namespace tallymere::rules::idle
