#include "tallymere/output/pdf_page/document.h"

#include <gtest/gtest.h>

#include "tallymere/output/pdf_page/recording_canvas.h"
#include "tests/support/document_readers.h"

namespace tallymere::output::pdf_page {
namespace {

using Kind = DrawOp::Kind;

// A document on a recording canvas whose hooks mark every page, as a report's do.
class MarkedDocument : public PdfDocument {
 public:
  explicit MarkedDocument(RecordingCanvas* canvas) : PdfDocument(std::unique_ptr<Canvas>(canvas)) {}

 protected:
  void header() override {
    set_fill_color({1, 2, 3});
    set_font(FontStyle::italic, 5);
    rect(0, 0, 210, 8);
  }
  void footer() override {
    set_y(-14);
    set_font(FontStyle::regular, 7);
    set_text_color({9, 9, 9});
    cell(0, 5, "Page " + std::to_string(page_no()) + "/{nb}", Align::center);
  }
};

std::vector<DrawOp> texts(const RecordingCanvas& canvas) {
  std::vector<DrawOp> out;
  for (const auto& op : canvas.ops())
    if (op.kind == Kind::text) out.push_back(op);
  return out;
}

double width(const DrawOp& text) {
  double thousandths = 0;
  for (unsigned char c : text.text) thousandths += glyph_widths(text.font.style)[c];
  return thousandths * text.font.size / 1000.0 * 25.4 / 72.0;
}

TEST(ToWinAnsi, KeepsLatin1AndMarksEverythingElse) {
  struct Case {
    std::string utf8, winansi;
  };
  const Case cases[] = {
      {"plain ASCII ~!", "plain ASCII ~!"},
      {"Caf\u00e9 \u00a9 \u00ff", "Caf\xe9 \xa9 \xff"},
      {"\u20ac5 \u2014 \u201cq\u201d", "?5 ? ?q?"},  // outside Latin-1, even where WinAnsi has it
      {"a\tb\nc\u0085", "a?b?c?"},                   // controls, C1 included
      {"\xff\xfe bad", "?? bad"},                    // not UTF-8
      {"\U0001F600", "?"},                           // one character, one mark
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_winansi(c.utf8), c.winansi) << c.utf8;
}

TEST(PdfDocument, CellsAlignTheirTextAndMoveTheCursor) {
  auto* canvas = new RecordingCanvas;
  PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
  pdf.set_margins(15, 15, 15);
  pdf.add_page();
  pdf.set_font(FontStyle::bold, 10);
  pdf.set_fill_color({7, 7, 7});
  pdf.set_xy(40, 50);
  pdf.cell(30, 6, "Left", Align::left, true);
  EXPECT_DOUBLE_EQ(pdf.get_x(), 70);
  EXPECT_DOUBLE_EQ(pdf.get_y(), 50);
  pdf.cell(30, 6, "Right", Align::right);
  pdf.cell(30, 6, "Centre", Align::center);
  pdf.cell(0, 8, "to the margin", Align::right, false, Next::next_line);
  EXPECT_DOUBLE_EQ(pdf.get_x(), 15);
  EXPECT_DOUBLE_EQ(pdf.get_y(), 58);
  pdf.ln();  // the last cell's height
  EXPECT_DOUBLE_EQ(pdf.get_y(), 66);

  const auto& ops = canvas->ops();
  ASSERT_EQ(ops[0].kind, Kind::rect);  // the filled cell's background
  EXPECT_EQ(ops[0].colour, (Rgb{7, 7, 7}));
  EXPECT_DOUBLE_EQ(ops[0].x, 40);
  EXPECT_DOUBLE_EQ(ops[0].w, 30);
  const auto t = texts(*canvas);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_DOUBLE_EQ(t[0].x, 41);                              // 1 mm inside the left edge
  EXPECT_NEAR(t[1].x + width(t[1]), 70 + 30 - 1, 1e-9);      // 1 mm inside the right edge
  EXPECT_NEAR(t[2].x + width(t[2]) / 2, 115, 1e-9);          // centred
  EXPECT_NEAR(t[3].x + width(t[3]), 195 - 1, 1e-9);          // width 0 reaches the right margin
  EXPECT_NEAR(t[0].y, 50 + 3 + 0.3 * 10 * 25.4 / 72, 1e-9);  // baseline in the middle
}

TEST(PdfDocument, SingleLineTextShrinksThenIsCutToStayInsideItsCell) {
  struct Case {
    double w;
    Align align;
    std::string text;
    std::string shown;     // what is printed
    double size;           // in what size; 0: the largest that fits
    bool margins = false;  // whether it runs into the cell's inner margins
  };
  const std::string hub = "HUB-ComputeSavingsPlans";
  const std::string elasticache = "AWS-ELASTICACHE-001";  // 20.4 mm at 5 pt
  const Case cases[] = {
      {22, Align::left, "AWS-EC2-001", "AWS-EC2-001", 8},  // fits as it is
      {22, Align::left, "AWS-LAMBDA-001", "AWS-LAMBDA-001", 0},
      {22, Align::right, "AWS-LAMBDA-001", "AWS-LAMBDA-001", 0},
      {22, Align::center, "AWS-LAMBDA-001", "AWS-LAMBDA-001", 0},
      // Too wide for the inner width even at 5 pt, not for the whole cell.
      {22, Align::left, elasticache, elasticache, 5, true},
      {22, Align::right, elasticache, elasticache, 5, true},
      {22, Align::center, elasticache, elasticache, 5, true},
      {20.3, Align::left, elasticache, "AWS-ELASTICACH...", 5},  // not even there
      {22, Align::left, hub, "HUB-ComputeSavings...", 5},        // 5 pt is not small enough
      {22, Align::left, "AWS-SECRETS xxxxxxxxxxxxxxxxxxxx", "AWS-SECRETS xxxxx...", 5},
      {12.5, Align::left, "abcdefghij KLMNOPQRSTUVWXYZ", "abcdefghij...", 5},  // no blank kept
      {2, Align::left, hub, "", 5},  // not even "..." fits: nothing
  };
  for (const Case& c : cases) {
    auto* canvas = new RecordingCanvas;
    PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
    pdf.add_page();
    pdf.set_font(FontStyle::regular, 8);
    pdf.set_xy(40, 50);
    pdf.cell(c.w, 5.5, c.text, c.align);
    EXPECT_DOUBLE_EQ(pdf.get_x(), 40 + c.w) << c.text;  // the cell keeps its width
    EXPECT_EQ(pdf.state().font.size, 8) << c.text;      // and the font stays in force
    const auto t = texts(*canvas);
    if (c.shown.empty()) {
      EXPECT_TRUE(t.empty()) << c.w;
      continue;
    }
    ASSERT_EQ(t.size(), 1u) << c.text;
    EXPECT_EQ(t[0].text, c.shown);
    EXPECT_EQ(t[0].cell, (Box{40, 50, c.w, 5.5}));
    // Inside the cell, and inside its inner margins unless it needs them.
    const double left = t[0].x, right = t[0].x + width(t[0]);
    const double margin = c.margins ? 0 : 1;
    EXPECT_GE(left, 40 + margin - 1e-9) << c.text;
    EXPECT_LE(right, 40 + c.w - margin + 1e-9) << c.text;
    if (c.margins) {
      EXPECT_GT(right - left, c.w - 2) << c.text;
    }
    if (c.size > 0) {
      EXPECT_EQ(t[0].font.size, c.size) << c.text;
    } else {  // shrunk no further than it must
      EXPECT_LT(t[0].font.size, 8) << c.text;
      EXPECT_GT(right - left, c.w - 2 - 0.05) << c.text;
    }
  }
}

TEST(PdfDocument, KeepTogetherStartsANewPageOnlyForWhatWouldPassTheBreakLine) {
  struct Case {
    double y, h;
    int page;  // the page the cursor is on afterwards
    double y_after;
  };
  const Case cases[] = {
      {250, 25, 1, 250},   // ends on the break line (275): stays
      {250, 25.5, 2, 15},  // passes it: next page, at the top margin
      {15, 400, 1, 15},    // taller than a page, at the top of one already: stays
  };
  for (const Case& c : cases) {
    auto* canvas = new RecordingCanvas;
    PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
    pdf.set_margins(15, 15, 15);
    pdf.set_auto_page_break(true, 22);
    pdf.add_page();
    pdf.set_xy(30, c.y);
    pdf.keep_together(c.h);
    EXPECT_EQ(pdf.page_no(), c.page) << c.y << " " << c.h;
    EXPECT_DOUBLE_EQ(pdf.get_y(), c.y_after);
    EXPECT_DOUBLE_EQ(pdf.get_x(), 30);
  }
}

TEST(PdfDocument, MultiCellHeightIsWhatTheWrappedCellTakes) {
  const std::string words =
      "Idle load balancers keep billing by the hour whether or not a single request arrives";
  for (const std::string& text : {std::string("one line"), words, words + "\n\nShort.",
                                  std::string(300, 'x'), std::string()}) {
    for (double w : {0.0, 40.0, 120.0}) {
      auto* canvas = new RecordingCanvas;
      PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
      pdf.set_auto_page_break(false);
      pdf.add_page();
      pdf.set_font(FontStyle::italic, 7.5);
      pdf.set_xy(26, 40);
      const double expected = pdf.multi_cell_height(w, 3.5, text, {FontStyle::italic, 7.5});
      pdf.multi_cell(w, 3.5, text);
      EXPECT_NEAR(pdf.get_y() - 40, expected, 1e-9) << w << " " << text;
    }
  }
}

TEST(PdfDocument, WrappedCellsJustifyAllButTheLastLineOfEachParagraph) {
  auto* canvas = new RecordingCanvas;
  PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 10);
  pdf.set_xy(30, 40);
  const std::string words =
      "Idle load balancers keep billing by the hour whether or not a single request arrives";
  pdf.multi_cell(60, 5, words + "\nShort line.");
  const auto lines = texts(*canvas);
  ASSERT_GE(lines.size(), 4u);
  std::string first_paragraph;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_DOUBLE_EQ(lines[i].x, 31) << i;  // every line starts at the cell's own x
    EXPECT_DOUBLE_EQ(lines[i].y - lines[0].y, 5.0 * i);
    const bool last_of_paragraph = i + 2 == lines.size();
    const auto blanks = std::count(lines[i].text.begin(), lines[i].text.end(), ' ');
    if (last_of_paragraph) {
      EXPECT_EQ(lines[i].word_spacing, 0);
    } else {  // stretched to the full inner width
      EXPECT_GT(lines[i].word_spacing, 0);
      EXPECT_NEAR(width(lines[i]) + blanks * lines[i].word_spacing, 58, 1e-9);
    }
    first_paragraph += (i ? " " : "") + lines[i].text;
  }
  EXPECT_EQ(first_paragraph, words);
  EXPECT_EQ(lines.back().text, "Short line.");
  EXPECT_DOUBLE_EQ(pdf.get_x(), 10);  // back at the left margin, below the last line
  EXPECT_DOUBLE_EQ(pdf.get_y(), 40 + 5.0 * lines.size());
}

