// The demo account scanned as scripts/demo scans it: no region named, AWS's own
// recommendations and the Cost and Usage Report turned on. Every installed rule must find
// something there, so that the demo shows what each one detects.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "fakeaws_process.h"
#include "tallymere/output/board_pdf.h"
#include "tallymere/output/pdf_page/recording_canvas.h"
#include "tallymere/output/pdf_page/testing_layout.h"
#include "tallymere/output/summary_sheet.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

class DemoScanTest : public WorldScanTest {};

TEST_F(DemoScanTest, EveryInstalledRuleFindsWasteInTheDemoAccount) {
  const std::set<std::string> installed = installed_rules();
  ASSERT_FALSE(installed.empty());

  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan_account({"--remediation", "--compute-optimizer", "--cost-optimization-hub",
                           "--cur-database", "demo_cur", "--cur-table", "cur_report"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tallymere::testing_support::err_besides_price_age(run.err), "");
  const Json report = envelope();
  EXPECT_EQ(report["regions"], Json::array({"eu-west-1", "us-east-1"}));
  EXPECT_EQ(report["failed_rules"], Json::array());

  // With AWS's recommendations on, one finding a resource is kept: each rule needs a resource
  // that no other rule reports.
  std::set<std::string> found;
  for (const Json& f : report["findings"]) found.insert(f["rule_id"].get<std::string>());
  std::set<std::string> silent;
  std::ranges::set_difference(installed, found, std::inserter(silent, silent.end()));
  EXPECT_EQ(silent, std::set<std::string>{});
}

// The resources the report's findings name: account, region, type and identifier.
std::set<std::string> resources_of(const Json& report) {
  std::set<std::string> out;
  for (const Json& f : report["findings"])
    out.insert(f["account_id"].get<std::string>() + " " + f["region"].get<std::string>() + " " +
               f["resource_type"].get<std::string>() + " " + f["resource_id"].get<std::string>());
  return out;
}

TEST_F(DemoScanTest, AwsRecommendationsLeaveEveryResourceOfThePlainScanWithAFinding) {
  // The demo names a DynamoDB table and an ElastiCache cluster alike ("demo-sessions").
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto plain = scan_account();
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::set<std::string> found = resources_of(envelope());

  auto native = scan_account({"--compute-optimizer", "--cost-optimization-hub"});
  ASSERT_EQ(native.status, 0) << native.err;
  const std::set<std::string> kept = resources_of(envelope());
  std::set<std::string> lost;
  std::ranges::set_difference(found, kept, std::inserter(lost, lost.end()));
  EXPECT_EQ(lost, std::set<std::string>{});
}

// The faults of a document drawn on a recording canvas, one line each.
template <typename Document, typename Draw>
std::string layout_faults_of(Draw draw, const output::pdf_page::Box& content) {
  auto* canvas = new output::pdf_page::RecordingCanvas;
  Document pdf{std::unique_ptr<output::pdf_page::Canvas>(canvas)};
  draw(pdf);
  pdf.output();
  std::string faults;
  for (const auto& fault : output::pdf_page::testing_support::layout_faults(canvas->ops(), content))
    faults += fault + "\n";
  return faults;
}

TEST_F(DemoScanTest, EveryTextOfTheDemoDocumentsStaysInsideItsCellAndThePageMargins) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto run = scan_account({"--remediation", "--compute-optimizer", "--cost-optimization-hub",
                           "--cur-database", "demo_cur", "--cur-table", "cur_report"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto scan = output::ScanEnvelope::from_dict(envelope());

  using output::board_pdf::ExecutivePdfReport;
  EXPECT_EQ(layout_faults_of<ExecutivePdfReport>(
                [&](ExecutivePdfReport& pdf) {
                  output::board_pdf::draw_executive_report(pdf, scan,
                                                           output::generate_narrative(scan),
                                                           output::get_rule_coverage_data());
                },
                {15, 15, 180, 260}),
            "");
  using output::summary_sheet::_ExecSummaryPdf;
  EXPECT_EQ(layout_faults_of<_ExecSummaryPdf>(
                [&](_ExecSummaryPdf& pdf) { output::summary_sheet::draw_summary_sheet(pdf, scan); },
                {15, 0, 180, 285}),
            "");
}

}  // namespace
}  // namespace tallymere::testing_support
