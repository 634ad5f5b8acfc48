#include "tests/support/document_readers.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tallymere/base/json.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere::testing_support {
namespace {

// Runs a poppler tool on the PDF written to a private file; throws when it fails.
std::string poppler(const std::vector<std::string>& command, const std::string& pdf) {
  const TempFolder folder("tallymere-pdf");
  const std::string path = (folder.path() / "document.pdf").string();
  std::ofstream(path, std::ios::binary) << pdf;
  std::vector<std::string> argv = command;
  argv.push_back(path);
  if (argv.front() == "pdftotext") argv.push_back("-");
  argv.front() = "/usr/bin/" + argv.front();
  const CommandResult r = run_command(argv);
  if (r.status != 0)
    throw std::runtime_error(command.front() + " failed (" + std::to_string(r.status) +
                             "): " + r.err);
  return r.out;
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// Runs of blanks made one blank, lines trimmed, empty lines dropped.
std::string normalised(const std::string& text) {
  std::istringstream lines(std::regex_replace(text, std::regex("[ \t\f]+"), " "));
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (const std::string kept = trimmed(line); !kept.empty()) out += kept + "\n";
  return out;
}

}  // namespace

std::string pdf_text(const std::string& pdf) {
  return normalised(poppler({"pdftotext", "-layout", "-enc", "UTF-8"}, pdf));
}

std::vector<std::string> pdf_page_texts(const std::string& pdf) {
  // pdftotext ends every page with a form feed.
  std::istringstream pages(poppler({"pdftotext", "-layout", "-enc", "UTF-8"}, pdf));
  std::vector<std::string> out;
  for (std::string page; std::getline(pages, page, '\f');) out.push_back(normalised(page));
  return out;
}

int pdf_pages(const std::string& pdf) {
  std::smatch match;
  const std::string info = poppler({"pdfinfo"}, pdf);
  if (!std::regex_search(info, match, std::regex("Pages:\\s+(\\d+)")))
    throw std::runtime_error("pdfinfo gave no page count: " + info);
  return std::stoi(match[1]);
}

std::vector<PdfFont> pdf_fonts(const std::string& pdf) {
  // name, type (may hold a blank), encoding, emb, sub, uni, object, generation
  static const std::regex row(
      R"(^(\S+)\s+(.+?)\s+(\S+)\s+(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*$)");
  std::istringstream lines(poppler({"pdffonts"}, pdf));
  std::vector<PdfFont> fonts;
  std::smatch match;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, match, row))
      fonts.push_back({match[1], match[2], match[3], match[4] == "yes"});
  return fonts;
}

std::string layout_probe(int delay_ms) {
  // Each word of a table cell is measured on its own: a word whose boxes sit on more than one
  // line was wrapped; a word of running text may wrap after its hyphens, a cell's only word
  // not at all. A category value, wherever it stands in a cell, and a cell that holds only a
  // rule identifier are measured whole, however long. A cell whose content is wider than its
  // box runs over the next one.
  static const std::string kProbe = R"(
    const broken = [], overflowing = [], wrapped = [];
    const ruleId = /^[A-Z]+-[A-Za-z0-9-]+$/, categoryValue = /^[a-z]+(_[a-z]+)+$/;
    const rows = range => new Set([...range.getClientRects()].filter(r => r.width > 0)
                                                           .map(r => Math.round(r.bottom))).size;
    const lines = (node, from, to) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, to);
      return rows(range);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const cell = node.parentElement.closest("td, th");
      if (!cell) continue;
      for (const word of node.data.matchAll(/\S+/g)) {
        if (categoryValue.test(word[0]) && lines(node, word.index, word.index + word[0].length) > 1)
          wrapped.push(word[0]);
        if ([...word[0]].length > 12) continue;
        // A cell's only word stays whole; a word of a longer text may wrap after a hyphen.
        const pieces = cell.textContent.trim() === word[0] ? [word[0]] : word[0].match(/[^-]+-?|-/g);
        let at = word.index;
        for (const piece of pieces) {
          if (lines(node, at, at + piece.length) > 1) broken.push(word[0]);
          at += piece.length;
        }
      }
    }
    for (const cell of document.querySelectorAll("td, th")) {
      const value = cell.textContent.trim();
      if (cell.scrollWidth > cell.clientWidth + 1) overflowing.push(value);
      if (ruleId.test(value)) {
        const range = document.createRange();
        range.selectNodeContents(cell);
        if (rows(range) > 1) wrapped.push(value);
      }
    }
    document.body.setAttribute("data-fits-width",
        String(document.documentElement.scrollWidth <= window.innerWidth));
    document.body.setAttribute("data-broken-words", JSON.stringify(broken));
    document.body.setAttribute("data-overflowing-cells", JSON.stringify(overflowing));
    document.body.setAttribute("data-wrapped-values", JSON.stringify(wrapped));
  )";
  return "<script>setTimeout(() => {" + kProbe + "}, " + std::to_string(delay_ms) +
         "); document.currentScript.remove();</script>";
}

RenderedPage read_layout_probe(std::string dom) {
  // An attribute's JSON list as the DOM serialises it: quotes as &quot;, & as &amp;.
  const auto list = [&dom](const std::string& attribute) {
    std::smatch match;
    if (!std::regex_search(dom, match, std::regex(attribute + "=\"([^\"]*)\"")))
      throw std::runtime_error("the layout probe did not run: no " + attribute);
    std::string text = std::regex_replace(match[1].str(), std::regex("&quot;"), "\"");
    text = std::regex_replace(text, std::regex("&lt;"), "<");
    text = std::regex_replace(text, std::regex("&gt;"), ">");
    text = std::regex_replace(text, std::regex("&amp;"), "&");
    std::vector<std::string> items;
    for (const auto& item : base::parse_json(text)) items.push_back(item.get<std::string>());
    return items;
  };
  RenderedPage page;
  page.broken_words = list("data-broken-words");
  page.overflowing_cells = list("data-overflowing-cells");
  page.wrapped_values = list("data-wrapped-values");
  page.fits_width = dom.find("data-fits-width=\"true\"") != std::string::npos;
  page.dom = std::move(dom);
  return page;
}

RenderedPage chromium_render(const std::string& html, int window_width) {
  std::string probed = html;
  const auto end = probed.rfind("</body>");
  if (end == std::string::npos) throw std::runtime_error("the page has no </body>");
  probed.insert(end, layout_probe());
  const TempFolder folder("tallymere-page");
  const std::string path = (folder.path() / "page.html").string();
  std::ofstream(path, std::ios::binary) << probed;
  return read_layout_probe(chromium_dump_dom(path, 2000, window_width));
}

std::string html5lib_error(const std::string& html) {
  static const char* const kScript =
      "import sys, html5lib\n"
      "try:\n"
      "    html5lib.HTMLParser(strict=True).parse(sys.stdin.buffer.read())\n"
      "except html5lib.html5parser.ParseError as e:\n"
      "    print(e)\n";
  const CommandResult r = run_command({"/usr/bin/python3", "-c", kScript}, {}, html);
  if (r.status != 0) throw std::runtime_error("html5lib could not run: " + r.err);
  return trimmed(r.out.substr(0, r.out.find('\n')));
}

}  // namespace tallymere::testing_support