TEST(PdfDocument, AnIndentKeepsItsWidthOnAJustifiedLine) {
  auto* canvas = new RecordingCanvas;
  PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 9);
  pdf.multi_cell(100, 5, "  1.  A step short enough for one line.");
  pdf.multi_cell(100, 5,
                 "  2.  A step long enough to wrap, so that its first line is justified across "
                 "the whole width of the cell.");
  const auto lines = texts(*canvas);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.substr(0, 2), "1.");
  EXPECT_EQ(lines[1].text.substr(0, 2), "2.");
  EXPECT_GT(lines[1].word_spacing, 0);
  EXPECT_DOUBLE_EQ(lines[1].x, lines[0].x);  // both numbers stand where the indent ends
  EXPECT_NEAR(
      lines[1].x + width(lines[1]) +
          std::count(lines[1].text.begin(), lines[1].text.end(), ' ') * lines[1].word_spacing,
      10 + 100 - 1, 1e-9);  // and the justified line still ends at the inner margin
}

TEST(PdfDocument, AWordWiderThanTheCellIsCutWithoutLosingACharacter) {
  auto* canvas = new RecordingCanvas;
  PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
  pdf.set_auto_page_break(false);
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 8);
  const std::string id(10000, 'x');
  pdf.multi_cell(50, 3, "id " + id);
  std::string joined;
  for (const auto& line : texts(*canvas)) {
    EXPECT_LE(width(line), 48 + 1e-9);
    joined += line.text;
  }
  EXPECT_EQ(joined, "id" + id);  // the blank that broke the line is not drawn
}

