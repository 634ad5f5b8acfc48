// Scans kept after their output through the tallymere program: in a SQLite findings store
// (`scan --db`, `tallymere store ...`) and in an S3 archive (`scan --s3-store`,
// `tallymere archive ...`), here s3rver beside fakeaws; and a keeping step that fails.
#include <gtest/gtest.h>

#include <fstream>

#include "fakeaws_process.h"
#include "tallymere/base/json.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/wire_session.h"
#include "world_scan.h"

namespace {

using tallymere::Json;
using tallymere::testing::FakeAwsServer;
using tallymere::testing::ServerProcess;
using tallymere::testing_support::CommandResult;
using tallymere::testing_support::run_command;

// Runs the built program as a child process against fake servers and checks its exit status,
// standard error and JSON output. A test starts a FakeAwsServer on a world, scans through the
// fixture, reads the report with envelope(), then asks `store` or `archive` commands for the same
// data. What passes from one run to the next lies on disk in the test's folder or in the S3
// server, so the order of scans matters, and a report must be read before the next scan replaces
// it.
const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/idle.json";
const std::string kRules = "AWS-NGW-001";
const std::string kBinary = TALLYMERE_BUILD_DIR "/bin/tallymere";

// Adds to WorldScanTest the paths and the plain command runner that the keeping tests share. Both
// paths lie under `folder`, so scans within one test meet the same database.
class KeptScansTest : public tallymere::testing_support::WorldScanTest {
 protected:
  // The idle world with one change, written beside the scan's output.
  std::string world_with(const std::function<void(Json& account)>& change) const {
    std::ifstream in(kWorld);
    // World files may hold comments, which the parser would otherwise reject. Malformed JSON
    // throws here and so fails the test before a server starts.
    Json world = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
    // The first account is passed by reference, and indexing a missing key creates it, so a change
    // may add a service or an operation that the world lacks.
    change(world["accounts"][0]);
    const std::string path = (folder / "world.json").string();
    // The temporary stream is closed at the end of this statement, so the whole world is on disk
    // before a server is given the path. A second call in one test would overwrite the same file.
    std::ofstream(path) << world.dump();
    return path;
  }
  // Gives a path without creating anything; some tests count on no database being there yet, and
  // one puts a different file in its place.
  std::string db() const { return (folder / "findings.db").string(); }
  static CommandResult tallymere(std::vector<std::string> args,
                                 const std::map<std::string, std::string>& env = {}) {
    // The program's path goes first, as the command to run; `args` is a copy, so the caller's list
    // is unchanged.
    args.insert(args.begin(), kBinary);
    return run_command(args, env);
  }
};

TEST_F(KeptScansTest, TheFindingsStoreKeepsEveryScanAndReadsThemBack) {
  FakeAwsServer aws(kWorld);
  // Two scans of one unchanged world give the store two scans with equal findings, which is what
  // makes double counting visible below.
  ASSERT_EQ(scan(kRules, {"--db", db()}).status, 0);
  const auto run = scan(kRules, {"--db", db()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(tallymere::base::contains(run.err, "Stored scan ")) << run.err;
  const Json report = envelope();

  const auto scans = tallymere({"store", "scans", "--db", db()});
  ASSERT_EQ(scans.status, 0) << scans.err;
  const Json listed = Json::parse(scans.out);
  ASSERT_EQ(listed.size(), 2u);
  // The report is the second scan's, so matching entry 0 against it expects the list to run from
  // newest to oldest.
  EXPECT_EQ(listed[0]["finding_count"], report["finding_count"]);
  EXPECT_EQ(listed[0]["manifest_hash"], report["integrity_checksum"]);
  const std::string newest = listed[0]["scan_id"];

  // A summary is of the newest scan unless another scan or every scan is asked for: two
  // scans of the same resources would count each twice. Standard error says which.
  const int found = report["finding_count"];
  struct SummaryCase {
    std::vector<std::string> args;
    int findings;
    std::string says;
  };
  // With the two idle gateways `found` is 2: the newest scan alone gives 2, and --all-scans gives
  // 2 * 2 = 4. An unknown scan or a tenant without scans gives 0 and still exits with 0, the
  // reason being told on standard error.
  const SummaryCase summaries[] = {
      {{},
       found,
       "Summary of the newest of 2 stored scan(s) of tenant default: " + newest + ", scanned at " +
           listed[0]["scanned_at"].get<std::string>() + " (--all-scans sums them all)\n"},
      {{"--scan-id", newest}, found, "Summary of scan " + newest + " of tenant default\n"},
      {{"--all-scans"}, 2 * found, "Summary of all 2 stored scan(s) of tenant default\n"},
      {{"--scan-id", "no-such-scan"},
       0,
       "Summary of scan no-such-scan of tenant default: no such scan is stored\n"},
      {{"--tenant", "other"}, 0, "No stored scans of tenant other in " + db() + "\n"},
  };
  for (const auto& c : summaries) {
    std::vector<std::string> args{"store", "summary", "--db", db()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(tallymere::base::join(args, " "));
    const auto summary = tallymere(args);
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.err, c.says);
    const Json totals = Json::parse(summary.out);
    EXPECT_EQ(totals["total_findings"], c.findings);
    // The report's waste is that of one scan, so it is compared just where the count is one
    // scan's; the sum of both scans and the empty summaries have other totals.
    if (c.findings == found) {
      EXPECT_EQ(totals["total_monthly_waste_usd"], report["total_monthly_waste_usd"]);
    }
  }
  // One option asks for every scan and the other for a single one, so together they are a usage
  // error.
  EXPECT_EQ(
      tallymere({"store", "summary", "--db", db(), "--all-scans", "--scan-id", newest}).status, 2);

  // The limit cuts the scan's two findings to one row. The newline that ends the row makes split()
  // return an empty third piece.
  const auto csv = tallymere(
      {"store", "findings", "--db", db(), "--scan-id", newest, "--limit", "1", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(tallymere::base::split(csv.out, '\n').size(), 3u) << csv.out;  // header, row, ""
  const auto other = tallymere({"store", "findings", "--db", db(), "--tenant", "other"});
  EXPECT_EQ(Json::parse(other.out), Json::array());

  EXPECT_EQ(tallymere({"store", "delete-scan", "--db", db(), newest}).status, 0);
  // Deleting the same scan twice is well-formed but finds nothing, hence status 1 and not the 2 of
  // a usage error.
  const auto again = tallymere({"store", "delete-scan", "--db", db(), newest});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(tallymere::base::contains(again.err, "No scan " + newest)) << again.err;
  // The older scan must survive the deletion of the newer one.
  EXPECT_EQ(Json::parse(tallymere({"store", "scans", "--db", db()}).out).size(), 1u);
}

// The drift of each finding of the last scan, by resource.
std::map<std::string, Json> drift_by_resource(const Json& report) {
  // Keyed by resource alone, so a second finding on one resource would replace the first. That is
  // enough here because these scans run a single rule.
  std::map<std::string, Json> drift;
  for (const Json& f : report["findings"]) drift[f["resource_id"]] = f["drift_status"];
  return drift;
}

// Drift comes from comparing a scan with what the same database already holds for the tenant, so
// the four scans below must keep their order.
TEST_F(KeptScansTest, ScansKeptInTheStoreTellNewFindingsFromRecurringOnes) {
  const std::string us_gateway = "nat-0idle000000001", eu_gateway = "nat-0euidle00000001";
  {
    // The inner block ends this server's life before the next one starts on a changed world; the
    // database in the folder outlasts both.
    FakeAwsServer aws(kWorld);
    ASSERT_EQ(scan(kRules, {"--db", db()}).status, 0);
    EXPECT_EQ(drift_by_resource(envelope()),
              (std::map<std::string, Json>{{us_gateway, "NEW"}, {eu_gateway, "NEW"}}));
    const auto again = scan(kRules, {"--db", db()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(drift_by_resource(envelope()),
              (std::map<std::string, Json>{{us_gateway, "RECURRING"}, {eu_gateway, "RECURRING"}}));
  }
  // An empty answer for eu-west-1 stands for a deleted gateway. It then has no finding at all, and
  // the remaining one is still recurring.
  FakeAwsServer aws(world_with([](Json& account) {
    account["services"]["ec2"]["eu-west-1"]["DescribeNatGateways"] = {
        {"NatGateways", Json::array()}};
  }));
  const auto third = scan(kRules, {"--db", db()});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(drift_by_resource(envelope()),
            (std::map<std::string, Json>{{us_gateway, "RECURRING"}}));
  // Another tenant's first scan of the same account finds nothing recurring.
  ASSERT_EQ(scan(kRules, {"--db", db(), "--tenant", "acme"}).status, 0);
  EXPECT_EQ(drift_by_resource(envelope()), (std::map<std::string, Json>{{us_gateway, "NEW"}}));

  const Json summary =
      Json::parse(tallymere({"store", "summary", "--db", db(), "--all-scans"}).out);
  for (const auto& [label, group] : summary["by_priority"].items())
    EXPECT_TRUE(label == "P1" || label == "P2" || label == "P3" || label == "P4") << label;
  EXPECT_EQ(summary["by_drift_status"].size(), 2u) << summary.dump();
  // The default tenant's three scans add up to 2 new, then 2 + 1 = 3 recurring. The other tenant's
  // new finding is left out, or this would be 3.
  EXPECT_EQ(summary["by_drift_status"]["NEW"], 2);
  EXPECT_EQ(summary["by_drift_status"]["RECURRING"], 3);
  // The newest scan alone: the gateway found again.
  EXPECT_EQ(Json::parse(tallymere({"store", "summary", "--db", db()}).out)["by_drift_status"],
            Json({{"RECURRING", 1}}));
}

TEST_F(KeptScansTest, AFailedKeepingStepLeavesTheOutputAndNamesWhatItLacks) {
  // Refusing the upload makes the archive step fail as well, so one run shows that the store's
  // failure does not keep the archive from being tried.
  FakeAwsServer aws(world_with([](Json& account) {
    account["services"]["s3"]["PutObject"] = {{"error", {{"code", "AccessDenied"}}}};
  }));
  // A plain file at the database path gets past the option checks, which refuse a folder, and
  // fails when it is read as SQLite. The scan has output to keep by then, so the status is 3 and
  // not 2.
  std::ofstream(db()) << "not a database, but a file someone named by mistake\n";
  const auto run = scan(kRules, {"--db", db(), "--s3-store", "--s3-store-bucket", "acme-scans"});
  EXPECT_EQ(run.status, 3) << run.err;
  const Json report = envelope();
  EXPECT_FALSE(report["findings"].empty());
  EXPECT_TRUE(tallymere::base::contains(run.err, "Findings store failed: file is not a database"))
      << run.err;
  // The same store gave no previous scan to compare with: drift is not assessed.
  EXPECT_TRUE(tallymere::base::contains(
      run.err, "Drift from the findings store failed: file is not a database"))
      << run.err;
  // Without a readable store the drift is null instead of NEW, which would claim a comparison that
  // was not made. The priority does not depend on it and is still set.
  for (const Json& f : report["findings"]) {
    EXPECT_TRUE(f["drift_status"].is_null()) << f.dump();
    EXPECT_TRUE(f["priority_label"].is_string()) << f.dump();
  }
  EXPECT_TRUE(tallymere::base::contains(
      run.err,
      "S3 archive failed: An error occurred (AccessDenied) when calling the PutObject operation"))
      << run.err;
  // The hint lists what the archive needs as a whole, not just the PutObject that was refused.
  EXPECT_TRUE(tallymere::base::contains(
      run.err,
      "(missing IAM permissions: s3:GetBucketLocation, s3:ListBucket, s3:GetObject, "
      "s3:PutObject, s3:DeleteObject)"))
      << run.err;
  EXPECT_FALSE(tallymere::base::contains(run.err, "Stored scan")) << run.err;
  EXPECT_FALSE(tallymere::base::contains(run.err, "Archived scan")) << run.err;
  // Each failed step is named once, at the end, never also as a log line when it fails.
  const auto lines = tallymere::base::split(run.err, '\n');
  // The capital F matters: the drift message holds "findings store failed:" in lower case, and so
  // is not counted as a second report of the store's failure.
  for (const std::string step : {"Findings store failed:", "S3 archive failed:"})
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [&](const std::string& line) { return tallymere::base::contains(line, step); }),
              1)
        << run.err;
}

TEST_F(KeptScansTest, BadKeepingOptionsAreUsageErrorsBeforeAnyAwsCall) {
  FakeAwsServer aws(kWorld);
  // In order: a missing parent folder, a folder in place of a file, each half of the archive
  // options without the other, a bucket name with forbidden characters, one under S3's minimum of
  // 3 characters, and a tenant with a path separator.
  const std::vector<std::vector<std::string>> cases = {
      {"--db", (folder / "no-such-folder" / "f.db").string()},
      {"--db", folder.string()},
      {"--s3-store"},
      {"--s3-store-bucket", "acme-scans"},
      {"--s3-store", "--s3-store-bucket", "Acme_Scans"},
      {"--s3-store", "--s3-store-bucket", "ab"},
      {"--tenant", "acme/other", "--db", db()},
  };
  for (const auto& extra : cases) {
    const auto run = scan(kRules, extra);
    EXPECT_EQ(run.status, 2) << tallymere::base::join(extra, " ") << ": " << run.err;
  }
  // A well-formed key of tenant acme. It is refused for tenant beta below, while the link cases
  // use it with its own tenant so that the expiry is the one thing wrong.
  const std::string key = "scans/acme/20250314T093005Z.json";
  // The key with ".." starts under the default tenant's prefix but leads to another's. For links,
  // 604800 seconds is the 7 days that a presigned URL may last, so 0 and 604801 fall just outside
  // the range.
  const std::vector<std::vector<std::string>> commands = {
      {"store", "scans", "--db", db()},  // reading a store that is not there
      {"store", "summary", "--db", db(), "--tenant", "-acme"},
      {"archive", "list", "--bucket", "Acme_Scans"},
      {"archive", "latest", "--bucket", "acme-scans", "--tenant", "a/b"},
      {"archive", "load", "--bucket", "acme-scans", "--tenant", "beta", key},
      {"archive", "load", "--bucket", "acme-scans", "scans/default/../acme/latest.json"},
      {"archive", "delete", "--bucket", "acme-scans", "--tenant", "acme", "scans/acme/latest.json"},
      {"archive", "link", "--bucket", "acme-scans", "--tenant", "acme", key, "--expires-in", "0"},
      {"archive", "link", "--bucket", "acme-scans", "--tenant", "acme", key, "--expires-in",
       "604801"},
  };
  for (const auto& command : commands) {
    const auto run = tallymere(command);
    EXPECT_EQ(run.status, 2) << tallymere::base::join(command, " ") << ": " << run.err;
  }
  // Checked once after both loops, so a single call from any of the commands would show up here.
  EXPECT_EQ(aws.calls(), Json::array());
}

TEST_F(KeptScansTest, ATenantThatIsNoIdentifierIsRefusedInTheArchivesOwnWords) {
  FakeAwsServer aws(kWorld);
  // Compared whole with both outputs, so the two commands must share the wording and print nothing
  // besides it.
  const std::string line =
      "Error: Invalid tenant_id 'a/b': must be 1-128 alphanumeric characters (hyphens, "
      "underscores, dots allowed, no path separators)\n";
  const auto scan_run = scan(kRules, {"--tenant", "a/b", "--db", db()});
  EXPECT_EQ(scan_run.status, 2);
  EXPECT_EQ(scan_run.err, line);
  const auto archive_run =
      tallymere({"archive", "latest", "--bucket", "acme-scans", "--tenant", "a/b"});
  EXPECT_EQ(archive_run.status, 2);
  EXPECT_EQ(archive_run.err, line);
  EXPECT_EQ(aws.calls(), Json::array());
}

TEST_F(KeptScansTest, AnArchivedObjectThatIsNoScanIsNamedInItsOneErrorLine) {
  const std::string empty = "scans/acme/20250101T000000Z.json";
  const std::string list = "scans/acme/20250201T000000Z.json";
  // The fake server picks the answer by the requested key: an empty body fails as JSON, while "[1,
  // 2]" parses and fails because a scan must be a map.
  FakeAwsServer aws(world_with([&](Json& account) {
    account["services"]["s3"]["GetObject"] =
        Json::array({{{"match", {{"Key", empty}}}, {"response", {{"Body", ""}}}},
                     {{"match", {{"Key", list}}}, {"response", {{"Body", "[1, 2]"}}}}});
  }));
  const struct {
    std::string key, line;
  } cases[] = {
      {empty, "Error: The scan file " + empty + " is not JSON: Invalid JSON text: "},
      {list, "Error: The scan file " + list + " holds an array, not a map\n"},
  };
  for (const auto& c : cases) {
    const auto run =
        tallymere({"archive", "load", "--bucket", "acme-scans", "--tenant", "acme", c.key});
    EXPECT_EQ(run.status, 1) << run.err;
    // The first expected line stops where the parser's own detail begins, so just the start is
    // compared; the newline count then proves that the detail stays on one line.
    EXPECT_TRUE(run.err.starts_with(c.line)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(KeptScansTest, TheArchiveKeepsTheScanInAnS3CompatibleStore) {
  const std::string data = (folder / "s3rver").string();
  std::filesystem::create_directories(data);
  // Port 0 lets the system choose a free port, and the pattern captures the chosen one from the
  // line the server prints.
  ServerProcess s3rver(
      {"/usr/bin/node", TALLYMERE_SOURCE_DIR "/tests/peers/node_modules/s3rver/bin/s3rver.js", "-d",
       data, "-a", "127.0.0.1", "-p", "0", "--silent"},
      R"(S3rver listening on [^:]+:(\d+))");
  // The bucket must exist before the scan, since S3 refuses uploads to a missing one. The
  // project's own client creates it.
  tallymere::providers::aws::ClientConfig at_s3rver;
  at_s3rver.endpoint_url = s3rver.endpoint();
  tallymere::providers::aws::wire::make_session_from_credentials("S3RVER", "S3RVER", "",
                                                                 "us-east-1")
      ->create_client("s3", "us-east-1", at_s3rver)
      ->call("create_bucket", {{"Bucket", "acme-scans"}});
  // The scan's own calls go to fakeaws, with keys s3rver takes too.
  FakeAwsServer aws(world_with([](Json& account) {
    account["credentials"] = {{{"access_key_id", "S3RVER"}, {"secret_access_key", "S3RVER"}}};
  }));
  // This variable redirects the S3 service alone, so the scan's other calls still reach fakeaws.
  // The loop over aws.calls() below confirms the split.
  const std::map<std::string, std::string> env = {{"AWS_ENDPOINT_URL_S3", s3rver.endpoint()}};

  const auto run =
      scan(kRules, {"--tenant", "acme", "--s3-store", "--s3-store-bucket", "acme-scans"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(tallymere::base::contains(run.err, "Archived scan to s3://acme-scans/scans/acme/"))
      << run.err;
  for (const auto& call : aws.calls()) EXPECT_NE(call["service"], "s3") << call.dump();

  const auto latest =
      tallymere({"archive", "latest", "--bucket", "acme-scans", "--tenant", "acme"}, env);
  ASSERT_EQ(latest.status, 0) << latest.err;
  // Equality of the whole document shows that the report comes back from the archive unchanged.
  EXPECT_EQ(Json::parse(latest.out), envelope());

  EXPECT_EQ(latest.err, "");

  // No tenant is given, yet the scan of acme is listed: unlike the store commands, the list is not
  // narrowed to the default tenant.
  const auto list = tallymere({"archive", "list", "--bucket", "acme-scans"}, env);
  ASSERT_EQ(list.status, 0) << list.err;
  const Json records = Json::parse(list.out);
  ASSERT_EQ(records.size(), 1u);
  // The key taken from this record serves the load and link commands below.
  EXPECT_EQ(records[0]["tenant_id"], "acme");
  // On a terminal, the scan printed is named.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"latest"}, {"load", records[0]["s3_key"]}}) {
    std::vector<std::string> args{kBinary, "archive"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--bucket", "acme-scans", "--tenant", "acme"});
    auto seen_env = env;
    // Turns colour off, as escape codes on a terminal would break the exact comparison below.
    seen_env["NO_COLOR"] = "1";
    const auto seen = tallymere::testing_support::run_command_on_terminal(args, seen_env);
    ASSERT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.err,
              "Printed s3://acme-scans/" + records[0]["s3_key"].get<std::string>() + "\n");
  }
  const auto link = tallymere({"archive", "link", "--bucket", "acme-scans", "--tenant", "acme",
                               records[0]["s3_key"], "--expires-in", "60"},
                              env);
  ASSERT_EQ(link.status, 0) << link.err;
  const Json links = Json::parse(link.out);
  // rfind() from position 0 returns 0 just when the text starts with the endpoint, so the link
  // must point at the redirected server.
  EXPECT_EQ(links["presigned_url"].get<std::string>().rfind(s3rver.endpoint(), 0), 0u);
  EXPECT_EQ(links["dashboard_url"].get<std::string>().rfind("http://127.0.0.1:6420/?source=", 0),
            0u);
  // The key is well-formed and belongs to the tenant, so it passes the checks on arguments and the
  // store itself answers that it is missing: status 1, not 2.
  const auto missing = tallymere({"archive", "load", "--bucket", "acme-scans", "--tenant", "acme",
                                  "scans/acme/20200101T000000Z.json"},
                                 env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(tallymere::base::contains(missing.err, "NoSuchKey")) << missing.err;
}

}  // namespace
