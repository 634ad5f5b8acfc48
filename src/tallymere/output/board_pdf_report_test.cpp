// The executive PDF report as a reader sees it (pdftotext, pdfinfo, pdffonts), and the
// colours of its lines and boxes on a recording canvas.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tallymere/base/files.h"
#include "tallymere/output/board_pdf.h"
#include "tallymere/output/pdf_page/recording_canvas.h"
#include "tallymere/output/pdf_page/testing_layout.h"
#include "tallymere/output/testing_findings.h"
#include "tests/support/document_readers.h"

namespace tallymere::output::board_pdf {
namespace {

using pdf_page::DrawOp;
using pdf_page::RecordingCanvas;
using testing_support::FindingSpec;

// Three fixed rows stand in for the real rule table, so the expected texts don't change when a
// detection rule is added. Tests of layout pass get_rule_coverage_data() instead.
const std::vector<CoverageRow> kCoverage = {
    {{"rule_id", "AWS-EBS-001"},
     {"category_label", "Orphaned Resources"},
     {"description", "EBS volumes attached to no instance, billed for their provisioned size."}},
    {{"rule_id", "AWS-NGW-001"},
     {"category_label", "Idle Resources"},
     {"description", "NAT gateways that moved almost no bytes in 14 days."}},
    {{"rule_id", "AWS-EC2-004"},
     {"category_label", "Modernization Opportunities"},
     {"description", "EC2 instances of an older generation with a newer one at a lower price."}},
};

// The scan is read from the source tree, so the test does not depend on the directory it is
// started from.
ScanEnvelope mid_size_scan() {
  return ScanEnvelope::from_dict(base::parse_json(
      *base::read_file(TALLYMERE_SOURCE_DIR "/src/tallymere/output/testdata/report_scan.json")));
}

// Goes through draw_executive_report rather than generate_executive_pdf, because only the former
// takes the coverage rows from its caller. Drawing leaves the document open; output() finishes it
// and returns the bytes.
std::string report_pdf(const ScanEnvelope& envelope,
                       const std::optional<ExecutiveNarrative>& narrative = std::nullopt,
                       const std::vector<CoverageRow>& coverage = kCoverage) {
  ExecutivePdfReport pdf;
  draw_executive_report(pdf, envelope, narrative ? *narrative : generate_narrative(envelope),
                        coverage);
  return pdf.output();
}

std::string report_text(const ScanEnvelope& envelope,
                        const std::optional<ExecutiveNarrative>& narrative = std::nullopt,
                        const std::vector<CoverageRow>& coverage = kCoverage) {
  return tallymere::testing_support::pdf_text(report_pdf(envelope, narrative, coverage));
}

// The operations of the report drawn on a recording canvas.
std::vector<DrawOp> report_ops(const ScanEnvelope& envelope,
                               const std::vector<CoverageRow>& coverage = kCoverage) {
  // The report owns the canvas from the next line on, and this bare pointer is kept only to read
  // the record. It stays valid until `pdf` goes out of scope, which is after the operations have
  // been copied into the return value.
  auto* canvas = new RecordingCanvas;
  ExecutivePdfReport pdf{std::unique_ptr<pdf_page::Canvas>(canvas)};
  draw_executive_report(pdf, envelope, generate_narrative(envelope), coverage);
  // Called for its effect, the bytes are dropped: the drawing function does not finish the
  // document itself.
  pdf.output();
  return canvas->ops();
}

// Returns the first match in drawing order, or null. The pointer leads into `ops`, so the vector
// has to outlive it; passing the result of report_ops directly would leave it dangling. Searching
// backwards from position 0 accepts a match at the start of the text alone.
const DrawOp* text_op(const std::vector<DrawOp>& ops, const std::string& prefix) {
  for (const auto& op : ops)
    if (op.kind == DrawOp::Kind::text && op.text.rfind(prefix, 0) == 0) return &op;
  return nullptr;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Findings whose waste, label and score are given; the rest as the fixture makes them.
ScanEnvelope scan_of(const std::vector<FindingSpec>& specs) {
  ScanEnvelope envelope = testing_support::envelope_of(specs);
  envelope.regions = {"us-east-1"};
  envelope.scanned_at = "2025-01-31T08:00:00+00:00";
  // Brings the totals in line with the findings. A test that changes amounts afterwards has to
  // call it again, or the summary would show the old figures.
  summarise_findings(envelope);
  return envelope;
}

// The whole extracted text is compared, so a change to wording, column widths or page breaks means
// updating the checked-in file, and the page count too if it moves.
TEST(ExecutivePdf, MidSizeScanReadsAsItsCheckedInText) {
  const std::string pdf = report_pdf(mid_size_scan());
  const std::string expected =
      *base::read_file(TALLYMERE_SOURCE_DIR "/src/tallymere/output/testdata/executive_report.txt");
  EXPECT_EQ(tallymere::testing_support::pdf_text(pdf), expected);
  EXPECT_EQ(tallymere::testing_support::pdf_pages(pdf), 4);
  // Helvetica and its variants are among the fonts PDF readers supply themselves, so the file
  // carries none.
  for (const auto& font : tallymere::testing_support::pdf_fonts(pdf)) {
    EXPECT_EQ(font.name.rfind("Helvetica", 0), 0u) << font.name;
    EXPECT_FALSE(font.embedded) << font.name;
  }
}

// The text without the page footers, as one flow.
std::string without_footers(const std::string& text) {
  // The line break goes with the footer, so text that continues on the next page reads on without
  // a gap. Matches that cross a page boundary depend on this.
  return std::regex_replace(text, std::regex("TallyMere by Kestrova \\| Page \\d+/\\d+\n"), "");
}

TEST(ExecutivePdf, AScanWithoutFindingsShowsZerosAndEmptyTables) {
  const std::string text = without_footers(report_text(scan_of({})));
  // The tables keep their headings without rows: the total line follows the category headings
  // directly, and section 04 follows the queue's headings. The total's share is 100.0% even though
  // the sum is zero.
  for (const char* part : {"across 0 categories", "P1 0 P2 0 P3 0 P4 0",
                           "Category Findings Est. Monthly Waste Est. Annual Waste % of Total\n"
                           "Total 0 ~$0.00 ~$0 100.0%",
                           "Pri Resource Rule Category Confidence Blast Waste / mo Effort\n"
                           "04 Methodology"})
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  EXPECT_FALSE(has(text, "Top waste driver"));
  EXPECT_FALSE(has(text, "additional findings"));
  // The quick-win figure (the third box's value) is dark when there is none.
  const auto ops = report_ops(scan_of({}));
  const DrawOp* quick_wins = nullptr;
  // The figure is found by its font size of 15 and its left edge at 144 mm, so moving the box or
  // resizing its text means changing this search. The loop runs on after a hit and keeps the last
  // one.
  for (const auto& op : ops)
    if (op.kind == DrawOp::Kind::text && op.font.size == 15 && op.x == 139 + 4 + 1)
      quick_wins = &op;
  // Stops the test before the null pointer would be followed when the figure was not drawn.
  ASSERT_NE(quick_wins, nullptr);
  EXPECT_EQ(quick_wins->text, "0");
  EXPECT_EQ(quick_wins->colour, _DARK);
}

// The scores run from 0 to 25 against the scan's order, so res-25 leads, res-1 takes the 25th
// place and res-0 is the one left to the closing count.
TEST(ExecutivePdf, TheQueueShowsTwentyFiveFindingsAndCountsTheRest) {
  std::vector<FindingSpec> specs(26, FindingSpec{.waste = 10.0, .priority = "P3"});
  ScanEnvelope envelope = scan_of(specs);
  for (std::size_t i = 0; i < envelope.findings.size(); ++i)
    envelope.findings[i]->priority_score = static_cast<double>(i);  // the last ranks first
  const std::string text = report_text(envelope);
  // Anchored to the start of a line, so that mentions of a priority in the summary or the
  // definitions are not counted as rows of the queue.
  const std::regex row("^P3 res-(\\d+) ");
  std::vector<std::string> shown;
  std::istringstream lines(text);
  std::smatch match;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, match, row)) shown.push_back(match[1]);
  ASSERT_EQ(shown.size(), 25u);
  EXPECT_EQ(shown.front(), "25");
  EXPECT_EQ(shown.back(), "1");
  EXPECT_TRUE(has(text, "... and 1 additional findings not shown.\n"));
}

TEST(ExecutivePdf, QueueRowsCutLongIdentifiersAndShowDetailsOnlyForProposedP1AndP2) {
  // Each case is one finding of the same report, not a report of its own; the cases' order is also
  // the order of the queue.
  struct Case {
    std::string resource_id;
    std::optional<std::string> label;
    bool remediation;
    bool reversible;
    std::string row;                    // the row as pdftotext reads it
    std::optional<pdf_page::Rgb> risk;  // colour of its risk line, when it has one
  };
  // Twenty characters of an identifier are printed whole, a longer one is cut to its first 20 with
  // dots: the first identifier has 20, the second has 21. A reversible change has its risk line in
  // amber, an irreversible one in red.
  const Case cases[] = {
      {"vol-0123456789abcdef", "P1", true, true,
       "P1 vol-0123456789abcdef AWS-EC2-001 Idle Resources HIGH LOW ~$40.00 25m",
       pdf_page::Rgb{184, 119, 8}},
      {"vol-0123456789abcdef0", "P2", true, false,
       "P2 vol-0123456789abcdef... AWS-EC2-001 Idle Resources HIGH LOW ~$30.00 25m",
       pdf_page::Rgb{192, 57, 43}},
      {"nat-without-proposal", "P1", false, false,
       "P1 nat-without-proposal AWS-EC2-001 Idle Resources HIGH LOW ~$20.00 0m", std::nullopt},
      {"unlabelled", std::nullopt, true, false,
       "P4 unlabelled AWS-EC2-001 Idle Resources HIGH LOW ~$10.00 25m", std::nullopt},
  };
  ScanEnvelope envelope = scan_of(std::vector<FindingSpec>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& finding = *envelope.findings[i];
    finding.resource_id = cases[i].resource_id;
    finding.priority_label = cases[i].label;
    // Scores of 90, 89, 88 and 87 keep the findings in the order of the cases.
    finding.priority_score = 90.0 - i;
    finding.estimated_monthly_waste_usd = 40.0 - 10 * i;
    finding.impact_scope = core::BlastRadiusLevel::LOW;
    // The third case gets no remediation, which removes its risk line despite P1 and makes its
    // effort 0m. The fourth has one but no label, so it counts as P4 and shows its 25m without
    // details.
    if (cases[i].remediation)
      finding.remediation = core::Remediation{.estimated_effort_minutes = 25,
                                              .reversible = cases[i].reversible,
                                              .risk_summary = "Risk of " + cases[i].resource_id};
  }
  // The amounts were set after scan_of had added them up, so the totals are made again before
  // anything is drawn.
  summarise_findings(envelope);
  const std::string text = report_text(envelope);
  const auto ops = report_ops(envelope);
  for (const Case& c : cases) {
    EXPECT_TRUE(has(text, c.row + "\n")) << c.row << "\n" << text;
    // The first case's text is also the beginning of the second's, whose identifier is one
    // character longer. The search still finds the right line because it takes the first match and
    // the first case is drawn first.
    const DrawOp* risk = text_op(ops, "Risk: Risk of " + c.resource_id);
    EXPECT_EQ(risk != nullptr, c.risk.has_value()) << c.resource_id;
    if (risk && c.risk) {
      EXPECT_EQ(risk->colour, *c.risk) << c.resource_id;
    }
  }
  // The priority column takes the priority's colour; no label shows P4's.
  EXPECT_EQ(text_op(ops, "P1")->colour, _DANGER);
  const DrawOp* unlabelled = nullptr;
  // The size of 8 picks the queue's priority cell, since the label P4 also belongs to the
  // summary's counts.
  for (const auto& op : ops)
    if (op.kind == DrawOp::Kind::text && op.text == "P4" && op.font.size == 8) unlabelled = &op;
  ASSERT_NE(unlabelled, nullptr);
  EXPECT_EQ(unlabelled->colour, _MUTED);
}

TEST(ExecutivePdf, SummaryCountsAndTopDriverFollowTheFindings) {
  // Idle is the most frequent, orphaned the most wasteful; one finding has no label.
  ScanEnvelope envelope = scan_of({{.category = "idle", .waste = 5.0, .priority = "P1"},
                                   {.category = "orphaned", .waste = 500.0, .priority = "P2"},
                                   {.category = "idle", .waste = std::nullopt},
                                   {.category = "cost_spike", .waste = 1.0, .priority = "P9"}});
  const std::string text = report_text(envelope);
  // Four findings give only two priority counts: the unlabelled one and the one labelled P9 belong
  // to none of the four boxes. Cost Spike's share is 1 of 506, which rounds to 0.2%.
  for (const char* part :
       {"Top waste driver: Idle Resources -- ~$5.00/month", "across 3 categories",
        "P1 1 P2 1 P3 0 P4 0", "Cost Spike 1 ~$1.00 ~$12 0.2%"})
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  const auto ops = report_ops(envelope);
  // A category without a colour of its own is drawn in the muted grey, while idle has its own
  // entry.
  EXPECT_EQ(text_op(ops, "Cost Spike")->colour, _MUTED);
  EXPECT_EQ(text_op(ops, "Idle Resources")->colour, _WARNING);
}

TEST(ExecutivePdf, CoverAndAccountTableNameTheScansAccounts) {
  ScanEnvelope envelope = scan_of({{.waste = 10.0}, {.waste = 30.0}});
  envelope.scanned_at = "2025-01-31T10:20:30.123456+05:30";
  // Gives the second finding another account, so that the case without summaries has two
  // identifiers to collect from the findings.
  envelope.findings[1]->account_id = "210987654321";
  struct Case {
    std::optional<std::vector<AccountSummary>> summaries;
    std::vector<std::string> present, absent;
  };
  // The name is longer than its column allows and is cut to 28 characters without dots. The cut
  // falls just after the space behind "than", so the expected row goes on with the finding count.
  const AccountSummary small = {{"account_id", "111111111111"},
                                {"account_name", "an account name longer than twenty-eight"},
                                {"finding_count", 1},
                                {"monthly_waste_usd", 10.0}};
  const AccountSummary large = {{"account_id", "222222222222"},
                                {"account_name", "big"},
                                {"finding_count", 1},
                                {"monthly_waste_usd", 30.0}};
  // Without summaries the cover lists the accounts named by the findings, and with them it lists
  // theirs instead. The breakdown table needs at least two summaries. It puts the larger waste
  // first although the small account is given first, and the shares are 30 and 10 of 40.
  const Case cases[] = {
      {std::nullopt,
       {"Date: 2025-01-31T10:20:30Z",
        "Accounts: 123456789012, 210987654321 (2) | Regions: us-east-1"},
       {"Account Breakdown"}},
      {std::vector<AccountSummary>{small}, {"Accounts: 111111111111 (1)"}, {"Account Breakdown"}},
      {std::vector<AccountSummary>{small, large},
       {"Scan spans 2 AWS accounts.",
        "222222222222 big 1 ~$30.00 75.0%\n111111111111 an account name longer than 1 ~$10.00 "
        "25.0%"},
       {}},
  };
  for (const Case& c : cases) {
    // The same envelope serves all the cases; this field is replaced each time, so nothing carries
    // over from the case before.
    envelope.account_summaries = c.summaries;
    const std::string text = report_text(envelope);
    for (const auto& part : c.present) EXPECT_TRUE(has(text, part)) << part << "\n" << text;
    for (const auto& part : c.absent) EXPECT_FALSE(has(text, part)) << part;
  }
}

TEST(ExecutivePdf, ABlankNarrativeGivesTheFallbackNoteAndNoRecommendations) {
  const ScanEnvelope envelope = scan_of({{.waste = 10.0}});
  ExecutiveNarrative narrative = generate_narrative(envelope);
  // Spaces alone count as blank, as the empty assessment below does. With both gone the fallback
  // note takes their place, and the recommendations are left out even though the list has an
  // entry.
  narrative.top_finding = "  ";
  narrative.maturity_assessment = "";
  narrative.recommendations = {"Never shown"};
  const std::string text = report_text(envelope, narrative);
  EXPECT_TRUE(has(text, "Narrative Analysis\nEnhanced narrative analysis is not available"));
  EXPECT_FALSE(has(text, "Recommendations"));
  EXPECT_FALSE(has(text, "Never shown"));
}

TEST(ExecutivePdf, MethodologyLeavesOutWhatItHasNothingFor) {
  const ScanEnvelope envelope = scan_of({{.waste = 10.0}});
  ExecutiveNarrative narrative = generate_narrative(envelope);
  narrative.pricing_caveat = "";
  // The empty coverage list and the empty caveat each take their heading away with them, so the
  // reader meets no title without content.
  const std::string text = report_text(envelope, narrative, {});
  EXPECT_FALSE(has(text, "Pricing Basis"));
  EXPECT_FALSE(has(text, "Detection Coverage"));
  EXPECT_TRUE(has(text, "Scope and Pricing Assumptions\nLookback Period"));
  // The line break between the two texts proves that nothing stands where the coverage table would
  // be.
  EXPECT_TRUE(has(text, "signals used.\nDefinitions\nConfidence (HIGH / MEDIUM / LOW)")) << text;

  // Every coverage row is painted, light and white in turn.
  std::vector<pdf_page::Rgb> fills;
  // A box of 25 by 5 mm is the rule column's cell, one for each coverage row, so the three fixed
  // rows give three colours. Changing the column's width or the row's height empties this list.
  for (const auto& op : report_ops(envelope))
    if (op.kind == DrawOp::Kind::rect && op.w == 25 && op.h == 5) fills.push_back(op.colour);
  EXPECT_EQ(fills, (std::vector<pdf_page::Rgb>{_LIGHT, _WHITE, _LIGHT}));
}

TEST(ExecutivePdf, TextOutsideLatin1AndHugeIdentifiersNeverBreakTheDocument) {
  ScanEnvelope envelope = scan_of({{.waste = 10.0, .priority = "P1"}});
  envelope.tenant_id = "t\u20ac\u4e2d";
  auto& finding = *envelope.findings[0];
  finding.resource_id = std::string(10000, 'i');
  // The snowman has no plain counterpart and is replaced by a question mark, while the curly
  // quotes are first turned into straight ones and survive.
  finding.remediation = core::Remediation{.risk_summary = "Stops \u2603 the \u201cservice\u201d"};
  const std::string pdf = report_pdf(envelope);
  const std::string text = tallymere::testing_support::pdf_text(pdf);
  EXPECT_TRUE(has(text, "Client: t?? | Provider: AWS"));
  EXPECT_TRUE(has(text, "Risk: Stops ? the \"service\""));
  // The identifier of 10,000 letters is cut to 20 and dots before it is placed, so the row keeps
  // its height and the cells after it their position.
  EXPECT_TRUE(has(text, "P1 iiiiiiiiiiiiiiiiiiii... AWS-EC2-001"));
  EXPECT_GE(tallymere::testing_support::pdf_pages(pdf), 2);
}

}  // namespace
}  // namespace tallymere::output::board_pdf

