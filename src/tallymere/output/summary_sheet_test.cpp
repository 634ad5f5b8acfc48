// The one-page summary as a reader sees it (pdftotext, pdfinfo, pdffonts) and its bars on a
// recording canvas.
#include "tallymere/output/summary_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tallymere/output/pdf_page/recording_canvas.h"
#include "tallymere/output/pdf_page/testing_layout.h"
#include "tallymere/output/testing_findings.h"
#include "tests/support/document_readers.h"

namespace tallymere::output::summary_sheet {
namespace {

using pdf_page::DrawOp;
using pdf_page::RecordingCanvas;
using pdf_page::Rgb;
using testing_support::FindingSpec;

// Builds a scan with a fixed client, region and time, so tests can compare whole lines of text.
// summarise_findings comes last because envelope_of leaves the totals at 0, and the headline
// prints those totals. A test that edits findings afterwards keeps the old totals unless it calls
// summarise_findings again.
ScanEnvelope scan_of(const std::vector<FindingSpec>& specs) {
  ScanEnvelope envelope = testing_support::envelope_of(specs);
  envelope.tenant_id = "acme";
  envelope.regions = {"us-east-1"};
  envelope.scanned_at = "2025-01-31T08:00:00+00:00";
  summarise_findings(envelope);
  return envelope;
}

// The page's text; it must be exactly one page in the Helvetica fonts, none embedded.
std::string sheet_text(const ScanEnvelope& envelope) {
  const std::string pdf = generate_summary_sheet(envelope);
  EXPECT_EQ(tallymere::testing_support::pdf_pages(pdf), 1);
  for (const auto& font : tallymere::testing_support::pdf_fonts(pdf)) {
    EXPECT_EQ(font.name.rfind("Helvetica", 0), 0u) << font.name;
    EXPECT_FALSE(font.embedded);
  }
  return tallymere::testing_support::pdf_text(pdf);
}

// The page drawn on a recording canvas.
std::vector<DrawOp> sheet_ops(const ScanEnvelope& envelope) {
  // The document takes ownership of the canvas, and the raw pointer is kept just to read the
  // recording. The operations are returned by value before the document is destroyed, so the
  // caller's copy outlives the canvas.
  auto* canvas = new RecordingCanvas;
  _ExecSummaryPdf pdf{std::unique_ptr<pdf_page::Canvas>(canvas)};
  draw_summary_sheet(pdf, envelope);
  // draw_summary_sheet leaves the document unfinished, so output() is called for its effect and
  // its bytes are dropped.
  pdf.output();
  return canvas->ops();
}

// The category bars: (width, colour), top to bottom.
std::vector<std::pair<double, Rgb>> bars_of(const ScanEnvelope& envelope) {
  std::vector<std::pair<double, Rgb>> bars;
  // Bars are recognised by their height of 3.5 mm alone. The band, the green rule and the figure
  // boxes are 28, 1.5 and 16 mm high, so a new bar height in the sheet has to be repeated here.
  for (const auto& op : sheet_ops(envelope))
    if (op.kind == DrawOp::Kind::rect && op.h == 3.5) bars.emplace_back(op.w, op.colour);
  return bars;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Turns line breaks into spaces, so that a sentence wrapped by the page still matches its
// unwrapped form.
std::string flat(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

TEST(SummaryMoney, WholeDollarsAndCentsBothMarkedAsEstimates) {
  struct Case {
    double amount;
    std::string whole, precise;
  };
  // The halves pin rounding to even: 2.5 goes down to 2 while 3.5 goes up to 4, and 1234.5 gives
  // 1,234. The two-decimal form keeps the same amounts unrounded. The negative case fixes the
  // place of the minus sign, and the million checks both separators.
  const Case cases[] = {
      {1234.5, "~$1,234", "~$1,234.50"},
      {0, "~$0", "~$0.00"},
      {2.5, "~$2", "~$2.50"},
      {3.5, "~$4", "~$3.50"},
      {-12.5, "~$-12", "~$-12.50"},
      {1e6, "~$1,000,000", "~$1,000,000.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_fmt_usd(c.amount), c.whole);
    EXPECT_EQ(_fmt_usd_precise(c.amount), c.precise);
  }
  EXPECT_EQ(_fmt_usd(1234.5, true), "$1,234");
}

// Compares the complete text, so any added or missing line fails. With nothing found, the account
// part is absent, the category heading has no rows, and the plans sentence appears twice: once as
// step 1 and once as the closing line.
TEST(SummarySheet, AScanWithoutFindingsHasOnlyTheClosingStep) {
  const std::string text = sheet_text(scan_of({}));
  EXPECT_EQ(
      text,
      "Cloud Waste Executive Summary\n"
      "Client: acme | 1 region | Date: 2025-01-31\n"
      "~$0 / year\n"
      "Estimated annual cloud waste (~$0.00 / month)\n"
      "0 cost optimization opportunities identified 0 can be acted on immediately with low risk\n"
      "Waste by Category\n"
      "Recommended Next Steps\n"
      "1. Detailed technical remediation plans are available in the full assessment report.\n"
      "Detailed technical remediation plans are available in the full assessment report.\n"
      "Kestrova | Estimates based on on-demand pricing; actual savings depend on existing "
      "commitment discounts.\n");
}

TEST(SummarySheet, TheScopeLineCountsAccountsAndRegions) {
  struct Case {
    std::vector<std::string> regions;
    std::optional<std::vector<std::string>> summaries;
    std::vector<std::string> finding_accounts;
    std::string scanned_at;
    std::string line;
  };
  // Findings with blank accounts leave the account part out, and an account named by two findings
  // counts once. The last two cases add account summaries, with repeated and with blank ids. The
  // third also shows the singular for zero regions and a scan time shorter than a date.
  const Case cases[] = {
      {{"us-east-1"},
       std::nullopt,
       {"", ""},
       "2025-01-31T08:00:00Z",
       "Client: acme | 1 region | Date: 2025-01-31"},
      {{"us-east-1", "eu-west-1"},
       std::nullopt,
       {"111111111111", "111111111111"},
       "2025-01-31",
       "Client: acme | 1 account | 2 regions | Date: 2025-01-31"},
      {{},
       std::vector<std::string>{"A", "A", "B"},
       {"C", ""},
       "2025",
       "Client: acme | 3 accounts | 0 region | Date: 2025"},
      {{"us-east-1"},
       std::vector<std::string>{"", ""},
       {"C", "D"},
       "2025-01-31T08:00:00Z",
       "Client: acme | 2 accounts | 1 region | Date: 2025-01-31"},
  };
  for (const Case& c : cases) {
    // One default finding is made for each listed account, so the loop below can index the
    // findings by the same position. Their preset account id has to be overwritten, even with a
    // blank.
    ScanEnvelope envelope = scan_of(std::vector<FindingSpec>(c.finding_accounts.size()));
    envelope.regions = c.regions;
    envelope.scanned_at = c.scanned_at;
    for (std::size_t i = 0; i < c.finding_accounts.size(); ++i)
      envelope.findings[i]->account_id = c.finding_accounts[i];
    if (c.summaries) {
      // An emplaced list differs from an absent one, which is what the cases with nullopt cover.
      envelope.account_summaries.emplace();
      for (const auto& id : *c.summaries)
        envelope.account_summaries->push_back({{"account_id", id}});
    }
    // The line breaks on both sides make this a match of the whole scope line, so an extra part at
    // either end would fail.
    EXPECT_TRUE(has(sheet_text(envelope), "\n" + c.line + "\n")) << c.line;
  }
}

TEST(SummarySheet, TheFiveMostWastefulCategoriesAsProportionalBars) {
  // The wastes are given out of order and cover six categories, one more than the page shows.
  // Modernization has no table entry, so it tests the title-cased heading, the grey bar and the
  // missing description. The orphaned finding without an amount raises that category's count to 2
  // but leaves its waste at 400.
  const ScanEnvelope six = scan_of({{.category = "idle", .waste = 10.0},
                                    {.category = "orphaned", .waste = 400.0},
                                    {.category = "overprovisioned", .waste = 5.0},
                                    {.category = "modernization", .waste = 200.0},
                                    {.category = "schedule_blindness", .waste = 10.0},
                                    {.category = "commitment_mismatch", .waste = 1.0},
                                    {.category = "orphaned", .waste = std::nullopt}});
  const std::string text = sheet_text(six);
  EXPECT_TRUE(has(text,
                  "Orphaned Resources (2) ~$400.00/mo\n"
                  "Resources still incurring charges after the workloads using them were removed.\n"
                  "Modernization (1) ~$200.00/mo\n"
                  "Idle Resources (1) ~$10.00/mo\n"))
      << text;
  EXPECT_TRUE(has(text, "Scheduling Opportunities (1) ~$10.00/mo\n"));  // equal waste, met later
  EXPECT_FALSE(has(text, "Commitment Gaps"));                           // the sixth
  // Widths are relative to the 400 of the first row: 200 gives 60 and 10 gives 3, while 5 comes to
  // 1.5 and is drawn at the minimum of 2.
  EXPECT_EQ(bars_of(six), (std::vector<std::pair<double, Rgb>>{{120, {231, 76, 60}},
                                                               {60, {100, 100, 100}},
                                                               {3, {243, 156, 18}},
                                                               {3, {26, 188, 156}},
                                                               {2, {52, 152, 219}}}));
  // With a largest waste of zero the scale falls back to 1, so both bars get the minimum width,
  // and the tie keeps idle first.
  const ScanEnvelope nothing_wasted = scan_of(
      {{.category = "idle", .waste = 0.0}, {.category = "orphaned", .waste = std::nullopt}});
  EXPECT_EQ(bars_of(nothing_wasted),
            (std::vector<std::pair<double, Rgb>>{{2, {243, 156, 18}}, {2, {231, 76, 60}}}));
}

TEST(SummarySheet, NextStepsFromQuickWinsTheTopCategoryAndCommitments) {
  struct Case {
    const char* name;
    std::vector<FindingSpec> findings;
    std::vector<std::string> steps;
  };
  const std::string plans =
      "Detailed technical remediation plans are available in the full assessment report.";
  // In the second case the P1 and P2 wastes add up to 10 + 5.5 = 15.50, which is also the orphaned
  // total, while the P3 finding stays out of the quick wins. The third case shows commitments
  // filling both the review and the evaluation step.
  const Case cases[] = {
      {"one quick win",
       {{.category = "idle", .waste = 10.0, .priority = "P1"}},
       {"Address 1 low-risk opportunity to recover an estimated ~$10.00/month with minimal "
        "operational risk.",
        "Review 1 idle resources finding representing ~$10.00/month in potential savings.", plans}},
      {"two quick wins and commitment waste",
       {{.category = "orphaned", .waste = 10.0, .priority = "P1"},
        {.category = "orphaned", .waste = 5.5, .priority = "P2"},
        {.category = "commitment_mismatch", .waste = 3.0, .priority = "P3"}},
       {"Address 2 low-risk opportunities to recover an estimated ~$15.50/month with minimal "
        "operational risk.",
        "Review 2 orphaned resources findings representing ~$15.50/month in potential savings.",
        "Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an "
        "estimated ~$3.00/month."}},
      {"commitments on top, no quick win",
       {{.category = "commitment_mismatch", .waste = 80.0, .priority = "P3"}},
       {"Review 1 commitment gaps finding representing ~$80.00/month in potential savings.",
        "Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an "
        "estimated ~$80.00/month."}},
  };
  for (const Case& c : cases) {
    ScanEnvelope envelope = scan_of(c.findings);
    // FindingSpec has no impact scope, so it is set here. With LOW everywhere, the priority label
    // alone decides what counts as a quick win.
    for (auto& finding : envelope.findings) finding->impact_scope = core::BlastRadiusLevel::LOW;
    std::string expected = "Recommended Next Steps\n";
    for (std::size_t n = 1; n <= c.steps.size(); ++n)
      expected += std::to_string(n) + ". " + c.steps[n - 1] + "\n";
    // The closing sentence is expected right after the last step, so an unexpected further step
    // breaks the match.
    expected += plans + "\n";
    // Long steps wrap: compare the words, not the lines.
    const std::string text = flat(sheet_text(envelope));
    EXPECT_TRUE(has(text, flat(expected))) << c.name << "\n" << text;
  }
}

TEST(SummarySheet, TextOutsideLatin1PrintsAQuestionMark) {
  // Both the snowman and the Chinese character take three bytes in UTF-8, yet each must print a
  // single question mark. The category also passes through title-casing, which turns its
  // underscores into spaces.
  ScanEnvelope envelope = scan_of({{.category = "new_\u2603_kind", .waste = 1.0}});
  envelope.tenant_id = "t\u4e2d";
  const std::string text = sheet_text(envelope);
  EXPECT_TRUE(has(text, "Client: t? | 1 account | 1 region")) << text;
  EXPECT_TRUE(has(text, "New ? Kind (1) ~$1.00/mo")) << text;
}

TEST(SummarySheet, APartialScanSaysSoInTheTitleBand) {
  ScanEnvelope envelope = scan_of({{.waste = 10.0}});
  EXPECT_FALSE(has(sheet_text(envelope), "Partial scan"));
  envelope.failed_rules = Json::array(
      {{{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}, {"error", "AccessDenied"}}});
  envelope.failed_accounts =
      Json::array({{{"account_id", "444455556666"}, {"account_name", ""}, {"error", "e"}},
                   {{"account_id", "777788889999"}, {"account_name", ""}, {"error", "e"}}});
  const std::string notice =
      "Partial scan: 1 failed rule run(s), 2 failed account(s). Findings may be missing.";
  // The notice must stand directly between the scope line and the headline. The single finding of
  // 10 a month gives the 120 a year.
  EXPECT_TRUE(has(sheet_text(envelope), "Date: 2025-01-31\n" + notice + "\n~$120 / year\n"));
  // The text check above has shown that the notice is printed; the recorded operations add its
  // colour and its place.
  for (const auto& op : sheet_ops(envelope))
    if (op.kind == DrawOp::Kind::text && op.text == notice) {
      EXPECT_EQ(op.colour, (Rgb{243, 156, 18}));
      EXPECT_LE(op.cell.y + op.cell.h, 28);  // inside the dark band
    }
}

TEST(SummarySheet, EveryTextStaysInsideItsCellAndThePageMargins) {
  // Long names everywhere: the client, categories outside the tables, huge amounts, steps.
  ScanEnvelope long_texts = scan_of(
      {{.category = "commitment_mismatch", .waste = 1e12},
       {.category = "a_category_with_a_very_long_name_indeed",
        .waste = 123456789.0,
        .priority = "P1"},
       {.category = "another_category_with_a_very_long_name", .waste = 5.0, .priority = "P2"},
       {.category = "idle", .waste = std::nullopt}});
  // With 120 wide letters and 40 regions the scope line is far longer than the page, so this case
  // tests how a single-line cell copes with too much text.
  long_texts.tenant_id = std::string(120, 'w');
  long_texts.regions = std::vector<std::string>(40, "us-east-1");
  long_texts.failed_rules =
      Json::array({{{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}, {"error", "e"}}});
  for (auto& finding : long_texts.findings) finding->impact_scope = core::BlastRadiusLevel::LOW;
  // Summarised again because the findings were changed after scan_of computed the totals.
  summarise_findings(long_texts);
  const std::pair<const char*, ScanEnvelope> cases[] = {
      {"no findings", scan_of({})},
      {"every category", scan_of({{.category = "idle", .waste = 10.0, .priority = "P1"},
                                  {.category = "orphaned", .waste = 400.0},
                                  {.category = "overprovisioned", .waste = 5.0},
                                  {.category = "commitment_mismatch", .waste = 1.0},
                                  {.category = "schedule_blindness", .waste = 10.0}})},
      {"long texts", long_texts},
  };
  for (const auto& [name, envelope] : cases) {
    const auto ops = sheet_ops(envelope);
    std::string faults;
    // The area is 180 mm wide: the 210 mm page less two margins of 15. It starts at height 0
    // because the title, at 6 mm, lies above the top margin of 10. Faults are joined into one text
    // so that a failure lists them together.
    for (const auto& fault : pdf_page::testing_support::layout_faults(ops, {15, 0, 180, 285}))
      faults += fault + "\n";
    EXPECT_EQ(faults, "") << name;
    // Each key figure's caption ends inside its grey box.
    for (const auto& [caption, box_x] :
         {std::pair{"cost optimization opportunities identified", 15.0},
          std::pair{"can be acted on immediately with low risk", 105.0}})
      for (const auto& op : ops) {
        if (op.kind != DrawOp::Kind::text || op.text != caption) continue;
        const auto box = pdf_page::testing_support::text_box(op);
        // The caption's cell ends exactly at the edge of the grey box, so the box of the text
        // itself is measured. It must stop 1 mm earlier, at 99 mm on the left and 189 mm on the
        // right. The 85 repeats kFigureBoxWidth.
        EXPECT_LE(box.x + box.w, box_x + 85 - 1) << caption;
      }
  }
}

}  // namespace
}  // namespace tallymere::output::summary_sheet
