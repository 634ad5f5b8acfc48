// The page kit of the executive report, its cover and its first two sections.
#include "tallymere/output/board_pdf.h"

#include <algorithm>

#include "tallymere/base/errors.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::output::board_pdf {

using pdf_page::Align;
using pdf_page::FontStyle;
using pdf_page::Next;

// Keyed by the category values that findings carry. A category not listed still prints:
// draw_category_table falls back to _MUTED.
const ColourTable _CATEGORY_COLORS = {
    {"orphaned", _DANGER},
    {"idle", _WARNING},
    {"overprovisioned", _INFO},
    {"commitment_mismatch", {142, 68, 173}},
    {"schedule_blindness", {26, 188, 156}},
    {"modernization", _GREEN_DARK},
};

// kPriorityStrip holds its own copy of these pairings, so a change here needs the same change
// there.
const ColourTable _PRIORITY_COLORS = {
    {"P1", _DANGER},
    {"P2", _WARNING},
    {"P3", _INFO},
    {"P4", _MUTED},
};

// Matches the exact, case-sensitive name; the first match wins and an unknown key is no error.
Rgb colour_of(const ColourTable& table, std::string_view key, Rgb fallback) {
  for (const auto& [name, colour] : table)
    if (name == key) return colour;
  return fallback;
}

// The tilde marks an estimate: 1234.5 gives "$1,234.50" when exact and "~$1,234.50" otherwise.
std::string _fmt_usd(double amount, bool exact) {
  std::string text = "$" + base::grouped(amount, 2);
  return exact ? text : "~" + text;
}

std::string _cat_val(const core::Finding& finding) { return finding.category.value(); }
std::string _conf_val(const core::Finding& finding) { return finding.confidence.value(); }
std::string _blast_val(const core::Finding& finding) { return finding.impact_scope.value(); }

// Swaps nine typographic characters for ASCII and passes everything else through. No replacement
// contains a character from the table, so the order of the pairs does not matter. The text can
// grow, an ellipsis becoming three dots, so measure the result and not the input, as note_height
// does.
std::string _sanitize_for_pdf(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kPlain[] = {
      {"\u2014", "--"}, {"\u2013", "-"},   {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""},
      {"\u201D", "\""}, {"\u2026", "..."}, {"\u2022", "*"}, {"\u00A0", " "},
  };
  std::string out(text);
  for (const auto& [typographic, plain] : kPlain) out = base::replace_all(out, typographic, plain);
  return out;
}

// ---- The page kit ----

ExecutivePdfReport::ExecutivePdfReport(std::unique_ptr<pdf_page::Canvas> canvas)
    : PdfDocument(std::move(canvas)) {
  // On a page 210 wide these margins leave 180 for content, from x = 15 to 195; the fixed
  // coordinates below rely on that.
  set_margins(15, 15, 15);
  // Content stops 22 above the bottom edge, clear of the footer, which starts 14 above it.
  set_auto_page_break(true, 22);
}

// Both bars end at y = 9.5, above the top margin of 15, so they do not touch the content.
void ExecutivePdfReport::header() {
  set_fill_color(_DARK);
  rect(0, 0, 210, 8);
  set_fill_color(_GREEN);
  rect(0, 8, 210, 1.5);
}

void ExecutivePdfReport::footer() {
  set_y(-14);
  set_font(FontStyle::regular, 7.5);
  set_text_color(_TEXT_MED);
  // {nb} stands for the total page count, which is unknown while pages are being drawn;
  // draw_executive_report calls alias_nb_pages before the first page for this.
  cell(0, 5, "TallyMere by Kestrova  |  Page " + std::to_string(page_no()) + "/{nb}",
       Align::center);
}

// keep_with is the height of what must stay on the same page as the title. The title itself takes
// 13: a row of 7 and a gap of 6.
void ExecutivePdfReport::section_title(std::string_view number, std::string_view title,
                                       double keep_with) {
  keep_together(13 + keep_with);
  // Read after keep_together, which may have started a new page. The bar, number and title are all
  // placed from this one y.
  const double y0 = get_y();
  set_fill_color(_DARK);
  rect(15, y0, 2.5, 7);
  set_xy(19, y0);
  set_font(FontStyle::regular, 8);
  set_text_color(_TEXT_MED);
  cell(12, 7, number);
  set_xy(30, y0);
  set_font(FontStyle::bold, 12);
  set_text_color(_DARK);
  cell(0, 7, _sanitize_for_pdf(title), Align::left, false, Next::next_line);
  set_draw_color(_MID);
  set_line_width(0.3);
  line(15, get_y(), 195, get_y());
  ln(6);
}

