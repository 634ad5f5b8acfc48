// The tallymere program as a user runs it: version, the rule listing, and module errors.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere {
namespace {

// The build directory macro has to be a string literal, since it is joined to the path by literal
// concatenation.
const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";
const std::string kTestModules = TALLYMERE_BUILD_DIR "/tests/modules";

TEST(Cli, PrintsItsVersion) {
  auto r = testing_support::run_command({kTallymere, "--version"});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the version number itself stays free to change.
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
  // These searches run on the raw output, so they also depend on the single space after each
  // colon.
  EXPECT_NE(json.out.find("\"rule_id\": \"TEST-SAMPLE-001\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"is_global\": false"), std::string::npos);
}

TEST(Cli, TheRuleListingSaysWhatEachInstalledRuleDetects) {
  auto json = testing_support::run_command({kTallymere, "rules", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json rows = Json::parse(json.out);
  // Without this check an empty listing would pass the loop below without testing a single
  // description.
  ASSERT_FALSE(rows.empty());
  for (const Json& row : rows)
    EXPECT_NE(row["description"].get<std::string>(), "") << row["rule_id"];

  auto table = testing_support::run_command({kTallymere, "rules"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto lines = base::split(table.out, '\n');
  ASSERT_GT(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" DESCRIPTION")) << lines[0];
  // The first table row must be the first JSON row, so both formats have to list rules in the same
  // order. Ending exactly with the description also rules out truncation and trailing padding.
  EXPECT_TRUE(lines[1].starts_with(rows[0]["rule_id"].get<std::string>() + " ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" " + rows[0]["description"].get<std::string>())) << lines[1];
}

// Every setting a rule reads from --thresholds, with its default: in the listing as JSON, as a
// line below the rule in the table, and in the README's table of settings.
TEST(Cli, TheRuleListingShowsTheSettingsEachRuleReads) {
  auto json = testing_support::run_command({kTallymere, "rules", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::map<std::string, Json> settings;
  for (const Json& row : Json::parse(json.out)) settings[row["rule_id"]] = row["settings"];
  EXPECT_EQ(settings.at("AWS-EC2-001").dump(), R"({"idle_days":7})");
  // Comparing dumped text checks order and number form too: lookback_days comes before
  // cpu_threshold_pct, which alphabetical order would reverse, and 5.0 must not become 5.
  EXPECT_EQ(settings.at("AWS-SM-001").dump(), R"({"lookback_days":7,"cpu_threshold_pct":5.0})");
  EXPECT_EQ(settings.at("AWS-EBS-001").dump(), "{}");

  auto table = testing_support::run_command({kTallymere, "rules"});
  // The leading newline ties the match to the start of a line. Skipping it with row + 1 makes
  // element 0 the rule's row and element 1 the settings line below it.
  const std::size_t row = table.out.find("\nAWS-SM-001 ");
  ASSERT_NE(row, std::string::npos) << table.out;
  const auto lines = base::split(table.out.substr(row + 1), '\n');
  EXPECT_EQ(base::trim(lines.at(1)), "settings: lookback_days=7, cpu_threshold_pct=5.0");

  // The README's rows "| AWS-EC2-001 | `idle_days` | 7 | ... |", against the listing.
  std::map<std::string, Json> readme;
  std::ifstream file(TALLYMERE_SOURCE_DIR "/README.md");
  for (std::string line; std::getline(file, line);) {
    const auto cells = base::split(line, '|');
    // Cell 0 is the text before the first bar, so the rule is in cell 1, the setting in cell 2 and
    // the default in cell 3. Rows about AWS rules in other tables are passed over unless their
    // second column starts with a backtick.
    if (cells.size() < 5 || !base::trim(cells[1]).starts_with("AWS-")) continue;
    const std::string name = base::trim(cells[2]);
    if (!name.starts_with("`")) continue;
    // Cuts off both backticks: `idle_days` has 11 characters, and substr(1, 9) leaves idle_days.
    // Parsing the default keeps 7 an integer and 5.0 a real, as in the listing.
    readme[base::trim(cells[1])][name.substr(1, name.size() - 2)] =
        Json::parse(base::trim(cells[3]));
  }
  // A rule without settings, such as AWS-EBS-001, adds no entry to the README map, so its empty
  // object must go before the comparison.
  std::erase_if(settings, [](const auto& entry) { return entry.second.empty(); });
  // Both maps sort by rule id, so the order of rules in the README is free, but the settings
  // within one rule must follow the listing's order.
  EXPECT_EQ(Json(readme).dump(), Json(settings).dump());
}

TEST(Cli, AModuleThatFailsToLoadGivesOneErrorNamingIt) {
  auto r = testing_support::run_command({kTallymere, "rules"},
                                        {{"TALLYMERE_MODULE_PATH", kTestModules + "/broken"}});
  // A module that cannot load gives status 1, distinct from the 2 of a usage error. Standard error
  // must carry both the module's name and the reason its registration failed.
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

TEST(Cli, TheLogLevelIsTakenBeforeOrAfterTheSubcommand) {
  testing_support::TempFolder folder("tallymere-cli-e2e");
  const std::string db = (folder.path() / "findings.db").string();
  // The temporary stream creates an empty file and closes it at once. SQLite opens a zero-byte
  // file as an empty database.
  std::ofstream{db};
  const std::string scan = TALLYMERE_SOURCE_DIR "/tests/e2e/scans/demo-scan.json";
  const std::vector<std::vector<std::string>> cases = {
      {"--log-level", "debug", "rules"},
      {"rules", "--log-level", "debug"},
      {"convert", scan, "--format", "csv", "--log-level", "error"},
      {"store", "summary", "--db", db, "--log-level", "info"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{kTallymere};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testing_support::run_command(argv);
    SCOPED_TRACE(base::join(args, " "));
    // Only the usage status is ruled out, because the subject is whether the option is accepted in
    // that position, not whether the command succeeds.
    EXPECT_NE(r.status, 2) << r.err;
    EXPECT_EQ(r.err.find("--log-level"), std::string::npos) << r.err;
  }
  // The level applies: at "error" the warning about an unknown rule is not shown.
  const auto quiet = testing_support::run_command(
      {kTallymere, "iam-policy", "--rules", "AWS-NOPE-001", "--log-level", "error"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // An unknown level is a usage error, which shows that the value is checked and not merely
  // skipped over.
  EXPECT_EQ(testing_support::run_command({kTallymere, "rules", "--log-level", "loud"}).status, 2);
}

// On a terminal, a conversion says what it wrote and where; in a pipe it says nothing.
TEST(Cli, OnATerminalAConversionSaysWhereItsOutputWent) {
  testing_support::TempFolder folder("tallymere-cli-e2e");
  const std::string scan = TALLYMERE_SOURCE_DIR "/tests/e2e/scans/demo-scan.json";
  const std::string csv = (folder.path() / "scan.csv").string();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{kTallymere, "convert", scan, "--format", "csv", "-o", csv}, "CSV written to " + csv},
      {{kTallymere, "convert", scan, "--format", "ndjson"}, "NDJSON printed on standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // NO_COLOR keeps colour codes out of the terminal output, so the message can be compared as a
    // whole.
    const auto seen = testing_support::run_command_on_terminal(c.args, {{"NO_COLOR", "1"}});
    EXPECT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.err, c.line + "\n");
    // The same arguments run a second time, so the first case also writes over the scan.csv it has
    // just made.
    const auto piped = testing_support::run_command(c.args);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
  }
}

// "-o table", the habit of another command line's --output, names a file: said, and written.
TEST(Cli, AnOutputFileNamedLikeAFormatIsWrittenWithAWarning) {
  testing_support::TempFolder folder("tallymere-cli-e2e");
  const std::string scan = TALLYMERE_SOURCE_DIR "/tests/e2e/scans/demo-scan.json";
  struct Case {
    std::string command;  // run in the folder
    std::string file;
  };
  // The cases cover the short and the long option, and a format name in capitals. The warning says
  // -o even where --output was given.
  const Case cases[] = {
      {"scan --dry-run --region eu-west-1 -o table", "table"},
      {"convert " + scan + " --format csv --output CSV", "CSV"},
      {"iam-policy -o json", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The output names are relative, so a shell changes into the folder first, and exec makes the
    // status the program's own. The shell splits the command at spaces, so the scan path must
    // contain none.
    const auto r = testing_support::run_command(
        {"/bin/sh", "-c",
         "cd '" + folder.path().string() + "' && exec " + kTallymere + " " + c.command});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so the warning must be the only message. For the
    // second case it begins "Warning: -o CSV writes a file named 'CSV'".
    EXPECT_EQ(r.err, "Warning: -o " + c.file + " writes a file named '" + c.file +
                         "': -o names the file to write, not its format\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / c.file));
  }
  // Other names are written without a word.
  const auto r = testing_support::run_command(
      {kTallymere, "iam-policy", "-o", (folder.path() / "policy.json").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tallymere
