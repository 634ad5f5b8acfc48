// Whole scans through the tallymere program against fakeaws worlds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tests/support/fakeaws_process.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/run_command.h"
#include "world_scan.h"

namespace {

using tallymere::Json;
using tallymere::testing::FakeAwsServer;
using tallymere::testing_support::CommandResult;
using tallymere::testing_support::run_command;

// Starts a fakeaws server for a world file, runs the built program against it and checks exit
// status, standard error, the written report and the calls the server recorded. The server has to
// exist before the scan starts and live until its calls are read. The fixture gives each test its
// own folder and shields the program from the machine's AWS settings. Status 0 means a full scan,
// 3 a partial one, 1 a failed one and 2 bad usage. Some tests replace fakeaws with a small HTTP
// server or a closed port to see how a scan ends there.
const std::string kWorlds = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/";

// Reads the bytes unchanged, so the CR LF of CSV files and byte-for-byte comparisons hold. A file
// that cannot be opened gives an empty string, which then fails in the JSON parser.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScanE2eTest : public ::testing::Test {
 protected:
  // The process id and the test name make the path unique, so tests running at the same time do
  // not share files or delete each other's folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("tallymere-e2e-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // `tallymere scan` with the test rules; `on_terminal`: standard error on a terminal.
  CommandResult tallymere(std::vector<std::string> args, bool on_terminal = false) {
    args.insert(args.begin(), {TALLYMERE_BUILD_DIR "/bin/tallymere", "scan"});
    // An empty profile and two paths where no file exists keep the developer's own AWS settings
    // out of the scan. No endpoint is set here, unlike in scan_at.
    const std::map<std::string, std::string> env = {
        {"TALLYMERE_MODULE_PATH", TALLYMERE_BUILD_DIR "/tests/modules"},
        {"AWS_PROFILE", ""},
        {"NO_COLOR", "1"},
        {"AWS_CONFIG_FILE", (folder / "no-config").string()},
        {"AWS_SHARED_CREDENTIALS_FILE", (folder / "no-credentials").string()}};
    return on_terminal ? tallymere::testing_support::run_command_on_terminal(args, env)
                       : run_command(args, env);
  }
  // Builds a path in the test's folder and creates nothing, so it also serves for files that are
  // meant to be missing.
  std::string out(const std::string& name) const { return (folder / name).string(); }

  // A scan whose AWS calls go to `endpoint`, with keys that no machine setting replaces.
  CommandResult scan_at(const std::string& endpoint,
                        std::map<std::string, std::string> env = {}) const {
    // Inserting leaves existing keys alone, so a value the caller passed wins over the default
    // here.
    env.insert({{"TALLYMERE_MODULE_PATH", TALLYMERE_BUILD_DIR "/tests/modules"},
                {"AWS_ENDPOINT_URL", endpoint},
                {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                {"AWS_SECRET_ACCESS_KEY", "secret"},
                {"AWS_REGION", "us-east-1"},
                {"AWS_PROFILE", ""},
                {"AWS_CONFIG_FILE", out("no-config")},
                {"AWS_SHARED_CREDENTIALS_FILE", out("no-credentials")}});
    // The report path is fixed, which lets a test check that a failed scan wrote no scan.json.
    return run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "scan", "--rules", "TEST-VOL-001",
                        "-o", out("scan.json")},
                       env);
  }
};