void ExecutivePdfReport::subsection_label(std::string_view text, double keep_with) {
  keep_together(6 + keep_with);
  set_font(FontStyle::bold, 9);
  set_text_color(_DARK);
  cell(0, 6, _sanitize_for_pdf(text), Align::left, false, Next::next_line);
}

void ExecutivePdfReport::body_text(std::string_view text) {
  set_font(FontStyle::regular, 9.5);
  set_text_color(_DARK);
  multi_cell(0, 5, _sanitize_for_pdf(text));
  ln(2);
}

// right_cols holds column indexes counted from 0; the header is left-aligned elsewhere. Widths
// beyond the last header are ignored, while a header without a width throws after the cells before
// it have been drawn.
void ExecutivePdfReport::table_header_row(const std::vector<double>& col_widths,
                                          const std::vector<std::string>& headers,
                                          const std::set<std::size_t>& right_cols) {
  set_font(FontStyle::bold, 8);
  set_fill_color(_DARK);
  set_text_color(_WHITE);
  set_draw_color(_DARK);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i >= col_widths.size())
      throw LookupError("table_header_row: no width for column " + std::to_string(i + 1) + " (" +
                        headers[i] + ")");
    cell(col_widths[i], 6, headers[i], right_cols.contains(i) ? Align::right : Align::left, true);
  }
  ln();
}

// The label row of 5 plus the wrapped text, so four lines give 5 + 4 * 4.5 = 23. Width, line
// height, font and sanitizing must match note_block, or its page-break decision goes by the wrong
// height.
double ExecutivePdfReport::note_height(std::string_view text) const {
  return 5 + multi_cell_height(171, 4.5, _sanitize_for_pdf(text), {FontStyle::regular, 8.5});
}

void ExecutivePdfReport::note_block(std::string_view label, std::string_view text) {
  keep_together(note_height(text));
  // Taken after keep_together, so a different page number later means the text itself ran over a
  // page end.
  const int first_page = page_no();
  double y0 = get_y();
  set_draw_color(_MID);
  set_line_width(0.3);
  set_fill_color(_MID);
  // Drawn before the text because its end is not known yet; for a note that runs onto another
  // page, this is the bar on the page where it starts.
  rect(15, y0, 2, 20);
  set_xy(19, y0);
  set_font(FontStyle::bold, 8);
  set_text_color(_DARK);
  cell(0, 5, _sanitize_for_pdf(label), Align::left, false, Next::next_line);
  set_x(19);
  set_font(FontStyle::regular, 8.5);
  set_text_color(_TEXT_MED);
  multi_cell(171, 4.5, _sanitize_for_pdf(text));
  const double y1 = get_y();
  // A note longer than a page ends on a later one: its bar there starts at the top margin.
  if (page_no() != first_page) y0 = 15;
  set_fill_color(_MID);
  // Reaches 2 below the text: a two-line note starting at 100 ends at 100 + 5 + 9 = 114 and gets a
  // bar 16 tall.
  rect(15, y0, 2, y1 - y0 + 2);
  ln(3);
}

// ---- The report ----

namespace {

// The figures the cover and the first two sections show, from one pass over the findings.
struct Figures : FindingTally {
  std::optional<std::string> top_category;  // the most frequent, the first met on a tie
  double pct_base = 1.0;                    // the monthly total when above 0

