// Whole scans with the orphaned-resource rules through the tallymere program against a
// fakeaws world: the findings, their prices from the bundled snapshot, what the volumes have
// cost so far, the totals, the refused reads and the calls made.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fakeaws_process.h"
#include "tallymere/base/datetime.h"
#include "tallymere/base/numbers.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/orphaned.json";
const std::string kOrphanedRules = "AWS-EBS-001,AWS-SNAP-001,AWS-AMI-001,AWS-SG-001,AWS-EIP-001";

// What a volume has cost from its creation to the scan, to the cent.
double cost_since_creation(const Json& finding) {
  const double days =
      base::total_seconds(
          base::DateTime::parse_iso(finding["scanned_at"].get<std::string>()) -
          base::DateTime::parse_iso(finding["evidence"]["create_time"].get<std::string>())) /
      86400;
  return base::round_to(finding["estimated_monthly_waste_usd"].get<double>() * (days / 30.44), 2);
}

// What one finding of a whole scan must say; `waste` null when the rule prices nothing.
struct Expected {
  std::string rule, region, confidence, impact, owner;
  Json waste;
};

// Checks a finding against its expectation, by resource; returns its monthly waste (0 for
// none).
double expect_finding(const Json& f, const std::map<std::string, Expected>& expected) {
  const std::string id = f["resource_id"];
  if (!expected.count(id)) {
    ADD_FAILURE() << "unexpected finding " << id;
    return 0;
  }
  const Expected& e = expected.at(id);
  EXPECT_EQ(f["rule_id"], e.rule);
  EXPECT_EQ(f["region"], e.region);
  EXPECT_EQ(f["account_id"], "111122223333");
  EXPECT_EQ(f["category"], "orphaned");
  EXPECT_EQ(f["confidence"], e.confidence);
  EXPECT_EQ(f["impact_scope"], e.impact);
  EXPECT_EQ(f["ownership_signal"], e.owner);
  EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
  EXPECT_FALSE(f["remediation"].is_null());
  return e.waste.is_null() ? 0 : e.waste.get<double>();
}

class OrphanedScanTest : public WorldScanTest {};

