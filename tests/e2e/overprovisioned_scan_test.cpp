// Whole scans with the overprovisioned-resource rules through the tallymere program against
// a fakeaws world: the findings, their savings from the bundled snapshot and the rules' own
// prices, the totals with a discount, the refused reads and the calls made.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fakeaws_process.h"
#include "tallymere/base/numbers.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/overprovisioned.json";
const std::string kOverprovisionedRules =
    "AWS-EC2-002,AWS-RDS-001,AWS-EBS-002,AWS-DDB-002,AWS-ECS-001";

class OverprovisionedScanTest : public WorldScanTest {};

TEST_F(OverprovisionedScanTest, FindsWhatIsTooBigInBothRegionsWithItsSaving) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kOverprovisionedRules, {"--discount", "0.1", "--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: a listing and a scaling lookup were refused
  const Json report = envelope();

  struct Expected {
    std::string rule, region, confidence, impact, owner;
    Json waste;
  };
  // Savings: the snapshot's hourly prices (m5.xlarge against m5.large, db.m5.xlarge against
  // db.m5.large) times 730, EBS GB-months against gp3, 30 % of provisioned DynamoDB capacity
  // and of 36.0 a Fargate task.
  const std::string web = "arn:aws:ecs:us-east-1:111122223333:service/shop/web";
  const std::map<std::string, Expected> expected{
      {"i-0oversized000001", {"AWS-EC2-002", "us-east-1", "HIGH", "MEDIUM", "OWNED", 70.08}},
      {"i-0smallest000001", {"AWS-EC2-002", "us-east-1", "HIGH", "MEDIUM", "UNOWNED", nullptr}},
      {"orders-db", {"AWS-RDS-001", "us-east-1", "MEDIUM", "HIGH", "OWNED", 124.83}},
      {"vol-0gp2000000001", {"AWS-EBS-002", "us-east-1", "HIGH", "LOW", "UNOWNED", 4.0}},
      {"vol-0quietio10001", {"AWS-EBS-002", "us-east-1", "HIGH", "LOW", "OWNED", 22.5}},
      {"orders", {"AWS-DDB-002", "us-east-1", "HIGH", "MEDIUM", "OWNED", 17.082}},
      {"events", {"AWS-DDB-002", "us-east-1", "MEDIUM", "MEDIUM", "UNOWNED", 1.9929}},
      {web, {"AWS-ECS-001", "us-east-1", "HIGH", "MEDIUM", "OWNED", 43.2}},
      {"i-0euoversized0001", {"AWS-EC2-002", "eu-west-1", "MEDIUM", "MEDIUM", "UNOWNED", 78.11}},
      {"vol-0eugp200000001", {"AWS-EBS-002", "eu-west-1", "HIGH", "LOW", "UNOWNED", 2.2}},
  };
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump();
  double total = 0;
  for (const Json& f : report["findings"]) {
    const std::string id = f["resource_id"];
    SCOPED_TRACE(id);
    ASSERT_TRUE(expected.count(id));
    const Expected& e = expected.at(id);
    EXPECT_EQ(f["rule_id"], e.rule);
    EXPECT_EQ(f["region"], e.region);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["category"], "overprovisioned");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["impact_scope"], e.impact);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
    if (e.waste.is_null()) {
      EXPECT_TRUE(f["adjusted_monthly_waste_usd"].is_null());
    } else {
      total += e.waste.get<double>();
      EXPECT_DOUBLE_EQ(f["adjusted_monthly_waste_usd"].get<double>(), e.waste.get<double>() * 0.9);
    }
    EXPECT_FALSE(f["remediation"].is_null());
  }
  EXPECT_EQ(report["finding_count"], expected.size());
  EXPECT_EQ(report["total_monthly_waste_usd"], base::round_to(total, 2));
  EXPECT_EQ(report["discount_factor"], 0.9);

  // The resize proposal checks the new type first; the smallest size gets advice only.
  for (const Json& f : report["findings"]) {
    const std::string script = f["remediation"]["cli_script"];
    if (f["resource_id"] == "i-0oversized000001") {
      EXPECT_NE(script.find("describe-instance-types --instance-types 'm5.large'"),
                std::string::npos);
    } else if (f["resource_id"] == "i-0smallest000001") {
      EXPECT_NE(script.find("no smaller instance type is known"), std::string::npos);
    }
  }

  // A refused listing fails its rule in that region with the permissions it needs; a refused
  // scaling lookup passes over its table with a warning, and no finding comes of it.
  ASSERT_EQ(report["failed_rules"].size(), 2u) << report["failed_rules"].dump();
  std::map<std::string, std::string> failures;
  for (const Json& failure : report["failed_rules"]) {
    EXPECT_EQ(failure["region"], "eu-west-1");
    failures[failure["rule_id"]] = failure["error"];
  }
  EXPECT_NE(failures["AWS-RDS-001"].find(
                "(AccessDenied) when calling the DescribeDBInstances operation: User: "
                "arn:aws:iam::111122223333:user/scanner is not authorized to perform: "
                "rds:DescribeDBInstances\n  Missing IAM permissions: sts:GetCallerIdentity, "
                "rds:DescribeDBInstances, rds:ListTagsForResource, "
                "cloudwatch:GetMetricStatistics\n  Fix: tallymere iam-policy --rules AWS-RDS-001"),
            std::string::npos)
      << failures["AWS-RDS-001"];
  EXPECT_EQ(failures["AWS-DDB-002"].rfind(
                "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                "(AccessDeniedException) when calling the DescribeScalableTargets operation",
                0),
            0u)
      << failures["AWS-DDB-002"];
  EXPECT_NE(run.err.find("AWS-DDB-002: skipping eu-orders in eu-west-1: "), std::string::npos)
      << run.err;

  // Only reads reach AWS, and only io1/io2 volumes cost operation reads.
  std::map<std::string, int> operations;
  int volume_reads = 0;
  for (const Json& call : aws.calls()) {
    ++operations[call["operation"].get<std::string>()];
    if (call["params"].value("Namespace", "") == "AWS/EBS") ++volume_reads;
  }
  for (const auto& [operation, count] : operations)
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation == "GetCallerIdentity" || operation == "GetMetricStatistics")
        << operation;
  EXPECT_EQ(volume_reads, 4);  // reads and writes of the two io1 volumes
  EXPECT_EQ(operations["DescribeServices"], 1);
}

TEST_F(OverprovisionedScanTest, TheRulesAreListed) {
  auto run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "rules"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* rule :
       {"AWS-EC2-002", "AWS-RDS-001", "AWS-EBS-002", "AWS-DDB-002", "AWS-ECS-001"})
    EXPECT_NE(run.out.find(std::string(rule) + "            overprovisioned"), std::string::npos)
        << rule;
}

// scripts/demo scans the demo account: it must show what each of these rules finds.
TEST_F(OverprovisionedScanTest, TheDemoAccountShowsEveryOverprovisionedRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kOverprovisionedRules);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  std::set<std::string> rules;
  for (const Json& f : report["findings"]) rules.insert(f["rule_id"].get<std::string>());
  EXPECT_EQ(rules, (std::set<std::string>{"AWS-DDB-002", "AWS-EBS-002", "AWS-EC2-002",
                                          "AWS-ECS-001", "AWS-RDS-001"}));
  EXPECT_EQ(report["failed_rules"], Json::array());
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable or unpriced
}

}  // namespace
}  // namespace tallymere::testing_support
