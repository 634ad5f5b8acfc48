// Whole scans with the compute and model modernization rules through the tallymere program
// against a fakeaws world: the findings with their evidence and advice, the refused reads and
// listings, a region without Bedrock, the calls made, the call plan and the demo account.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fakeaws_process.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

// Adjacent string literals join at compile time, so TALLYMERE_SOURCE_DIR has to expand to a quoted
// string for this path to build.
const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/workloads.json";
// One comma-separated argument shared by the world scan, the call plan and the demo scan. A rule
// added here also needs its rows in `expected` and its id in the set the demo test compares with.
const std::string kWorkloadRules =
    "AWS-ECS-002,AWS-LAMBDA-003,AWS-SM-004,AWS-BEDROCK-002,AWS-BEDROCK-005";
// Prefix of the ECS resource ids: kTd + "checkout:12" names revision 12 of the checkout family.
// Findings are looked up by the full ARN.
const std::string kTd = "arn:aws:ecs:us-east-1:111122223333:task-definition/";
const std::string kFn = "arn:aws:lambda:us-east-1:111122223333:function:";

// Adds nothing to the base fixture; it gives these tests a suite name of their own, while the
// folder and the scan helpers come from WorldScanTest.
class WorkloadScanTest : public WorldScanTest {};

// Makes one scan and then checks it from four sides: the findings, the failed rules, standard
// error and the calls the fake server recorded.
TEST_F(WorkloadScanTest, FindsCostlierFormsOfComputeAndModels) {
  FakeAwsServer aws(kWorld);
  auto run = scan(kWorkloadRules, {"--remediation"});
  ASSERT_EQ(run.status, 3) << run.err;  // partial: refused reads and one refused listing
  const Json report = envelope();

  // `waste` is a Json rather than a double so that a row can tell a known zero (0.0) from no
  // figure at all (null).
  struct Expected {
    std::string confidence, impact, owner;
    Json waste;
  };
  // Keyed by rule id, a space and the resource id, the same text that is built from each finding
  // below.
  const std::map<std::string, Expected> expected{
      {"AWS-ECS-002 " + kTd + "checkout:12", {"MEDIUM", "HIGH", "OWNED", 0.0}},
      {"AWS-ECS-002 " + kTd + "search:3", {"HIGH", "HIGH", "UNOWNED", 0.0}},
      {"AWS-LAMBDA-003 " + kFn + "resize", {"MEDIUM", "HIGH", "OWNED", 0.0}},
      {"AWS-LAMBDA-003 " + kFn + "thumbs", {"HIGH", "HIGH", "UNOWNED", 0.0}},
      {"AWS-SM-004 xgb-nightly", {"HIGH", "LOW", "UNOWNED", nullptr}},
      {"AWS-SM-004 bert-finetune", {"MEDIUM", "LOW", "OWNED", nullptr}},
      {"AWS-BEDROCK-002 chatpt0001", {"LOW", "HIGH", "OWNED", nullptr}},
      {"AWS-BEDROCK-005 bedrock-usage-111122223333", {"MEDIUM", "LOW", "UNKNOWN", nullptr}},
  };
  // Findings are copied in under that key. Two findings of one rule on one resource would share an
  // entry, so the size checked next counts distinct pairs.
  std::map<std::string, Json> by_key;
  for (const Json& f : report["findings"])
    by_key[f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>()] = f;
  // Equal sizes here, together with the lookup of each expected key in the loop, prove that the
  // two sets of keys are the same: nothing missing and nothing extra.
  ASSERT_EQ(by_key.size(), expected.size()) << report["findings"].dump();
  for (const auto& [key, e] : expected) {
    SCOPED_TRACE(key);
    // Stops the test before at(), which would throw on a missing key and hide which row was
    // absent.
    ASSERT_TRUE(by_key.count(key));
    const Json& f = by_key.at(key);
    EXPECT_EQ(f["region"], "us-east-1");
    EXPECT_EQ(f["category"], "modernization");
    EXPECT_EQ(f["confidence"], e.confidence);
    EXPECT_EQ(f["impact_scope"], e.impact);
    EXPECT_EQ(f["ownership_signal"], e.owner);
    // Compares JSON with JSON, so a finding that reports 0.0 does not pass for a row that expects
    // null.
    EXPECT_EQ(f["estimated_monthly_waste_usd"], e.waste);
    // Advice only: nothing to run anywhere.
    EXPECT_TRUE(f["remediation"]["cli_script"].is_null());
    EXPECT_TRUE(f["remediation"]["terraform"].is_null());
    EXPECT_EQ(f["remediation"]["safe_to_automate"], false);
  }
  // Four findings carry 0.0 and four carry null, so the total has to come out as a plain zero and
  // not as null.
  EXPECT_EQ(report["total_monthly_waste_usd"], 0.0);

  const Json& checkout = by_key.at("AWS-ECS-002 " + kTd + "checkout:12");
  EXPECT_EQ(checkout["evidence"]["service_name"], "checkout");
  // The cluster and service names have to be filled in from the scan, while the revision stays a
  // placeholder for the operator to replace.
  EXPECT_EQ(checkout["remediation"]["rollback_steps"][0],
            "Update the ECS service to use the previous X86_64 task definition revision: aws ecs "
            "update-service --cluster 'shop' --service 'checkout' --task-definition "
            "<previous-revision>");
  EXPECT_EQ(by_key.at("AWS-ECS-002 " + kTd + "search:3")["evidence"]["current_architecture"],
            "X86_64");
  const Json& bert = by_key.at("AWS-SM-004 bert-finetune")["evidence"];
  // 36000 seconds are 10 hours. The savings are 70% of the on-demand cost: 376.88 * 0.7 = 263.816,
  // rounded to 263.82.
  EXPECT_EQ(bert["billable_seconds"], 36000);
  EXPECT_EQ(bert["estimated_on_demand_cost_usd"], 376.88);
  EXPECT_EQ(bert["estimated_spot_savings_usd"], 263.82);
  const Json& chat = by_key.at("AWS-BEDROCK-002 chatpt0001")["evidence"];
  // JSON arrays compare in order, so this also fixes the sequence: the 20241022 model comes before
  // the 20240620 one.
  EXPECT_EQ(chat["newer_versions_available"],
            Json::parse(R"(["anthropic.claude-3-5-sonnet-20241022-v2:0",
                            "anthropic.claude-3-5-sonnet-20240620-v1:0"])"));
  // The bundled snapshot prices both at 35.0 a model unit for six months: not cheaper.
  EXPECT_EQ(chat["current_hourly_price_usd"], 35.0);
  EXPECT_EQ(chat["recommended_hourly_price_usd"], 35.0);
  EXPECT_EQ(chat["cheaper_available"], false);
  const Json& usage = by_key.at("AWS-BEDROCK-005 bedrock-usage-111122223333");
  EXPECT_EQ(usage["evidence"]["top_tier_share_pct"], 60.0);
  EXPECT_EQ(usage["evidence"]["total_bedrock_cost_usd"], 1000.0);
  EXPECT_NE(usage["remediation"]["openops"].get<std::string>().find(
                "# Top-tier share: 60.0% of $1000.0/mo Bedrock spend"),
            std::string::npos);

  // Each refused read skips its resource; the refused function listing fails the rule in
  // eu-west-1 with its permissions; the region without Bedrock is quiet.
  std::map<std::string, std::string> failed;
  // Keyed by rule and region because AWS-LAMBDA-003 fails in both regions, for a different reason
  // in each.
  for (const Json& failure : report["failed_rules"])
    failed[failure["rule_id"].get<std::string>() + " " + failure["region"].get<std::string>()] =
        failure["error"];
  ASSERT_EQ(failed.size(), 4u) << report["failed_rules"].dump();
  // rfind with position 0 is a prefix test: it gives 0 when the text starts this way and npos
  // otherwise. What follows the operation name is left open.
  EXPECT_EQ(failed.at("AWS-ECS-002 us-east-1")
                .rfind("Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                       "(AccessDeniedException) when calling the DescribeTaskDefinition operation",
                       0),
            0u);
  EXPECT_EQ(failed.at("AWS-LAMBDA-003 us-east-1")
                .rfind("Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                       "(AccessDeniedException) when calling the ListTags operation",
                       0),
            0u);
  EXPECT_EQ(failed.at("AWS-SM-004 us-east-1")
                .rfind("Skipped 1 resource(s) after failed AWS reads; first: An error occurred "
                       "(AccessDeniedException) when calling the DescribeTrainingJob operation",
                       0),
            0u);
  // A plain search this time, since the permission advice may follow other text in the error.
  EXPECT_NE(failed.at("AWS-LAMBDA-003 eu-west-1")
                .find("Missing IAM permissions: sts:GetCallerIdentity, lambda:ListFunctions, "
                      "lambda:ListTags\n  Fix: tallymere iam-policy --rules AWS-LAMBDA-003"),
            std::string::npos);
  EXPECT_NE(run.err.find("AWS-SM-004: skipping hidden-job in us-east-1: "), std::string::npos);
  // The search is case-sensitive, so a rule id such as AWS-BEDROCK-002 on standard error would not
  // trip it.
  EXPECT_EQ(run.err.find("Bedrock"), std::string::npos) << run.err;

  // Only reads reach AWS; tags are read only where a finding could follow.
  std::map<std::string, int> operations;
  // The recorded calls cover both regions together, so the counts below are totals for the whole
  // scan.
  for (const Json& call : aws.calls()) {
    const std::string operation = call["operation"];
    ++operations[call["service"].get<std::string>() + " " + operation];
    EXPECT_TRUE(operation.starts_with("Describe") || operation.starts_with("List") ||
                operation.starts_with("Get"))
        << operation;
  }
  // operator[] gives 0 for an operation that was not called, so a missing call shows up as a
  // failed comparison and not as an exception.
  EXPECT_EQ(operations["ecs ListTagsForResource"], 2);  // checkout and search
  EXPECT_EQ(operations["ecs DescribeTaskDefinition"], 4);
  EXPECT_EQ(operations["lambda ListTags"], 4);
  // Two tag reads against four described jobs: they match the two AWS-SM-004 findings, so the
  // other jobs were dropped before their tags were asked for.
  EXPECT_EQ(operations["sagemaker ListTags"], 2);
  EXPECT_EQ(operations["sagemaker DescribeTrainingJob"], 4);
  EXPECT_EQ(operations["bedrock ListTagsForResource"], 1);
  EXPECT_EQ(operations["bedrock ListFoundationModels"], 1);
  // One call although two regions are scanned: the cost query must not be repeated for each
  // region.
  EXPECT_EQ(operations["ce GetCostAndUsage"], 1);
}