TEST_F(ScanE2eTest, OneAccountInTwoRegionsInEveryFormat) {
  FakeAwsServer aws(kWorlds + "single.json");
  // The same scan runs once for each format, so the server records three times the calls of one
  // scan. The count at the end relies on this.
  for (const std::string format : {"json", "csv", "ndjson"}) {
    auto run = tallymere({"--region", "us-east-1", "--region", "eu-west-1", "--rules",
                          "TEST-VOL-001,TEST-BKT-001", "--tenant", "acme", "--format", format, "-o",
                          out("scan." + format)});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  Json envelope = Json::parse(read_file(out("scan.json")));
  EXPECT_EQ(envelope["tenant_id"], "acme");
  EXPECT_EQ(envelope["regions"], Json({"us-east-1", "eu-west-1"}));
  EXPECT_EQ(envelope["finding_count"], 4);
  EXPECT_EQ(envelope["total_monthly_waste_usd"], 13.8);  // 8 + 4 + 0.8 + 1
  EXPECT_EQ(envelope["failed_rules"], Json::array());
  std::vector<std::string> found;
  for (const Json& f : envelope["findings"])
    found.push_back(f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>() +
                    " " + f["region"].get<std::string>() + " " +
                    f["account_id"].get<std::string>());
  // The order counts, not just the content: us-east-1, named first on the command line, comes
  // before eu-west-1.
  EXPECT_EQ(found,
            (std::vector<std::string>{"TEST-BKT-001 old-logs us-east-1 111122223333",
                                      "TEST-VOL-001 vol-use1-a us-east-1 111122223333",
                                      "TEST-VOL-001 vol-use1-b us-east-1 111122223333",
                                      "TEST-VOL-001 vol-euw1,\"quoted\" eu-west-1 111122223333"}));

  const std::string csv = read_file(out("scan.csv"));
  // Five lines that each end in a line break split into six parts, the last one empty.
  EXPECT_EQ(tallymere::base::split(csv, '\n').size(), 6u);  // header, 4 rows, final CR LF
  // The identifier holds a comma and quotes, so the field must be quoted as a whole and each inner
  // quote doubled. Otherwise a reader would see extra columns.
  EXPECT_NE(csv.find(",\"vol-euw1,\"\"quoted\"\"\",ec2:volume,"), std::string::npos);

  auto lines = tallymere::base::split(read_file(out("scan.ndjson")), '\n');
  // Metadata, four findings, the summary and the empty part after the final line break make 7. The
  // summary is therefore at index 5.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(Json::parse(lines[0])["type"], "metadata");
  EXPECT_EQ(Json::parse(lines[5])["is_partial"], false);

  // Paged listings were followed: two DescribeVolumes pages in us-east-1.
  int volume_calls = 0;
  for (const Json& call : aws.calls())
    if (call.value("operation", "") == "DescribeVolumes" && call.value("region", "") == "us-east-1")
      ++volume_calls;
  // Three scans, one for each format, with two pages each. A scan that stopped after the first
  // page would give 3.
  EXPECT_EQ(volume_calls, 3 * 2);
}

TEST_F(ScanE2eTest, AReportReplacesTheOldFileWholeAndLeavesNothingBeside) {
  FakeAwsServer aws(kWorlds + "single.json");
  {
    // The inner block closes the stream, so the old content is on disk before the scan starts.
    std::ofstream old(out("scan.json"));
    old << std::string(100000, 'x');  // longer than the report: no tail may survive
  }
  const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Narrower than the usual permissions of a new file, so a replacement that did not carry them
  // over would show.
  std::filesystem::permissions(out("scan.json"), owner_only);
  auto run =
      tallymere({"--region", "eu-west-1", "--rules", "TEST-VOL-001", "-o", out("scan.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(read_file(out("scan.json")))["finding_count"], 1);
  // A report kept private stays private.
  EXPECT_EQ(std::filesystem::status(out("scan.json")).permissions(), owner_only);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A temporary file used while writing would appear here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"scan.json"});

  // A path that is no regular file is written as it is.
  run = tallymere({"--region", "eu-west-1", "--rules", "TEST-VOL-001", "-o", "/dev/stdout"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["finding_count"], 1);
}

TEST_F(ScanE2eTest, ARegionNamedTwiceIsScannedOnce) {
  FakeAwsServer aws(kWorlds + "single.json");
  auto run = tallymere({"--region", "eu-west-1", "--region", "eu-west-1", "--rules", "TEST-VOL-001",
                        "-o", out("scan.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  Json envelope = Json::parse(read_file(out("scan.json")));
  EXPECT_EQ(envelope["regions"], Json({"eu-west-1"}));
  // This region holds one matching volume, so scanning it twice would give 2 and double the waste.
  EXPECT_EQ(envelope["finding_count"], 1);
}

TEST_F(ScanE2eTest, ADeniedRuleIsAPartialScanWithThePermissionHint) {
  // A real rule, so that the permission table has its entry.
  auto installed = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "rules"});
  if (installed.out.find("AWS-NGW-001") == std::string::npos)
    GTEST_SKIP() << "idle NAT gateway rule not built";
  FakeAwsServer aws(kWorlds + "single.json");
  auto run = tallymere(
      {"--region", "eu-west-1", "--rules", "AWS-NGW-001,TEST-VOL-001", "-o", out("scan.json")});
  // One rule is refused and the other succeeds, which makes the scan partial: the report is still
  // written and the status is 3.
  EXPECT_EQ(run.status, 3) << run.err;
  Json envelope = Json::parse(read_file(out("scan.json")));
  ASSERT_EQ(envelope["failed_rules"].size(), 1u);
  const Json& failure = envelope["failed_rules"][0];
  EXPECT_EQ(failure["rule_id"], "AWS-NGW-001");
  EXPECT_EQ(failure["region"], "eu-west-1");
  const std::string error = failure["error"];
  EXPECT_NE(error.find("UnauthorizedOperation"), std::string::npos);
  // The message has three parts: the AWS error, the permissions the rule needs and a command that
  // prints a policy for them. The line breaks and indents are part of what is checked.
  EXPECT_NE(error.find("\n  Missing IAM permissions: "), std::string::npos);
  EXPECT_NE(error.find("ec2:DescribeNatGateways"), std::string::npos);
  EXPECT_NE(error.find("\n  Fix: tallymere iam-policy --rules AWS-NGW-001"), std::string::npos);
  EXPECT_EQ(envelope["finding_count"], 1);  // the other rule's finding is kept
  EXPECT_NE(run.err.find("AWS-NGW-001"), std::string::npos);
}

TEST_F(ScanE2eTest, AnOrganizationWithOneUnreachableMember) {
  FakeAwsServer aws(kWorlds + "org.json");
  auto run = tallymere({"--org", "--external-id", "ext-42", "--rules", "TEST-VOL-001,TEST-BKT-001",
                        "--format", "json", "-o", out("org.json")});
  EXPECT_EQ(run.status, 3) << run.err;
  Json envelope = Json::parse(read_file(out("org.json")));
  EXPECT_EQ(envelope["finding_count"], 3);  // two volumes and the member's bucket
  // Two accounts were scanned and have summaries. The third could not be entered, so it appears
  // among the failed accounts and not as a summary with no findings.
  ASSERT_EQ(envelope["account_summaries"].size(), 2u);
  ASSERT_EQ(envelope["failed_accounts"].size(), 1u);
  EXPECT_EQ(envelope["failed_accounts"][0]["account_id"], "333333333333");
  EXPECT_NE(envelope["failed_accounts"][0]["error"].get<std::string>().find(
                "Cannot assume role arn:aws:iam::333333333333:role/TallyMereReadOnly"),
            std::string::npos);
  std::vector<std::string> accounts;
  for (const Json& f : envelope["findings"]) accounts.push_back(f["account_id"]);
  // Sorted first, so the check does not depend on the order in which the accounts' findings are
  // listed.
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"111111111111", "222222222222", "222222222222"}));
  EXPECT_NE(run.err.find("FAILED"), std::string::npos);
  EXPECT_NE(run.err.find("Organization scan complete: 3 findings across 2 accounts"),
            std::string::npos);
}

// The last line written to a terminal, after the progress line's erasures.
std::string last_line(std::string err) {
  // The final line break goes first, or the search below would find it and return an empty line.
  if (err.ends_with('\n')) err.pop_back();
  // If no line break is left, the search gives npos, and adding 1 wraps to 0, so the whole text is
  // kept.
  err = err.substr(err.rfind('\n') + 1);
  const auto erased = err.rfind("\x1b[K");
  // The erase code is three bytes long: escape, bracket and K. What follows its last use is what
  // stays visible, so "working ESC[KScan complete" gives "Scan complete".
  return erased == std::string::npos ? err : err.substr(erased + 3);
}

// A person at a terminal reads one line at the end; a script reading standard error sees none.
TEST_F(ScanE2eTest, OnATerminalAScanEndsWithOneLineOfWhatItFoundAndWhereItWent) {
  struct Case {
    std::string world;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // The expected lines cover the plural and the singular, a report in a file and one on standard
  // output, and a partial scan. The failed account is mentioned only in the case that has one. In
  // the first case 8 + 4 + 0.8 + 1 gives $13.80.
  const Case cases[] = {
      {"single.json",
       {"--region", "us-east-1,eu-west-1", "--rules", "TEST-VOL-001,TEST-BKT-001", "-o",
        out("scan.json")},
       0,
       "Scan complete: 4 findings, $13.80/month of waste, 0 failed rule runs; JSON written to " +
           out("scan.json")},
      {"single.json",
       {"--region", "eu-west-1", "--rules", "TEST-VOL-001", "--format", "csv"},
       0,
       "Scan complete: 1 finding, $0.80/month of waste, 0 failed rule runs; CSV printed on "
       "standard output"},
      {"org.json",
       {"--org", "--external-id", "ext-42", "--rules", "TEST-VOL-001", "-o", out("org.json")},
       3,
       "Scan partial: 2 findings, $4.80/month of waste, 0 failed rule runs, 1 failed account; "
       "JSON written to " +
           out("org.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tallymere::base::join(c.args, " "));
    FakeAwsServer aws(kWorlds + c.world);
    // The same arguments run twice, first with standard error piped and then on a terminal, so the
    // closing line can depend on nothing else.
    const auto piped = tallymere(c.args);
    EXPECT_EQ(piped.status, c.status) << piped.err;
    const auto seen = tallymere(c.args, true);
    EXPECT_EQ(seen.status, c.status) << seen.err;
    EXPECT_TRUE(seen.err.ends_with("\n")) << seen.err;
    EXPECT_EQ(last_line(seen.err), c.line);
    EXPECT_EQ(piped.err.find(c.line), std::string::npos) << piped.err;
    // The capital letter matters: an organization scan does print "Organization scan complete" to
    // a pipe, and this search does not match it.
    EXPECT_EQ(piped.err.find("Scan "), std::string::npos) << piped.err;
  }
}

TEST_F(ScanE2eTest, RegionsAndExcludedAccountsTakeCommaLists) {
  {
    // The inner block ends this server before the one for the organization starts.
    FakeAwsServer aws(kWorlds + "single.json");
    auto run = tallymere({"--region", "us-east-1,eu-west-1", "--rules", "TEST-VOL-001,TEST-BKT-001",
                          "-o", out("scan.json")});
    ASSERT_EQ(run.status, 0) << run.err;
    Json envelope = Json::parse(read_file(out("scan.json")));
    EXPECT_EQ(envelope["regions"], Json({"us-east-1", "eu-west-1"}));
    EXPECT_EQ(envelope["finding_count"], 4);
  }
  // The member role has a path; the unreachable member is left out with one that is not there.
  FakeAwsServer org(kWorlds + "org.json");
  // Two accounts are excluded but just one is a member, hence the count of 1 in the message. With
  // the unreachable member left out nothing fails, so the status is 0 and not 3.
  auto run =
      tallymere({"--org", "--external-id", "ext-42", "--role-name", "scanners/TallyMereReadOnly",
                 "--exclude-account", "333333333333,444444444444", "--max-workers", "2", "--rules",
                 "TEST-VOL-001", "-o", out("org.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json envelope = Json::parse(read_file(out("org.json")));
  EXPECT_EQ(envelope["account_summaries"].size(), 2u);
  EXPECT_EQ(envelope["failed_accounts"], Json::array());
  EXPECT_NE(run.err.find("Excluded 1 account(s)"), std::string::npos) << run.err;
}

TEST_F(ScanE2eTest, BadInputEndsBeforeAnyAwsCall) {
  FakeAwsServer aws(kWorlds + "single.json");
  // Valid JSON, but with a number where the rule's settings should be, so the check of its shape
  // has to catch it.
  std::ofstream(out("bad.json")) << "{\"AWS-EC2-001\": 3}";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The second case puts a valid region before the wrong one, so the whole list has to be checked
  // before the scan begins. The -o case names a folder that does not exist, which must also be
  // noticed before AWS is asked.
  const Case cases[] = {
      {{"--rules", "NOPE-001"}, "NOPE-001"},
      {{"--rules", "TEST-VOL-001", "--region", "eu-west-1", "--region", "Mars"}, "Mars"},
      {{"--rules", "TEST-VOL-001", "--thresholds", out("missing.json")}, "missing.json"},
      {{"--rules", "TEST-VOL-001", "--thresholds", out("bad.json")}, "AWS-EC2-001"},
      {{"--rules", "TEST-VOL-001", "--org", "--max-workers", "0"}, "--max-workers"},
      {{"--rules", "TEST-VOL-001", "-o", out("no/such/folder/x.json")}, "x.json"},
      // The options of an organisation scan need --org, and take only names AWS accepts.
      {{"--rules", "TEST-VOL-001", "--role-name", "Scanner"}, "--role-name needs --org"},
      {{"--rules", "TEST-VOL-001", "--external-id", "ext-42"}, "--external-id needs --org"},
      {{"--rules", "TEST-VOL-001", "--exclude-account", "123456789012"},
       "--exclude-account needs --org"},
      {{"--rules", "TEST-VOL-001", "--max-workers", "3"}, "--max-workers needs --org"},
      {{"--rules", "TEST-VOL-001", "--org", "--role-name", "a b"}, "Not a role name: 'a b'"},
      {{"--rules", "TEST-VOL-001", "--org", "--role-name", "path//Scanner"}, "Not a role name"},
      {{"--rules", "TEST-VOL-001", "--org", "--exclude-account", "123456789012,12"},
       "Not an account id in --exclude-account: '12'"},
      // A plan of an organisation scan would need its accounts listed through AWS.
      {{"--rules", "TEST-VOL-001", "--org", "--dry-run", "--region", "eu-west-1"},
       "tallymere plan --region R --accounts N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tallymere::base::join(c.args, " "));
    auto run = tallymere(c.args);
    EXPECT_EQ(run.status, 2);
    // One line break means one line of error, with no stack of messages and no usage text after
    // it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // The same server stays up through all the cases, so the zero covers every run, the identity
  // call included.
  EXPECT_EQ(aws.calls().size(), 0u);
}

// The JSON example that follows `after` on the first line holding it, up to that line's last "}".
std::string example_after(const std::string& text, const std::string& after) {
  const std::size_t at = text.find(after);
  if (at == std::string::npos) return "";
  const std::size_t start = text.find('{', at), end = text.rfind('}', text.find('\n', at));
  return start < end ? text.substr(start, end - start + 1) : "";
}

TEST_F(ScanE2eTest, ThresholdsNoRuleReadsAreWarnedAboutOnceEach) {
  // The examples come from the real help text and README, so one that names a removed rule or
  // setting fails this test.
  const std::string help =
      run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "scan", "--help"}).out;
  const std::string readme = read_file(TALLYMERE_SOURCE_DIR "/README.md");
  struct Case {
    std::string name, thresholds;
    std::vector<std::string> warnings;  // after "Warning: <file>: "
  };
  // The two printed examples expect no warning at all. The bracketed name must come out unchanged,
  // not be taken for terminal markup.
  const Case cases[] = {
      {"the help's example", example_after(help, "--thresholds"), {}},
      {"the README's example", example_after(readme, "| `--thresholds FILE` |"), {}},
      {"an unknown rule",
       R"({"AWS-EC2-01": {"idle_days": 14}})",
       {"no installed rule is named AWS-EC2-01; its settings are ignored (tallymere rules lists "
        "the rules)"}},
      {"a setting the rule does not read",
       R"({"AWS-EC2-001": {"cpu_threshold": 3, "idle_days": 14}})",
       {"AWS-EC2-001 has no setting 'cpu_threshold', which is ignored (its settings: "
        "idle_days)"}},
      {"a rule without settings",
       R"({"TEST-VOL-001": {"days": 3, "[bold]": 1}})",
       {"TEST-VOL-001 has no setting 'days', which is ignored (it has none)",
        "TEST-VOL-001 has no setting '[bold]', which is ignored (it has none)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops when an example was not found in its text. An empty file would otherwise be tested in
    // its place.
    ASSERT_FALSE(c.thresholds.empty());
    std::ofstream(out("thresholds.json"), std::ios::trunc) << c.thresholds;
    // A dry run needs no server and still checks the file. Only AWS-EC2-001 is selected, yet
    // settings of TEST-VOL-001 are warned about as well, so the check covers rules outside the
    // selection.
    auto run = tallymere({"--dry-run", "--region", "us-east-1", "--rules", "AWS-EC2-001",
                          "--thresholds", out("thresholds.json")});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected;
    for (const auto& warning : c.warnings)
      expected += "Warning: " + out("thresholds.json") + ": " + warning + "\n";
    // Compared as a whole, so an additional, repeated or reordered warning fails too.
    EXPECT_EQ(run.err, expected);
  }

  // A scan of two regions warns once, and the rule runs.
  FakeAwsServer aws(kWorlds + "single.json");
  std::ofstream(out("thresholds.json"), std::ios::trunc) << R"({"TEST-VOL-001": {"days": 3}})";
  auto run = tallymere({"--region", "us-east-1", "--region", "eu-west-1", "--rules", "TEST-VOL-001",
                        "--thresholds", out("thresholds.json"), "-o", out("scan.json")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The notice about the age of the prices may also appear in a real scan, so it is removed before
  // the lines are counted.
  const std::string warnings = tallymere::testing_support::err_besides_price_age(run.err);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << run.err;
  // Two volumes in us-east-1 and one in eu-west-1: the ignored setting does not stop the rule in
  // either region.
  EXPECT_EQ(Json::parse(read_file(out("scan.json")))["finding_count"], 3);
}

TEST_F(ScanE2eTest, ExpiredCredentialsEndWithTheCredentialError) {
  FakeAwsServer aws(kWorlds + "single.json");
  // Calls the program directly because the fixture's helper takes no extra environment. The wrong
  // secret makes the server reject the signature of the request.
  auto run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "scan", "--rules", "TEST-VOL-001"},
                         {{"TALLYMERE_MODULE_PATH", TALLYMERE_BUILD_DIR "/tests/modules"},
                          {"AWS_SECRET_ACCESS_KEY", "not-the-secret"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("SignatureDoesNotMatch"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ScanE2eTest, AnEndpointThatAnswersAWebPageEndsTheScanWithTheParserError) {
  // A captive portal or proxy that answers every request with its own page.
  httplib::Server portal;
  // The pattern matches any path, so the program gets this page whatever it asks for.
  portal.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Sign in to continue</p></body>"
        "</html>",
        "text/html");
  });
  // The port is bound before the thread starts, so its number is known when the endpoint is built.
  const int port = portal.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { portal.listen_after_bind(); });
  auto run = scan_at("http://127.0.0.1:" + std::to_string(port));
  // The server must be stopped before the join, which would otherwise wait forever for the
  // listening thread.
  portal.stop();
  serving.join();
  EXPECT_EQ(run.status, 1) << run.err;
  // The HTTP status is 200, so the failure can be seen only in the body. The message names both
  // the root element that came and the one expected.
  EXPECT_NE(run.err.find("Unable to parse the GetCallerIdentity response (HTTP 200): the answer "
                         "is a <html> document, not <GetCallerIdentityResponse>"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(out("scan.json")));
}

TEST_F(ScanE2eTest, AnEndpointThatCannotServeTheScanEndsItWithOneLine) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string line;  // the start of the one line on standard error
    std::map<std::string, std::string> env;
  };
  // A port nothing is expected to listen on, so the connection is refused at once.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(tallymere::testing_support::free_loopback_port());
  // An endpoint whose every answer is larger than the scan is told to read.
  httplib::Server flood;
  flood.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    // 5000 bytes of blanks against the limit of 1000 set in the second case. The size has to be
    // reported, not a parser error about blank text.
    res.set_content(std::string(5000, ' '), "text/xml");
  });
  const std::string flooding =
      "http://127.0.0.1:" + std::to_string(flood.bind_to_any_port("127.0.0.1"));
  std::thread serving([&] { flood.listen_after_bind(); });
  const std::vector<Case> cases = {
      {"nothing listens",
       refused,
       "Error: Could not connect to the endpoint URL: \"" + refused + "/\": ",
       {}},
      {"an answer beyond the size limit",
       flooding,
       "Error: Unable to parse the GetCallerIdentity response (HTTP 200): the answer of " +
           flooding +
           "/ is larger than 1000 bytes, the most tallymere reads "
           "(TALLYMERE_AWS_MAX_ANSWER_BYTES)\n",
       {{"TALLYMERE_AWS_MAX_ANSWER_BYTES", "1000"}}},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    // A single attempt, so that the refused connection is not retried and the test stays short.
    env["AWS_MAX_ATTEMPTS"] = "1";
    const auto run = scan_at(c.endpoint, env);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    // Only the start is compared, because the refused connection's line goes on with a reason that
    // is not fixed here.
    EXPECT_TRUE(run.err.starts_with(c.line)) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(out("scan.json"))) << c.name;
  }
  flood.stop();
  serving.join();
}

TEST_F(ScanE2eTest, ADryRunPrintsThePlanAndCallsNothing) {
  FakeAwsServer aws(kWorlds + "single.json");
  auto run = tallymere({"--dry-run", "--region", "eu-west-1", "--rules", "TEST-VOL-001"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json plan = Json::parse(run.out);
  EXPECT_EQ(plan["regions"], Json({"eu-west-1"}));
  EXPECT_EQ(plan["profile"], "quick");
  EXPECT_EQ(aws.calls().size(), 0u);

  // The scan profile is named in the plan; --output takes the plan like any other output.
  const std::string out = ::testing::TempDir() + "plan.json";
  run = tallymere({"--dry-run", "--region", "eu-west-1", "--rules", "TEST-VOL-001",
                   "--scan-profile", "deep", "--output", out});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream file(out);
  plan = Json::parse(file);
  EXPECT_EQ(plan["profile"], "deep");
  // The server's record covers both runs so far, so neither the printed plan nor the one written
  // to a file made a call.
  EXPECT_EQ(aws.calls().size(), 0u);

  // A plan is JSON whatever --format asks: said, and the plan printed all the same.
  run = tallymere(
      {"--dry-run", "--region", "eu-west-1", "--rules", "TEST-VOL-001", "--format", "csv"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["regions"], Json({"eu-west-1"}));
  // The warning goes to standard error, so standard output stays pure JSON, as parsed just above.
  EXPECT_EQ(run.err, "Warning: --format csv is ignored: a dry run prints its plan as JSON\n");
  // JSON asked for in capitals is what the plan is: nothing to say.
  run = tallymere(
      {"--dry-run", "--region", "eu-west-1", "--rules", "TEST-VOL-001", "--format", "JSON"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // Without --region the scan would find the enabled regions through AWS: a usage error.
  run = tallymere({"--dry-run", "--rules", "TEST-VOL-001"});
  // Bad usage, not a failed scan: the plan is refused before anything is printed or asked of AWS.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Error: A dry run needs the regions named with --region: finding the "
                         "account's enabled regions would call AWS"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(aws.calls().size(), 0u);
}

// One scan kept in several formats: the saved JSON converts to the others with the same
// findings, and back to itself byte for byte.
TEST_F(ScanE2eTest, ASavedScanConvertsToEveryFormatWithItsOwnFindings) {
  FakeAwsServer aws(kWorlds + "single.json");
  auto run = tallymere({"--region", "us-east-1", "--region", "eu-west-1", "--rules",
                        "TEST-VOL-001,TEST-BKT-001", "--remediation", "-o", out("scan.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string saved = read_file(out("scan.json"));
  const Json envelope = Json::parse(saved);
  // Converting works from the saved file alone: the test module path is not set, although the
  // findings come from rules in those modules.
  auto convert = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TALLYMERE_BUILD_DIR "/bin/tallymere", "convert"});
    return run_command(args);
  };
  for (const std::string format : {"json", "csv", "ndjson"}) {
    run = convert({out("scan.json"), "--format", format, "-o", out("converted." + format)});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // Equal bytes mean that key order, number format and spacing all survive being read and written
  // again.
  EXPECT_EQ(read_file(out("converted.json")), saved);
  const auto rows = tallymere::base::split(read_file(out("converted.csv")), '\n');
  const auto lines = tallymere::base::split(read_file(out("converted.ndjson")), '\n');
  // With four findings this is 6 rows and 7 lines. The counts also show that no CSV field holds a
  // line break, which would split a row in two. They stop the test before the loop could read past
  // the end.
  ASSERT_EQ(rows.size(), envelope["findings"].size() + 2);   // header, rows, final break
  ASSERT_EQ(lines.size(), envelope["findings"].size() + 3);  // metadata, findings, summary
  for (std::size_t i = 0; i < envelope["findings"].size(); ++i) {
    const std::string id = envelope["findings"][i]["finding_id"];
    // The header and the metadata line come first, so finding i is at i + 1 in both files. The
    // identifier is the first CSV column.
    EXPECT_TRUE(rows[i + 1].starts_with(id + ",")) << rows[i + 1];
    EXPECT_EQ(Json::parse(lines[i + 1])["finding_id"], id);
  }
  // Standard output without -o; a file that is no scan fails; a bad format is bad usage.
  run = convert({out("scan.json"), "--format", "csv"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, read_file(out("converted.csv")));
  run = convert({out("converted.csv"), "--format", "json"});
  // The file was given correctly but its content is no scan, hence 1. The unknown format below is
  // a wrong command line, hence 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("The scan file " + out("converted.csv") + " is not JSON"),
            std::string::npos)
      << run.err;
  run = convert({out("scan.json"), "--format", "xml"});
  EXPECT_EQ(run.status, 2);
}

}  // namespace
