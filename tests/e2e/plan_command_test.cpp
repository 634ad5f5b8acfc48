// `tallymere plan` as a user runs it: the plan JSON of the selected rules, regions and
// accounts, and one error line for bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tests/support/run_command.h"

namespace tallymere {
namespace {

// Runs the built program's plan subcommand as a child process and judges it by exit status,
// standard output and standard error. The plan helper puts the program and subcommand before a
// test's arguments and sets the module path, so the test modules' rules can be selected.
// Successful runs are parsed as JSON and checked field by field, while refused runs must print no
// plan. Price files have to be written before the run, since the program gets them by path.
const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";
const std::string kTestModules = TALLYMERE_BUILD_DIR "/tests/modules";

// The list is taken by value, so the two inserted words do not reach the caller's copy, such as
// the arguments in a case table.
testing_support::CommandResult plan(std::vector<std::string> args) {
  args.insert(args.begin(), {kTallymere, "plan"});
  return testing_support::run_command(args, {{"TALLYMERE_MODULE_PATH", kTestModules}});
}

// Writing again under the same name replaces the old text. The file is closed before its path is
// returned, so the program started next reads the full content.
std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return path;
}

TEST(PlanCommand, PrintsThePlanOfTheSelectedRulesRegionsAndAccounts) {
  const auto r = plan({"--rules", "TEST-SAMPLE-001", "--region", "eu-west-1", "--region",
                       "us-east-1", "--accounts", "2", "--scan-profile", "deep"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json plan = Json::parse(r.out);
  EXPECT_EQ(plan["profile"], "deep");
  EXPECT_EQ(plan["rule_count"], 1);
  EXPECT_EQ(plan["regions"], Json::array({"eu-west-1", "us-east-1"}));
  EXPECT_EQ(plan["accounts"], Json::array({"account-1", "account-2"}));
  // One rule in 2 regions and 2 accounts gives 2 x 2 = 4 entries. Accounts change within a region,
  // so entry 1 is the first region with the second account.
  ASSERT_EQ(plan["api_calls"].size(), 4u);
  EXPECT_EQ(plan["api_calls"][1]["region"], "eu-west-1");
  EXPECT_EQ(plan["api_calls"][1]["account_id"], "account-2");
  // One call in each of the four entries makes 4, while the permission they share is listed once.
  EXPECT_EQ(plan["summary"]["total_fixed_calls"], 4);
  EXPECT_EQ(plan["summary"]["required_permissions"], Json::array({"sts:GetCallerIdentity"}));
}

TEST(PlanCommand, EveryRuleByDefaultAndNamedAccounts) {
  // Regions and accounts are repeated or comma-separated.
  const auto r = plan({"--region", "us-east-1,eu-west-1", "--account", "111122223333", "--account",
                       "444455556666,777788889999"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json plan = Json::parse(r.out);
  EXPECT_EQ(plan["profile"], "quick");
  // A lower bound, because the number of rules depends on which modules are installed.
  EXPECT_GE(plan["rule_count"], 1);
  EXPECT_EQ(plan["regions"], Json::array({"us-east-1", "eu-west-1"}));
  EXPECT_EQ(plan["accounts"], Json::array({"111122223333", "444455556666", "777788889999"}));
}

TEST(PlanCommand, PricesCallsFromACostModelFile) {
  const std::string prices =
      write_file("prices.json", R"({"sts": {"get_caller_identity": {"cost_per_request": 0.25}}})");
  const auto r = plan({"--rules", "TEST-SAMPLE-001", "--region", "us-east-1", "--region",
                       "us-west-2", "--cost-model", prices});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json plan = Json::parse(r.out);
  EXPECT_EQ(plan["api_calls"][0]["calls"][0]["cost_usd"], 0.25);
  // One request in each of two regions: 0.25 + 0.25 = 0.5. Both values are exact in binary, so
  // plain equality holds.
  EXPECT_EQ(plan["summary"]["estimated_min_cost_usd"], 0.5);
  EXPECT_EQ(plan["summary"]["billable_services"], Json::array({"sts"}));
}

TEST(PlanCommand, BadInputEndsWithOneErrorLineAndStatusTwo) {
  const std::string not_json = write_file("not-json.json", "{");
  const std::string wrong_shape = write_file("wrong.json", R"({"ce": 0.01})");
  // 1e999 does not fit a double, so this file already fails while it is parsed.
  const std::string too_large = write_file(
      "too-large.json", R"({"sts": {"get_caller_identity": {"cost_per_request": 1e999}}})");
  // 1e308 does fit a double, so the file loads. The failure comes later, when two regions add up
  // to 2e308, beyond the largest double of about 1.8e308.
  const std::string overflowing = write_file(
      "overflowing.json", R"({"sts": {"get_caller_identity": {"cost_per_request": 1e308}}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown rule", {"--rules", "AWS-NOPE-999", "--region", "us-east-1"}, "AWS-NOPE-999"},
      {"no region",
       {"--rules", "TEST-SAMPLE-001"},
       "Error: A plan needs the regions named with --region: finding the account's enabled "
       "regions would call AWS"},
      {"accounts both ways", {"--region", "r", "--account", "1", "--accounts", "2"}, "Error:"},
      {"zero accounts", {"--region", "r", "--accounts", "0"}, "Error:"},
      {"unknown profile", {"--region", "r", "--scan-profile", "full"}, "Error:"},
      {"missing cost model",
       {"--region", "r", "--cost-model", "/nonexistent/prices.json"},
       "Error:"},
      {"cost model not JSON",
       {"--region", "r", "--cost-model", not_json},
       "Error: The cost model file " + not_json + " is not valid JSON: Invalid JSON text: "},
      {"cost model of the wrong shape",
       {"--region", "r", "--cost-model", wrong_shape},
       "Error: The cost model file " + wrong_shape +
           " is not a cost model: 'ce' must map operations to prices\n"},
      {"cost model with a number beyond a double",
       {"--region", "r", "--cost-model", too_large},
       "Error: The cost model file " + too_large +
           " is not valid JSON: Invalid JSON text: number overflow parsing '1e999'"},
      {"cost model whose costs add up beyond a double",
       {"--region", "us-east-1", "--region", "eu-west-1", "--rules", "TEST-SAMPLE-001",
        "--cost-model", overflowing},
       "Error: cost model: the plan's total cost is too large to compute"},
  };
  // Standard output must stay empty, so that a script reading it cannot take a failed run for a
  // plan.
  for (const auto& c : cases) {
    const auto r = plan(c.args);
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace tallymere