  explicit Figures(const ScanEnvelope& envelope) : FindingTally(tally_findings(envelope.findings)) {
    long long most = 0;
    // The strict comparison keeps the earlier category on a tie. Without findings top_category
    // stays empty, and the summary leaves out its line.
    for (const auto& [category, count] : category_counts)
      if (count > most) {
        most = count;
        top_category = category;
      }
    // A total of 0 or less keeps the base at 1.0, so share_of does not divide by zero.
    if (envelope.total_monthly_waste_usd > 0) pct_base = envelope.total_monthly_waste_usd;
  }
};

// "~$12,346": whole dollars.
std::string whole_usd(double amount) { return "~$" + base::grouped(amount, 0); }

// The base must not be 0. An amount of 50 on a base of 400 gives "12.5%".
std::string share_of(double amount, double base) {
  return base::fixed(amount / base * 100.0, 1) + "%";
}

// The dark band runs from y = 12 to 48. The rows start at 16 and take 10 + 5 + 5 + 5, ending at
// 41, or at 46 with the partial-scan notice; one more row of 5 would leave the band.
void draw_cover(ExecutivePdfReport& pdf, const ScanEnvelope& envelope) {
  pdf.set_fill_color(_DARK);
  pdf.rect(0, 12, 210, 36);
  pdf.set_xy(15, 16);
  pdf.set_font(FontStyle::bold, 20);
  pdf.set_text_color(_WHITE);
  pdf.cell(0, 10, "TallyMere Cloud Waste Report", Align::left, false, Next::next_line);
  pdf.set_x(15);
  pdf.set_font(FontStyle::regular, 9);
  pdf.set_text_color(_GREEN);
  pdf.cell(0, 5, "Detected waste, prioritized actions, and remediation-ready outputs", Align::left,
           false, Next::next_line);
  pdf.set_x(15);
  pdf.set_font(FontStyle::regular, 8);
  pdf.set_text_color(_LIGHT);
  // Nineteen characters of an ISO timestamp reach through the seconds, so a fraction or offset is
  // cut before the Z is added.
  const std::string scan_line = "Client: " + envelope.tenant_id +
                                "  |  Provider: " + base::ascii_upper(envelope.provider) +
                                "  |  Profile: " + envelope.scan_profile +
                                "  |  Date: " + base::utf8_prefix(envelope.scanned_at, 19) + "Z";
  pdf.cell(0, 5, _sanitize_for_pdf(scan_line), Align::left, false, Next::next_line);
  std::vector<std::string> parts;
  const auto accounts = account_list(envelope);
  if (!accounts.empty())
    parts.push_back("Accounts: " + base::join(accounts, ", ") + " (" +
                    std::to_string(accounts.size()) + ")");
  parts.push_back("Regions: " + base::join(envelope.regions, ", "));
  pdf.set_x(15);
  pdf.cell(0, 5, _sanitize_for_pdf(base::join(parts, "  |  ")), Align::left, false,
           Next::next_line);
  if (const auto notice = partial_scan_notice(envelope)) {
    // In the band, under the scope lines, where a reader starts.
    pdf.set_x(15);
    pdf.set_font(FontStyle::bold, 8);
    pdf.set_text_color(_WARNING);
    pdf.cell(0, 5, *notice, Align::left, false, Next::next_line);
  }
  // An absolute position, so the content starts at 56 with or without the notice.
  pdf.set_y(52);
  pdf.ln(4);
}

constexpr double kKpiHeight = 26;
constexpr double kRowHeight = 5.5;  // a row of the breakdown tables

// Every part is placed from top, so boxes sharing a top line up in a row. The label ends at 6.5,
// the value at 16 and the sub line at 23, inside the height of 26. The cursor is left inside the
// box, so the caller must move it below the row.
void kpi_box(ExecutivePdfReport& pdf, double x, double top, std::string_view label,
             const std::string& value, const std::string& sub, Rgb value_colour) {
  pdf.set_fill_color(_LIGHT);
  pdf.rect(x, top, 56, kKpiHeight);
  pdf.set_fill_color(_DARK);
  pdf.rect(x, top, 2.5, kKpiHeight);
  pdf.set_xy(x + 4, top + 3);
  pdf.set_font(FontStyle::regular, 7);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(52, 3.5, base::ascii_upper(label));
  pdf.set_xy(x + 4, top + 8);
  pdf.set_font(FontStyle::bold, 15);
  pdf.set_text_color(value_colour);
  pdf.cell(52, 8, value);
  pdf.set_xy(x + 4, top + 19);
  pdf.set_font(FontStyle::regular, 7.5);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(52, 4, sub);
}

struct StripBox {
  const char* label;
  const char* description;
  Rgb colour;
};
// In drawing order from left to right. The label is also the key under which the count is looked
// up.
constexpr StripBox kPriorityStrip[] = {
    {"P1", "Immediate action", _DANGER},
    {"P2", "Plan this week", _WARNING},
    {"P3", "Schedule review", _INFO},
    {"P4", "Monitor", _MUTED},
};

void draw_priority_strip(ExecutivePdfReport& pdf, const Counts& priority_counts) {
  const double top = pdf.get_y();
  for (int i = 0; i < 4; ++i) {
    const StripBox& box = kPriorityStrip[i];
    // Boxes 42 wide with gaps of 4 start at 15, 61, 107 and 153; the last ends at 195, on the
    // right margin.
    const double x = 15 + 46 * i;
    pdf.set_fill_color(_LIGHT);
    pdf.rect(x, top, 42, 18);
    pdf.set_fill_color(box.colour);
    pdf.rect(x, top, 2.5, 18);
    pdf.set_xy(x + 5, top + 2);
    pdf.set_font(FontStyle::bold, 10);
    pdf.set_text_color(box.colour);
    pdf.cell(12, 5, box.label);
    pdf.set_xy(x + 17, top + 1.5);
    pdf.set_font(FontStyle::bold, 14);
    pdf.set_text_color(_DARK);
    // A priority without findings has no entry to rely on, hence the default of 0.
    pdf.cell(20, 7, std::to_string(priority_counts.get(box.label, 0)));
    pdf.set_xy(x + 5, top + 11);
    pdf.set_font(FontStyle::regular, 7);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(36, 4, box.description);
  }
  // The cells left the cursor inside the last box; this moves it under the strip with a gap of 8.
  pdf.set_y(top + 18 + 8);
}

void draw_narrative(ExecutivePdfReport& pdf, const ExecutiveNarrative& narrative) {
  if (!narrative.opening.empty()) pdf.body_text(narrative.opening);
  // Trimmed, so a text of spaces alone counts as missing and prints no empty subsection.
  const bool has_top = !base::trim(narrative.top_finding).empty();
  const bool has_maturity = !base::trim(narrative.maturity_assessment).empty();
  // With both texts missing the note takes their place and the function returns, so
  // recommendations are not printed either. The opening has already been drawn by then.
  if (!has_top && !has_maturity) {
    pdf.note_block("Narrative Analysis",
                   "Enhanced narrative analysis is not available for this report. Review the "
                   "Waste Breakdown and Priority Queue sections below for deterministic scan "
                   "output.");
    return;
  }
  pdf.ln(2);
  if (has_top) {
    pdf.subsection_label("Top Finding");
    pdf.body_text(narrative.top_finding);
  }
  if (has_maturity) {
    pdf.subsection_label("Maturity Assessment");
    pdf.body_text(narrative.maturity_assessment);
  }
  if (narrative.recommendations.empty()) return;
  pdf.subsection_label("Recommendations");
  pdf.set_font(FontStyle::regular, 9.5);
  pdf.set_text_color(_DARK);
  for (std::size_t n = 1; n <= narrative.recommendations.size(); ++n) {
    pdf.multi_cell(
        0, 5,
        _sanitize_for_pdf("  " + std::to_string(n) + ".  " + narrative.recommendations[n - 1]));
    pdf.ln(0.5);
  }
  pdf.ln(3);
}

// After the cover the title starts at y = 56 and ends at 69, the boxes and their gap reach 103,
// and the strip with its gap 129, where the text begins.
void draw_executive_summary(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                            const ExecutiveNarrative& narrative, const Figures& figures) {
  pdf.section_title("01", "Executive Summary", kKpiHeight);
  const double top = pdf.get_y();
  // The three boxes are 56 wide with gaps of 6, at x = 15, 77 and 139, so the row ends at 195.
  kpi_box(pdf, 15, top, "Estimated Annual Savings", whole_usd(envelope.total_annual_waste_usd),
          _fmt_usd(envelope.total_monthly_waste_usd) + " / month (estimated)", _DANGER);
  kpi_box(pdf, 77, top, "Total Findings", std::to_string(envelope.findings.size()),
          "across " + std::to_string(figures.category_counts.size()) + " categories", _DARK);
  kpi_box(pdf, 139, top, "Quick Wins", std::to_string(figures.quick_wins),
          "HIGH conf, LOW blast, >=$5/mo, <=30 min", figures.quick_wins > 0 ? _GREEN_DARK : _DARK);
  pdf.set_y(top + kKpiHeight + 8);
  draw_priority_strip(pdf, figures.priority_counts);
  // top_category goes by number of findings, not by dollars; the amount printed is the whole
  // monthly waste of that category.
  if (figures.top_category) {
    pdf.set_font(FontStyle::regular, 9);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(0, 5,
             "Top waste driver: " + category_label(*figures.top_category) + " -- " +
                 _fmt_usd(figures.category_waste.get(*figures.top_category)) + "/month",
             Align::left, false, Next::next_line);
    pdf.ln(2);
  }
  draw_narrative(pdf, narrative);
  pdf.ln(10);
}

void draw_category_table(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                         const Figures& figures) {
  // The widths add up to 171, the width of the stripes and the total bar. The row and total cells
  // repeat them as literals, so a column change must be made in all of these places.
  static const double kWidths[] = {65, 18, 32, 32, 24};
  static const char* const kHeadings[] = {"Category", "Findings", "Est. Monthly Waste",
                                          "Est. Annual Waste", "% of Total"};
  pdf.set_font(FontStyle::bold, 8);
  pdf.set_fill_color(_DARK);
  pdf.set_text_color(_WHITE);
  for (int i = 0; i < 5; ++i)
    pdf.cell(kWidths[i], 6, kHeadings[i], i >= 2 ? Align::right : Align::left, true);
  pdf.ln();

  const auto rows = by_count(figures.category_counts);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [category, count] = rows[i];
    const double waste = figures.category_waste.get(category);
    // Comes before the stripe, so that a page break cannot put the stripe on one page and its text
    // on the next.
    pdf.keep_together(kRowHeight);
    // Shades the second, fourth and further even rows, before the text so that the fill does not
    // cover it.
    if (i % 2 == 1) {
      pdf.set_fill_color(_LIGHT);
      pdf.rect(15, pdf.get_y(), 171, kRowHeight);
    }
    pdf.set_font(FontStyle::bold, 8.5);
    pdf.set_text_color(colour_of(_CATEGORY_COLORS, category, _MUTED));
    pdf.cell(65, kRowHeight, _sanitize_for_pdf(category_label(category)));
    pdf.set_font(FontStyle::regular, 8.5);
    pdf.set_text_color(_DARK);
    pdf.cell(18, kRowHeight, std::to_string(count));
    pdf.cell(32, kRowHeight, _fmt_usd(waste), Align::right);
    pdf.cell(32, kRowHeight, whole_usd(waste * 12), Align::right);
    pdf.cell(24, kRowHeight, share_of(waste, figures.pct_base), Align::right);
    pdf.ln();
  }

