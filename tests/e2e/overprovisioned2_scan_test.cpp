// Whole scans with the storage, log, trail and Bedrock traffic rules through the tallymere
// program against a fakeaws world: the findings, their prices, the totals with a discount
// that only the bucket rules take, the unreadable bucket and the calls made.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fakeaws_process.h"
#include "tallymere/base/numbers.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/overprovisioned2.json";
const std::string kRules = "AWS-BEDROCK-004,AWS-S3-002,AWS-S3-004,AWS-CWL-002,AWS-CT-001";

class Overprovisioned2ScanTest : public WorldScanTest {};

TEST_F(Overprovisioned2ScanTest, FindsStorageLogTrailAndBatchWasteInBothRegions) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kRules, {"--discount", "0.1", "--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: one bucket's tags were refused
  const Json report = envelope();

  struct Expected {
    std::string rule, region, confidence, owner;
    Json waste;
  };
  // S3 Standard at 0.023 a GB-month: 30 % of it for tiering, 20 % of it for old versions;
  // log storage at 0.03 a GB-month; 2.0 a redundant trail; no amount for Bedrock traffic.
  const std::multimap<std::string, Expected> expected{
      {"analytics-lake", {"AWS-S3-002", "us-east-1", "HIGH", "OWNED", 14.13}},
      {"media-archive", {"AWS-S3-002", "eu-west-1", "HIGH", "UNOWNED", 4.14}},
      {"media-archive", {"AWS-S3-004", "eu-west-1", "HIGH", "UNOWNED", 2.76}},
      {"web-assets", {"AWS-S3-004", "us-east-1", "HIGH", "UNOWNED", 0.23}},
      {"/aws/lambda/orders", {"AWS-CWL-002", "us-east-1", "HIGH", "OWNED", 0.15}},
      {"/ecs/api", {"AWS-CWL-002", "eu-west-1", "HIGH", "UNOWNED", 0.03}},
      {"security-trail", {"AWS-CT-001", "us-east-1", "HIGH", "UNKNOWN", 2.0}},
      {"eu-app-trail", {"AWS-CT-001", "eu-west-1", "HIGH", "UNKNOWN", 2.0}},
      {"bedrock-ondemand-us-east-1",
       {"AWS-BEDROCK-004", "us-east-1", "MEDIUM", "UNKNOWN", nullptr}},
  };
  ASSERT_EQ(report["findings"].size(), expected.size()) << report["findings"].dump();
  double total = 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Json& f : report["findings"]) {
    const std::string id = f["resource_id"];
    SCOPED_TRACE(id + " " + f["rule_id"].get<std::string>());
    auto [first, last] = expected.equal_range(id);
    auto match =
        std::find_if(first, last, [&](const auto& e) { return e.second.rule == f["rule_id"]; });
    ASSERT_NE(match, last);
    const Expected& e = match->second;
    seen.insert({id, e.rule});
    EXPECT_EQ(f["region"], e.region);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["category"], "overprovisioned");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
    if (!e.waste.is_null()) total += e.waste.get<double>();
    // The customer's discount applies to the bucket rules' list prices only.
    if (e.rule == "AWS-S3-002" || e.rule == "AWS-S3-004")
      EXPECT_DOUBLE_EQ(f["adjusted_monthly_waste_usd"].get<double>(), e.waste.get<double>() * 0.9);
    else
      EXPECT_TRUE(f["adjusted_monthly_waste_usd"].is_null());
    EXPECT_FALSE(f["remediation"].is_null());
  }
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(report["finding_count"], expected.size());
  EXPECT_EQ(report["total_monthly_waste_usd"], base::round_to(total, 2));

  // The batch-shaped traffic, sized from both pages of the account's Bedrock cost without
  // provisioned throughput: 100.0 over 30 days is 101.47 a month.
  for (const Json& f : report["findings"]) {
    if (f["rule_id"] != "AWS-BEDROCK-004") continue;
    EXPECT_EQ(f["evidence"]["window_hours"], 2);
    EXPECT_EQ(f["evidence"]["concentration_pct"], 96.7);
    EXPECT_EQ(f["evidence"]["on_demand_monthly_spend_usd"], 101.47);
    EXPECT_EQ(f["evidence"]["potential_batch_savings_usd"], 50.73);
    EXPECT_EQ(f["pricing_basis"], "ce-amortized");
  }

  // The unreadable bucket is passed over by both bucket rules, and the report says so.
  std::set<std::string> skipped;
  for (const Json& failure : report["failed_rules"]) {
    EXPECT_EQ(failure["region"], "us-east-1");
    EXPECT_EQ(failure["error"].get<std::string>().rfind(
                  "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                  "(AccessDenied) when calling the GetBucketTagging operation",
                  0),
              0u)
        << failure["error"];
    skipped.insert(failure["rule_id"].get<std::string>());
  }
  EXPECT_EQ(skipped, (std::set<std::string>{"AWS-S3-002", "AWS-S3-004"}));
  EXPECT_NE(run.err.find("AWS-S3-002: skipping denied-bucket in us-east-1: "), std::string::npos)
      << run.err;

  // Only reads reach AWS. Cost Explorer is asked only for the batch-shaped region (two
  // pages), the trails once for the account, and buckets listed with their region need no
  // location lookup.
  std::map<std::string, int> operations;
  for (const Json& call : aws.calls()) ++operations[call["operation"].get<std::string>()];
  for (const auto& [operation, count] : operations)
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation.starts_with("Get"))
        << operation;
  EXPECT_EQ(operations["GetCostAndUsage"], 2);
  EXPECT_EQ(operations["DescribeTrails"], 1);
  EXPECT_EQ(operations["GetBucketLocation"], 4);  // media-archive, by each bucket rule per region
}

// scripts/demo scans the demo account: it must show what each of these rules finds.
TEST_F(Overprovisioned2ScanTest, TheDemoAccountShowsEveryRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kRules);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  std::set<std::string> rules;
  for (const Json& f : report["findings"]) rules.insert(f["rule_id"].get<std::string>());
  EXPECT_EQ(rules, (std::set<std::string>{"AWS-BEDROCK-004", "AWS-CT-001", "AWS-CWL-002",
                                          "AWS-S3-002", "AWS-S3-004"}));
  EXPECT_EQ(report["failed_rules"], Json::array());
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err), "");
}

}  // namespace
}  // namespace tallymere::testing_support
