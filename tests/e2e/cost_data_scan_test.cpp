// Whole scans with the cost-data steps through the tallymere program against fakeaws: AWS's
// own recommendations merged with the idle findings, actual costs from the Cost and Usage
// Report, and the steps that fail without losing the scan.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "fakeaws_process.h"
#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "world_scan.h"

namespace {

using tallymere::Json;
using tallymere::testing::FakeAwsServer;
using tallymere::testing_support::CommandResult;

// Each test points a FakeAwsServer at a world file, runs the real program through scan, and then
// checks the exit status, standard error, the report read by envelope() and the calls the server
// recorded. The server stands before the scan and stays in scope until its calls are read. Tests
// of failing steps give it a changed copy of the world from world_with. Findings are compared
// through summary, so one line shows which source supplied an amount.
const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/cost-data.json";

class CostDataScanTest : public tallymere::testing_support::WorldScanTest {
 protected:
  // The world with one change, written beside the scan's output.
  std::string world_with(const std::function<void(Json& account_services)>& change) const {
    // The world file may hold comments, which plain JSON forbids, so the parser is told to skip
    // them; malformed JSON still throws.
    std::ifstream in(kWorld);
    Json world = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
    // The change edits the first account's services in place, so everything else in the world
    // stays as the other tests see it.
    change(world["accounts"][0]["services"]);
    const std::string path = (folder / "world.json").string();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // server reads it. The name is fixed: a second call overwrites the first world.
    std::ofstream(path) << world.dump();
    return path;
  }
  CommandResult scan(const std::vector<std::string>& extra) const {
    // The qualification is needed because this scan hides the base class's, which takes the rules
    // first. The two rules keep the expected lists short.
    return WorldScanTest::scan("AWS-EC2-001,AWS-S3-005", extra);
  }
  CommandResult scan_with_everything() const {
    return scan({"--compute-optimizer", "--cost-optimization-hub", "--cur-database", "cur_db",
                 "--cur-table", "cur_report", "--cur-output-location", "s3://athena-results/cur/"});
  }
  // The operations called on a service in us-east-1, where the world's resources are.
  static std::vector<std::string> operations(const Json& calls, const std::string& service) {
    // Call order and repeats are kept, so a caller can check paging and sequence. Calls in other
    // regions are dropped.
    std::vector<std::string> out;
    for (const Json& call : calls)
      if (call["service"] == service && call["region"] == "us-east-1")
        out.push_back(call["operation"]);
    return out;
  }
};

// One finding as the test reads it: what stands for the resource and where its amount is from.
std::string summary(const Json& f) {
  // A finding without a source reads as "?" instead of throwing. The amount is written as JSON, so
  // 96.0 keeps its decimal and a null amount would read as "null".
  return f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>() + " " +
         f["evidence"].value("source", "?") + " " + f["pricing_basis"].get<std::string>() + " " +
         f["estimated_monthly_waste_usd"].dump();
}

TEST_F(CostDataScanTest, MergesRecommendationsAndPricesIdleFindingsAtTheirActualCost) {
  FakeAwsServer aws(kWorld);
  auto run = scan_with_everything();
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  std::vector<std::string> found;
  for (const Json& f : report["findings"]) found.push_back(summary(f));
  // The comparison covers order and number as well as content, so an extra or unmerged finding
  // fails it. The first amount is 150 / 30 = 5 a day, times 30.44 days a month = 152.2.
  EXPECT_EQ(found,
            (std::vector<std::string>{
                // Merged with Compute Optimizer, then priced from the CUR (150 over 30 days).
                "AWS-EC2-001 i-0idle00000000001 merged cur-amortized 152.2",
                // Merged with the hub: AWS's amount.
                "AWS-EC2-001 i-0idle00000000002 merged actual 30.5",
                "AWS-S3-005 idle-east-archive tallymere cur-amortized 9.13",
                "CO-EC2-RIGHTSIZE i-0busy00000000001 compute-optimizer actual 280.32",
                "HUB-RdsReservedInstances orders-db cost-optimization-hub actual 96.0"}));
  // Both cur-amortized and actual amounts occur above, hence "mixed"; the total is 152.2 + 30.5 +
  // 9.13 + 280.32 + 96.0.
  EXPECT_EQ(report["pricing_basis"], "mixed");
  EXPECT_EQ(report["total_monthly_waste_usd"], 568.15);

  const Json& merged = report["findings"][0];
  EXPECT_EQ(merged["confidence"], "HIGH");
  // Merging keeps Tallymere's rule id on the finding and moves the AWS recommendation's own id
  // into the evidence.
  EXPECT_EQ(merged["evidence"]["native_rule_id"], "CO-EC2-RIGHTSIZE");
  EXPECT_EQ(merged["evidence"]["cur_blended_monthly"], 202.93);
  EXPECT_EQ(report["findings"][2]["evidence"]["cur_pricing_term"], "OnDemand");

  // Athena: the probe, the costs (two result pages), the total spend; the output location is
  // Athena's result configuration.
  const Json calls = aws.calls();
  // Each of the three queries is started, checked once and then read. A second GetQueryResults in
  // the middle group shows that the next page was followed.
  EXPECT_EQ(operations(calls, "athena"),
            (std::vector<std::string>{"StartQueryExecution", "GetQueryExecution", "GetQueryResults",
                                      "StartQueryExecution", "GetQueryExecution", "GetQueryResults",
                                      "GetQueryResults", "StartQueryExecution", "GetQueryExecution",
                                      "GetQueryResults"}));
  for (const Json& call : calls) {
    if (call["operation"] != "StartQueryExecution") continue;
    EXPECT_EQ(call["params"]["ResultConfiguration"]["OutputLocation"], "s3://athena-results/cur/");
  }
  EXPECT_EQ(operations(calls, "compute-optimizer"),
            (std::vector<std::string>{
                "GetEC2InstanceRecommendations", "GetEC2InstanceRecommendations",
                "GetEBSVolumeRecommendations", "GetLambdaFunctionRecommendations"}));
}

// scripts/demo turns the cost data on: the demo account must show each kind of it.
TEST_F(CostDataScanTest, TheDemoAccountShowsMergedNativeAndCurPricedFindings) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  // The base scan is called directly because this world is checked with a different pair of rules.
  auto run = WorldScanTest::scan(
      "AWS-EBS-001,AWS-S3-005", {"--compute-optimizer", "--cost-optimization-hub", "--cur-database",
                                 "demo_cur", "--cur-table", "cur_report"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  std::set<std::string> kinds;
  for (const Json& f : report["findings"])
    kinds.insert(f["evidence"].value("source", "?") + " " + f["pricing_basis"].get<std::string>());
  // Only the presence of these four pairs is required, so the demo account can gain other kinds of
  // finding without breaking the test.
  for (const char* kind : {"merged cur-amortized", "tallymere cur-amortized",
                           "compute-optimizer actual", "cost-optimization-hub actual"})
    EXPECT_TRUE(kinds.contains(kind)) << kind;
}

TEST_F(CostDataScanTest, TheSpendContextComesFromTheCurWithoutCostExplorer) {
  FakeAwsServer aws(kWorld);
  // Without the two recommendation options nothing is merged, so the second instance is priced at
  // 2.0 here instead of the hub's 30.5.
  auto run = scan({"--cur-database", "cur_db", "--cur-table", "cur_report", "--spend-context"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = envelope();
  // 152.2 + 2.0 + 9.13 of a spend of 6000 over 30 days (6088.0 a month).
  EXPECT_EQ(report["total_monthly_waste_usd"], 163.33);
  // 163.33 / 6088.0 is 2.68 %, reported with one decimal.
  EXPECT_EQ(report["spend_context_pct"], 2.7);
  const Json calls = aws.calls();
  EXPECT_EQ(operations(calls, "ce"), std::vector<std::string>{});
  const auto athena = operations(calls, "athena");
  // The probe, the costs and one total for both the enrichment and the spend context.
  EXPECT_EQ(std::count(athena.begin(), athena.end(), "StartQueryExecution"), 3);
}

TEST_F(CostDataScanTest, AFailedStepKeepsTheOutputAndNamesWhatItLacks) {
  // One way to break a step: the edit to the world, the texts that must all appear in the error
  // output, and the first finding that must survive.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::vector<std::string> says;  // on standard error
    std::string first_finding;      // summary of the first finding
  };
  const Case cases[] = {
      {"hub denied",
       [](Json& services) {
         // Only the hub is denied, so the first instance still gets its price from the CUR, as in
         // the full scan.
         services["cost-optimization-hub"]["ListRecommendations"] = {
             {"error",
              {{"code", "AccessDeniedException"},
               {"message",
                "User: arn:aws:iam::111122223333:user/scanner is not authorized to "
                "perform: cost-optimization-hub:ListRecommendations"}}}};
       },
       {"Cost Optimization Hub ingestion failed:",
        "missing IAM permissions: cost-optimization-hub:ListRecommendations"},
       "AWS-EC2-001 i-0idle00000000001 merged cur-amortized 152.2"},
      {"CUR cell not a number",
       [](Json& services) {
         // The damaged cell is the blended cost, yet the amortized price is given up too: the
         // finding falls back from 152.2 to the merged recommendation's 61.2.
         services["athena"]["GetQueryResults"][1]["response"]["ResultSet"]["Rows"][1]["Data"][1] = {
             {"VarCharValue", "n/a"}};
       },
       {"CUR enrichment failed: Not a number in the CUR result (blended cost of "
        "i-0idle00000000001): 'n/a'"},
       "AWS-EC2-001 i-0idle00000000001 merged actual 61.2"},
      {"CUR table missing",
       [](Json& services) {
         // The match limits the error to the validation probe. Its failure ends the enrichment,
         // and the finding again keeps 61.2.
         services["athena"]["StartQueryExecution"][0] = {
             {"match", {{"QueryString", {{"$contains", "SELECT 1 FROM"}}}}},
             {"error",
              {{"code", "InvalidRequestException"},
               {"message", "Table cur_db.cur_report does not exist"}}}};
       },
       {"CUR enrichment failed: CUR table validation failed: An error occurred "
        "(InvalidRequestException)"},
       "AWS-EC2-001 i-0idle00000000001 merged actual 61.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAwsServer aws(world_with(c.change));
    auto run = scan_with_everything();
    // Status 3 sets a scan that lost a step apart from a full success (0) and a usage error (2).
    // The report must still be there to read.
    EXPECT_EQ(run.status, 3) << run.err;
    for (const auto& text : c.says) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    const Json report = envelope();
    EXPECT_EQ(summary(report["findings"][0]), c.first_finding);
  }
}

TEST_F(CostDataScanTest, BadCostDataOptionsAreUsageErrorsBeforeAnyCall) {
  FakeAwsServer aws(kWorld);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The cases cover half of the database and table pair, malformed values, a count below its
  // minimum, and options given without the one they depend on.
  const Case cases[] = {
      {{"--cur-table", "cur_report"}, "--cur-database and --cur-table go together"},
      {{"--cur-database", "cur_db"}, "--cur-database and --cur-table go together"},
      {{"--cur-database", "cur_db", "--cur-table", "cur\"; DROP TABLE x"}, "Not a CUR table name"},
      {{"--cur-database", "cur_db", "--cur-table", "t", "--cur-output-location", "https://x/y"},
       "--cur-output-location must be an S3 URI"},
      {{"--cur-database", "cur_db", "--cur-table", "t", "--cur-region", "Mars"}, "Mars"},
      {{"--cur-region", "eu-west-1"}, "need --cur-database and --cur-table"},
      {{"--cost-optimization-hub", "--hub-max-results", "0"}, "--hub-max-results must be 1"},
      {{"--hub-max-results", "5"}, "--hub-max-results needs --cost-optimization-hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tallymere::base::join(c.args, " "));
    auto run = scan(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // The server outlives all the cases, so one check at the end proves that none of them reached
  // AWS, in any region.
  EXPECT_EQ(aws.calls().size(), 0u);
}

}  // namespace