  pdf.set_font(FontStyle::bold, 8.5);
  pdf.set_fill_color(_DARK);
  pdf.set_text_color(_WHITE);
  pdf.keep_together(6);
  const double y = pdf.get_y();
  pdf.rect(15, y, 171, 6);
  pdf.set_xy(15, y);
  pdf.cell(65, 6, "Total");
  pdf.cell(18, 6, std::to_string(envelope.findings.size()));
  // The totals are the envelope's own figures, not sums of the rows above, whose annual amounts
  // are the monthly waste times 12.
  pdf.cell(32, 6, _fmt_usd(envelope.total_monthly_waste_usd), Align::right);
  pdf.cell(32, 6, whole_usd(envelope.total_annual_waste_usd), Align::right);
  pdf.cell(24, 6, "100.0%", Align::right);
  pdf.ln(10);
}

// A summary value printed as text: texts as they are, numbers as JSON writes them.
std::string summary_value(const AccountSummary& summary, const std::string& key) {
  auto it = summary.find(key);
  // Throws instead of printing a blank, so a caller must test for an optional key first, as
  // draw_account_table does for account_name.
  if (it == summary.end()) throw LookupError("account summary has no '" + key + "'");
  return base::number_text(*it);
}

void draw_account_table(ExecutivePdfReport& pdf, const std::vector<AccountSummary>& summaries,
                        double pct_base) {
  // Keeps the label with the sentence (5), the gap (1), the table header (6) and one row (5.5):
  // 17.5, plus the label's own 6.
  pdf.subsection_label("Account Breakdown", 5 + 1 + 6 + kRowHeight);
  pdf.set_font(FontStyle::regular, 9);
  pdf.set_text_color(_TEXT_MED);
  pdf.cell(0, 5, "Scan spans " + std::to_string(summaries.size()) + " AWS accounts.", Align::left,
           false, Next::next_line);
  pdf.ln(1);
  // These widths add up to 176, the width of the stripe below, and the row cells repeat them.
  pdf.table_header_row({42, 48, 22, 36, 28},
                       {"Account ID", "Account Name", "Findings", "Est. Monthly Waste", "% Total"},
                       {2, 3, 4});
  // Sorting pointers leaves the caller's summaries in their order and copies none of them.
  std::vector<const AccountSummary*> rows;
  for (const auto& summary : summaries) rows.push_back(&summary);
  // Highest waste first; the stable sort keeps accounts with equal waste in the order they came
  // in.
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    return summary_waste(*a) > summary_waste(*b);
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AccountSummary& summary = *rows[i];
    pdf.keep_together(kRowHeight);
    if (i % 2 == 1) {
      pdf.set_fill_color(_LIGHT);
      pdf.rect(15, pdf.get_y(), 176, kRowHeight);
    }
    pdf.set_font(FontStyle::regular, 8.5);
    pdf.set_text_color(_DARK);
    const std::string name =
        summary.contains("account_name") ? summary_value(summary, "account_name") : "";
    pdf.cell(42, kRowHeight, summary_value(summary, "account_id"));
    // The cut comes before sanitizing, so a name with an ellipsis can print slightly longer than
    // the cut.
    pdf.cell(48, kRowHeight, _sanitize_for_pdf(base::utf8_prefix(name, 28)));
    pdf.cell(22, kRowHeight, summary_value(summary, "finding_count"), Align::right);
    pdf.cell(36, kRowHeight, _fmt_usd(summary_waste(summary)), Align::right);
    pdf.cell(28, kRowHeight, share_of(summary_waste(summary), pct_base), Align::right);
    pdf.ln();
  }
  pdf.ln(10);
}