// Needs no fake server: it runs the `rules` and `plan` commands directly and reads what they print
// on standard output.
TEST_F(WorkloadScanTest, TheRulesAndTheirTagCallsAreListed) {
  auto run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "rules"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* rule : {"AWS-ECS-002", "AWS-LAMBDA-003", "AWS-SM-004", "AWS-BEDROCK-002"})
    EXPECT_NE(run.out.find(std::string(rule)), std::string::npos) << rule;
  const auto global = run.out.find("AWS-BEDROCK-005");
  ASSERT_NE(global, std::string::npos);
  // Cuts the text from the rule id to the end of its line, so a " yes " in another rule's row
  // cannot satisfy the check.
  EXPECT_NE(run.out.substr(global, run.out.find('\n', global) - global).find(" yes "),
            std::string::npos);

  run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "plan", "--rules", kWorkloadRules,
                     "--region", "us-east-1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json plan = Json::parse(run.out);
  // The plan spells operations in snake case (list_tags), unlike the ListTags form in the server's
  // call record above.
  std::set<std::string> per_resource;
  for (const Json& call : plan["summary"]["per_resource_calls"])
    per_resource.insert(call["service"].get<std::string>() + " " +
                        call["operation"].get<std::string>());
  for (const char* call : {"lambda list_tags", "sagemaker list_tags",
                           "bedrock list_tags_for_resource", "ecs list_tags_for_resource"})
    EXPECT_TRUE(per_resource.count(call)) << call;
}

// scripts/demo scans the demo account: it must show what each of these rules finds.
TEST_F(WorkloadScanTest, TheDemoAccountShowsEveryWorkloadRule) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan(kWorkloadRules);
  // Status 0, against 3 for the world above: here a single refused read would already fail the
  // test.
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> rules;
  const Json report = envelope();
  // The set folds repeated findings of a rule into one, so the comparison asks for at least one
  // finding from each of the five rules and none from another.
  for (const Json& f : report["findings"]) rules.insert(f["rule_id"].get<std::string>());
  EXPECT_EQ(rules, (std::set<std::string>{"AWS-BEDROCK-002", "AWS-BEDROCK-005", "AWS-ECS-002",
                                          "AWS-LAMBDA-003", "AWS-SM-004"}));
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err),
            "");  // nothing in the demo account is unreadable
}

}  // namespace
}  // namespace tallymere::testing_support
