// `tallymere narrative` as a user runs it: a saved scan's narrative by rules or by a language
// model served by a stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tallymere/base/files.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/wire_testing.h"
#include "tests/support/run_command.h"
#include "tests/support/tls_server.h"

namespace tallymere {
namespace {

namespace fs = std::filesystem;
using providers::aws::wire::testing::LocalServer;
using testing_support::run_command;

const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";
const std::string kScan = TALLYMERE_SOURCE_DIR "/tests/e2e/scans/demo-scan.json";
const std::string kKey = "sk-ant-cli-SECRET-key";

std::string demo_narrative() {
  return *base::read_file(TALLYMERE_SOURCE_DIR "/tests/e2e/scans/demo-narrative.txt");
}

TEST(NarrativeCommand, RuleBasedNarrativeOfTheDemoScan) {
  auto text = run_command({kTallymere, "narrative", kScan}, {{"ANTHROPIC_API_KEY", ""}});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, demo_narrative());
  EXPECT_EQ(text.err, "");

  auto json = run_command({kTallymere, "narrative", kScan, "--format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const Json sections = base::parse_json(json.out);
  EXPECT_EQ(sections["headline"], demo_narrative().substr(0, demo_narrative().find('\n')));
  EXPECT_TRUE(sections["account_breakdown"].is_null());
  EXPECT_EQ(sections["recommendations"].size(), 1u);
}

TEST(NarrativeCommand, AFileThatIsNoScanGivesOneErrorLine) {
  const fs::path dir = fs::temp_directory_path() / ("tallymere-narrative-" + base::new_uuid4());
  fs::create_directories(dir);
  const std::string not_json = (dir / "notes.json").string(), not_scan = (dir / "a.json").string();
  std::ofstream(not_json) << "findings: none";
  std::ofstream(not_scan) << R"({"tenant_id": "t", "provider": 1})";
  struct Case {
    std::string path, fault;
  };
  const Case cases[] = {
      {(dir / "missing.json").string(), "missing or unreadable"},
      {dir.string(), "missing or unreadable"},
      {not_json, "is not JSON"},
      {not_scan, "is not a tallymere scan: field 'provider' must be a string, got number"},
  };
  for (const Case& c : cases) {
    auto r = run_command({kTallymere, "narrative", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
  }
  fs::remove_all(dir);
}

TEST(NarrativeCommand, APartialScanWarnsOnStandardErrorAndKeepsItsNarrative) {
  const fs::path dir = fs::temp_directory_path() / ("tallymere-narrative-" + base::new_uuid4());
  fs::create_directories(dir);
  Json scan = base::parse_json(*base::read_file(kScan));
  scan["failed_rules"] = Json::array(
      {{{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}, {"error", "AccessDenied"}},
       {{"rule_id", "AWS-EBS-001"}, {"region", "us-east-1"}, {"error", "AccessDenied"}}});
  const std::string partial = (dir / "partial.json").string();
  std::ofstream(partial) << scan.dump();

  auto r = run_command({kTallymere, "narrative", partial}, {{"ANTHROPIC_API_KEY", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, demo_narrative());  // the narrative's own text does not change
  EXPECT_EQ(r.err,
            "Warning: Partial scan: 2 failed rule run(s), 0 failed account(s). Findings may be "
            "missing.\n");
  fs::remove_all(dir);
}

// The Messages API on 127.0.0.1, answering every request with one status and body.
class StandIn {
 public:
  StandIn(int status, Json body) {
    server_.http().Post("/v1/messages",
                        [=, this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mutex_);
                          keys_.push_back(req.get_header_value("x-api-key"));
                          res.status = status;
                          res.set_content(body.dump(), "application/json");
                        });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  LocalServer server_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

const Json kNarrative = {{"headline", "[bold]Model[/bold] headline \u2014 $1"},
                         {"opening", "O"},
                         {"category_breakdown", "C"},
                         {"top_finding", "T"},
                         {"maturity_assessment", "M"},
                         {"recommendations", {"one"}},
                         {"pricing_caveat", "P"}};

Json message_with(const Json& narrative) {
  return {{"content", {{{"type", "text"}, {"text", narrative.dump()}}}}};
}

TEST(NarrativeCommand, ModelNarrativeThroughTheStandIn) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  StandIn stand_in(200, message_with(kNarrative));
  auto r = run_command({kTallymere, "narrative", kScan, "--ai-narrative", "--model", "m1"},
                       {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", stand_in.url()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The model's text is data: printed as it is, its brackets never read as markup.
  EXPECT_EQ(r.out,
            "[bold]Model[/bold] headline \u2014 $1\n\nO\n\nCategory Breakdown\nC\n\nTop Finding\n"
            "T\n\nMaturity Assessment\nM\n\nRecommendations\n  1. one\n\nNote\nP\n");
  EXPECT_EQ(stand_in.keys(), std::vector<std::string>{kKey});
}

TEST(NarrativeCommand, ControlCharactersOfTheModelsReplyPrintAsEscapes) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  Json narrative = kNarrative;
  narrative["headline"] = "\x1b[31mRed\x1b[0m\rForged";
  narrative["opening"] = "two\nlines\ttab\x07";
  narrative["recommendations"] = {"C1 \xc2\x9b control"};
  StandIn stand_in(200, message_with(narrative));
  const std::vector<std::string> command = {kTallymere, "narrative", kScan, "--ai-narrative"};
  const std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", kKey},
                                                  {"ANTHROPIC_BASE_URL", stand_in.url()}};
  auto text = run_command(command, env);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.substr(0, text.out.find("\n\nCategory Breakdown")),
            "\\x1b[31mRed\\x1b[0m\\rForged\n\ntwo\nlines\\ttab\\x07");
  EXPECT_NE(text.out.find("  1. C1 \\x9b control\n"), std::string::npos) << text.out;

  // The JSON output keeps the reply's text as it is.
  std::vector<std::string> json_command = command;
  json_command.insert(json_command.end(), {"--format", "json"});
  auto json = run_command(json_command, env);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(base::parse_json(json.out)["headline"], narrative["headline"]);
}

TEST(NarrativeCommand, AFailingModelFallsBackToTheRules) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  StandIn stand_in(529, {{"type", "error"},
                         {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  auto r = run_command({kTallymere, "narrative", kScan, "--ai-narrative", "--timeout", "5"},
                       {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", stand_in.url()}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, demo_narrative());
  EXPECT_NE(
      r.err.find("Language-model narrative failed: Anthropic API error: HTTP 529: Overloaded"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

TEST(NarrativeCommand, TheModelNeedsAKey) {
  StandIn stand_in(200, message_with(kNarrative));
  auto r = run_command({kTallymere, "narrative", kScan, "--ai-narrative"},
                       {{"ANTHROPIC_BASE_URL", stand_in.url()}, {"ANTHROPIC_API_KEY", ""}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: --ai-narrative needs an Anthropic API key in the environment "
                       "variable ANTHROPIC_API_KEY"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(stand_in.keys().empty());
}

TEST(NarrativeCommand, ConfigurationAndTransportFaultsOfTheModelInOneLine) {
  if (!TALLYMERE_HAS_ANTHROPIC_CLIENT) GTEST_SKIP() << "built without the client module";
  testing_support::TlsServer untrusted;
  struct Case {
    std::string base_url;
    int status;
    std::string line;  // the start of the one line on standard error
    std::vector<std::string> words;
    std::string max_answer_bytes = "";  // the size limit's setting ("": unset)
  };
  const Case cases[] = {
      // The key would travel in clear: a mistake in the settings, refused before any request.
      {"http://api.example.com",
       2,
       "Error: ANTHROPIC_BASE_URL must use https unless it names a loopback address",
       {}},
      {"ftp://127.0.0.1", 2, "Error: ANTHROPIC_BASE_URL: Invalid URL 'ftp://127.0.0.1'", {}},
      {untrusted.url(),
       2,
       "Error: TALLYMERE_AWS_MAX_ANSWER_BYTES must be a positive number, got 'soon'\n",
       {},
       "soon"},
      {untrusted.url(),
       3,
       "Language-model narrative failed: Anthropic API error: SSL validation failed for " +
           untrusted.url(),
       {"certificate could not be verified", "AWS_CA_BUNDLE",
        "; showing the rule-based narrative"}},
  };
  for (const Case& c : cases) {
    auto r = run_command({kTallymere, "narrative", kScan, "--ai-narrative"},
                         {{"ANTHROPIC_API_KEY", kKey},
                          {"ANTHROPIC_BASE_URL", c.base_url},
                          {"AWS_CA_BUNDLE", ""},
                          {"TALLYMERE_AWS_MAX_ANSWER_BYTES", c.max_answer_bytes}});
    EXPECT_EQ(r.status, c.status) << c.base_url << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& word : c.words) EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.status == 3 ? demo_narrative() : "");
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
  }
}

// A build without the client module: the binary and every module but the client, laid out as
// the build lays them out.
TEST(NarrativeCommand, WithoutTheClientModuleTheHintNamesTheBuildOption) {
  const fs::path root = fs::temp_directory_path() / ("tallymere-noclient-" + base::new_uuid4());
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib/tallymere");
  fs::copy_file(kTallymere, root / "bin/tallymere");
  for (const auto& entry : fs::directory_iterator(TALLYMERE_BUILD_DIR "/lib/tallymere"))
    if (entry.path().filename() != "tallymere.output.anthropic_client.so")
      fs::create_symlink(entry.path(), root / "lib/tallymere" / entry.path().filename());
  StandIn stand_in(200, message_with(kNarrative));
  auto r = run_command({(root / "bin/tallymere").string(), "narrative", kScan, "--ai-narrative"},
                       {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", stand_in.url()}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, demo_narrative());
  EXPECT_NE(r.err.find("--ai-narrative requires the Anthropic client module"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("-DTALLYMERE_ANTHROPIC_CLIENT=ON"), std::string::npos) << r.err;
  EXPECT_TRUE(stand_in.keys().empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tallymere
