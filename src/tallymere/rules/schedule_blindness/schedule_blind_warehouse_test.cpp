/*
 * Runs the rule against scripted AWS replies and checks which clusters are reported, at what price
 * and confidence, and with how many lookups. Each test lists its clusters through `clusters`,
 * overrides the schedule answers of some with `actions`, then scans and looks findings up by
 * cluster id. Several cases share one scan, so the tests also show that a skipped or failing
 * cluster does not disturb its neighbours.
 */
#include "tallymere/rules/schedule_blindness/schedule_blind_warehouse.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::schedule_blindness {
namespace {

using namespace testing;

class ScheduleBlindWarehouseTest : public RuleTest {
 protected:
  ScheduleBlindWarehouseTest() {
    // The default answer is an empty list, so a cluster counts as unscheduled until a test scripts
    // `actions` for it.
    aws->on("redshift", "describe_scheduled_actions")
        .returns({{"ScheduledActions", Json::array()}});
  }

  // Available two-node dc2.large clusters unless `fields` says otherwise (null removes one).
  void clusters(const std::vector<std::pair<std::string, Json>>& listed) {
    Json records = Json::array();
    for (const auto& [id, fields] : listed) {
      Json cluster = {{"ClusterIdentifier", id},
                      {"ClusterStatus", "available"},
                      {"NodeType", "dc2.large"},
                      {"NumberOfNodes", 2}};
      // A JSON merge patch: keys in `fields` replace the defaults set above, and an array such as
      // `Tags` is replaced whole. It has to come after the defaults, or they would win.
      cluster.merge_patch(fields);
      records.push_back(cluster);
    }
    aws->on("redshift", "describe_clusters").returns({{"Clusters", records}});
  }
  // The scheduled-action lookup of one action type for one cluster.
  fake::Script& actions(const std::string& id, const char* type) {
    // The parameters mirror the request that `_has_pause_schedule` builds, so a change to its
    // filter has to be repeated here. The script is returned by reference for the caller to finish
    // with `returns` or `fails`.
    return aws->on("redshift", "describe_scheduled_actions")
        .when({{"TargetActionType", type},
               {"Filters",
                Json::array({{{"Name", "cluster-identifier"}, {"Values", Json::array({id})}}})}});
  }
  Json one_action(const char* state = "ACTIVE") {
    return {{"ScheduledActions",
             Json::array({{{"ScheduledActionName", "nightly"}, {"State", state}}})}};
  }
  std::size_t lookups_of(const std::string& id) const {
    // Counts pause and resume lookups together, so the result for one scan is 0, 1 or 2.
    std::size_t n = 0;
    for (const auto& call : aws->calls("redshift", "describe_scheduled_actions"))
      if (call.params["Filters"][0]["Values"][0] == id) ++n;
    return n;
  }

  ScheduleBlindRedshiftCluster rule;
};

// The weighted confidence sums behind the expected grades are 0.88 for one or two nodes without an
// owner (HIGH), 0.78 with an owner (MEDIUM), and 0.5 + 0.3 + 0.1 = 0.9 for three nodes with an
// owner (HIGH).
TEST_F(ScheduleBlindWarehouseTest, PricesHalfTheNodeHoursAndGradesByNodesAndOwner) {
  struct Case {
    std::string id;
    Json fields;
    double waste;
    const char* confidence;
    bool owned;
  };
  // An owner tag of blanks counts as no owner, while `created-by` and `team` count as one. The
  // type ds2.xlarge is not in the price table, so its three nodes cost 3 * 1.0 * 730 * 0.5 = 1095.
  const std::vector<Case> cases{
      {"two-dc2", Json::object(), 182.5, "HIGH", false},
      {"two-dc2-owned", {{"Tags", tag_list({{"Owner", "alice"}})}}, 182.5, "MEDIUM", true},
      {"blank-owner", {{"Tags", tag_list({{"Owner", "   "}})}}, 182.5, "HIGH", false},
      {"creator", {{"Tags", tag_list({{"created-by", "bob"}})}}, 182.5, "MEDIUM", true},
      {"one-ra3-16", {{"NodeType", "ra3.16xlarge"}, {"NumberOfNodes", 1}}, 4759.6, "HIGH", false},
      {"three-unknown-owned",
       {{"NodeType", "ds2.xlarge"}, {"NumberOfNodes", 3}, {"Tags", tag_list({{"team", "bi"}})}},
       1095.0,
       "HIGH",
       true},
      {"bare", {{"NodeType", nullptr}, {"NumberOfNodes", nullptr}}, 365.0, "HIGH", false},
  };
  std::vector<std::pair<std::string, Json>> listed;
  for (const Case& c : cases) listed.emplace_back(c.id, c.fields);
  clusters(listed);

  auto found = scan_by_id(rule, "us-east-1", options());
  // Fatal on purpose: with a cluster missing, `at` in the loop below would throw instead of giving
  // a readable failure.
  ASSERT_EQ(found.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::Finding& f = *found.at(c.id);
    // Exact equality works because the rule rounds to two decimals: 13.04 * 730 * 0.5 is compared
    // as 4759.6.
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal,
              c.owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED);
  }
  // The null patches removed both fields, so these are the rule's fallbacks, the same ones that
  // give the 365.0 above.
  EXPECT_EQ(found.at("bare")->evidence["node_type"], "unknown");
  EXPECT_EQ(found.at("bare")->evidence["number_of_nodes"], 1);
  EXPECT_EQ(found.at("bare")->evidence["cluster_create_time"], nullptr);
}

