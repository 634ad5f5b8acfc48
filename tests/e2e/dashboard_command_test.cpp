// `tallymere dashboard` as a user runs it: served, fetched, shown in a browser, stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/document_readers.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::RunningCommand;

// Most tests here run the built program as a child process: they start it on a free port, wait for
// its "Press Ctrl+C to stop" line, look at the page over HTTP or in headless Chromium, and then
// signal it and collect its exit status. Tests of the page's "source" parameter also host
// documents on a second loopback server. The layout test leaves the command out and serves a
// modified copy of the built page itself.
const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";

// A scan of three findings; one resource name is markup that a careless page would run.
constexpr const char* kScan = R"({
  "tenant_id": "default", "provider": "aws", "regions": ["us-east-1"],
  "scanned_at": "2026-12-01T10:00:00+00:00", "finding_count": 3,
  "total_monthly_waste_usd": 151.5, "total_annual_waste_usd": 1818.0,
  "findings": [
    {"rule_id": "AWS-EBS-001", "category": "orphaned", "resource_id": "vol-0abc",
     "resource_type": "ec2:volume", "account_id": "111122223333", "region": "us-east-1",
     "confidence": "HIGH", "impact_scope": "LOW", "estimated_monthly_waste_usd": 100.0},
    {"rule_id": "AWS-EC2-001", "category": "idle", "resource_id": "<img src=x onerror=alert(1)>",
     "resource_type": "ec2:instance", "account_id": "111122223333", "region": "us-east-1",
     "confidence": "MEDIUM", "impact_scope": "LOW", "estimated_monthly_waste_usd": 50.0},
    {"rule_id": "AWS-NGW-001", "category": "idle", "resource_id": "nat-0def",
     "resource_type": "ec2:nat-gateway", "account_id": "111122223333", "region": "us-east-1",
     "confidence": "LOW", "impact_scope": "HIGH", "estimated_monthly_waste_usd": 1.5}
  ]
})";

// A scan file in a private folder that is also the command's TMPDIR.
class DashboardCommand : public ::testing::Test {
 protected:
  // The command's temporary folder must exist before it starts. The scan's stream is a temporary,
  // so the file is closed and complete when this returns.
  void SetUp() override {
    fs::create_directory(dir_ / "tmp");
    std::ofstream(scan_) << kScan;
  }

  // TMPDIR points into the fixture's folder, so whatever the command creates there is what
  // served_folders counts. The caller ends the process with send_signal and finish.
  std::unique_ptr<RunningCommand> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTallymere, "dashboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<RunningCommand>(
        argv, std::map<std::string, std::string>{{"TMPDIR", (dir_ / "tmp").string()}});
  }

  // Counts by name prefix, each match adding 1, so other entries in the temporary folder don't
  // disturb the result.
  std::size_t served_folders() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))
      count += entry.path().filename().string().starts_with("tallymere-browser-");
    return count;
  }

  // Members are initialised in the order declared, so folder_ has to stay first: dir_ and scan_
  // are built from its path.
  testing_support::TempFolder folder_{"tallymere-dashboard-e2e"};
  const fs::path& dir_ = folder_.path();
  // The name holds characters that need encoding in a query (& becomes %26, the space %20, the
  // brackets %5B and %5D), and its & must also be escaped in HTML.
  const fs::path scan_ = dir_ / "a&b [x].json";
};

