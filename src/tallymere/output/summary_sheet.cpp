/*
 * Lays out a scan's cost summary on one fixed A4 page. generate_summary_sheet creates the document
 * and returns its bytes, while draw_summary_sheet tallies the findings once and passes the result
 * to the section helpers. The title band and headline sit at fixed heights, but the later sections
 * start where the previous one left the cursor, so the order of the calls sets the layout. The
 * headline amounts are read from the envelope and not summed here, so they must be filled in
 * before drawing.
 */
#include "tallymere/output/summary_sheet.h"

#include <algorithm>

#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/output/board_pdf.h"
#include "tallymere/output/report_kit.h"

namespace tallymere::output::summary_sheet {

using board_pdf::_DARK;
using board_pdf::_GREEN;
using board_pdf::_LIGHT;
using board_pdf::_sanitize_for_pdf;
using board_pdf::_TEXT_MED;
using board_pdf::_WHITE;
using pdf_page::Align;
using pdf_page::FontStyle;
using pdf_page::Next;
using pdf_page::Rgb;

// The three tables are looked up separately by the same category text. A category added to this
// one alone gets its own heading but still a grey bar and no description, so a new category needs
// an entry in each.
const std::vector<std::pair<std::string, std::string>> _EXEC_LABELS = {
    {"orphaned", "Orphaned Resources"},
    {"idle", "Idle Resources"},
    {"overprovisioned", "Overprovisioned Resources"},
    {"commitment_mismatch", "Commitment Gaps"},
    {"schedule_blindness", "Scheduling Opportunities"},
};

const std::vector<std::pair<std::string, Rgb>> _CATEGORY_COLORS = {
    {"orphaned", {231, 76, 60}},
    {"idle", {243, 156, 18}},
    {"overprovisioned", {52, 152, 219}},
    {"commitment_mismatch", {142, 68, 173}},
    {"schedule_blindness", {26, 188, 156}},
};

const std::vector<std::pair<std::string, std::string>> _EXEC_DESCRIPTIONS = {
    {"orphaned", "Resources still incurring charges after the workloads using them were removed."},
    {"idle", "Running resources with negligible utilization over the observation period."},
    {"overprovisioned", "Resources sized larger than their actual workload requires."},
    {"commitment_mismatch",
     "Savings plan or reserved instance coverage gaps where on-demand rates are being paid "
     "unnecessarily."},
    {"schedule_blindness", "Resources running 24/7 that could be stopped outside business hours."},
};

// The sign of a negative amount comes after the dollar mark: -12.5 gives "~$-12".
std::string _fmt_usd(double amount, bool exact) {
  return (exact ? "$" : "~$") + base::grouped(amount, 0);
}

std::string _fmt_usd_precise(double amount, bool exact) {
  return (exact ? "$" : "~$") + base::grouped(amount, 2);
}

std::string _cat_val(const core::Finding& finding) { return finding.category.value(); }

_ExecSummaryPdf::_ExecSummaryPdf(std::unique_ptr<pdf_page::Canvas> canvas)
    : PdfDocument(std::move(canvas)) {
  set_margins(15, 10, 15);
  // Without automatic breaks a long section cannot spill onto a second page, so everything drawn
  // has to fit the height of this one.
  set_auto_page_break(false);
}

void _ExecSummaryPdf::footer() {
  set_y(-12);
  set_font(FontStyle::regular, 7);
  set_text_color(_TEXT_MED);
  cell(0, 4,
       _sanitize_for_pdf("Kestrova  |  Estimates based on on-demand pricing; actual savings "
                         "depend on existing commitment discounts."),
       Align::center);
}

namespace {

// Used twice: as a numbered step when next_steps has room for it, and as the italic line that
// closes the page.
constexpr const char* kPlansSentence =
    "Detailed technical remediation plans are available in the full assessment report.";

std::string label_of(const std::string& category) {
  return table_entry(_EXEC_LABELS, category).value_or(title_case(category));
}

// "3 accounts", "1 account".
std::string counted(std::size_t count, const std::string& word) {
  // Only counts above one take the plural, so an empty region list reads "0 region".
  return std::to_string(count) + " " + word + (count > 1 ? "s" : "");
}

void draw_title_band(_ExecSummaryPdf& pdf, const ScanEnvelope& envelope) {
  pdf.set_fill_color(_DARK);
  pdf.rect(0, 0, 210, 28);
  pdf.set_fill_color(_GREEN);
  pdf.rect(0, 28, 210, 1.5);
  pdf.set_xy(15, 6);
  pdf.set_font(FontStyle::bold, 16);
  pdf.set_text_color(_WHITE);
  pdf.cell(0, 8, "Cloud Waste Executive Summary", Align::left, false, Next::next_line);
  std::vector<std::string> scope = {"Client: " + envelope.tenant_id};
  const auto accounts = account_list(envelope);
  // The account part is dropped when no account is known, whereas the region count is printed even
  // at zero.
  if (!accounts.empty()) scope.push_back(counted(accounts.size(), "account"));
  scope.push_back(counted(envelope.regions.size(), "region"));
  // The first ten characters of an ISO timestamp are its date: "2025-01-31T08:00:00Z" becomes
  // "2025-01-31", and a shorter text such as "2025" stays whole.
  scope.push_back("Date: " + base::utf8_prefix(envelope.scanned_at, 10));
  pdf.set_xy(15, 14);
  pdf.set_font(FontStyle::regular, 8);
  pdf.set_text_color({200, 200, 200});
  pdf.cell(0, 5, _sanitize_for_pdf(base::join(scope, "  |  ")), Align::left, false,
           Next::next_line);
  // The notice's cell runs from 20 to 25 mm, which keeps it inside the dark band that ends at 28.
  // A complete scan yields no notice and leaves that strip empty.
  if (const auto notice = partial_scan_notice(envelope)) {
    // In the band, under the scope line, where a reader starts.
    pdf.set_xy(15, 20);
    pdf.set_font(FontStyle::bold, 8);
    pdf.set_text_color(board_pdf::_WARNING);
    pdf.cell(0, 5, *notice, Align::left, false, Next::next_line);
  }
}

void draw_headline(_ExecSummaryPdf& pdf, const ScanEnvelope& envelope) {
  // Starts at a fixed height below the green rule, which ends at 29.5 mm, so the headline does not
  // move when the band carries a notice.
  pdf.set_y(35);
  pdf.set_font(FontStyle::bold, 28);
  pdf.set_text_color(_DARK);
  pdf.cell(0, 14, _sanitize_for_pdf(_fmt_usd(envelope.total_annual_waste_usd) + " / year"),
           Align::left, false, Next::next_line);
  pdf.set_font(FontStyle::regular, 11);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(0, 6,
           _sanitize_for_pdf("Estimated annual cloud waste  (" +
                             _fmt_usd_precise(envelope.total_monthly_waste_usd) + " / month)"),
           Align::left, false, Next::next_line);
  pdf.ln(4);
}

constexpr double kFigureBoxWidth = 85;

// Draws one grey box with its number and caption. The number's cell spans x + 2 to x + 32 and the
// caption takes the remaining 53 mm, so a longer caption needs a wider box or a smaller font. The
// cursor is left inside the box, and the caller has to move it on.
void key_figure(_ExecSummaryPdf& pdf, double x, double top, long long figure, const char* caption) {
  pdf.set_fill_color(_LIGHT);
  pdf.rect(x, top, kFigureBoxWidth, 16);
  pdf.set_xy(x + 2, top + 2);
  pdf.set_font(FontStyle::bold, 14);
  pdf.set_text_color(_DARK);
  pdf.cell(30, 6, std::to_string(figure));
  pdf.set_x(x + 32);
  pdf.set_font(FontStyle::regular, 9);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(kFigureBoxWidth - 32, 6, caption);  // up to the box's edge
}

void draw_key_figures(_ExecSummaryPdf& pdf, std::size_t findings, long long quick_wins) {
  // The height is saved first because drawing the left box moves the cursor; both boxes must share
  // it. They cover 15 to 100 mm and 105 to 190 mm. Afterwards the cursor goes 22 mm down: 16 for
  // the box and 6 of space.
  const double top = pdf.get_y();
  key_figure(pdf, 15, top, static_cast<long long>(findings),
             "cost optimization opportunities identified");
  key_figure(pdf, 105, top, quick_wins, "can be acted on immediately with low risk");
  pdf.set_y(top + 16 + 6);
}

// The five categories of largest waste, largest first; equal wastes keep their order.
std::vector<std::pair<std::string, double>> top_categories(const Amounts& waste) {
  std::vector<std::pair<std::string, double>> sorted(waste.begin(), waste.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The size check matters because resize would pad a shorter list with nameless rows of zero
  // waste.
  if (sorted.size() > 5) sorted.resize(5);
  return sorted;
}

void draw_categories(_ExecSummaryPdf& pdf, const std::vector<std::pair<std::string, double>>& rows,
                     const Counts& counts) {
  pdf.set_font(FontStyle::bold, 11);
  pdf.set_text_color(_DARK);
  pdf.cell(0, 7, "Waste by Category", Align::left, false, Next::next_line);
  pdf.ln(1);
  // Rows arrive largest first, so the front one sets the scale of the bars. A largest waste of
  // zero is replaced by 1 to avoid dividing by zero, and no rows at all leaves just the heading.
  const double max_waste = rows.empty() || rows.front().second == 0 ? 1.0 : rows.front().second;
  for (const auto& [category, waste] : rows) {
    const double y = pdf.get_y();
    pdf.set_xy(15, y);
    pdf.set_font(FontStyle::bold, 9);
    pdf.set_text_color(_DARK);
    pdf.cell(
        70, 5,
        _sanitize_for_pdf(label_of(category) + " (" + std::to_string(counts.get(category)) + ")"));
    pdf.set_xy(85, y);
    pdf.set_font(FontStyle::regular, 9);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(0, 5, _sanitize_for_pdf(_fmt_usd_precise(waste) + "/mo"), Align::left, false,
             Next::next_line);
    pdf.set_fill_color(board_pdf::colour_of(_CATEGORY_COLORS, category, _TEXT_MED));
    // The largest waste gets 120 mm and the others their share, with at least 2 mm so that small
    // ones stay visible. Beside a top waste of 400, 200 gives 60 mm, 10 gives 3 mm, and 5 would
    // give 1.5 mm and is raised to 2.
    pdf.rect(15, y + 5, std::max(120 * (waste / max_waste), 2.0), 3.5);
    pdf.set_y(y + 5 + 3.5 + 0.5);
    if (const auto description = table_entry(_EXEC_DESCRIPTIONS, category)) {
      pdf.set_x(15);
      pdf.set_font(FontStyle::regular, 7.5);
      pdf.set_text_color(_TEXT_MED);
      pdf.multi_cell(170, 3.5, _sanitize_for_pdf(*description));
    }
    pdf.ln(2);
  }
  pdf.ln(2);
}

// Monthly waste of the findings labelled P1 or P2 whose impact scope is LOW.
double labelled_quick_win_waste(const core::FindingList& findings) {
  double waste = 0;
  for (const auto& finding : findings) {
    // A finding without a priority label becomes the empty text, which matches neither label and
    // so adds nothing.
    const std::string label = finding->priority_label.value_or("");
    if ((label == "P1" || label == "P2") && finding->impact_scope.value() == "LOW")
      waste += finding_waste(*finding);
  }
  return waste;
}

// Builds the steps in order of presentation: quick wins, the category of largest waste, then
// commitments. The plans sentence fills in when there is no commitment waste, so the list is never
// empty; a scan without findings gets that sentence alone.
std::vector<std::string> next_steps(const ScanEnvelope& envelope, const FindingTally& tally,
                                    const std::vector<std::pair<std::string, double>>& top) {
  std::vector<std::string> steps;
  if (tally.quick_wins > 0)
    steps.push_back("Address " + std::to_string(tally.quick_wins) + " low-risk opportunit" +
                    (tally.quick_wins > 1 ? "ies" : "y") + " to recover an estimated " +
                    _fmt_usd_precise(labelled_quick_win_waste(envelope.findings)) +
                    "/month with minimal operational risk.");
  if (!top.empty()) {
    const auto& [category, waste] = top.front();
    const long long count = tally.category_counts.get(category);
    steps.push_back("Review " + std::to_string(count) + " " +
                    base::ascii_lower(label_of(category)) + " finding" + (count > 1 ? "s" : "") +
                    " representing " + _fmt_usd_precise(waste) + "/month in potential savings.");
  }
  // Read from the full tally and not from the top five, so this step appears even when commitments
  // rank sixth and have no bar. When they rank first, both this step and the review step mention
  // them.
  const double commitment_waste = tally.category_waste.get("commitment_mismatch", 0.0);
  if (commitment_waste > 0)
    steps.push_back(
        "Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an "
        "estimated " +
        _fmt_usd_precise(commitment_waste) + "/month.");
  else if (steps.size() < 3)
    steps.push_back(kPlansSentence);
  if (steps.size() > 3) steps.resize(3);
  return steps;
}

void draw_next_steps(_ExecSummaryPdf& pdf, const std::vector<std::string>& steps) {
  pdf.set_font(FontStyle::bold, 11);
  pdf.set_text_color(_DARK);
  pdf.cell(0, 7, "Recommended Next Steps", Align::left, false, Next::next_line);
  pdf.ln(1);
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    pdf.set_x(15);
    pdf.set_font(FontStyle::regular, 9);
    pdf.set_text_color(_DARK);
    pdf.multi_cell(170, 5, _sanitize_for_pdf("  " + std::to_string(n) + ".  " + steps[n - 1]));
    pdf.ln(1);
  }
  pdf.ln(2);
}

}  // namespace

// The ranking is computed once and shared by the bars and the next steps, so the category named in
// the review step is the one with the first bar. The page must be added before any drawing, and
// the caller finishes the document with output().
void draw_summary_sheet(_ExecSummaryPdf& pdf, const ScanEnvelope& envelope) {
  const FindingTally tally = tally_findings(envelope.findings);
  const auto top = top_categories(tally.category_waste);
  pdf.add_page();
  draw_title_band(pdf, envelope);
  draw_headline(pdf, envelope);
  draw_key_figures(pdf, envelope.findings.size(), tally.quick_wins);
  draw_categories(pdf, top, tally.category_counts);
  draw_next_steps(pdf, next_steps(envelope, tally, top));
  pdf.set_x(15);
  pdf.set_font(FontStyle::italic, 8);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(0, 4, _sanitize_for_pdf(kPlansSentence));
}

std::string generate_summary_sheet(const ScanEnvelope& envelope) {
  _ExecSummaryPdf pdf;
  draw_summary_sheet(pdf, envelope);
  return pdf.output();
}

}  // namespace tallymere::output::summary_sheet