TEST_F(ScheduleBlindWarehouseTest, AFindingCarriesItsEvidenceAndAdviceOnly) {
  clusters({{"analytics", {{"ClusterCreateTime", "2024-03-01T09:00:00Z"}}}});
  // The pointer is copied out of the map, which is a temporary and is gone after this statement.
  const core::FindingPtr f = scan_by_id(rule, "eu-west-1", options()).at("analytics");
  // Comparing the dumped text pins the order of the keys as well as their values. It also shows
  // the creation time normalised, from a trailing `Z` to `+00:00`.
  EXPECT_EQ(f->evidence.dump(),
            R"({"cluster_identifier":"analytics","node_type":"dc2.large","number_of_nodes":2,)"
            R"("cluster_status":"available","has_scheduled_pause":false,)"
            R"("cluster_create_time":"2024-03-01T09:00:00+00:00",)"
            R"("impact_scope_reason":"Pausing a Redshift cluster stops all queries. Schedule )"
            R"(during known idle windows only.","cost_estimate_quality":"approximate",)"
            R"("lookback_days":0})");
  EXPECT_EQ(f->account_id, kAccount);  // from STS
  EXPECT_EQ(f->scanned_at, scan_time.isoformat());
  EXPECT_EQ(f->category, core::Category::SCHEDULE_BLINDNESS);
  EXPECT_EQ(f->resource_type, "redshift:cluster");
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::MEDIUM);

  const core::Remediation& fix = *f->remediation;
  EXPECT_EQ(fix, rule.generate_remediation(*f));  // stamping leaves no text to stamp
  EXPECT_FALSE(fix.cli_script || fix.terraform || fix.openops);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Identify idle periods (nights, weekends)",
                                      "Verify no scheduled queries run during proposed pause "
                                      "windows",
                                      "Check for Redshift Serverless as alternative"}));
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{"Remove the scheduled action to revert to 24/7 availability"});
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_TRUE(fix.reversible);
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_EQ(fix.risk_summary,
            "Pausing Redshift stops all queries. Only pause during confirmed idle windows.");
  // An empty resource is enough, since the level does not depend on the cluster.
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "eu-west-1"),
            core::BlastRadiusLevel::MEDIUM);
}

