// The tallymere program as a user runs it: version, the rule listing, and module errors.
#include <gtest/gtest.h>

#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tests/support/run_command.h"

namespace tallymere {
namespace {

const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";
const std::string kTestModules = TALLYMERE_BUILD_DIR "/tests/modules";

TEST(Cli, PrintsItsVersion) {
  auto r = testing_support::run_command({kTallymere, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("tallymere ", 0), 0u) << r.out;
}

TEST(Cli, ListsTheRulesOfALoadedModule) {
  auto r = testing_support::run_command({kTallymere, "rules"},
                                        {{"TALLYMERE_MODULE_PATH", kTestModules}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("TEST-SAMPLE-001"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test:sample"), std::string::npos);

  auto json = testing_support::run_command({kTallymere, "rules", "--format", "json"},
                                           {{"TALLYMERE_MODULE_PATH", kTestModules}});
  EXPECT_NE(json.out.find("\"rule_id\": \"TEST-SAMPLE-001\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"is_global\": false"), std::string::npos);
}

TEST(Cli, TheRuleListingSaysWhatEachInstalledRuleDetects) {
  auto json = testing_support::run_command({kTallymere, "rules", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json rows = Json::parse(json.out);
  ASSERT_FALSE(rows.empty());
  for (const Json& row : rows)
    EXPECT_NE(row["description"].get<std::string>(), "") << row["rule_id"];

  auto table = testing_support::run_command({kTallymere, "rules"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto lines = base::split(table.out, '\n');
  ASSERT_GT(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" DESCRIPTION")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(rows[0]["rule_id"].get<std::string>() + " ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" " + rows[0]["description"].get<std::string>())) << lines[1];
}

TEST(Cli, AModuleThatFailsToLoadGivesOneErrorNamingIt) {
  auto r = testing_support::run_command({kTallymere, "rules"},
                                        {{"TALLYMERE_MODULE_PATH", kTestModules + "/broken"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot load module tallymere.rules.testing.broken_rule"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("registration refused for the test"), std::string::npos);
}

TEST(Cli, AUsageErrorEndsWithOneLineAndStatusTwo) {
  auto r = testing_support::run_command({kTallymere, "rules", "--format", "xml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tallymere
