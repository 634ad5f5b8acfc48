// What a scan writes, for the demo account and every world of these tests: the JSON report,
// written a finding at a time, is byte for byte the envelope's map written whole, and its
// checksum is the digest of the findings' maps, sorted, on one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakeaws_process.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tallymere/output/manifest.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::testing::FakeAwsServer;

class ScanOutputTest : public WorldScanTest {
 protected:
  // Binary mode keeps the bytes as written, since the callers compare them exactly. A file that
  // cannot be opened gives an empty string.
  std::string report() const {
    std::ifstream in(folder / "scan.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

void expect_written_whole(const std::string& report) {
  // The report goes through the envelope type and back, so a field that from_dict or to_dict drops
  // is missing from the map and the byte comparison below fails.
  const Json map = output::ScanEnvelope::from_dict(base::parse_json(report)).to_dict();
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  EXPECT_EQ(report, base::dump_json(map, style));
  EXPECT_EQ(map["integrity_checksum"],
            "sha256:" + base::sha256_hex(base::dump_json_line(map["findings"], true)));
}

TEST_F(ScanOutputTest, TheDemoAndEveryTestWorldAreWrittenAsTheirMapsWhole) {
  {
    // The inner block stops this server before the loop starts one for each world.
    FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
    const auto run =
        scan_account({"--remediation", "--compute-optimizer", "--cost-optimization-hub",
                      "--cur-database", "demo_cur", "--cur-table", "cur_report"});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_written_whole(report());
  }
  const auto rules = installed_rules();
  const std::string all_rules =
      base::join(std::vector<std::string>(rules.begin(), rules.end()), ",");
  for (const auto& entry :
       std::filesystem::directory_iterator(TALLYMERE_SOURCE_DIR "/tests/e2e/worlds")) {
    // The checks sit in a shared helper, so the file name is what tells which world failed.
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path());
    // The last two arguments make malformed JSON throw and let a world file hold comments.
    const bool organization = Json::parse(in, nullptr, true, true).contains("organization");
    FakeAwsServer aws(entry.path().string());
    const auto run = organization ? scan_account({"--org", "--remediation"})
                                  : scan(all_rules, {"--remediation"});
    // Status 3 is a partial scan, which still writes a report. The status is asserted before
    // report() reads the path shared by these scans, as a failed run could leave the previous
    // world's file there.
    ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;
    expect_written_whole(report());
  }
}

TEST_F(ScanOutputTest, AReportPrintedOnStandardOutputEndsWithALineFeed) {
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/tests/e2e/worlds/idle.json");
  ASSERT_EQ(scan("AWS-NGW-001").status, 0);
  const auto printed = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "convert",
                                    (folder / "scan.json").string(), "--format", "json"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The file itself has no final line feed, so the printed text must be its bytes plus exactly
  // one.
  EXPECT_EQ(printed.out, report() + "\n");
}

}  // namespace
}  // namespace tallymere::testing_support