TEST_F(DashboardCommand, ServesUntilInterruptedAndRemovesItsFolder) {
  // Each signal gets its own process and port, and the first round must leave no folder behind or
  // the second would count two.
  for (const int signal : {SIGINT, SIGTERM}) {
    // The port is chosen here rather than by the command, because the expected address below is
    // built from it.
    const int port = testing_support::free_loopback_port();
    auto command = start({scan_.string(), "--no-open", "--port", std::to_string(port)});
    // This line on standard error is the sign that the server is ready; a request sent before it
    // could be refused. The test stops here if it doesn't come, since the rest needs a running
    // server.
    ASSERT_TRUE(command->wait_for_err("Press Ctrl+C to stop")) << command->err();
    // The file's name is encoded in the address and printed as it is.
    EXPECT_THAT(command->err(), HasSubstr("Serving " + scan_.string() +
                                          " at http://127.0.0.1:" + std::to_string(port) +
                                          "?embedded=1&name=a%26b%20%5Bx%5D.json\n"));
    EXPECT_EQ(served_folders(), 1u);

    httplib::Client client("127.0.0.1", port);
    const auto page = client.Get("/?embedded=1&name=a%26b%20%5Bx%5D.json");
    // The result is empty when the connection fails, so it is checked before it is dereferenced.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr("<script src=\"app.js\""));
    // The scan is served under this fixed name whatever the user's file is called, and must arrive
    // byte for byte.
    const auto scan = client.Get("/demo_output.json");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->body, kScan);

    command->send_signal(signal);
    // The folder can be counted only after the process has ended, since it is removed during
    // shutdown. Status 0 shows that the signal was handled and did not kill the process.
    const auto result = command->finish();
    EXPECT_EQ(result.status, 0) << signal << result.err;
    EXPECT_THAT(result.err, HasSubstr("\nShutting down...\n"));
    EXPECT_EQ(served_folders(), 0u) << signal;
  }
}

TEST_F(DashboardCommand, APortNoSocketCanUseIsAUsageError) {
  // Valid ports run from 1 to 65535. 0 is refused too, although a socket would take it as "any
  // free port".
  for (const char* port : {"0", "65536", "-1", "http"}) {
    // run_command is used instead of start because the program is expected to exit by itself, with
    // no signal sent.
    const auto r = testing_support::run_command(
        {kTallymere, "dashboard", scan_.string(), "--no-open", "--port", port},
        {{"TMPDIR", (dir_ / "tmp").string()}});
    EXPECT_EQ(r.status, 2) << port;
    EXPECT_THAT(r.err, HasSubstr("--port")) << port;
    EXPECT_EQ(served_folders(), 0u);
  }
}

TEST_F(DashboardCommand, TheBrowserShowsTheTotalsAndOneRowPerFinding) {
  const int port = testing_support::free_loopback_port();
  auto command = start({scan_.string(), "--no-open", "--port", std::to_string(port)});
  ASSERT_TRUE(command->wait_for_err("Press Ctrl+C to stop")) << command->err();
  // Chromium runs the page's scripts, so this is the document after the scan was loaded and drawn,
  // not the HTML as served.
  const std::string dom = testing_support::chromium_dump_dom(
      "http://127.0.0.1:" + std::to_string(port) + "?embedded=1&name=a%26b%20%5Bx%5D.json");
  // The command is stopped before the page is checked, so a failed expectation below leaves no
  // server running.
  command->send_signal(SIGINT);
  EXPECT_EQ(command->finish().status, 0);

  // Serialising the document turns the & of the file name into &amp;, which also shows that the
  // name was decoded from the address.
  EXPECT_THAT(dom, HasSubstr("<title>a&amp;b [x].json · TallyMere</title>"));
  EXPECT_THAT(dom, HasSubstr("id=\"finding-count\">3<"));
  // 100.0 + 50.0 + 1.5, formatted with two decimals.
  EXPECT_THAT(dom, HasSubstr("id=\"monthly-waste\">$151.50<"));
  const std::regex row("<tr class=\"finding\">");
  // A default-constructed iterator marks the end, so the distance is the number of matches: one
  // row for each of the three findings.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(dom.begin(), dom.end(), row), std::sregex_iterator()), 3);
  // Rows by waste, highest first; names shown as text, never run as markup.
  EXPECT_LT(dom.find("vol-0abc"), dom.find("nat-0def"));
  // The resource name must come back escaped inside its cell. The next check makes sure that no
  // real img element was created from it.
  EXPECT_THAT(dom, HasSubstr("<td class=\"identifier\">&lt;img src=x onerror=alert(1)&gt;</td>"));
  EXPECT_THAT(dom, ::testing::Not(HasSubstr("<img")));
  // The row for one category: a single orphaned finding, worth 100.00.
  EXPECT_THAT(
      dom,
      HasSubstr("<td>orphaned</td><td class=\"number\">1</td><td class=\"number\">$100.00</td>"));
}

