// `tallymere report` as a user runs it: the four documents of a saved scan, and the failures
// that must leave no document behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tallymere/base/files.h"
#include "tallymere/base/json.h"
#include "tests/support/document_readers.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere {
namespace {

namespace fs = std::filesystem;
using testing_support::run_command;
using testing_support::TempFolder;

// Runs the report subcommand on a saved scan and checks exit status, standard error and the files
// left in a temporary folder. Most tests build the command for four documents with report_command,
// then count the folder's entries and read the documents back. Tests that need a different scan
// edit a parsed copy and save it as a new file, so the shared test data stays as it is. The
// Anthropic key is emptied or replaced where a run could otherwise pick one up from the machine.
const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";
const std::string kScan = TALLYMERE_SOURCE_DIR "/src/tallymere/output/testdata/report_scan.json";

// The program is a parameter so that a copy installed elsewhere can be run with the same
// arguments. The four file names are fixed here, and the tests look them up in the output folder.
std::vector<std::string> report_command(const std::string& program, const std::string& scan,
                                        const fs::path& out) {
  return {program,
          "report",
          scan,
          "--pdf",
          (out / "report.pdf").string(),
          "--summary-pdf",
          (out / "summary.pdf").string(),
          "--html",
          (out / "report.html").string(),
          "--executive-html",
          (out / "executive.html").string()};
}

// Counts the direct entries of the folder, subfolders included, without going into them. A
// temporary file left behind would raise the count.
std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(ReportCommand, OnATerminalItNamesTheDocumentsItWrote) {
  const TempFolder out("tallymere-report");
  // Colour is switched off because the message is compared as a whole, and escape codes would
  // break the match. The paths are expected in the order of the options.
  const auto r =
      testing_support::run_command_on_terminal(report_command(kTallymere, kScan, out.path()),
                                               {{"ANTHROPIC_API_KEY", ""}, {"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto in = [&](const char* name) { return (out.path() / name).string(); };
  EXPECT_EQ(r.err, "Wrote " + in("report.pdf") + ", " + in("summary.pdf") + ", " +
                       in("report.html") + ", " + in("executive.html") + "\n");
}

TEST(ReportCommand, WritesTheFourDocumentsOfASavedScan) {
  const TempFolder out("tallymere-report");
  const auto r =
      run_command(report_command(kTallymere, kScan, out.path()), {{"ANTHROPIC_API_KEY", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Standard error is piped here, unlike in the terminal test, so the list of written documents
  // must not appear.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files_in(out.path()), 4u);  // nothing left beside them

  const std::string report = *base::read_file((out.path() / "report.pdf").string());
  EXPECT_GT(testing_support::pdf_pages(report), 1);
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // title is the first line of the text.
  EXPECT_EQ(testing_support::pdf_text(report).rfind("TallyMere Cloud Waste Report\n", 0), 0u);
  const std::string summary = *base::read_file((out.path() / "summary.pdf").string());
  EXPECT_EQ(testing_support::pdf_pages(summary), 1);
  for (const char* page : {"report.html", "executive.html"}) {
    const std::string html = *base::read_file((out.path() / page).string());
    EXPECT_EQ(testing_support::html5lib_error(html), "") << page;
    EXPECT_NE(html.find("acme"), std::string::npos) << page;
  }
}

TEST(ReportCommand, APartialScanWarnsAndEachHtmlPageShowsTheNotice) {
  const TempFolder out("tallymere-report");
  Json scan = base::parse_json(*base::read_file(kScan));
  // The numbers of entries set here, one rule run and two accounts, are the 1 and the 2 in the
  // notice expected below.
  scan["failed_rules"] = Json::array(
      {{{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}, {"error", "AccessDenied"}}});
  scan["failed_accounts"] =
      Json::array({{{"account_id", "222233334444"}}, {{"account_id", "333344445555"}}});
  // The edited scan gets a folder of its own, so that it does not count among the four documents.
  const fs::path partial = out.path() / "scans" / "partial.json";
  fs::create_directories(partial.parent_path());
  std::ofstream(partial) << scan.dump();
  const fs::path documents = out.path() / "documents";
  fs::create_directories(documents);

  const auto r = run_command(report_command(kTallymere, partial.string(), documents),
                             {{"ANTHROPIC_API_KEY", ""}});
  const std::string notice =
      "Partial scan: 1 failed rule run(s), 2 failed account(s). Findings may be missing.";
  // A partial scan still gives complete documents, so the status stays 0 and the gap shows in the
  // warning and the notice.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: " + notice + "\n");
  EXPECT_EQ(files_in(documents), 4u);
  for (const char* page : {"report.html", "executive.html"}) {
    const std::string html = *base::read_file((documents / page).string());
    EXPECT_NE(html.find("<p class=\"partial-scan\" role=\"alert\">" + notice + "</p>"),
              std::string::npos)
        << page;
  }
}

TEST(ReportCommand, FailuresLeaveNoDocument) {
  const TempFolder out("tallymere-report");
  const std::string not_scan = (out.path() / "notes.json").string();
  // Valid JSON that lacks the shape of a scan, so the refusal comes from the content and not from
  // the parser. It is also the one file the folder may hold after each case.
  std::ofstream(not_scan) << R"({"tenant_id": "t"})";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string message;
  };
  const std::string pdf = (out.path() / "report.pdf").string();
  // Status 2 stands for a wrong command line and 1 for a scan file that cannot be used. The second
  // case gives two documents the same path, where one would overwrite the other.
  const Case cases[] = {
      {{kTallymere, "report", kScan}, 2, "Name at least one document to write"},
      {{kTallymere, "report", kScan, "--pdf", pdf, "--html", pdf}, 2, "--html names " + pdf},
      {{kTallymere, "report", kScan, "--pdf", pdf, "--ai-narrative"}, 2, "ANTHROPIC_API_KEY"},
      {{kTallymere, "report", not_scan, "--pdf", pdf}, 1, "is not a tallymere scan"},
      {{kTallymere, "report", (out.path() / "missing.json").string(), "--pdf", pdf},
       1,
       "missing or unreadable"},
  };
  // The cases share one folder, so a document left by one of them would fail the count there and
  // in the cases after it.
  for (const Case& c : cases) {
    const auto r = run_command(c.argv, {{"ANTHROPIC_API_KEY", ""}});
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(files_in(out.path()), 1u) << c.message;  // only the file that is no scan
  }
}

TEST(ReportCommand, AFailedModelLeavesTheRuleBasedNarrativeAndStatusThree) {
  const TempFolder out("tallymere-report");
  // Nothing is expected to listen on this port, so the request to the model fails on the machine
  // itself and no outside service is reached.
  const std::string port = std::to_string(testing_support::free_loopback_port());
  const auto r = run_command(
      {kTallymere, "report", kScan, "--executive-html", (out.path() / "executive.html").string(),
       "--ai-narrative"},
      {{"ANTHROPIC_API_KEY", "sk-test-key"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port}});
  // Status 3 tells a script that the document exists but the model's part of it is missing.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The key must not leak into the error text.
  EXPECT_EQ(r.err.find("sk-test-key"), std::string::npos);
  const std::string html = *base::read_file((out.path() / "executive.html").string());
  EXPECT_NE(html.find("TallyMere identified 22 cloud waste findings"), std::string::npos);
}

// An account summary that names no account (its "account_id" empty or missing) is passed
// over: the documents name the accounts the other summaries name, else the findings' ones.
TEST(ReportCommand, ReadsAccountSummariesThatNameNoAccount) {
  const TempFolder out("tallymere-report");
  const std::string scan_file = (out.path() / "scan.json").string();
  const Json scan = base::parse_json(*base::read_file(kScan));
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string accounts;  // as the HTML report lists them
  };
  // With no usable identifier left, the list falls back to the two accounts of the findings. With
  // one of two emptied, the remaining summary is enough and 222233334444 stands alone. The last
  // case removes the key itself, so a missing identifier is covered as well as an empty one.
  const Case cases[] = {
      {"every identifier empty",
       [](Json& summaries) {
         for (Json& s : summaries) s["account_id"] = "";
       },
       "111122223333 222233334444"},
      {"one of two empty", [](Json& summaries) { summaries[0]["account_id"] = ""; },
       "222233334444"},
      {"a single summary without one",
       [](Json& summaries) {
         summaries.erase(1);
         summaries[0].erase("account_id");
       },
       "111122223333 222233334444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's edits do not carry over into the next.
    Json changed = scan;
    c.change(changed["account_summaries"]);
    std::ofstream(scan_file, std::ios::trunc) << changed.dump();
    const auto r =
        run_command(report_command(kTallymere, scan_file, out.path()), {{"ANTHROPIC_API_KEY", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string html = *base::read_file((out.path() / "executive.html").string());
    // The page writes a space after the last account too, which is why the pattern has one before
    // the closing tag.
    EXPECT_NE(html.find("<p>Accounts: " + c.accounts + " </p>"), std::string::npos) << html;
    const auto narrative = run_command({kTallymere, "narrative", scan_file});
    EXPECT_EQ(narrative.status, 0) << narrative.err;
  }

  // Two summaries, one without an identifier: the one-page summary, which only lists the
  // accounts, is written; the narrative's breakdown by account, which the other documents
  // hold, and the executive report's account table need every identifier.
  Json changed = scan;
  // Both summaries stay and one loses its identifier. That differs from the single summary above,
  // which needs no breakdown by account.
  changed["account_summaries"][1].erase("account_id");
  std::ofstream(scan_file, std::ios::trunc) << changed.dump();
  const std::string document = (out.path() / "document").string();
  EXPECT_EQ(run_command({kTallymere, "report", scan_file, "--summary-pdf", document}).status, 0);
  // One option a run, so that a failure belongs to that document alone.
  for (const char* option : {"--pdf", "--executive-html", "--html"}) {
    const auto r = run_command({kTallymere, "report", scan_file, option, document});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_NE(r.err.find("account summary has no 'account_id'"), std::string::npos) << r.err;
  }
}

// The program beside links to its modules but without the templates folder.
TEST(ReportCommand, AMissingTemplatesFolderEndsWithAnErrorAndNoFile) {
  const TempFolder install("tallymere-install");
  fs::create_directories(install.path() / "bin");
  fs::create_directories(install.path() / "lib/tallymere");
  // The program is a real copy while the modules are links, so the program file itself lies in a
  // folder tree that has modules but no templates.
  fs::copy_file(kTallymere, install.path() / "bin/tallymere");
  for (const auto& entry : fs::directory_iterator(TALLYMERE_BUILD_DIR "/lib/tallymere"))
    if (entry.path().extension() == ".so")
      fs::create_symlink(entry.path(), install.path() / "lib/tallymere" / entry.path().filename());

  const TempFolder out("tallymere-report");
  const auto r =
      run_command(report_command((install.path() / "bin/tallymere").string(), kScan, out.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("report.html.mustache not found"), std::string::npos) << r.err;
  EXPECT_EQ(files_in(out.path()), 0u);  // the PDFs rendered before it were not written either
}

}  // namespace
}  // namespace tallymere
