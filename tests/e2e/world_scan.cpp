/*
 * Runs the built tallymere program for the end-to-end tests and reads back what it wrote. The
 * fixture's constructor makes a temporary folder and its destructor removes it; scan and
 * scan_account both go through run_scan, which writes scan.json there, and envelope parses that
 * file. A scan therefore has to come before envelope, and a second scan in one test writes to the
 * same path.
 */
#include "world_scan.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace tallymere::testing_support {

std::set<std::string> installed_rules() {
  const CommandResult run =
      run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "rules", "--format", "json"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> rules;
  for (const Json& rule : Json::parse(run.out)) rules.insert(rule["rule_id"].get<std::string>());
  return rules;
}

std::string err_besides_price_age(const std::string& err) {
  const std::string warning = "WARNING tallymere.pricing.snapshot: The price snapshot ";
  const auto start = err.find(warning);
  // The warning counts only at the start of a line; anywhere else the text is returned whole.
  if (start == std::string::npos || (start > 0 && err[start - 1] != '\n')) return err;
  const auto end = err.find('\n', start);
  // Cuts out just that line with its newline: "a\nWARNING...\nb\n" becomes "a\nb\n".
  return err.substr(0, start) + (end == std::string::npos ? "" : err.substr(end + 1));
}

// The process id and the test name keep tests that run at the same time out of each other's
// folders.
WorldScanTest::WorldScanTest()
    : folder(std::filesystem::temp_directory_path() /
             ("tallymere-e2e-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
  std::filesystem::create_directories(folder);
}

WorldScanTest::~WorldScanTest() { std::filesystem::remove_all(folder); }

CommandResult WorldScanTest::scan(const std::string& rules, const std::vector<std::string>& extra,
                                  std::map<std::string, std::string> env) const {
  return run_scan({"--region", "us-east-1", "--region", "eu-west-1", "--rules", rules}, extra,
                  std::move(env));
}

CommandResult WorldScanTest::scan_account(const std::vector<std::string>& extra,
                                          std::map<std::string, std::string> env) const {
  return run_scan({}, extra, std::move(env));
}

CommandResult WorldScanTest::run_scan(const std::vector<std::string>& selection,
                                      const std::vector<std::string>& extra,
                                      std::map<std::string, std::string> env) const {
  std::vector<std::string> args{TALLYMERE_BUILD_DIR "/bin/tallymere", "scan", "-o",
                                (folder / "scan.json").string()};
  args.insert(args.end(), selection.begin(), selection.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // insert does not replace existing keys, so a value the caller passed in `env` wins over these
  // defaults.
  env.insert({{"AWS_PROFILE", ""},
              {"TALLYMERE_PRICE_SNAPSHOT", ""},
              {"AWS_CONFIG_FILE", (folder / "no-config").string()},
              {"AWS_SHARED_CREDENTIALS_FILE", (folder / "no-credentials").string()}});
  return run_command(args, env);
}

Json WorldScanTest::envelope() const {
  std::ifstream in(folder / "scan.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

}  // namespace tallymere::testing_support