// The lookup count shows where a cluster was dropped: 0 means before any schedule call, 1 means
// the pause lookup found an action, and 2 means both were asked.
TEST_F(ScheduleBlindWarehouseTest, SchedulesStatusesAndTagsThatSilenceACluster) {
  struct Case {
    std::string id;
    Json fields;
    bool reported;
    std::size_t lookups;
  };
  // A disabled action silences the cluster just as an active one does, because the rule does not
  // look at `State`. An exemption whose date has passed no longer protects, so that cluster is
  // looked up and reported.
  const std::vector<Case> cases{
      {"pause", Json::object(), false, 1},
      {"resume-only", Json::object(), false, 2},
      {"disabled-pause", Json::object(), false, 1},
      {"unscheduled", Json::object(), true, 2},
      {"paused", {{"ClusterStatus", "paused"}}, false, 0},
      {"resizing", {{"ClusterStatus", "resizing"}}, false, 0},
      {"no-status", {{"ClusterStatus", nullptr}}, false, 0},
      {"exempt", {{"Tags", tag_list({{"tallymere:exempt", "2099-01-01"}})}}, false, 0},
      {"parked", {{"Tags", tag_list({{"do-not-delete", "yes"}})}}, false, 0},
      {"lapsed-exemption", {{"Tags", tag_list({{"tallymere:exempt", "2025-01-01"}})}}, true, 2},
  };
  std::vector<std::pair<std::string, Json>> listed;
  for (const Case& c : cases) listed.emplace_back(c.id, c.fields);
  clusters(listed);
  // Only these three clusters get an answer of their own; the others fall back to the empty list
  // from the constructor.
  actions("pause", "PauseCluster").returns(one_action());
  actions("resume-only", "ResumeCluster").returns(one_action());
  actions("disabled-pause", "PauseCluster").returns(one_action("DISABLED"));

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(found.count(c.id), c.reported ? 1u : 0u);
    EXPECT_EQ(lookups_of(c.id), c.lookups);
  }
  // Without a checker in the options, the exempt and parked tags have no effect. This scan comes
  // after the lookup counts were compared, as it makes lookups of its own.
  auto unchecked = scan_by_id(rule, "us-east-1", options(false));
  EXPECT_TRUE(unchecked.count("exempt") && unchecked.count("parked"));
}

// An unscheduled verdict needs two successful reads. One refused read is enough to skip the
// cluster, unless the other finds an action, which settles the matter without a warning.
TEST_F(ScheduleBlindWarehouseTest, AFailedLookupSkipsTheClusterUnlessTheOtherFoundAnAction) {
  struct Case {
    std::string id;
    Json pause, resume;  // "fail": the lookup is refused; else the answer
    bool skipped;
  };
  const Json none = {{"ScheduledActions", Json::array()}};
  const std::vector<Case> cases{
      {"both-fail", "fail", "fail", true},
      {"pause-fails", "fail", none, true},
      {"resume-fails", none, "fail", true},
      {"pause-fails-resume-found", "fail", one_action(), false},
  };
  std::vector<std::pair<std::string, Json>> listed;
  for (const Case& c : cases) listed.emplace_back(c.id, Json::object());
  // Three more records share the scan: one that is reported, one whose identifier the null patch
  // removes, and one whose tag has a key but no value. The last two must be skipped with a warning
  // and leave the first untouched.
  listed.emplace_back("good", Json::object());
  listed.emplace_back("", Json{{"ClusterIdentifier", nullptr}});
  listed.emplace_back("bad-tag", Json{{"Tags", Json::parse(R"([{"Key": "Owner"}])")}});
  clusters(listed);
  for (const Case& c : cases) {
    for (const auto& [type, answer] :
         {std::pair{"PauseCluster", c.pause}, {"ResumeCluster", c.resume}}) {
      // Scripted answers are JSON objects, which never compare equal to this string, so only the
      // marked cases are refused.
      if (answer == "fail")
        actions(c.id, type)
            .fails("AccessDenied", "not authorized: redshift:DescribeScheduledActions");
      else
        actions(c.id, type).returns(answer);
    }
  }

  auto found = scan_by_id(rule, "us-east-1", options());
  // Only the cluster whose schedule was read, and read as none, is reported.
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count("good"), 1u);
  for (const Case& c : cases) {
    // Checked in both directions: the cluster with a resume action is missing from the findings
    // too, but must not be logged as skipped.
    EXPECT_EQ(warned("AWS-RS-001: skipping " + c.id + " in us-east-1: "), c.skipped) << c.id;
  }
  EXPECT_TRUE(warned("AWS-RS-001: skipping a resource without ClusterIdentifier in us-east-1: "));
  EXPECT_TRUE(warned("AWS-RS-001: skipping bad-tag in us-east-1: "));

  // A refused cluster listing fails the rule in the region.
  aws->on("redshift", "describe_clusters").fails("AccessDenied", "not authorized");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
}

}  // namespace
}  // namespace tallymere::rules::schedule_blindness