// The scan archive's links name the scan in "source", on another site that allows the page.
TEST_F(DashboardCommand, TheBrowserLoadsTheScanThatSourceNames) {
  httplib::Server archive;
  archive.Get("/scans/latest.json", [](const httplib::Request&, httplib::Response& response) {
    // The archive listens on another port and so is another origin. Without this header the
    // browser would not let the page read the response.
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content(R"({"findings": [{"rule_id": "AWS-S3-001", "resource_id": "old-bucket",
                             "category": "orphaned", "estimated_monthly_waste_usd": 2.0}]})",
                         "application/json");
  });
  // Binding first makes the port known before the thread starts; listening blocks, so it needs a
  // thread of its own.
  const int archive_port = archive.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { archive.listen_after_bind(); });
  const int port = testing_support::free_loopback_port();
  auto command = start({scan_.string(), "--no-open", "--port", std::to_string(port)});
  ASSERT_TRUE(command->wait_for_err("Press Ctrl+C to stop")) << command->err();
  const std::string dom = testing_support::chromium_dump_dom(
      "http://127.0.0.1:" + std::to_string(port) + "/?source=" +
      httplib::detail::encode_query_param("http://127.0.0.1:" + std::to_string(archive_port) +
                                          "/scans/latest.json"));
  command->send_signal(SIGINT);
  command->finish();
  // Stopping has to come before joining, because the thread returns only when the server stops.
  archive.stop();
  serving.join();
  // One finding, not the three of the file given to the command, shows that "source" replaced the
  // local scan.
  EXPECT_THAT(dom, HasSubstr("id=\"finding-count\">1<"));
  EXPECT_THAT(dom, HasSubstr("<td class=\"identifier\">old-bucket</td>"));
}

