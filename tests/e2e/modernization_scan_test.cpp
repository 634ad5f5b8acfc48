// Whole scans with the modernization rules through the tallymere program against a fakeaws
// world: the findings and the Extended Support charge, the proposals, the minimum generation
// gap as a setting, the malformed record, the refused reads and the calls made.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "fakeaws_process.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/modernization.json";
const std::string kModernizationRules =
    "AWS-EC2-004,AWS-RDS-002,AWS-RDS-003,AWS-EC2-005,AWS-EBS-003";

class ModernizationScanTest : public WorldScanTest {
 protected:
  // A thresholds file in the test's folder.
  std::string thresholds(const std::string& text) const {
    const std::string path = (folder / "thresholds.json").string();
    std::ofstream(path) << text;
    return path;
  }
  // The failed_rules entries of the last scan, by rule and region.
  std::map<std::string, std::string> failures() const {
    std::map<std::string, std::string> by_rule;
    const Json report = envelope();
    for (const Json& failure : report["failed_rules"])
      by_rule[failure["rule_id"].get<std::string>() + " " + failure["region"].get<std::string>()] =
          failure["error"];
    return by_rule;
  }
};

TEST_F(ModernizationScanTest, FindsOlderAndCostlierGenerationsWithTheirProposals) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kModernizationRules, {"--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: a listing, a tag read and a record
  const Json report = envelope();

  struct Expected {
    std::string confidence, impact, owner, recommended;
    Json waste;
  };
  // Extended Support: 73.0 a vCPU a month, 2 vCPUs for db.m4.large, 96 for a 24xlarge.
  const std::map<std::string, Expected> expected{
      {"AWS-EC2-004 i-0t2micro00000001", {"MEDIUM", "MEDIUM", "UNOWNED", "t3.micro", nullptr}},
      {"AWS-EC2-004 i-0m4large00000001", {"MEDIUM", "MEDIUM", "OWNED", "m6i.large", nullptr}},
      {"AWS-EC2-004 i-0c3xlarge0000001", {"MEDIUM", "MEDIUM", "OWNED", "c6i.xlarge", nullptr}},
      {"AWS-EC2-005 i-0m5xlarge0000001", {"HIGH", "HIGH", "UNOWNED", "m7g.xlarge", nullptr}},
      {"AWS-EC2-005 i-0c6i32xlarge0001", {"HIGH", "HIGH", "UNOWNED", "c7g.32xlarge", nullptr}},
      {"AWS-RDS-002 legacy-mysql", {"HIGH", "HIGH", "UNOWNED", "db.m6i.large", nullptr}},
      {"AWS-RDS-003 legacy-mysql", {"HIGH", "HIGH", "UNOWNED", "8.0", 146.0}},
      {"AWS-RDS-003 reports-pg-1", {"HIGH", "HIGH", "OWNED", "15", 7008.0}},
      {"AWS-EBS-003 vol-0io1inuse000001", {"HIGH", "LOW", "UNOWNED", "io2", 0.0}},
      {"AWS-EBS-003 vol-0io1free0000001", {"HIGH", "LOW", "UNOWNED", "io2", 0.0}},
  };
  const std::map<std::string, std::string> recommended_key{
      {"AWS-EC2-004", "recommended_instance_type"},
      {"AWS-EC2-005", "recommended_graviton_type"},
      {"AWS-RDS-002", "recommended_instance_class"},
      {"AWS-RDS-003", "upgrade_target"},
      {"AWS-EBS-003", "recommended_volume_type"}};
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump();
  for (const Json& f : report["findings"]) {
    const std::string rule = f["rule_id"];
    const std::string key = rule + " " + f["resource_id"].get<std::string>();
    SCOPED_TRACE(key);
    ASSERT_TRUE(expected.count(key));
    const Expected& e = expected.at(key);
    EXPECT_EQ(f["region"], "us-east-1");
    EXPECT_EQ(f["category"], "modernization");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["impact_scope"], e.impact);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    EXPECT_EQ(f["evidence"][recommended_key.at(rule)], e.recommended);
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);

    // Every type change checks its target first; only the io1 change runs unattended; the
    // Graviton and Extended Support proposals are advice without commands.
    const Json& fix = f["remediation"];
    EXPECT_EQ(fix["safe_to_automate"], rule == "AWS-EBS-003");
    if (rule == "AWS-EC2-004") {
      EXPECT_NE(fix["cli_script"].get<std::string>().find(
                    "describe-instance-types --instance-types '" + e.recommended + "'"),
                std::string::npos);
    } else if (rule == "AWS-RDS-002") {
      EXPECT_NE(fix["cli_script"].get<std::string>().find(
                    "--db-instance-class 'db.m6i.large' --no-apply-immediately"),
                std::string::npos);
    } else if (rule == "AWS-EBS-003") {
      EXPECT_NE(fix["cli_script"].get<std::string>().find("'Volumes[0].[VolumeType,State]'"),
                std::string::npos);
    } else {
      EXPECT_TRUE(fix["cli_script"].is_null());
    }
  }
  EXPECT_EQ(report["total_monthly_waste_usd"], 7154.0);

  // The refused DB listing fails both RDS rules in eu-west-1 with their permissions; the
  // refused tag read skips the one instance whose class is reported; the instance record
  // without an identifier is passed over by both EC2 rules, and the others stand.
  const auto failed = failures();
  ASSERT_EQ(failed.size(), 5u) << report["failed_rules"].dump();
  for (const char* rule : {"AWS-RDS-002", "AWS-RDS-003"})
    EXPECT_NE(failed.at(std::string(rule) + " eu-west-1")
                  .find("(AccessDenied) when calling the DescribeDBInstances operation: User: "
                        "arn:aws:iam::111122223333:user/scanner is not authorized to perform: "
                        "rds:DescribeDBInstances\n  Missing IAM permissions: "
                        "sts:GetCallerIdentity, rds:DescribeDBInstances, "
                        "rds:ListTagsForResource\n  Fix: tallymere iam-policy --rules " +
                        std::string(rule)),
              std::string::npos)
        << rule;
  EXPECT_EQ(failed.at("AWS-RDS-002 us-east-1")
                .rfind("Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                       "(AccessDenied) when calling the ListTagsForResource operation",
                       0),
            0u);
  for (const char* rule : {"AWS-EC2-004", "AWS-EC2-005"})
    EXPECT_EQ(
        failed.at(std::string(rule) + " us-east-1"),
        "Skipped 1 resource(s) after failed AWS reads; first: field \"InstanceId\" is missing");
  EXPECT_NE(run.err.find("AWS-RDS-002: skipping sessions-db in us-east-1: "), std::string::npos);
  EXPECT_EQ(run.err.find("audit-db"), std::string::npos) << run.err;  // its class is current

  // Only reads reach AWS: running instances alone, io1 volumes alone, and tags once per DB
  // instance for the class rule and once per instance in Extended Support.
  std::map<std::string, int> operations;
  for (const Json& call : aws.calls()) {
    const std::string operation = call["operation"];
    ++operations[operation];
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation == "GetCallerIdentity")
        << operation;
    if (operation == "DescribeInstances") {
      EXPECT_EQ(call["params"]["Filters"],
                Json::parse(R"([{"Name": "instance-state-name", "Values": ["running"]}])"));
    } else if (operation == "DescribeVolumes") {
      EXPECT_EQ(call["params"]["Filters"],
                Json::parse(R"([{"Name": "volume-type", "Values": ["io1"]}])"));
    }
  }
  EXPECT_EQ(operations["ListTagsForResource"], 5 + 2);
}

