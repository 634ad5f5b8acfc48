// Reads generated documents as their readers see them: PDFs through poppler's pdftotext,
// pdfinfo and pdffonts, HTML through Debian's html5lib parser and headless chromium.
#pragma once

#include <string>
#include <vector>

namespace tallymere::testing_support {

// The text of a PDF as `pdftotext -layout` lays it out, each run of blanks made one blank,
// lines trimmed and empty lines dropped, so a comparison does not hang on column widths.
std::string pdf_text(const std::string& pdf);

// The text of each page, in order, read and tidied as pdf_text does.
std::vector<std::string> pdf_page_texts(const std::string& pdf);

// The page count pdfinfo reads.
int pdf_pages(const std::string& pdf);

struct PdfFont {
  std::string name;
  std::string type;      // "Type 1"
  std::string encoding;  // "WinAnsi"
  bool embedded = false;
};
// The fonts pdffonts lists.
std::vector<PdfFont> pdf_fonts(const std::string& pdf);

// An HTML page as headless chromium shows it in a window `window_width` pixels wide: the DOM
// after loading, whether the content fits the window's width (nothing to scroll sideways), the
// words of up to 12 characters in table cells that wrap across lines ("MEDIU" and "M", a cell
// of "us-east-1" as "us-east-" and "1"; longer identifiers may wrap, and so may a word of
// running text after its hyphen), the texts of table cells whose content runs out of the
// cell over its neighbour, and the rule identifiers that a cell of their own, and the category
// values that any cell, shows on more than one line, however long ("HUB-ComputeSavingsPlans"
// as "HUB-" and "ComputeSavingsPlans", "commitment_mismatch" under a resource as
// "commitment_mi" and "smatch"). The checks are a script added to a copy of the page, which removes
// itself before the DOM is read.
struct RenderedPage {
  std::string dom;
  bool fits_width = false;
  std::vector<std::string> broken_words;
  std::vector<std::string> overflowing_cells;
  std::vector<std::string> wrapped_values;
};
RenderedPage chromium_render(const std::string& html, int window_width = 800);

// The script behind chromium_render's checks, for a page a test serves itself: it runs
// `delay_ms` after it is read (time for the page's own scripts to fill it in).
std::string layout_probe(int delay_ms = 0);
// The findings of that script in the DOM of a page it ran on.
RenderedPage read_layout_probe(std::string dom);

// The first parse error of html5lib in strict mode (run with /usr/bin/python3, Debian's own,
// where python3-html5lib is installed); empty when the page parses without error.
std::string html5lib_error(const std::string& html);

}  // namespace tallymere::testing_support