namespace tallymere::output::board_pdf {
namespace {

// The report's content area: the margins of 15 mm and the break line 22 mm above the bottom.
const pdf_page::Box kContent{15, 15, 180, 260};

// The longest rule identifiers there are, long resource identifiers and risk texts longer than
// a line, in every priority, with unknown amounts; an organisation of thirty accounts; two
// failed rule runs.
ScanEnvelope long_texts_scan() {
  // The four identifiers differ in length, so some fit the queue's narrow rule column and others
  // have to be cut.
  const char* rules[] = {"AWS-ELASTICACHE-001", "HUB-ComputeSavingsPlans", "AWS-LAMBDA-001",
                         "HUB-RdsReservedInstances"};
  const char* priorities[] = {"P1", "P2", "P3", "P4"};
  std::vector<FindingSpec> specs;
  // The divisors spread the variants over the sixteen findings: four for each priority, every rule
  // once within each priority, and unknown amounts at 0, 5, 10 and 15. Thus P1 to P4 each have one
  // finding without an amount.
  for (int i = 0; i < 16; ++i)
    specs.push_back({.category = i % 3 ? "commitment_mismatch" : "schedule_blindness",
                     .rule_id = rules[i % 4],
                     .waste = i % 5 ? std::optional(1234567.89 + i) : std::nullopt,
                     .priority = priorities[i / 4]});
  ScanEnvelope envelope = scan_of(specs);
  envelope.tenant_id = "acme-holdings-international-platform-engineering-shared-services";
  for (std::size_t i = 0; i < envelope.findings.size(); ++i) {
    auto& finding = *envelope.findings[i];
    finding.resource_id =
        "arn:aws:sagemaker:eu-west-1:111122223333:endpoint/demo-" + std::to_string(i);
    // Falling scores from 100 to 85 make the queue follow the loop, so the P1 and P2 findings with
    // their long details come first. All sixteen fit under the queue's limit of 25.
    finding.priority_score = 100.0 - static_cast<double>(i);
    finding.remediation = core::Remediation{
        .estimated_effort_minutes = 1440,
        .reversible = i % 2 == 0,
        .risk_summary =
            "Clients still invoking this endpoint will fail until a replacement is deployed. "
            "EndpointConfig and Model are preserved, so redeploy is straightforward once the "
            "owners confirm that no batch job, dashboard or partner integration still calls it."};
  }
  std::vector<AccountSummary> accounts;
  // The first account number is too large for a 32-bit int, so the literal gets a wider type and
  // adding the index can't overflow. The names exceed the 28 characters of their column, and the
  // first account's waste is zero.
  for (int i = 0; i < 30; ++i)
    accounts.push_back(
        {{"account_id", std::to_string(111111111111 + i)},
         {"account_name", "platform-engineering-shared-services-" + std::to_string(i)},
         {"finding_count", 1},
         {"monthly_waste_usd", 10.0 * i}});
  envelope.account_summaries = accounts;
  // One rule that failed in two regions counts as two failed runs but is one rule missing from the
  // coverage table.
  envelope.failed_rules = Json::array(
      {{{"rule_id", "AWS-NGW-001"}, {"region", "us-east-1"}, {"error", "AccessDenied"}},
       {{"rule_id", "AWS-NGW-001"}, {"region", "eu-west-1"}, {"error", "AccessDenied"}}});
  // The notice and the summary are drawn from a finished envelope, so the totals are made last,
  // after the amounts, accounts and failures are in place.
  summarise_findings(envelope);
  return envelope;
}

// Two findings priced from the Cost and Usage Report, no regions, the "deep" profile: section
// 02's heading falls at the foot of a page.
ScanEnvelope heading_at_the_foot_scan() {
  ScanEnvelope envelope = scan_of({{.waste = 120.0, .priority = "P1", .pricing = "cur-amortized"},
                                   {.category = "orphaned",
                                    .rule_id = "AWS-EBS-001",
                                    .waste = 40.0,
                                    .priority = "P2",
                                    .pricing = "cur-amortized"}});
  // scan_of has set one region, which is taken out again here. The heading's place at the foot
  // depends on the height of everything before it, so new text in section 01 can turn this into an
  // ordinary scan without failing a test.
  envelope.regions = {};
  envelope.scan_profile = "deep";
  summarise_findings(envelope);
  return envelope;
}

// Every line gets its line break, the last one too, so a search for text followed by a break also
// works at the end.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(ExecutivePdf, EveryTextStaysInsideItsCellAndThePageMargins) {
  // The real rule table is used here, because its descriptions are the ones that have to fit. The
  // check on the next line keeps an empty table from passing for a good layout.
  const auto coverage = get_rule_coverage_data();
  ASSERT_FALSE(coverage.empty());
  const std::pair<const char*, ScanEnvelope> cases[] = {
      {"mid-size scan", mid_size_scan()},
      {"long texts", long_texts_scan()},
      {"heading at the foot", heading_at_the_foot_scan()},
      {"no findings", scan_of({})},
  };
  // The faults of a scan are gathered before they are judged, so a failure lists every text that
  // leaves its cell and the name of the scan it came from.
  for (const auto& [name, envelope] : cases) {
    const auto faults =
        pdf_page::testing_support::layout_faults(report_ops(envelope, coverage), kContent);
    EXPECT_TRUE(faults.empty()) << name << "\n" << joined(faults);
  }
}

TEST(ExecutivePdf, QueueRuleIdentifiersPrintWholeWhereTheirCellHoldsThem) {
  // The findings share one label and have no scores set here, so they keep the scan's order, which
  // the expected column follows.
  const ScanEnvelope envelope = scan_of({{.rule_id = "AWS-ELASTICACHE-001", .priority = "P3"},
                                         {.rule_id = "AWS-LAMBDA-001", .priority = "P3"},
                                         {.rule_id = "HUB-ComputeSavingsPlans", .priority = "P3"}});
  const auto ops = report_ops(envelope);
  std::vector<std::string> rules;  // the queue's Rule column
  // The column starts at 61 mm, after the margin of 15, the priority cell of 11 and the resource
  // cell of 35. These numbers follow the queue's column widths and have to change with them. The
  // heading sits in the same cell position and is therefore collected first.
  for (const auto& op : ops)
    if (op.kind == DrawOp::Kind::text && op.cell.x == 15 + 11 + 35 && op.cell.w == 22)
      rules.push_back(op.text);
  EXPECT_EQ(rules, (std::vector<std::string>{"Rule", "AWS-ELASTICACHE-001", "AWS-LAMBDA-001",
                                             "HUB-ComputeSavings..."}));
  const auto faults = pdf_page::testing_support::layout_faults(ops, kContent);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A page's last line above its footer.
std::string last_line(const std::string& page) {
  // Footer lines are passed over by their beginning, as the page numbers differ. A page that holds
  // nothing else yields an empty text, which is no heading.
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("TallyMere by Kestrova", 0) != 0) lines.push_back(line);
  return lines.empty() ? "" : lines.back();
}

TEST(ExecutivePdf, NoPageEndsWithAHeading) {
  // The whole line has to match, so a paragraph that merely contains a word such as
  // "Recommendations" is not taken for a heading. Table heading rows are included, since one
  // without a row below it is just as lost. A new heading in the report has to be added here, or
  // it goes unchecked.
  const std::regex heading(
      "0[1-4]( .*)?|Top Finding|Maturity Assessment|Recommendations|Account Breakdown|"
      "Scope and Pricing Assumptions|Pricing Basis|Lookback Period|Confidence Methodology|"
      "Detection Coverage|Definitions|Confidence \\(HIGH.*|Blast Radius \\(HIGH.*|"
      "Priority \\(P1 - P4\\)|Quick Win|Category Findings Est\\..*|Account ID Account Name.*|"
      "Pri Resource Rule.*|Rule ID Category Detection");
  const auto coverage = get_rule_coverage_data();
  const std::pair<const char*, ScanEnvelope> cases[] = {
      {"heading at the foot", heading_at_the_foot_scan()},
      {"mid-size scan", mid_size_scan()},
      {"long texts", long_texts_scan()},
  };
  // The text is read page by page from the real PDF, because the breaks are what is tested and a
  // single flow of text would hide them.
  for (const auto& [name, envelope] : cases) {
    const auto pages =
        tallymere::testing_support::pdf_page_texts(report_pdf(envelope, std::nullopt, coverage));
    for (std::size_t i = 0; i < pages.size(); ++i)
      EXPECT_FALSE(std::regex_match(last_line(pages[i]), heading))
          << name << ", page " << i + 1 << ":\n"
          << pages[i];
  }
}

// Twenty-five proposed P1 findings whose risk texts take one to four lines, so rows fall at
// every height of a page.
ScanEnvelope detailed_queue_scan() {
  ScanEnvelope envelope = scan_of(std::vector<FindingSpec>(25, {.waste = 10.0, .priority = "P1"}));
  const std::string sentence =
      "Clients still invoking this endpoint fail until a replacement is deployed from the "
      "preserved configuration. ";
  // The number of sentences goes from one to seven and starts again, so finding 0 has one, finding
  // 6 has seven and finding 7 has one. Rows of changing height keep the page breaks from falling
  // at the same point of a row each time.
  for (std::size_t i = 0; i < envelope.findings.size(); ++i) {
    std::string risk;
    for (std::size_t n = 0; n <= i % 7; ++n) risk += sentence;
    envelope.findings[i]->remediation =
        core::Remediation{.preconditions = {"No client still calls it"}, .risk_summary = risk};
  }
  return envelope;
}

// Rows are recognised by the place of their cells and not by their text: the priority cell starts
// at 15 mm and is 11 wide, and the detail lines start right after it, at 26.
TEST(ExecutivePdf, AQueueRowKeepsAllItsDetailLinesOnItsPage) {
  const std::pair<const char*, ScanEnvelope> cases[] = {
      {"detailed queue", detailed_queue_scan()},
      {"long texts", long_texts_scan()},
      {"mid-size scan", mid_size_scan()},
  };
  for (const auto& [name, envelope] : cases) {
    // Each queue row (its priority cell) and the explanation and risk lines drawn under it.
    int row_page = -1, rows = 0, details = 0;
    std::string row;
    // Relies on the canvas recording operations in drawing order, so the last priority cell seen
    // belongs to the details that follow. The page number starts at -1, which makes a detail line
    // before any row fail.
    for (const auto& op : report_ops(envelope)) {
      if (op.kind != DrawOp::Kind::text) continue;
      if (op.cell.x == 15 && op.cell.w == 11 && op.font.size == 8) {
        row_page = op.page;
        row = op.text + " at y " + std::to_string(op.y);
        ++rows;
      } else if (op.cell.x == 26 && op.cell.w == 165) {
        ++details;
        EXPECT_EQ(op.page, row_page) << name << ": \"" << op.text << "\" under " << row;
      }
    }
    // Without these counts the test would pass with nothing checked if the cells moved and no
    // operation matched any more.
    EXPECT_GT(rows, 0) << name;
    EXPECT_GT(details, rows) << name;  // rows of several detail lines were drawn
  }
}

TEST(ExecutivePdf, APartialScanSaysSoOnTheCoverAndCoversOnlyTheRulesThatRan) {
  ScanEnvelope envelope = scan_of({{.waste = 10.0}});
  const Json denied = {{"rule_id", "AWS-NGW-001"}, {"region", "us-east-1"}, {"error", "denied"}};
  struct Case {
    const char* name;
    Json failed_rules;
    std::optional<Json> failed_accounts;
    std::string notice;  // empty: none
    std::vector<std::string> covered, not_covered;
  };
  // Failed runs are counted singly, so one rule denied twice reads as 2, yet it leaves the
  // coverage table just once. A failed account removes no rule, since the rules did run elsewhere.
  // An absent account list counts as 0.
  const Case cases[] = {
      {"complete",
       Json::array(),
       Json::array(),
       "",
       {"AWS-EBS-001", "AWS-NGW-001", "AWS-EC2-004"},
       {}},
      {"a rule failed in two regions",
       Json::array({denied, denied}),
       std::nullopt,
       "Partial scan: 2 failed rule run(s), 0 failed account(s). Findings may be missing.",
       {"AWS-EBS-001", "AWS-EC2-004"},
       {"AWS-NGW-001"}},
      {"an account failed",
       Json::array(),
       Json::array({{{"account_id", "444455556666"}, {"account_name", "x"}, {"error", "e"}}}),
       "Partial scan: 0 failed rule run(s), 1 failed account(s). Findings may be missing.",
       {"AWS-EBS-001", "AWS-NGW-001", "AWS-EC2-004"},
       {}},
  };
  for (const Case& c : cases) {
    // Both fields are set for each case, also to empty values, so a failure from the case before
    // does not linger in the shared envelope.
    envelope.failed_rules = c.failed_rules;
    envelope.failed_accounts = c.failed_accounts;
    const auto pages = tallymere::testing_support::pdf_page_texts(report_pdf(envelope));
    // The cover is read by index below, so an empty list has to stop the test here.
    ASSERT_FALSE(pages.empty());
    const std::string all = joined(pages);
    if (c.notice.empty()) {
      EXPECT_FALSE(has(all, "Partial scan")) << c.name;
    } else {  // on the cover, under its scope lines, in the warning colour
      EXPECT_TRUE(has(pages[0], "Regions: us-east-1\n" + c.notice + "\n01 Executive Summary"))
          << c.name << "\n"
          << pages[0];
      // The text alone cannot tell where the notice stands or in which colour, so the drawing is
      // recorded as well. Its pages count from 0, and the band runs from 12 to 48 mm.
      const auto ops = report_ops(envelope);
      const DrawOp* notice = text_op(ops, c.notice);
      ASSERT_NE(notice, nullptr) << c.name;
      EXPECT_EQ(notice->colour, _WARNING);
      EXPECT_EQ(notice->page, 0);
      EXPECT_GE(notice->cell.y, 12);
      EXPECT_LE(notice->cell.y + notice->cell.h, 12 + 36);  // inside the cover's band
    }
    // A covered rule has to open a line, as it does in the coverage table, while a rule that is
    // not covered may not appear anywhere. The finding uses AWS-EC2-001, which is in neither list,
    // so its queue row cannot disturb either check.
    for (const auto& rule : c.covered) EXPECT_TRUE(has(all, "\n" + rule + " ")) << c.name << rule;
    for (const auto& rule : c.not_covered) EXPECT_FALSE(has(all, rule)) << c.name << rule;
  }
}

TEST(ExecutivePdf, TheQueuePrintsAnUnknownAmountAsNotAvailable) {
  const ScanEnvelope envelope =
      scan_of({{.waste = std::nullopt, .priority = "P3"}, {.waste = 0.0, .priority = "P3"}});
  const std::string text = report_text(envelope);
  // The unknown amount is printed as N/A in its row and adds nothing to the sum, while a known
  // zero keeps its dollar figure. Both findings count towards the total line's 2.
  for (const char* row :
       {"P3 res-0 AWS-EC2-001 Idle Resources HIGH N/A 0m\n",
        "P3 res-1 AWS-EC2-001 Idle Resources HIGH ~$0.00 0m\n", "Total 2 ~$0.00 ~$0 100.0%\n"})
    EXPECT_TRUE(has(text, row)) << row << "\n" << text;
}

TEST(ExecutivePdf, RiskLinesLongerThanTheRowWrapWhole) {
  const ScanEnvelope envelope = long_texts_scan();
  // The footers have to go first: their pattern ends in a line break, which the next step turns
  // into a space. Without both steps a risk text that wraps or runs onto another page would not be
  // found as one sentence.
  std::string text = without_footers(report_text(envelope));
  std::replace(text.begin(), text.end(), '\n', ' ');
  // The text is taken from the first finding, which is P1 and carries a proposal, so its details
  // are drawn.
  const std::string risk = "Risk: " + envelope.findings[0]->remediation->risk_summary;
  EXPECT_TRUE(has(text, risk)) << text;
}

}  // namespace
}  // namespace tallymere::output::board_pdf