TEST(PdfDocument, TextPastTheBreakLineGoesOnANewPageWithHooksAndStateKept) {
  auto* canvas = new RecordingCanvas;
  MarkedDocument pdf(canvas);
  pdf.set_margins(15, 15, 15);
  pdf.set_auto_page_break(true, 22);
  pdf.alias_nb_pages();
  pdf.add_page();
  pdf.set_font(FontStyle::bold, 11);
  pdf.set_text_color({200, 0, 0});
  pdf.set_line_width(0.7);
  const DrawState before = pdf.state();
  pdf.set_xy(40, 270);
  pdf.cell(20, 5, "fits");  // ends at 275, the break line
  pdf.set_xy(40, 270.5);
  pdf.cell(20, 5, "moves");
  EXPECT_EQ(pdf.page_no(), 2);
  EXPECT_DOUBLE_EQ(pdf.get_x(), 60);  // the cell kept its x on the new page
  EXPECT_DOUBLE_EQ(pdf.get_y(), 15);
  EXPECT_EQ(pdf.state(), before);  // the hooks' font and colours did not leak
  pdf.output();

  std::vector<std::string> footers;
  int headers = 0;
  for (const auto& op : canvas->ops()) {
    if (op.kind == Kind::rect && op.colour == Rgb{1, 2, 3}) ++headers;
    if (op.kind == Kind::text && op.colour == Rgb{9, 9, 9})
      footers.push_back(std::to_string(op.page) + ":" + op.text);
    if (op.kind == Kind::text && op.text == "moves") {
      EXPECT_EQ(op.page, 1);
      EXPECT_EQ(op.font, (Font{FontStyle::bold, 11}));
      EXPECT_EQ(op.colour, (Rgb{200, 0, 0}));
    }
  }
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(footers, (std::vector<std::string>{"0:Page 1/2", "1:Page 2/2"}));
}