TEST_F(OrphanedScanTest, FindsWhatIsLeftBehindInBothRegionsPricedAndTotalled) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kOrphanedRules, {"--discount", "0.1", "--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: one listing and one lookup were refused
  const Json report = envelope();

  // Monthly list prices: EBS gp3 0.08, gp2 0.10 and st1 0.05 (eu-west-1) per GB; snapshot
  // storage 0.05 per GB; an Elastic IP 0.005 an hour.
  const std::map<std::string, Expected> expected{
      {"vol-0orphan000000001", {"AWS-EBS-001", "us-east-1", "HIGH", "MEDIUM", "OWNED", 8.0}},
      {"vol-0orphan000000002", {"AWS-EBS-001", "us-east-1", "HIGH", "LOW", "UNOWNED", 5.0}},
      {"snap-0gone000000001", {"AWS-SNAP-001", "us-east-1", "HIGH", "LOW", "UNOWNED", 2.0}},
      {"snap-0inami00000001", {"AWS-SNAP-001", "us-east-1", "HIGH", "HIGH", "UNOWNED", 0.4}},
      {"ami-0unused00000001", {"AWS-AMI-001", "us-east-1", "HIGH", "LOW", "UNOWNED", 1.0}},
      {"ami-0templated00001", {"AWS-AMI-001", "us-east-1", "HIGH", "HIGH", "UNOWNED", 1.5}},
      {"sg-0unused00000001", {"AWS-SG-001", "us-east-1", "HIGH", "LOW", "OWNED", 0.0}},
      {"eipalloc-0free000000001", {"AWS-EIP-001", "us-east-1", "HIGH", "LOW", "UNOWNED", 3.65}},
      {"vol-0euorphan000001", {"AWS-EBS-001", "eu-west-1", "HIGH", "LOW", "UNOWNED", 25.0}},
      {"snap-0eugone0000001", {"AWS-SNAP-001", "eu-west-1", "HIGH", "LOW", "UNOWNED", 5.0}},
      {"sg-0euunused000001", {"AWS-SG-001", "eu-west-1", "HIGH", "LOW", "UNOWNED", 0.0}},
  };
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump();
  double total = 0;
  for (const Json& f : report["findings"]) {
    SCOPED_TRACE(f["resource_id"].get<std::string>());
    const double waste = expect_finding(f, expected);
    total += waste;
    if (f["rule_id"] == "AWS-SG-001") {
      EXPECT_TRUE(f["adjusted_monthly_waste_usd"].is_null());  // no price, no estimator
    } else {
      EXPECT_DOUBLE_EQ(f["adjusted_monthly_waste_usd"].get<double>(), waste * 0.9);
    }
    // Only volumes add up what they have cost since they were created.
    if (f["rule_id"] == "AWS-EBS-001") {
      EXPECT_EQ(f["cumulative_waste_usd"], cost_since_creation(f));
    } else {
      EXPECT_TRUE(f["cumulative_waste_usd"].is_null());
    }
  }
  EXPECT_EQ(report["finding_count"], expected.size());
  EXPECT_EQ(report["total_monthly_waste_usd"], base::round_to(total, 2));
  EXPECT_EQ(report["discount_factor"], 0.9);

  // A refused listing fails its rule in that region with the permissions it needs; a refused
  // lookup passes over its resource and says so once.
  ASSERT_EQ(report["failed_rules"].size(), 2u) << report["failed_rules"].dump();
  const Json& skipped = report["failed_rules"][0];
  EXPECT_EQ(skipped["rule_id"], "AWS-SNAP-001");
  EXPECT_EQ(skipped["region"], "us-east-1");
  EXPECT_EQ(skipped["error"].get<std::string>().rfind(
                "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                "(UnauthorizedOperation) when calling the DescribeVolumes operation",
                0),
            0u);
  const Json& refused = report["failed_rules"][1];
  EXPECT_EQ(refused["rule_id"], "AWS-EIP-001");
  EXPECT_EQ(refused["region"], "eu-west-1");
  EXPECT_NE(refused["error"].get<std::string>().find(
                "(UnauthorizedOperation) when calling the DescribeAddresses operation: You are "
                "not authorized to perform this operation.\n  Missing IAM permissions: "
                "sts:GetCallerIdentity, ec2:DescribeAddresses\n  Fix: tallymere iam-policy "
                "--rules AWS-EIP-001"),
            std::string::npos)
      << refused["error"];
  EXPECT_NE(run.err.find("AWS-SNAP-001: skipping snap-0denied000001 in us-east-1: "),
            std::string::npos)
      << run.err;

  // Proposals: only a free address may be released without a person at the keyboard.
  for (const Json& f : report["findings"]) {
    const Json& safe = f["remediation"]["safe_to_automate"];
    EXPECT_EQ(safe, f["rule_id"] == "AWS-EIP-001") << f["resource_id"];
  }

  // Only reads reach AWS, and the launch templates are read once for every image.
  std::map<std::string, int> operations;
  for (const Json& call : aws.calls()) ++operations[call["operation"].get<std::string>()];
  for (const auto& [operation, count] : operations)
    EXPECT_TRUE(operation.starts_with("Describe") || operation == "GetCallerIdentity") << operation;
  EXPECT_EQ(operations["DescribeLaunchTemplates"], 1);
  EXPECT_EQ(operations["DescribeLaunchTemplateVersions"], 3);
}

const std::string kWorld2 = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/orphaned2.json";
const std::string kOrphanedRules2 =
    "AWS-S3-001,AWS-S3-003,AWS-BEDROCK-003,AWS-ECR-001,AWS-SECRETS-001,AWS-SM-003";