// Documents served on 127.0.0.1 for the page's "source", by path.
class DocumentServer {
 public:
  // The thread starts last, when the handler and the port are set. Both lambdas hold this object's
  // address, so it must stay in place while the server runs; its thread and server members rule
  // out copying it.
  explicit DocumentServer(std::map<std::string, std::string> documents)
      : documents_(std::move(documents)) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_header("Access-Control-Allow-Origin", "*");
      // httplib decodes the path first, so "/empty%20list" finds the document stored as "/empty
      // list". An unknown path makes at() throw, which the server turns into an error response.
      response.set_content(documents_.at(request.path), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // A thread that is still joinable when destroyed ends the program, so the server is stopped and
  // its thread joined here.
  ~DocumentServer() {
    server_.stop();
    serving_.join();
  }
  // The path is added as it is; a caller that puts the result into a query encodes the whole
  // address.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::map<std::string, std::string> documents_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(DashboardCommand, ThePageSaysWhenAFileIsNoScanOrAPartialOne) {
  const std::string no_scan = "This file is not a tallymere scan";
  struct Case {
    std::string name, document;
    std::string shown;  // the status line, or the partial-scan notice
    // Tells whether the page's main section is visible. A partial or empty scan still shows it; a
    // file that is no scan leaves it hidden.
    bool shows_findings;
  };
  // A scan is an object whose "findings" is a list of objects, so a bare list is refused even when
  // it holds a finding. An empty "findings" list is still a scan, and a null "failed_accounts"
  // counts as no failures.
  const Case cases[] = {
      {"object", R"({"a": 1})", no_scan, false},
      {"empty list", "[]", no_scan, false},
      {"list of findings", R"([{"rule_id": "AWS-EC2-001"}])", no_scan, false},
      {"findings that are no objects", R"({"findings": [1, "x"]})", no_scan, false},
      {"partial",
       R"({"findings": [{"rule_id": "AWS-EC2-001", "estimated_monthly_waste_usd": 5.0}],
           "failed_rules": [{"rule_id": "AWS-EBS-001"}, {"rule_id": "AWS-EIP-001"}],
           "failed_accounts": [{"account_id": "222233334444"}]})",
       "<p id=\"partial-scan\" class=\"partial-scan\" role=\"alert\">Partial scan: 2 failed "
       "rule run(s), 1 failed account(s). Findings may be missing.</p>",
       true},
      {"complete", R"({"findings": [], "failed_rules": [], "failed_accounts": null})",
       "No findings in this scan.", true},
  };
  std::map<std::string, std::string> documents;
  for (const Case& c : cases) documents["/" + c.name] = c.document;
  const DocumentServer server(documents);
  const int port = testing_support::free_loopback_port();
  // One running command serves all the cases, since only the "source" in the address changes
  // between them.
  auto command = start({scan_.string(), "--no-open", "--port", std::to_string(port)});
  ASSERT_TRUE(command->wait_for_err("Press Ctrl+C to stop")) << command->err();
  for (const Case& c : cases) {
    const std::string dom = testing_support::chromium_dump_dom(
        "http://127.0.0.1:" + std::to_string(port) +
        "/?source=" + httplib::detail::encode_query_param(server.url("/" + c.name)));
    EXPECT_THAT(dom, HasSubstr(c.shown)) << c.name;
    // The hidden attribute is serialised as hidden="", so not finding this exact tag means that
    // the section is shown.
    EXPECT_EQ(dom.find("<main id=\"scan\" hidden=\"\">") == std::string::npos, c.shows_findings)
        << c.name;
    // The notice stands above the findings, and only for a partial scan.
    const auto notice = dom.find("Partial scan:");
    EXPECT_EQ(notice != std::string::npos, c.name == "partial") << c.name;
    if (notice != std::string::npos) {
      // Positions in the text follow document order, so a smaller one stands higher in the page's
      // structure.
      EXPECT_LT(notice, dom.find("id=\"findings\"")) << c.name;
    }
  }
  command->send_signal(SIGINT);
  EXPECT_EQ(command->finish().status, 0);
}

TEST_F(DashboardCommand, AnUnknownAmountShowsAsNotAvailableAndCountsAsNothing) {
  // The four findings cover a null amount, a true zero, a known amount and a missing field, so
  // that zero and unknown can be told apart.
  const DocumentServer server(std::map<std::string, std::string>{{"/scan", R"({"findings": [
      {"rule_id": "AWS-EC2-001", "category": "idle", "resource_id": "unknown-cost",
       "estimated_monthly_waste_usd": null},
      {"rule_id": "AWS-EC2-001", "category": "idle", "resource_id": "zero-cost",
       "estimated_monthly_waste_usd": 0.0},
      {"rule_id": "AWS-EC2-001", "category": "idle", "resource_id": "known-cost",
       "estimated_monthly_waste_usd": 5.0},
      {"rule_id": "AWS-EC2-001", "category": "idle", "resource_id": "no-amount"}]})"}});
  const int port = testing_support::free_loopback_port();
  auto command = start({scan_.string(), "--no-open", "--port", std::to_string(port)});
  ASSERT_TRUE(command->wait_for_err("Press Ctrl+C to stop")) << command->err();
  const std::string dom =
      testing_support::chromium_dump_dom("http://127.0.0.1:" + std::to_string(port) + "/?source=" +
                                         httplib::detail::encode_query_param(server.url("/scan")));
  command->send_signal(SIGINT);
  EXPECT_EQ(command->finish().status, 0);

  // Each row's resource and amount, in the table's order: unknown amounts sort as 0.
  const std::regex row(
      "<tr class=\"finding\">.*?<td class=\"identifier\">([^<]*)</td>.*?"
      "<td class=\"number\">([^<]*)</td></tr>");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it)
    rows.push_back((*it)[1].str() + " " + (*it)[2].str());
  // 5.00 comes first; the other three compare as equal and keep the order of the file. Only the
  // real zero is shown as $0.00.
  EXPECT_EQ(rows, (std::vector<std::string>{"known-cost $5.00", "unknown-cost N/A",
                                            "zero-cost $0.00", "no-amount N/A"}));
  EXPECT_THAT(dom, HasSubstr("id=\"monthly-waste\">$5.00<"));
  // Findings with unknown amounts still count as findings: four in the category, although only
  // 5.00 is added up.
  EXPECT_THAT(dom,
              HasSubstr("<td>idle</td><td class=\"number\">4</td><td class=\"number\">$5.00</td>"));
}

