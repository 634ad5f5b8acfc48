// The last two sections of the executive report: the priority queue and the methodology.
#include <algorithm>

#include "tallymere/base/text.h"
#include "tallymere/output/board_pdf.h"
#include "tallymere/output/explanation.h"

namespace tallymere::output::board_pdf {

using pdf_page::Align;
using pdf_page::FontStyle;
using pdf_page::Next;

namespace {

// The introduction in _draw_priority_queue spells out "top 25" as plain text, so a new length has
// to be changed there as well.
constexpr std::size_t kQueueLength = 25;
constexpr double kRowHeight = 5.5;
constexpr double kDetailLine = 3.5;
// 15 mm left margin + 11 mm priority cell = 26, so detail lines start under the Resource column.
constexpr double kDetailX = 26;       // right of the priority column
// 35 + 22 + 34 + 18 + 15 + 26 + 15 = 165, so wrapped lines end at the table's right edge.
// Recompute it when a column width changes.
constexpr double kDetailWidth = 165;  // the other seven columns
constexpr Rgb kReversibleRisk{184, 119, 8};
constexpr Rgb kIrreversibleRisk{192, 57, 43};

// Length is counted in UTF-8 characters, not bytes, so a cut does not split a multi-byte
// character. An id of 20 characters is returned whole; one of 21 becomes its first 20 plus three
// dots, 23 in all.
std::string shown_resource(const std::string& resource_id) {
  if (base::utf8_length(resource_id) <= 20) return resource_id;
  return base::utf8_prefix(resource_id, 20) + "...";
}

// Draws one line of the table from the current x and ends it with ln. The cell widths must stay
// equal to those given to table_header_row in _draw_priority_queue, or the values drift away from
// their headings.
void draw_queue_row(ExecutivePdfReport& pdf, const core::Finding& finding,
                    const std::string& priority) {
  const std::string category = _cat_val(finding);
  // A category with no entry in the label table is printed under its own value instead of being
  // left blank.
  const std::string label = table_entry(CATEGORY_LABELS, category).value_or(category);
  // A finding without a remediation shows "0m" in the Effort column.
  const int effort = finding.remediation ? finding.remediation->estimated_effort_minutes : 0;
  pdf.set_font(FontStyle::bold, 8);
  // A label that is missing from the colour table is drawn in _MUTED.
  pdf.set_text_color(colour_of(_PRIORITY_COLORS, priority, _MUTED));
  pdf.cell(11, kRowHeight, priority);
  pdf.set_font(FontStyle::regular, 8);
  pdf.set_text_color(_DARK);
  pdf.cell(35, kRowHeight, _sanitize_for_pdf(shown_resource(finding.resource_id)));
  pdf.cell(22, kRowHeight, finding.rule_id);
  pdf.cell(34, kRowHeight, _sanitize_for_pdf(base::utf8_prefix(label, 22)));
  pdf.cell(18, kRowHeight, _conf_val(finding));
  pdf.cell(15, kRowHeight, _blast_val(finding));
  pdf.set_font(FontStyle::bold, 8);
  pdf.cell(26, kRowHeight,
           amount_or_na(finding.estimated_monthly_waste_usd,
                        [](double waste) { return _fmt_usd(waste); }),
           Align::right);
  pdf.set_font(FontStyle::regular, 8);
  pdf.cell(15, kRowHeight, std::to_string(effort) + "m", Align::right);
  pdf.ln();
}

// The lines under a P1 or P2 finding that carries a proposal, as printed; each empty when the
// proposal has none.
struct QueueDetail {
  // Both texts are stored already sanitized, so the string that is measured is the very string
  // that is drawn later.
  std::string explanation;
  std::string risk;  // "Risk: ..."
  // Selects the colour of the risk line; the default has no effect while risk is empty.
  bool reversible = true;
};

// detail_height and draw_queue_detail share these two fonts. Measuring in one font and drawing in
// another would change the line breaks and make the reserved height wrong.
constexpr pdf_page::Font kExplanationFont{FontStyle::italic, 7.5};
constexpr pdf_page::Font kRiskFont{FontStyle::bold, 7.5};

// The finding must have a remediation, since it is dereferenced without a check here;
// _draw_priority_queue calls this only after testing for one.
QueueDetail queue_detail(const core::Finding& finding) {
  const core::Remediation& remediation = *finding.remediation;
  const std::string& risk = remediation.risk_summary;
  return {_sanitize_for_pdf(build_remediation_explanation(finding, remediation)),
          risk.empty() ? "" : _sanitize_for_pdf("Risk: " + risk), remediation.reversible};
}

// Adds up the wrapped height of each non-empty text, using the width, line height and fonts of
// draw_queue_detail. One line of explanation and two of risk give 3 x 3.5 = 10.5 mm; an empty
// detail gives 0, so a plain row reserves just its own 5.5 mm.
double detail_height(const ExecutivePdfReport& pdf, const QueueDetail& detail) {
  double height = 0;
  if (!detail.explanation.empty())
    height +=
        pdf.multi_cell_height(kDetailWidth, kDetailLine, detail.explanation, kExplanationFont);
  if (!detail.risk.empty())
    height += pdf.multi_cell_height(kDetailWidth, kDetailLine, detail.risk, kRiskFont);
  return height;
}

void draw_queue_detail(ExecutivePdfReport& pdf, const QueueDetail& detail) {
  // Returns before the closing ln(1), so a detail with no text adds no gap below its row.
  if (detail.explanation.empty() && detail.risk.empty()) return;
  if (!detail.explanation.empty()) {
    pdf.set_font(kExplanationFont.style, kExplanationFont.size);
    pdf.set_text_color(_TEXT_MED);
    pdf.set_x(kDetailX);
    pdf.multi_cell(kDetailWidth, kDetailLine, detail.explanation);
  }
  if (!detail.risk.empty()) {
    pdf.set_font(kRiskFont.style, kRiskFont.size);
    // Amber marks a risk that can be undone, red one that cannot.
    pdf.set_text_color(detail.reversible ? kReversibleRisk : kIrreversibleRisk);
    pdf.set_x(kDetailX);
    pdf.multi_cell(kDetailWidth, kDetailLine, detail.risk);
  }
  pdf.ln(1);
}

void draw_coverage_table(ExecutivePdfReport& pdf, const std::vector<CoverageRow>& coverage) {
  // The second argument is the space that must remain below the label: 2 mm gap, 6 mm header row
  // and the first 5 mm body row, 13 mm in total.
  pdf.subsection_label("Detection Coverage", 2 + 6 + 5);
  pdf.ln(2);
  pdf.set_font(FontStyle::regular, 8);
  pdf.set_text_color(_DARK);
  // 25 + 42 + 113 = 180 mm, the full width between the margins. The cells in the loop below repeat
  // these three widths.
  pdf.table_header_row({25, 42, 113}, {"Rule ID", "Category", "Detection"});
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    const CoverageRow& row = coverage[i];
    pdf.set_fill_color(i % 2 == 0 ? _LIGHT : _WHITE);
    pdf.set_font(FontStyle::regular, 7.5);
    pdf.set_text_color(_DARK);
    const std::string description = _sanitize_for_pdf(map_text(row, "description", "coverage row"));
    // The description is the cell that can wrap, so its height decides whether the row fits. This
    // has to run before the first cell is drawn; a page break inside multi_cell would leave the
    // rule id and category behind on the previous page.
    pdf.keep_together(pdf.multi_cell_height(113, 5, description, {FontStyle::regular, 7.5}));
    const double x = pdf.get_x();
    pdf.cell(25, 5, map_text(row, "rule_id", "coverage row"), Align::left, true);
    pdf.cell(42, 5, map_text(row, "category_label", "coverage row"), Align::left, true);
    pdf.multi_cell(113, 5, description, true);
    // Puts x back at the row's start, so the next row's first cell lines up whatever position
    // multi_cell leaves.
    if (pdf.get_x() != x) pdf.set_x(x);
  }
  pdf.ln(6);
}

}  // namespace

