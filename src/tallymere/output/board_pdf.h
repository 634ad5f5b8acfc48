// The executive report of a scan: a multi-page PDF (cover, summary, waste breakdown, priority
// queue, methodology) on the house page kit, and the same report as one HTML page.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymere/output/coverage.h"
#include "tallymere/output/narrative.h"
#include "tallymere/output/pdf_page/document.h"
#include "tallymere/output/report_kit.h"

namespace tallymere::output::board_pdf {

using pdf_page::Rgb;

// The house palette.
inline constexpr Rgb _DARK{44, 44, 44};
inline constexpr Rgb _LIGHT{244, 244, 244};
inline constexpr Rgb _MID{193, 193, 193};
inline constexpr Rgb _WHITE{255, 255, 255};
inline constexpr Rgb _GREEN{172, 232, 73};
inline constexpr Rgb _DANGER{231, 76, 60};
inline constexpr Rgb _WARNING{243, 156, 18};
inline constexpr Rgb _INFO{52, 152, 219};
inline constexpr Rgb _MUTED{149, 165, 166};
inline constexpr Rgb _GREEN_DARK{39, 174, 96};
inline constexpr Rgb _TEXT_MED{100, 100, 100};

using ColourTable = std::vector<std::pair<std::string, Rgb>>;
// Category value text -> its colour in the report.
extern const ColourTable _CATEGORY_COLORS;
// "P1" to "P4" -> its colour.
extern const ColourTable _PRIORITY_COLORS;
// The entry of `key`, or `fallback`.
Rgb colour_of(const ColourTable& table, std::string_view key, Rgb fallback);
// The category headings are the narrative's CATEGORY_LABELS.

// "~$1,234.50": two decimals, ties to even, commas between thousands, "$-12.50" below zero;
// the "~" marks an estimate and is left out when `exact`.
std::string _fmt_usd(double amount, bool exact = false);

// The value texts of a finding's category, confidence and impact scope.
std::string _cat_val(const core::Finding& finding);
std::string _conf_val(const core::Finding& finding);
std::string _blast_val(const core::Finding& finding);

// The positions of the findings by priority score, highest first; a missing score counts as 0
// and equal scores keep the scan's order.
std::vector<std::size_t> priority_order(const core::FindingList& findings);
// A finding's priority label as the report shows it: "P4" when it has none.
std::string shown_priority(const core::Finding& finding);

// Typographic characters as the core fonts' plain ones: dashes, curly quotes, the ellipsis,
// the bullet and the no-break space. Everything else stays.
std::string _sanitize_for_pdf(std::string_view text);

// The report's page: A4 portrait, margins of 15 mm, pages breaking 22 mm above the bottom, a
// dark band with a green stripe on top of every page and a centred footer with the page
// number and total. The drawing operations leave their font and colours in force.
class ExecutivePdfReport : public pdf_page::PdfDocument {
 public:
  explicit ExecutivePdfReport(
      std::unique_ptr<pdf_page::Canvas> canvas = pdf_page::make_pdf_canvas());

  // The height of one line of body text: what a heading keeps with it unless told more.
  static constexpr double kBodyLine = 5;

  // A numbered heading with an accent bar and a rule below; the cursor ends 13 mm lower. It
  // starts a new page when it would end there without the `keep_with` mm that follow it.
  void section_title(std::string_view number, std::string_view title, double keep_with = kBodyLine);
  // A bold heading line, on the page of the `keep_with` mm that follow it.
  void subsection_label(std::string_view text, double keep_with = kBodyLine);
  // A justified paragraph across the content width, 2 mm of space after it.
  void body_text(std::string_view text);
  // White bold headings on dark cells from the cursor; columns in `right_cols` (from 0) are
  // right-aligned. LookupError at the first heading without a width.
  void table_header_row(const std::vector<double>& col_widths,
                        const std::vector<std::string>& headers,
                        const std::set<std::size_t>& right_cols = {});
  // A labelled note with a grey bar at the left margin; it starts a new page rather than
  // leave its label or a part of it at the foot of one.
  void note_block(std::string_view label, std::string_view text);
  // The height of a note of this text: its label and its wrapped text.
  double note_height(std::string_view text) const;

 protected:
  void header() override;
  void footer() override;
};

// The executive report as PDF bytes. Without a narrative, the rule-based one.
std::string generate_executive_pdf(
    const ScanEnvelope& envelope,
    const std::optional<ExecutiveNarrative>& narrative = std::nullopt);

// Draws the whole report on `pdf` (a fresh document) without finishing it; the coverage
// table leaves out the rules whose runs failed.
void draw_executive_report(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                           const ExecutiveNarrative& narrative,
                           const std::vector<CoverageRow>& coverage);

// Section 03: the 25 findings of highest priority score, with explanation and risk lines
// under P1 and P2 findings that carry a proposal.
void _draw_priority_queue(ExecutivePdfReport& pdf, const core::FindingList& findings);
// Section 04: pricing notes, the detection rules, the terms of the report.
void _draw_methodology(ExecutivePdfReport& pdf, const ExecutiveNarrative& narrative,
                       const std::vector<CoverageRow>& coverage);

// The values of the executive report's HTML page, in order: the scan's 17 (a hit-list entry's
// unknown "monthly_waste" null), then "partial_scan_notice" (text, or null for a complete scan).
Json executive_html_context(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative);

// The executive report as one HTML page, from the template "executive_report.html.mustache"
// of `templates_dir`. Without a narrative, the rule-based one.
std::string generate_executive_html(
    const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative = std::nullopt,
    const std::string& templates_dir = TEMPLATES_DIR);

}  // namespace tallymere::output::board_pdf
