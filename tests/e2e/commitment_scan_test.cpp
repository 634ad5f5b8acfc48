// Whole scans with the commitment-mismatch rules through the tallymere program against a
// fakeaws world: the Cost Explorer rules once per account, the expiry rule in every region,
// and a refused Cost Explorer report that fails its rule instead of reporting nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fakeaws_process.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/commitments.json";
const std::string kCommitmentRules = "AWS-RI-001,AWS-RI-002,AWS-SP-001,AWS-SP-002";

class CommitmentScanTest : public WorldScanTest {};

TEST_F(CommitmentScanTest, CostExplorerRulesRunOnceAndTheExpiryRuleInEveryRegion) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kCommitmentRules);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();

  struct Expected {
    std::string rule, region, confidence;
    Json waste;
  };
  const std::map<std::string, Expected> expected{
      // 720 of 1,440 hours unused at $265.20 for the month, over 30 days.
      {"3412566788", {"AWS-RI-001", "us-east-1", "MEDIUM", 134.54}},
      {"4b2293b4-5813-4cc8-9ce3-1957fc1dcfc8", {"AWS-RI-002", "us-east-1", "MEDIUM", nullptr}},
      {"e7d0c0de-3333-4e11-9a77-5f6a1b2c0003", {"AWS-RI-002", "eu-west-1", "LOW", nullptr}},
      // $900 of $1,200 unused over 30 days.
      {"arn:aws:savingsplans::111122223333:savingsplan/0e5c7c5b-1111-4a0e-8d6b-7f3e9a1c0001",
       {"AWS-SP-001", "us-east-1", "HIGH", 913.2}},
      // 30 % of $4,500 uncovered over 30 days.
      {"arn:aws:ce:111122223333:savings-plan-coverage",
       {"AWS-SP-002", "us-east-1", "MEDIUM", 1369.8}},
  };
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump();
  for (const Json& f : report["findings"]) {
    const std::string id = f["resource_id"];
    SCOPED_TRACE(id);
    ASSERT_TRUE(expected.count(id));
    const Expected& e = expected.at(id);
    EXPECT_EQ(f["rule_id"], e.rule);
    EXPECT_EQ(f["region"], e.region);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["category"], "commitment_mismatch");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["ownership_signal"], "UNKNOWN");
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
    // Advice only, attached while scanning.
    EXPECT_EQ(f["remediation"]["safe_to_automate"], false);
    EXPECT_TRUE(f["remediation"]["cli_script"].is_null());
    EXPECT_EQ(f["remediation"]["openops"].get<std::string>().substr(0, 2), "# ");
  }
  EXPECT_EQ(report["total_monthly_waste_usd"], 2417.54);
  EXPECT_EQ(report["failed_rules"], Json::array());

  // The reservation's own region stays in the evidence; the expiry carries its commitment.
  for (const Json& f : report["findings"]) {
    if (f["rule_id"] == "AWS-RI-001") {
      EXPECT_EQ(f["evidence"]["region"], "eu-west-1");
    }
    if (f["resource_id"] == "4b2293b4-5813-4cc8-9ce3-1957fc1dcfc8") {
      EXPECT_EQ(f["evidence"]["days_until_expiry"], 20.0);
      EXPECT_EQ(f["evidence"]["monthly_commitment_usd"], 184.39);  // recurring charges included
    }
  }

  // Cost Explorer once per report (and page), at its one endpoint; reservations in each region.
  std::map<std::string, std::multiset<std::string>> regions_of;
  for (const Json& call : aws.calls())
    regions_of[call["operation"].get<std::string>()].insert(call["region"].get<std::string>());
  using Regions = std::multiset<std::string>;
  EXPECT_EQ(regions_of["GetReservationUtilization"], (Regions{"us-east-1", "us-east-1"}));
  EXPECT_EQ(regions_of["GetSavingsPlansUtilizationDetails"], (Regions{"us-east-1", "us-east-1"}));
  EXPECT_EQ(regions_of["GetSavingsPlansCoverage"], Regions{"us-east-1"});
  EXPECT_EQ(regions_of["DescribeReservedInstances"], (Regions{"eu-west-1", "us-east-1"}));
}

TEST_F(CommitmentScanTest, ARefusedCostExplorerReportFailsItsRuleWithThePermissionHint) {
  FakeAwsServer aws(kWorld, {.account = "444455556666"});
  auto run = scan(kCommitmentRules);
  ASSERT_EQ(run.status, 3) << run.err;  // partial
  const Json report = envelope();
  EXPECT_EQ(report["findings"], Json::array());
  ASSERT_EQ(report["failed_rules"].size(), 1u) << report["failed_rules"].dump();
  const Json& failed = report["failed_rules"][0];
  EXPECT_EQ(failed["rule_id"], "AWS-SP-002");
  EXPECT_EQ(failed["region"], "us-east-1");
  EXPECT_NE(failed["error"].get<std::string>().find(
                "An error occurred (AccessDeniedException) when calling the "
                "GetSavingsPlansCoverage operation: User: arn:aws:iam::444455556666:user/scanner "
                "is not authorized to perform: ce:GetSavingsPlansCoverage\n  Missing IAM "
                "permissions: ce:GetSavingsPlansCoverage\n  Fix: tallymere iam-policy --rules "
                "AWS-SP-002"),
            std::string::npos)
      << failed["error"];
}

TEST_F(CommitmentScanTest, TheRuleListShowsWhichRulesRunOncePerAccount) {
  auto run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "rules", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, bool> global;
  for (const Json& rule : Json::parse(run.out)) global[rule["rule_id"]] = rule["is_global"];
  EXPECT_TRUE(global.at("AWS-RI-001"));
  EXPECT_TRUE(global.at("AWS-SP-001"));
  EXPECT_TRUE(global.at("AWS-SP-002"));
  EXPECT_FALSE(global.at("AWS-RI-002"));
}

// scripts/demo scans the demo account: it must show what each of these rules finds.
TEST_F(CommitmentScanTest, TheDemoAccountShowsEveryCommitmentRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kCommitmentRules);
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> rules;
  const Json report = envelope();
  for (const Json& f : report["findings"]) rules.insert(f["rule_id"].get<std::string>());
  EXPECT_EQ(rules, (std::set<std::string>{"AWS-RI-001", "AWS-RI-002", "AWS-SP-001", "AWS-SP-002"}))
      << report.dump();
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable
}

}  // namespace
}  // namespace tallymere::testing_support