void draw_waste_breakdown(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                          const Figures& figures) {
  // Room for the table header and one row, so the title does not stand alone at the foot of a
  // page.
  pdf.section_title("02", "Waste Breakdown", 6 + kRowHeight);
  draw_category_table(pdf, envelope, figures);
  // Without summaries, or with only one account, there is nothing to split and the table is left
  // out.
  if (envelope.account_summaries && envelope.account_summaries->size() >= 2)
    draw_account_table(pdf, *envelope.account_summaries, figures.pct_base);
}

}  // namespace

void draw_executive_report(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                           const ExecutiveNarrative& narrative,
                           const std::vector<CoverageRow>& coverage) {
  // Computed once and shared, so the summary and the breakdown show figures from the same pass.
  const Figures figures(envelope);
  pdf.alias_nb_pages();
  pdf.add_page();
  draw_cover(pdf, envelope);
  draw_executive_summary(pdf, envelope, narrative, figures);
  draw_waste_breakdown(pdf, envelope, figures);
  _draw_priority_queue(pdf, envelope.findings);
  // The coverage rows go through without_failed_rules first, with the rules that failed in this
  // scan.
  _draw_methodology(pdf, narrative, without_failed_rules(coverage, envelope.failed_rules));
}

std::string generate_executive_pdf(const ScanEnvelope& envelope,
                                   const std::optional<ExecutiveNarrative>& narrative) {
  // A narrative passed in is used as it is, even if its texts are empty; only a missing one is
  // generated from the envelope.
  const ExecutiveNarrative text = narrative ? *narrative : generate_narrative(envelope);
  ExecutivePdfReport pdf;
  draw_executive_report(pdf, envelope, text, get_rule_coverage_data());
  return pdf.output();
}

}  // namespace tallymere::output::board_pdf
