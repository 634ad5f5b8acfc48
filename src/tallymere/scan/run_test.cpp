// The whole scan without the command line: the rules and every step after them against
// fakeaws's cost-data world, into the envelope the output is written from and the store.
#include "tallymere/scan/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fakeaws_process.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/wire/wire_session.h"
#include "tallymere/rules/registry.h"
#include "tests/support/temp_folder.h"

namespace tallymere::scan {
namespace {

using tallymere::testing::FakeAwsServer;

const std::string kWorld = TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/cost-data.json";

// One finding as the test reads it: what stands for the resource and where its amount is from.
std::string summary(const Json& f) {
  return f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>() + " " +
         f["evidence"].value("source", "?") + " " + f["pricing_basis"].get<std::string>() + " " +
         f["estimated_monthly_waste_usd"].dump() + " " + f["drift_status"].dump();
}

class ScanRunTest : public ::testing::Test {
 protected:
  ScanRunTest() : console_file_(std::tmpfile()), console_(console_file_, base::TALLYMERE_THEME) {}
  ~ScanRunTest() override { std::fclose(console_file_); }

  // Every step after the rules asked for, the scan kept in a findings store of the test's own.
  ScanRequest everything() const {
    ScanRequest request;
    request.regions = {"us-east-1", "eu-west-1"};
    request.remediation = true;
    request.spend_context = true;
    request.cur = CurTable{"cur_db", "cur_report", "s3://athena-results/cur/"};
    request.native = {.compute_optimizer = true, .cost_optimization_hub = true};
    request.keep.db = db();
    return request;
  }

  // The scan of two idle rules; each output it writes is kept in `written`.
  ScanRun run(const ScanRequest& request, const WriteOutput& write = nullptr) {
    const providers::aws::SafeSession session(providers::aws::wire::make_session(std::nullopt));
    const auto rules = rules::resolve_rules(std::vector<std::string>{"AWS-EC2-001", "AWS-S3-005"});
    return run_scan(
        request, session, rules,
        write
            ? write
            : [this](
                  const output::ScanEnvelope& envelope) { written.push_back(envelope.to_dict()); },
        console_);
  }

  // The cost-data world with one change to its account's services, written beside the store.
  std::string world_with(const std::function<void(Json& services)>& change) const {
    std::ifstream in(kWorld);
    Json world = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
    change(world["accounts"][0]["services"]);
    const std::string path = (folder.path() / "world.json").string();
    std::ofstream(path) << world.dump();
    return path;
  }

  std::string db() const { return (folder.path() / "findings.db").string(); }

  // What the scan printed on its console.
  std::string printed() {
    std::fflush(console_file_);
    std::rewind(console_file_);
    std::string out;
    for (int c; (c = std::fgetc(console_file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

  testing_support::TempFolder folder{"tallymere-scan-run"};
  std::vector<Json> written;

 private:
  std::FILE* console_file_;
  base::Console console_;
};

TEST_F(ScanRunTest, EveryAskedForStepFinishesTheFindingsBeforeTheOutputAndTheStore) {
  FakeAwsServer aws(kWorld);
  const ScanRun first = run(everything());
  EXPECT_FALSE(first.partial());
  EXPECT_EQ(first.failed_steps, std::vector<base::StepFailure>{});
  // The output is written once, from the finished envelope.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], first.envelope.to_dict());

  // Merged with AWS's recommendations, priced from the CUR, ranked, and new to the store.
  std::vector<std::string> found;
  for (const Json& f : written[0]["findings"]) {
    found.push_back(summary(f));
    EXPECT_TRUE(f["priority_label"].is_string()) << f.dump();
  }
  EXPECT_EQ(found,
            (std::vector<std::string>{
                "AWS-EC2-001 i-0idle00000000001 merged cur-amortized 152.2 \"NEW\"",
                "AWS-EC2-001 i-0idle00000000002 merged actual 30.5 \"NEW\"",
                "AWS-S3-005 idle-east-archive tallymere cur-amortized 9.13 \"NEW\"",
                "CO-EC2-RIGHTSIZE i-0busy00000000001 compute-optimizer actual 280.32 \"NEW\"",
                "HUB-RdsReservedInstances orders-db cost-optimization-hub actual 96.0 "
                "\"NEW\""}));
  // Proposals come from the rules that made the findings; AWS's own have none.
  for (const auto& finding : first.envelope.findings)
    EXPECT_EQ(finding->remediation.has_value(), finding->rule_id.starts_with("AWS-"))
        << finding->rule_id;
  // The spend is the CUR's: 568.15 of 6088.0 a month.
  EXPECT_EQ(written[0]["spend_context_pct"], 9.3);
  EXPECT_TRUE(base::contains(printed(), "Stored scan ")) << printed();

  // The store is read for drift before this scan goes into it.
  written.clear();
  const ScanRun second = run(everything());
  ASSERT_EQ(written.size(), 1u);
  for (const Json& f : written[0]["findings"]) EXPECT_EQ(f["drift_status"], "RECURRING");
}

TEST_F(ScanRunTest, AFailedStepIsRecordedInTurnAndTheScanGoesOnToItsOutput) {
  FakeAwsServer aws(world_with([](Json& services) {
    services["cost-optimization-hub"]["ListRecommendations"] = {
        {"error", {{"code", "AccessDeniedException"}, {"message", "not authorized"}}}};
    services["s3"]["PutObject"] = {{"error", {{"code", "AccessDenied"}}}};
  }));
  std::ofstream(db()) << "not a database\n";
  ScanRequest request = everything();
  request.keep.archive_bucket = "acme-scans";
  const ScanRun scan = run(request);

  EXPECT_TRUE(scan.partial());
  std::vector<std::string> steps;
  for (const auto& failure : scan.failed_steps) steps.push_back(failure.step);
  EXPECT_EQ(steps, (std::vector<std::string>{"Cost Optimization Hub ingestion",
                                             "Drift from the findings store", "Findings store",
                                             "S3 archive"}));
  EXPECT_EQ(scan.failed_steps.back().missing_actions, providers::aws::SCAN_ARCHIVE_PERMISSIONS);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0]["findings"].empty());
  EXPECT_FALSE(base::contains(printed(), "Stored scan")) << printed();
  EXPECT_FALSE(base::contains(printed(), "Archived scan")) << printed();
}

TEST_F(ScanRunTest, AnOutputThatCannotBeWrittenEndsTheScanBeforeItIsKept) {
  FakeAwsServer aws(kWorld);
  EXPECT_THROW(run(everything(),
                   [](const output::ScanEnvelope&) { throw IoError("No space left on device"); }),
               IoError);
  EXPECT_FALSE(std::filesystem::exists(db()));
  EXPECT_EQ(printed(), "");
}

}  // namespace
}  // namespace tallymere::scan