TEST_F(ModernizationScanTest, TheMinimumGenerationGapIsAnIntegerCheckedInEveryRegion) {
  FakeAwsServer aws(kWorld);
  auto run = scan("AWS-EC2-004",
                  {"--thresholds", thresholds(R"({"AWS-EC2-004": {"min_generation_gap": 2}})")});
  ASSERT_EQ(run.status, 3) << run.err;  // the record without an identifier
  std::set<std::string> reported;
  const Json report = envelope();
  for (const Json& f : report["findings"]) {
    reported.insert(f["resource_id"].get<std::string>());
    EXPECT_EQ(f["evidence"]["min_generation_gap"], 2);
  }
  EXPECT_EQ(reported, (std::set<std::string>{"i-0m4large00000001", "i-0c3xlarge0000001"}));

  // A real is refused when each region's scan starts, also where nothing runs, before any call.
  const std::size_t calls_before = aws.calls().size();
  run = scan("AWS-EC2-004",
             {"--thresholds", thresholds(R"({"AWS-EC2-004": {"min_generation_gap": 2.7}})")});
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(envelope()["findings"], Json::array());
  const auto failed = failures();
  ASSERT_EQ(failed.size(), 2u);
  for (const char* region : {"us-east-1", "eu-west-1"})
    EXPECT_EQ(failed.at(std::string("AWS-EC2-004 ") + region),
              "AWS-EC2-004: threshold 'min_generation_gap' must be an integer (got 2.7)");
  for (std::size_t i = calls_before; i < aws.calls().size(); ++i)
    EXPECT_NE(aws.calls()[i]["operation"], "DescribeInstances");
}

TEST_F(ModernizationScanTest, TheRulesAreListed) {
  auto run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "rules"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* rule :
       {"AWS-EC2-004", "AWS-RDS-002", "AWS-RDS-003", "AWS-EC2-005", "AWS-EBS-003"})
    EXPECT_NE(run.out.find(std::string(rule) + "            modernization"), std::string::npos)
        << rule;
}

// scripts/demo scans the demo account: it must show what each of these rules finds.
TEST_F(ModernizationScanTest, TheDemoAccountShowsEveryModernizationRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kModernizationRules);
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> rules;
  const Json report = envelope();
  for (const Json& f : report["findings"]) rules.insert(f["rule_id"].get<std::string>());
  EXPECT_EQ(rules, (std::set<std::string>{"AWS-EBS-003", "AWS-EC2-004", "AWS-EC2-005",
                                          "AWS-RDS-002", "AWS-RDS-003"}));
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable
}

}  // namespace
}  // namespace tallymere::testing_support