TEST(PdfDocument, OnlyHeaderAndFooterTextHoldsThePageTotal) {
  auto* canvas = new RecordingCanvas;
  MarkedDocument pdf(canvas);
  pdf.alias_nb_pages();
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 9);
  pdf.cell(0, 5, "resource {nb}");  // data, printed as it is
  pdf.output();
  std::vector<std::string> drawn;
  for (const auto& op : texts(*canvas)) drawn.push_back(op.text);
  EXPECT_EQ(drawn, (std::vector<std::string>{"resource {nb}", "Page 1/1"}));
}

TEST(PdfDocument, WithoutAutomaticBreaksEverythingStaysOnOnePage) {
  auto* canvas = new RecordingCanvas;
  PdfDocument pdf{std::unique_ptr<Canvas>(canvas)};
  pdf.set_auto_page_break(false);
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 9);
  for (int i = 0; i < 80; ++i) pdf.cell(0, 5, "row", Align::left, false, Next::next_line);
  pdf.output();
  EXPECT_EQ(canvas->page_count(), 1);
}

TEST(PdfCanvas, WritesTheCoreHelveticaFontsUnembedded) {
  PdfDocument pdf;
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 12);
  pdf.cell(0, 6, "Caf\u00e9 au lait \u2014 5\u20ac", Align::left, false, Next::next_line);
  pdf.add_page();
  pdf.set_font(FontStyle::bold, 12);
  pdf.multi_cell(0, 6, "Second page in bold");
  const std::string bytes = pdf.output();

  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  EXPECT_EQ(testing_support::pdf_pages(bytes), 2);
  EXPECT_EQ(testing_support::pdf_text(bytes), "Caf\u00e9 au lait ? 5?\nSecond page in bold\n");
  const auto fonts = testing_support::pdf_fonts(bytes);
  ASSERT_EQ(fonts.size(), 2u);
  for (const auto& font : fonts) {
    EXPECT_TRUE(font.name == "Helvetica" || font.name == "Helvetica-Bold") << font.name;
    EXPECT_EQ(font.type, "Type 1");
    EXPECT_EQ(font.encoding, "WinAnsi");
    EXPECT_FALSE(font.embedded);
  }
}

TEST(PdfCanvas, ALineLongerThanTheWriterTakesIsCutPastThePageEdge) {
  PdfDocument pdf;
  pdf.add_page();
  pdf.set_font(FontStyle::regular, 8);
  pdf.cell(0, 5, "Client: " + std::string(100000, 'T'), Align::left, false, Next::next_line);
  const std::string bytes = pdf.output();
  EXPECT_EQ(testing_support::pdf_pages(bytes), 1);
  EXPECT_EQ(testing_support::pdf_text(bytes).substr(0, 12), "Client: TTTT");
}

}  // namespace
}  // namespace tallymere::output::pdf_page
