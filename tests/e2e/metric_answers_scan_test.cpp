// Whole scans of the demo account whose CloudWatch answers hold values AWS never sends: every
// rule that reads a metric takes such an answer as unreadable, skips the resource and says so
// in the report, and never reports waste from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "fakeaws_process.h"
#include "tallymere/base/text.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

class MetricAnswersScanTest : public WorldScanTest {
 protected:
  // The demo world with `change` applied to every datapoint of every CloudWatch answer.
  std::string demo_world_with(const std::function<void(Json& datapoint)>& change) const {
    std::ifstream in(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
    Json world = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
    for (Json& account : world["accounts"])
      if (account["services"].contains("cloudwatch"))
        change_datapoints(account["services"]["cloudwatch"], change);
    const std::string path = (folder / "world.json").string();
    std::ofstream(path) << world.dump();
    return path;
  }

 private:
  // Answers sit under the operation's name, for every region or one region of the service:
  // one answer, or a list of them, each the response itself or held under "response".
  static void change_datapoints(Json& fixtures, const std::function<void(Json&)>& change) {
    const auto change_answer = [&](Json& answer) {
      Json& response = answer.contains("response") ? answer["response"] : answer;
      if (response.contains("Datapoints"))
        for (Json& point : response["Datapoints"]) change(point);
    };
    for (auto& [name, value] : fixtures.items()) {
      if (name != "GetMetricStatistics") {
        if (value.is_object()) change_datapoints(value, change);
      } else if (value.is_array()) {
        for (Json& answer : value) change_answer(answer);
      } else {
        change_answer(value);
      }
    }
  }
};

TEST_F(MetricAnswersScanTest, NegativeStatisticsSkipTheResourceInEveryRuleThatReadsThem) {
  FakeAwsServer aws(demo_world_with([](Json& point) {
    for (const char* statistic : {"SampleCount", "Average", "Sum", "Minimum", "Maximum"})
      if (point.contains(statistic)) point[statistic] = -1.0;
  }));
  const auto run = scan_account();
  ASSERT_EQ(run.status, 3) << run.err;
  const Json report = envelope();

  // The resources of the demo whose metrics each rule reads.
  struct Row {
    const char* rule;
    const char* region;
    std::vector<std::string> resources;
  };
  const std::vector<Row> rows{
      {"AWS-NGW-001", "us-east-1", {"nat-0demo00000000002"}},
      {"AWS-NGW-001", "eu-west-1", {"nat-0demo000000eu01"}},
      {"AWS-DDB-001", "us-east-1", {"demo-orders"}},
      {"AWS-S3-005", "us-east-1", {"demo-app-assets", "demo-clickstream-events"}},
      {"AWS-S3-005", "eu-west-1", {"demo-old-exports"}},
      {"AWS-LAMBDA-001",
       "us-east-1",
       {"arn:aws:lambda:us-east-1:111122223333:function:demo-api-handler"}},
      {"AWS-SM-002", "us-east-1", {"demo-search-endpoint"}},
      {"AWS-SM-001", "us-east-1", {"demo-analyst-notebook"}},
      {"AWS-ELB-001",
       "us-east-1",
       {"arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/app/demo-promo-2023/"
        "50dc6c495c0c9188"}},
      {"AWS-RS-002", "us-east-1", {"demo-analytics", "demo-warehouse"}},
      {"AWS-EC2-002",
       "us-east-1",
       {"i-0a1b2c3d4e5f60001", "i-0a1b2c3d4e5f60002", "i-0a1b2c3d4e5f60004",
        "i-0a1b2c3d4e5f60006"}},
      {"AWS-EC2-003",
       "us-east-1",
       {"i-0a1b2c3d4e5f60001", "i-0a1b2c3d4e5f60002", "i-0a1b2c3d4e5f60004",
        "i-0a1b2c3d4e5f60006"}},
      {"AWS-RDS-001",
       "us-east-1",
       {"demo-billing-db", "demo-catalog-db", "demo-invoicing-db", "demo-orders-db"}},
      {"AWS-EBS-002", "us-east-1", {"vol-0demo00000000005", "vol-0demo00000000006"}},
      {"AWS-S3-002", "us-east-1", {"demo-app-assets", "demo-clickstream-events"}},
      {"AWS-S3-002", "eu-west-1", {"demo-old-exports"}},
      {"AWS-S3-004", "us-east-1", {"demo-app-assets"}},
      {"AWS-BEDROCK-001", "us-east-1", {"demo-assistant-pt"}},
      {"AWS-BEDROCK-003", "us-east-1", {"demo-support-ft-v2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rule) + " in " + row.region);
    for (const Json& finding : report["findings"]) {
      if (finding["rule_id"] != row.rule || finding["region"] != row.region) continue;
      EXPECT_EQ(std::ranges::count(row.resources, finding["resource_id"].get<std::string>()), 0)
          << finding["resource_id"];
    }
    Json failure;
    for (const Json& entry : report["failed_rules"])
      if (entry["rule_id"] == row.rule && entry["region"] == row.region) failure = entry;
    ASSERT_TRUE(failure.is_object());
    const std::string error = failure["error"];
    const std::string skipped = "Skipped " + std::to_string(row.resources.size()) +
                                " resource(s) after failed AWS reads; first: ";
    EXPECT_EQ(error.substr(0, skipped.size()), skipped);
    EXPECT_TRUE(base::contains(error, " datapoint with a negative ")) << error;
  }

  // The batch-traffic rule passes over hours of 0 invocations or less itself: nothing to
  // report, and nothing skipped.
  for (const Json& finding : report["findings"]) EXPECT_NE(finding["rule_id"], "AWS-BEDROCK-004");
  for (const Json& entry : report["failed_rules"]) EXPECT_NE(entry["rule_id"], "AWS-BEDROCK-004");
}

}  // namespace
}  // namespace tallymere::testing_support
