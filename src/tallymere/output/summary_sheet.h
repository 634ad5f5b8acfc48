// The one-page executive summary of a scan as PDF: the annual waste as a headline, findings
// and quick wins, the five most wasteful categories as bars, and up to three next steps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymere/output/manifest.h"
#include "tallymere/output/pdf_page/document.h"

namespace tallymere::output::summary_sheet {

// Category value text -> heading, bar colour and one-line description. Categories without
// an entry take the title-cased value, the medium grey and no description.
extern const std::vector<std::pair<std::string, std::string>> _EXEC_LABELS;
extern const std::vector<std::pair<std::string, pdf_page::Rgb>> _CATEGORY_COLORS;
extern const std::vector<std::pair<std::string, std::string>> _EXEC_DESCRIPTIONS;

// "~$1,234": whole dollars, ties to even, commas between thousands; "~" left out when `exact`.
std::string _fmt_usd(double amount, bool exact = false);
// "~$1,234.50": the same with two decimals.
std::string _fmt_usd_precise(double amount, bool exact = false);
// The value text of the finding's category.
std::string _cat_val(const core::Finding& finding);

// The summary's single A4 page: margins 15, 10 and 15 mm, no page breaks, no header, a
// one-line footer.
class _ExecSummaryPdf : public pdf_page::PdfDocument {
 public:
  explicit _ExecSummaryPdf(std::unique_ptr<pdf_page::Canvas> canvas = pdf_page::make_pdf_canvas());

 protected:
  void footer() override;
};

// Draws the page on `pdf` (a fresh document) without finishing it.
void draw_summary_sheet(_ExecSummaryPdf& pdf, const ScanEnvelope& envelope);

// The one-page summary as PDF bytes.
std::string generate_summary_sheet(const ScanEnvelope& envelope);

}  // namespace tallymere::output::summary_sheet
