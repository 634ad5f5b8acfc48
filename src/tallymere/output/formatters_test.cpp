/*
 * Pins the scan text formats down to exact bytes. finding() and envelope() build small scans in
 * memory, and envelope() ends with summarise_findings, so the totals that the formatters write
 * come from the findings passed in. The tests then compare whole texts, single lines or short
 * fragments with literals. One test instead reads recorded scans from disk and expects each format
 * to reproduce its recorded file.
 */
#include "tallymere/output/formatters.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/text.h"

namespace tallymere::output {
namespace {

// The id carries the byte length of resource_id, so rows can be told apart: the nine bytes of
// vol-1,"b" give f-9. Fields not set here keep their defaults, which the expected rows show as
// aws, UNKNOWN and on-demand.
core::FindingPtr finding(const std::string& resource_id, std::optional<double> waste) {
  auto f = std::make_shared<core::Finding>();
  f->tenant_id = "acme";
  f->account_id = "111122223333";
  f->region = "eu-west-1";
  f->resource_id = resource_id;
  f->resource_type = "ec2:volume";
  f->rule_id = "AWS-EBS-001";
  f->category = core::Category::ORPHANED;
  f->confidence = core::Confidence::HIGH;
  f->impact_scope = core::BlastRadiusLevel::LOW;
  f->estimated_monthly_waste_usd = waste;
  f->scanned_at = "2024-05-15T12:00:00+00:00";
  f->finding_id = "f-" + std::to_string(resource_id.size());
  f->finding_hash = "h";
  return f;
}

// summarise_findings has to run after the findings are moved in; called earlier it would total an
// empty list.
ScanEnvelope envelope(core::FindingList findings, Json failed_rules = Json::array()) {
  ScanEnvelope e;
  e.tenant_id = "acme";
  e.regions = {"eu-west-1"};
  e.scanned_at = "2024-05-15T12:00:00+00:00";
  e.discount_factor = 0.9;
  e.findings = std::move(findings);
  e.failed_rules = std::move(failed_rules);
  summarise_findings(e);
  return e;
}

TEST(GetFormatter, AcceptsAnyCaseAndNamesTheChoicesOtherwise) {
  // The temporary unique_ptr lives to the end of the statement, so the pointer being cast is still
  // valid; the cast gives null for any other formatter type.
  EXPECT_NE(dynamic_cast<CsvFormatter*>(get_formatter("CSV").get()), nullptr);
  EXPECT_NE(dynamic_cast<JsonFormatter*>(get_formatter("Json").get()), nullptr);
  EXPECT_NE(dynamic_cast<NdjsonFormatter*>(get_formatter("ndjson").get()), nullptr);
  // The leading space in the first name shows that names are matched without trimming.
  for (const std::string name : {" json", "xml"}) {
    try {
      get_formatter(name);
      // Reached only when nothing was thrown; FAIL returns from the test at once.
      FAIL() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "Unknown format: " + name + ". Choose from: json, csv, ndjson");
    }
  }
}

TEST(CsvFormatter, WritesOneQuotedRowPerFinding) {
  const std::string header =
      "finding_id,tenant_id,cloud,account_id,region,resource_id,resource_type,rule_id,category,"
      "confidence,estimated_monthly_waste_usd,adjusted_monthly_waste_usd,cumulative_waste_usd,"
      "ownership_signal,pricing_basis,impact_scope,priority_label,priority_score,drift_status,"
      "finding_hash,scanned_at\r\n";
  // A scan without findings still gets its header line, ended by CR LF.
  EXPECT_EQ(CsvFormatter().format(envelope({})), header);

  // The comma and the quotes force the field into quotes, and each inner quote is doubled.
  auto quoted = finding("vol-1,\"b\"", 12.5);
  quoted->priority_score = 100.0;
  // Here the leading space alone brings no quoting, the invalid byte becomes U+FFFD (ef bf bd),
  // and the absent waste leaves an empty field.
  auto plain = finding(" vol-\xc3\xa9\xff", std::nullopt);  // the last byte is no UTF-8
  plain->cumulative_waste_usd = 1e-05;
  EXPECT_EQ(
      CsvFormatter().format(envelope({quoted, plain})),
      header +
          "f-9,acme,aws,111122223333,eu-west-1,\"vol-1,\"\"b\"\"\",ec2:volume,AWS-EBS-001,"
          "orphaned,HIGH,12.5,,,UNKNOWN,on-demand,LOW,,100.0,,h,2024-05-15T12:00:00+00:00\r\n"
          "f-8,acme,aws,111122223333,eu-west-1, vol-\xc3\xa9\xef\xbf\xbd,ec2:volume,AWS-EBS-001,"
          "orphaned,HIGH,,,1e-05,UNKNOWN,on-demand,LOW,,,,h,2024-05-15T12:00:00+00:00\r\n");
}

TEST(CsvFormatter, WritesControlCharactersOtherThanTabAndLineBreaksAsReplacements) {
  using namespace std::string_literals;
  struct Case {
    std::string resource_id, field;
  };
  // The nul case needs the s suffix: a plain literal would end at the nul byte and lose the rest.
  // CR LF inside a field is kept and makes the field quoted.
  const Case cases[] = {
      {"a\x1b[31mb\x1b[0m", "a\uFFFD[31mb\uFFFD[0m"},
      {"nul\0bell\a end\x1f"s, "nul\uFFFDbell\uFFFD end\uFFFD"},
      {"tab\tstays", "tab\tstays"},
      {"line\r\nbreak", "\"line\r\nbreak\""},
      {"del\x7f c1\xc2\x9b", "del\x7f c1\xc2\x9b"},  // not C0: written as they are
  };
  for (const Case& c : cases) {
    const std::string csv = CsvFormatter().format(envelope({finding(c.resource_id, 1.0)}));
    // The neighbouring columns are part of the search text, so stray quotes or extra characters at
    // either edge of the field fail the test.
    EXPECT_NE(csv.find(",eu-west-1," + c.field + ",ec2:volume,"), std::string::npos) << csv;
  }
}

TEST(NdjsonFormatter, WritesMetadataFindingsAndSummary) {
  EXPECT_EQ(NdjsonFormatter().format(envelope({})),
            "{\"type\": \"metadata\", \"tenant_id\": \"acme\", \"provider\": \"aws\", \"regions\": "
            "[\"eu-west-1\"], \"scan_profile\": \"default\", \"scanned_at\": "
            "\"2024-05-15T12:00:00+00:00\", \"integrity_checksum\": \"" +
                integrity_checksum_of({}) +
                "\", \"finding_count\": 0, \"total_monthly_waste_usd\": 0.0, \"pricing_basis\": "
                "\"on-demand\", \"discount_factor\": 0.9}\n"
                "{\"type\": \"summary\", \"total_findings\": 0, \"total_monthly_waste_usd\": 0.0, "
                "\"total_annual_waste_usd\": 0.0, \"failed_rules\": [], \"is_partial\": false, "
                "\"failed_accounts\": []}\n");

  // 1.005 + 1.0 is written as 2.0 after rounding to cents, since the double nearest 1.005 lies
  // just below it. The annual 24.0 is twelve times that rounded 2.0; twelve times 2.005 would give
  // 24.06.
  Json failure = {{"rule_id", "AWS-EC2-001"}, {"region", "eu-west-1"}, {"error", "boom"}};
  std::string text = NdjsonFormatter().format(
      envelope({finding("vol-\xc3\xa9", 1.005), finding("vol-2", 1.0)}, Json::array({failure})));
  auto lines = base::split(text, '\n');
  ASSERT_EQ(lines.size(), 5u);  // 2 findings + 2, and the final line feed
  EXPECT_EQ(lines[4], "");
  EXPECT_NE(lines[1].find("\"resource_id\": \"vol-\\u00e9\""), std::string::npos);
  // Finding lines end with their type, whereas the metadata and summary lines begin with it.
  EXPECT_TRUE(lines[1].ends_with(", \"type\": \"finding\"}"));
  EXPECT_EQ(lines[3],
            "{\"type\": \"summary\", \"total_findings\": 2, \"total_monthly_waste_usd\": 2.0, "
            "\"total_annual_waste_usd\": 24.0, \"failed_rules\": [{\"rule_id\": \"AWS-EC2-001\", "
            "\"region\": \"eu-west-1\", \"error\": \"boom\"}], \"is_partial\": true, "
            "\"failed_accounts\": []}");
}

TEST(NdjsonFormatter, AnOrganisationScanWhereOnlyAccountsFailedIsPartial) {
  const Json failed = {
      {"account_id", "444455556666"}, {"account_name", "dev"}, {"error", "denied"}};
  struct Case {
    std::optional<Json> failed_accounts;
    std::string tail;
  };
  // An absent list and an empty one are both written as [] and leave the scan complete; one failed
  // account makes it partial though no rule failed.
  const Case cases[] = {
      {std::nullopt, "\"is_partial\": false, \"failed_accounts\": []}"},
      {Json::array(), "\"is_partial\": false, \"failed_accounts\": []}"},
      {Json::array({failed}),
       "\"is_partial\": true, \"failed_accounts\": [{\"account_id\": \"444455556666\", "
       "\"account_name\": \"dev\", \"error\": \"denied\"}]}"},
  };
  for (const Case& c : cases) {
    ScanEnvelope e = envelope({});
    e.failed_accounts = c.failed_accounts;
    const auto lines = base::split(NdjsonFormatter().format(e), '\n');
    // Metadata, summary, and the empty piece after the last line feed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with(", \"failed_rules\": [], " + c.tail)) << lines[1];
  }
}

// Scans written by earlier builds, each beside its CSV and NDJSON (a scan of the demo
// account; an Organization scan with failed rules and accounts): read back, every format is
// written again byte for byte, and the checksum comes out the same.
TEST(Formatters, WriteRecordedScansByteForByte) {
  const std::string testdata = TALLYMERE_SOURCE_DIR "/src/tallymere/output/testdata/";
  const struct {
    std::string scan, csv, ndjson;
  } cases[] = {
      {TALLYMERE_SOURCE_DIR "/tests/e2e/scans/demo-scan.json", testdata + "demo_scan.csv",
       testdata + "demo_scan.ndjson"},
      {testdata + "org_scan.json", testdata + "org_scan.csv", testdata + "org_scan.ndjson"},
  };
  for (const auto& c : cases) {
    // Adds the scan's path to any failure message below, since the cases share the same
    // assertions.
    SCOPED_TRACE(c.scan);
    const std::string json = base::read_file(c.scan).value();
    const ScanEnvelope e = ScanEnvelope::from_dict(base::parse_json(json));
    // The checksum is computed afresh from the findings read back, so a finding changed by
    // from_dict in a way the checksum covers shows up here.
    EXPECT_EQ(integrity_checksum_of(e.findings), e.integrity_checksum);
    // The input text is also the expected output, so key order, number forms and the end of the
    // file must all survive the round trip.
    EXPECT_EQ(JsonFormatter().format(e), json);
    EXPECT_EQ(CsvFormatter().format(e), base::read_file(c.csv));
    EXPECT_EQ(NdjsonFormatter().format(e), base::read_file(c.ndjson));
  }
}

TEST(JsonFormatter, WritesTheEnvelopeIndentedAndAsciiOnly) {
  std::string text = JsonFormatter().format(envelope({finding("vol-\xc3\xa9", 3.0)}));
  EXPECT_EQ(text.substr(0, 30), "{\n  \"tenant_id\": \"acme\",\n  \"pr");
  EXPECT_NE(text.find("\"regions\": [\n    \"eu-west-1\"\n  ],"), std::string::npos);
  EXPECT_NE(text.find("\"resource_id\": \"vol-\\u00e9\""), std::string::npos);
  // An empty array stays on one line in spite of the indentation.
  EXPECT_NE(text.find("\"failed_rules\": [],"), std::string::npos);
  // The document ends at its brace, with no line feed after it.
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
}  // namespace tallymere::output