// Returns indices into findings, highest score first; the findings themselves are not moved. A
// missing score counts as 0, and the stable sort leaves equal scores in input order: scores 40,
// none, 70, 40 give 2, 0, 3, 1.
std::vector<std::size_t> priority_order(const core::FindingList& findings) {
  // Sorted on copies of the scores, so a large scan is not read in random order while sorting.
  std::vector<std::pair<double, std::size_t>> keyed;
  keyed.reserve(findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i)
    keyed.emplace_back(findings[i]->priority_score.value_or(0.0), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  order.reserve(keyed.size());
  for (const auto& [score, index] : keyed) order.push_back(index);
  return order;
}

// A missing or empty label is shown as P4, the lowest priority. The label plays no part in the
// ranking, which priority_order takes from the score alone.
std::string shown_priority(const core::Finding& finding) {
  const auto& label = finding.priority_label;
  return label && !label->empty() ? *label : "P4";
}

void _draw_priority_queue(ExecutivePdfReport& pdf, const core::FindingList& findings) {
  static constexpr const char* kIntroduction =
      "Findings ranked by actionability: waste impact, confidence, blast radius, and estimated "
      "remediation effort. Showing top 25.";
  // Reserves room for the introduction, the 2 mm gap, the 6 mm header and one row, so the title is
  // not left alone at the foot of a page. With a two-line introduction that is 9 + 2 + 6 + 5.5 =
  // 22.5 mm. The font given here must match the one set below.
  pdf.section_title(
      "03", "Priority Queue",
      pdf.multi_cell_height(0, 4.5, kIntroduction, {FontStyle::regular, 9}) + 2 + 6 + kRowHeight);
  pdf.set_font(FontStyle::regular, 9);
  pdf.set_text_color(_TEXT_MED);
  pdf.multi_cell(0, 4.5, kIntroduction);
  pdf.ln(2);
  // 6 and 7 are zero-based column numbers: Waste and Effort are right-aligned, as their cells are
  // in draw_queue_row.
  pdf.table_header_row(
      {11, 35, 22, 34, 18, 15, 26, 15},
      {"Pri", "Resource", "Rule", "Category", "Confidence", "Blast", "Waste / mo", "Effort"},
      {6, 7});
  const auto queue = priority_order(findings);
  for (std::size_t i = 0; i < std::min(queue.size(), kQueueLength); ++i) {
    const core::Finding& finding = *findings[queue[i]];
    const std::string priority = shown_priority(finding);
    const bool detailed = (priority == "P1" || priority == "P2") && finding.remediation;
    // Rows without detail get an empty QueueDetail, which measures 0, so the same height sum
    // serves both kinds of row.
    const QueueDetail detail = detailed ? queue_detail(finding) : QueueDetail{};
    // A row stays on one page with all its detail lines.
    pdf.keep_together(kRowHeight + detail_height(pdf, detail));
    // The shading comes after keep_together, which may have moved y to a new page, and before the
    // row's text, which it would otherwise cover. 176 is the sum of the eight column widths;
    // detail lines stay unshaded.
    if (i % 2 == 1) {
      pdf.set_fill_color(_LIGHT);
      pdf.rect(15, pdf.get_y(), 176, kRowHeight);
    }
    draw_queue_row(pdf, finding, priority);
    if (detailed) draw_queue_detail(pdf, detail);
  }
  // The guard also keeps the unsigned subtraction from wrapping. 30 findings print "5 additional
  // findings"; exactly 25 print no line.
  if (findings.size() > kQueueLength) {
    pdf.set_font(FontStyle::italic, 8);
    pdf.set_text_color(_TEXT_MED);
    pdf.cell(0, 5,
             "... and " + std::to_string(findings.size() - kQueueLength) +
                 " additional findings not shown.",
             Align::left, false, Next::next_line);
  }
  pdf.ln(10);
}

void _draw_methodology(ExecutivePdfReport& pdf, const ExecutiveNarrative& narrative,
                       const std::vector<CoverageRow>& coverage) {
  // Named because the text is both measured for the heading and printed; the two uses must not
  // differ.
  static constexpr const char* kLookback =
      "Metric-based rules (idle, overprovisioned, schedule-blind) use a 14-day CloudWatch "
      "lookback window. Orphaned resource rules use age thresholds of 14-90 days depending on "
      "resource type. Commitment rules use the Cost Explorer lookback period (typically 30 "
      "days).";
  static constexpr const char* kConfidenceDefinition =
      "How certain the detection is. Based on signal strength, data quality, and corroborating "
      "evidence. HIGH means multiple strong signals agree; LOW means limited data or ambiguous "
      "indicators.";
  const std::string& caveat = narrative.pricing_caveat;
  // Each heading keeps the whole first note under it on its page.
  const double scope_note = 2 + pdf.note_height(caveat.empty() ? kLookback : caveat);
  // The extra 6 mm leaves room for the subsection label between this title and the first note.
  pdf.section_title("04", "Methodology", 6 + scope_note);
  pdf.subsection_label("Scope and Pricing Assumptions", scope_note);
  pdf.ln(2);
  if (!caveat.empty()) pdf.note_block("Pricing Basis", caveat);
  pdf.note_block("Lookback Period", kLookback);
  pdf.note_block("Confidence Methodology",
                 "Confidence scores (HIGH/MEDIUM/LOW) are computed from weighted signals "
                 "including resource age, utilization metrics, tagging status, and observation "
                 "window duration. Each finding's evidence section contains the specific signals "
                 "used.");
  pdf.ln(4);
  // With no coverage rows the label and header are left out too, and the definitions follow
  // directly.
  if (!coverage.empty()) draw_coverage_table(pdf, coverage);
  // Measures the confidence note because it is drawn first under this label; if the notes are
  // reordered, the measured text must change with them.
  pdf.subsection_label("Definitions", 2 + pdf.note_height(kConfidenceDefinition));
  pdf.ln(2);
  pdf.note_block("Confidence (HIGH / MEDIUM / LOW)", kConfidenceDefinition);
  pdf.note_block("Blast Radius (HIGH / MEDIUM / LOW)",
                 "Potential operational impact if the remediation is applied incorrectly. HIGH "
                 "means the resource is production-critical or has multi-service dependencies. "
                 "LOW means isolated, safe to act on.");
  pdf.note_block("Priority (P1 - P4)",
                 "Composite score combining waste amount, confidence, and blast radius. P1 = high "
                 "waste + high confidence + low blast radius (act first). P4 = low waste or "
                 "uncertain detection (review later).");
  pdf.note_block("Quick Win",
                 "Findings that are P1 or P2 with LOW blast radius. These are safe, high-value "
                 "actions that can be taken immediately with minimal operational risk.");
}

}  // namespace tallymere::output::board_pdf
