// Whole scans with the schedule-blind and reservation-gap rules through the tallymere program
// against a fakeaws world: the findings and their prices, the provisioned-throughput money that
// only fresh prices give, the refused reads and listings, and the calls made.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "fakeaws_process.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/schedule-commitment.json";
const std::string kRules = "AWS-EC2-003,AWS-RS-001,AWS-ELASTICACHE-001,AWS-BEDROCK-001";

class ScheduleCommitmentScanTest : public WorldScanTest {
 protected:
  // The bundled prices with the Bedrock prices dated today, in the test's folder.
  std::string prices_dated_today() const {
    std::ifstream bundled(TALLYMERE_BUILD_DIR "/data/price-snapshot.json");
    std::stringstream text;
    text << bundled.rdbuf();
    Json prices = Json::parse(text.str());
    const std::time_t now = std::time(nullptr);
    char today[11];
    std::strftime(today, sizeof today, "%F", std::gmtime(&now));
    prices["bedrock_provisioned_throughput"]["snapshot_date"] = today;
    const std::string path = (folder / "prices.json").string();
    std::ofstream(path) << prices.dump();
    return path;
  }
  // The findings of the last scan by rule and resource.
  std::map<std::string, Json> findings() const {
    std::map<std::string, Json> by_id;
    const Json report = envelope();
    for (const Json& f : report["findings"])
      by_id[f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>()] = f;
    return by_id;
  }
};

TEST_F(ScheduleCommitmentScanTest, FindsRoundTheClockAndUnreservedCapacityWithItsPrice) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kRules, {"--discount", "0.1", "--remediation"},
                  {{"TALLYMERE_PRICE_SNAPSHOT", prices_dated_today()}});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: refused listings and reads

  struct Expected {
    std::string confidence, owner;
    double waste;
  };
  // Off-hours of an m5.large at the snapshot's 0.096 an hour; half the node-hours of two
  // dc2.large nodes; 30 % of on-demand cache nodes; a one-month Haiku unit at 39.6 an hour
  // for the 87.5 % of its hours it is not used.
  const std::map<std::string, Expected> expected{
      {"AWS-EC2-003 i-0office00000001", {"HIGH", "UNKNOWN", 48.05}},
      {"AWS-RS-001 analytics-dw", {"HIGH", "UNOWNED", 182.5}},
      {"AWS-ELASTICACHE-001 sessions-redis", {"HIGH", "OWNED", 67.45}},
      {"AWS-ELASTICACHE-001 queue-cache", {"HIGH", "UNKNOWN", 14.89}},
      {"AWS-BEDROCK-001 pt-chat-prod", {"HIGH", "OWNED", 25294.5}},
  };
  const auto found = findings();
  ASSERT_EQ(found.size(), expected.size()) << envelope()["findings"].dump();
  for (const auto& [key, e] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(found.count(key));
    const Json& f = found.at(key);
    EXPECT_EQ(f["region"], "us-east-1");
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
    EXPECT_FALSE(f["remediation"].is_null());
  }
  // Only the throughput rule takes the customer's discount.
  EXPECT_DOUBLE_EQ(
      found.at("AWS-BEDROCK-001 pt-chat-prod")["adjusted_monthly_waste_usd"].get<double>(),
      25294.5 * 0.9);
  EXPECT_TRUE(found.at("AWS-RS-001 analytics-dw")["adjusted_monthly_waste_usd"].is_null());
  const std::string tag_script =
      found.at("AWS-EC2-003 i-0office00000001")["remediation"]["cli_script"];
  EXPECT_NE(tag_script.find("aws ec2 create-tags --resources 'i-0office00000001' --tags "
                            "Key=Schedule,Value=office-hours --region 'us-east-1'"),
            std::string::npos);

  // Refused listings fail their rule in the region; refused reads of one resource pass it over.
  const Json report = envelope();
  std::map<std::string, std::string> failures;
  for (const Json& failure : report["failed_rules"])
    failures[failure["rule_id"].get<std::string>() + " " + failure["region"].get<std::string>()] =
        failure["error"];
  ASSERT_EQ(failures.size(), 4u) << envelope()["failed_rules"].dump();
  EXPECT_NE(failures["AWS-RS-001 eu-west-1"].find(
                "(AccessDenied) when calling the DescribeClusters operation"),
            std::string::npos);
  EXPECT_NE(failures["AWS-RS-001 eu-west-1"].find("Fix: tallymere iam-policy --rules AWS-RS-001"),
            std::string::npos);
  EXPECT_NE(failures["AWS-ELASTICACHE-001 eu-west-1"].find(
                "(AccessDenied) when calling the DescribeReservedCacheNodes operation"),
            std::string::npos);
  EXPECT_EQ(failures["AWS-EC2-003 us-east-1"].rfind(
                "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                "(AccessDenied) when calling the GetMetricStatistics operation",
                0),
            0u);
  EXPECT_EQ(failures["AWS-RS-001 us-east-1"].rfind(
                "Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                "(AccessDenied) when calling the DescribeScheduledActions operation",
                0),
            0u);
  EXPECT_NE(run.err.find("AWS-RS-001: skipping etl-dw in us-east-1: "), std::string::npos);

  // Only reads reach AWS; a scheduled instance, a paused cluster and a throughput not in
  // service cost no per-resource read, a found pause action no resume lookup.
  std::map<std::string, int> operations;
  for (const Json& call : aws.calls()) {
    const std::string operation = call["operation"];
    ++operations[operation];
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation.starts_with("Get"))
        << operation;
    if (operation == "GetMetricStatistics") {
      EXPECT_NE(call["params"]["Dimensions"][0]["Value"], "i-0scheduled00001");
    }
  }
  EXPECT_EQ(operations["GetMetricStatistics"], 4);       // three instances, one throughput
  EXPECT_EQ(operations["DescribeScheduledActions"], 5);  // 2 analytics, 1 reporting, 2 etl
  EXPECT_EQ(operations["ListTagsForResource"], 3);       // two cache clusters, one throughput
}