// The page's own files with the layout probe added, served with a scan of long texts.
TEST(DashboardPage, NoTextWrapsInsideAShortWordOrRunsOverItsCellAt800Or1400Pixels) {
  const testing_support::TempFolder folder("tallymere-dashboard-layout");
  const fs::path site = folder.path() / "site";
  // The page is changed below, so the test works on a copy and leaves the build's files alone.
  // Called without options, copy takes the folder's files but not the contents of its subfolders.
  fs::copy(TALLYMERE_BUILD_DIR "/lib/tallymere/dashboard_dist", site);
  std::string index;
  {
    // The inner block closes the input before the same file is opened again for writing.
    std::ifstream in(site / "index.html");
    index.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The probe goes in just before the last closing body tag, after the page's own elements. If the
  // tag were missing, insert would throw.
  index.insert(index.rfind("</body>"), testing_support::layout_probe(1000));
  std::ofstream(site / "index.html") << index;
  // This is the file the page loads when the address has no "source". Its long identifiers and
  // six-digit amount strain the columns, and the total is 123456.78 + 1585.56 with the null amount
  // left out.
  std::ofstream(site / "demo_output.json") << R"({
    "scanned_at": "2026-12-01T10:00:00+00:00", "total_monthly_waste_usd": 125042.34,
    "findings": [
      {"rule_id": "HUB-ComputeSavingsPlans", "category": "commitment_mismatch",
       "resource_id": "arn:aws:elasticloadbalancing:ap-southeast-2:111122223333:loadbalancer/net/demo-eu-ingest/a1b2c3d4e5f60718",
       "resource_type": "elasticloadbalancing:loadbalancer", "account_id": "111122223333",
       "region": "ap-southeast-2", "confidence": "MEDIUM", "impact_scope": "MEDIUM",
       "estimated_monthly_waste_usd": 123456.78},
      {"rule_id": "AWS-ELASTICACHE-001", "category": "schedule_blindness",
       "resource_id": "d-0demo0000000001/demo-analyst/JupyterLab/default",
       "resource_type": "sagemaker:notebook-instance", "account_id": "111122223333",
       "region": "us-east-1", "confidence": "MEDIUM", "impact_scope": "MEDIUM",
       "estimated_monthly_waste_usd": 1585.56},
      {"rule_id": "AWS-EC2-001", "category": "idle", "resource_id": "demo-web",
       "resource_type": "ec2:instance", "account_id": "111122223333", "region": "us-east-1",
       "confidence": "HIGH", "impact_scope": "LOW", "estimated_monthly_waste_usd": null}
    ]})";
  httplib::Server server;
  server.set_mount_point("/", site.string());
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  for (const int width : {800, 1400}) {
    const auto page = testing_support::read_layout_probe(testing_support::chromium_dump_dom(
        "http://127.0.0.1:" + std::to_string(port) + "/?name=scan.json", 5000, width));
    // Without this check a page that failed to load would pass, since an empty table has no layout
    // faults to list.
    EXPECT_THAT(page.dom, HasSubstr("HUB-ComputeSavingsPlans")) << width;  // the scan was shown
    EXPECT_EQ(page.broken_words, std::vector<std::string>{}) << width;
    EXPECT_EQ(page.overflowing_cells, std::vector<std::string>{}) << width;
    EXPECT_EQ(page.wrapped_values, std::vector<std::string>{}) << width;
    EXPECT_TRUE(page.fits_width) << width;
  }
  // The server is stopped after both widths were read; only then does the listening thread return
  // and can be joined.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace tallymere