TEST_F(OrphanedScanTest, FindsStorageRegistryModelsSecretsAndAppsLeftBehind) {
  FakeAwsServer aws(kWorld2);
  auto run = scan(kOrphanedRules2, {"--discount", "0.1", "--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: one secret listing was refused
  const Json report = envelope();

  const std::map<std::string, Expected> expected{
      {"tm-empty-logs", {"AWS-S3-001", "us-east-1", "HIGH", "LOW", "UNOWNED", 0.0}},
      {"tm-legacy-eu", {"AWS-S3-001", "eu-west-1", "HIGH", "MEDIUM", "OWNED", 0.0}},
      // 10 GiB of parts of two uploads, at 0.023 per GB-month.
      {"tm-uploads", {"AWS-S3-003", "us-east-1", "HIGH", "LOW", "OWNED", 0.23}},
      {"support-ft-2025q1", {"AWS-BEDROCK-003", "us-east-1", "HIGH", "HIGH", "UNOWNED", nullptr}},
      {"imp-0legacy000001", {"AWS-BEDROCK-003", "us-east-1", "HIGH", "HIGH", "OWNED", nullptr}},
      // 3 GiB of images at 0.1 per GiB-month.
      {"web-app", {"AWS-ECR-001", "us-east-1", "MEDIUM", "LOW", "OWNED", 0.3}},
      {"arn:aws:secretsmanager:us-east-1:111122223333:secret:prod/db-password-AbCdEf",
       {"AWS-SECRETS-001", "us-east-1", "HIGH", "HIGH", "UNOWNED", 0.4}},
      {"arn:aws:secretsmanager:us-east-1:111122223333:secret:legacy/api-key-GhIjKl",
       {"AWS-SECRETS-001", "us-east-1", "MEDIUM", "HIGH", "OWNED", 0.4}},
      {"d-0research000001/analyst-1/JupyterLab/default",
       {"AWS-SM-003", "us-east-1", "HIGH", "LOW", "UNKNOWN", 83.95}},
      {"d-0research000001/team-space/KernelGateway/datascience-1-0-ml-t3-medium-1abc",
       {"AWS-SM-003", "us-east-1", "HIGH", "LOW", "UNKNOWN", 36.5}},
  };
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump();
  double total = 0;
  for (const Json& f : report["findings"]) {
    SCOPED_TRACE(f["resource_id"].get<std::string>());
    const double waste = expect_finding(f, expected);
    total += waste;
    if (f["estimated_monthly_waste_usd"].is_null())
      EXPECT_TRUE(f["adjusted_monthly_waste_usd"].is_null());
    else
      EXPECT_DOUBLE_EQ(f["adjusted_monthly_waste_usd"].get<double>(), waste * 0.9);
  }
  EXPECT_EQ(report["total_monthly_waste_usd"], base::round_to(total, 2));
  EXPECT_EQ(report["total_monthly_waste_usd"], 121.78);
  EXPECT_EQ(report["discount_factor"], 0.9);

  // The refused listing fails its rule in that region with what it needs; Bedrock not being
  // offered in eu-west-1 is no failure and no warning.
  ASSERT_EQ(report["failed_rules"].size(), 1u) << report["failed_rules"].dump();
  const Json& refused = report["failed_rules"][0];
  EXPECT_EQ(refused["rule_id"], "AWS-SECRETS-001");
  EXPECT_EQ(refused["region"], "eu-west-1");
  EXPECT_NE(refused["error"].get<std::string>().find(
                "(AccessDeniedException) when calling the ListSecrets operation: User: "
                "arn:aws:iam::111122223333:user/fakeaws is not authorized to perform: "
                "secretsmanager:ListSecrets\n  Missing IAM permissions: sts:GetCallerIdentity, "
                "secretsmanager:ListSecrets\n  Fix: tallymere iam-policy --rules AWS-SECRETS-001"),
            std::string::npos)
      << refused["error"];
  EXPECT_EQ(run.err.find("AWS-BEDROCK-003"), std::string::npos) << run.err;

  // The Bedrock proposal was attached and stamped while scanning.
  for (const Json& f : report["findings"]) {
    if (f["rule_id"] != "AWS-BEDROCK-003") continue;
    EXPECT_NE(f["remediation"]["cli_script"].get<std::string>().find(
                  "# PROPOSED REMEDIATION -- generated by TallyMere"),
              std::string::npos);
  }

  // Only reads reach AWS; parts and every other list are read page by page.
  std::map<std::string, int> operations;
  std::vector<Json> part_markers;
  for (const Json& call : aws.calls()) {
    const std::string operation = call["operation"];
    ++operations[operation];
    if (operation == "ListParts")
      part_markers.push_back(call["params"].value("PartNumberMarker", Json()));
  }
  for (const auto& [operation, count] : operations)
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation.starts_with("Get"))
        << operation;
  EXPECT_EQ(part_markers, (std::vector<Json>{nullptr, 1, nullptr}));
  // Two pages for the bucket with uploads, one for each other bucket without an abort rule.
  EXPECT_EQ(operations["ListMultipartUploads"], 4);
  EXPECT_EQ(operations["ListCustomModels"], 3);  // two pages here, one refusal there
  EXPECT_EQ(operations["DescribeImages"], 2);
  EXPECT_EQ(operations["DescribeApp"], 3);
  // Buckets the listing places cost no location lookup: one bucket, once per rule and region.
  EXPECT_EQ(operations["GetBucketLocation"], 4);
}

// scripts/demo scans the demo account: it must show what each of these rules finds, also
// beside the other rules that look at buckets (a resource keeps one finding once AWS's
// recommendations are merged in).
TEST_F(OrphanedScanTest, TheDemoAccountShowsEveryOrphanedRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kOrphanedRules + "," + kOrphanedRules2 + ",AWS-S3-002,AWS-S3-004,AWS-S3-005",
                  {"--compute-optimizer", "--cost-optimization-hub", "--cur-database", "demo_cur",
                   "--cur-table", "cur_report"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  std::set<std::string> rules;
  for (const Json& f : report["findings"]) rules.insert(f["rule_id"].get<std::string>());
  for (const char* rule :
       {"AWS-AMI-001", "AWS-EBS-001", "AWS-EIP-001", "AWS-SG-001", "AWS-SNAP-001", "AWS-S3-001",
        "AWS-S3-003", "AWS-BEDROCK-003", "AWS-ECR-001", "AWS-SECRETS-001", "AWS-SM-003"})
    EXPECT_TRUE(rules.count(rule)) << rule;
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable
}

}  // namespace
}  // namespace tallymere::testing_support