TEST_F(ScheduleCommitmentScanTest, BundledBedrockPricesAreTooOldForMoney) {
  FakeAwsServer aws(kWorld);
  auto run = scan("AWS-BEDROCK-001");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json f = findings().at("AWS-BEDROCK-001 pt-chat-prod");
  EXPECT_EQ(f["confidence"], "MEDIUM");
  EXPECT_TRUE(f["estimated_monthly_waste_usd"].is_null());
  EXPECT_EQ(f["evidence"]["pricing_snapshot_stale"], true);
  EXPECT_EQ(f["evidence"]["cost_estimate_quality"], "rough");
  EXPECT_EQ(f["evidence"]["hourly_mu_price_usd"], 39.6);
  EXPECT_EQ(f["evidence"]["wasted_mu_hours_per_month"], 638.75);
}

// scripts/demo scans the demo account: it must show what each of these rules finds, the
// throughput without money since the bundled Bedrock prices are old.
TEST_F(ScheduleCommitmentScanTest, TheDemoAccountShowsEveryScheduleAndReservationRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kRules);
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, Json> waste;
  const Json report = envelope();
  for (const Json& f : report["findings"])
    waste[f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>()] =
        f["estimated_monthly_waste_usd"];
  EXPECT_EQ(waste, (std::map<std::string, Json>{
                       {"AWS-EC2-003 i-0a1b2c3d4e5f60006", 40.85},
                       {"AWS-RS-001 demo-analytics", 182.5},
                       {"AWS-ELASTICACHE-001 demo-sessions", 67.45},
                       {"AWS-BEDROCK-001 demo-assistant-pt", nullptr},
                   }));
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable
}

}  // namespace
}  // namespace tallymere::testing_support
