// The executive report's page kit: money, plain characters and the drawing operations, checked
// on a canvas that records what is drawn.
#include "tallymere/output/board_pdf.h"

#include <gtest/gtest.h>

#include <functional>

#include "tallymere/base/errors.h"
#include "tallymere/output/pdf_page/recording_canvas.h"
#include "tallymere/output/testing_findings.h"

namespace tallymere::output::board_pdf {
namespace {

using pdf_page::DrawOp;
using pdf_page::RecordingCanvas;
using Kind = DrawOp::Kind;

// A report page on a recording canvas, with its first page added.
struct Recorded {
  // The report's unique_ptr owns the canvas; this raw pointer only looks into it and must not be
  // deleted. It has to be declared before pdf, whose initializer reads it.
  RecordingCanvas* canvas = new RecordingCanvas;
  ExecutivePdfReport pdf{std::unique_ptr<pdf_page::Canvas>(canvas)};
  Recorded() { pdf.add_page(); }
  // The operations drawn since `from`.
  std::vector<DrawOp> since(std::size_t from, Kind kind) const {
    std::vector<DrawOp> out;
    for (std::size_t i = from; i < canvas->ops().size(); ++i)
      if (canvas->ops()[i].kind == kind) out.push_back(canvas->ops()[i]);
    return out;
  }
};

TEST(FmtUsd, TwoDecimalsWithTheEstimateMark) {
  struct Case {
    double amount;
    bool exact;
    std::string text;
  };
  // Without `exact` the amount gets a leading "~", and a minus sign follows the dollar sign. 2.675
  // has no exact binary form and is stored slightly lower, hence 2.67. 999.995 rounds up to four
  // digits, so the thousands comma has to be placed after rounding.
  const Case cases[] = {
      {1234.5, false, "~$1,234.50"},  {1234.5, true, "$1,234.50"},
      {0, false, "~$0.00"},           {1000000, false, "~$1,000,000.00"},
      {-12.5, false, "~$-12.50"},     {2.675, false, "~$2.67"},  // just below the tie
      {999.995, false, "~$1,000.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(_fmt_usd(c.amount, c.exact), c.text) << c.amount;
}

TEST(SanitizeForPdf, TypographicCharactersBecomePlainOnes) {
  struct Case {
    std::string in, out;
  };
  // Replacements may be longer than the original: an em dash becomes two hyphens and an ellipsis
  // three dots, while an en dash becomes one hyphen. Accented letters pass through unchanged.
  const Case cases[] = {
      {"\u201cIdle\u201d \u2018NAT\u2019 it\u2019s \u2014 done\u2026",
       "\"Idle\" 'NAT' it's -- done..."},
      {"a \u2013 b", "a - b"},
      {"\u2022 item", "* item"},
      {"no\u00a0break", "no break"},
      {"Caf\u00e9 plain ASCII", "Caf\u00e9 plain ASCII"},
      {"\u20ac stays", "\u20ac stays"},  // left for the writer, which prints "?"
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_sanitize_for_pdf(c.in), c.out) << c.in;
}

TEST(ValueReaders, GiveTheFieldsValueTextWhateverItHolds) {
  auto finding = testing_support::make_finding({.category = "orphaned", .confidence = "HIGH"});
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  EXPECT_EQ(_cat_val(*finding), "orphaned");
  EXPECT_EQ(_conf_val(*finding), "HIGH");
  EXPECT_EQ(_blast_val(*finding), "LOW");
  // The reader has to hand back the raw text even for a category outside the usual set;
  // draw_queue_row relies on this when it finds no label.
  finding->category = core::Category("cost_spike");  // restored from a newer scan
  EXPECT_EQ(_cat_val(*finding), "cost_spike");
}

TEST(ExecutivePdfReport, SectionTitleRulesTheHeadingAndEndsThirteenMillimetresLower) {
  Recorded r;
  r.pdf.set_xy(15, 40);
  // Taken after add_page has drawn its own rectangles, so that the single bar expected below is
  // the title's.
  const std::size_t from = r.canvas->ops().size();
  r.pdf.section_title("02", "Waste \u2014 Breakdown");
  // 40 + 13 = 53, with x back at the left margin.
  EXPECT_DOUBLE_EQ(r.pdf.get_y(), 53);
  EXPECT_DOUBLE_EQ(r.pdf.get_x(), 15);
  const auto bars = r.since(from, Kind::rect);
  // ASSERT rather than EXPECT, because the next check indexes the vector and must not run when it
  // is empty.
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(std::tie(bars[0].x, bars[0].y, bars[0].w, bars[0].h, bars[0].colour),
            std::make_tuple(15.0, 40.0, 2.5, 7.0, _DARK));
  const auto rules = r.since(from, Kind::line);
  ASSERT_EQ(rules.size(), 1u);
  // The rule lies at the lower edge of the 7 mm bar, 40 + 7 = 47, and runs from margin to margin,
  // 15 to 195.
  EXPECT_EQ(std::tie(rules[0].x, rules[0].y, rules[0].x2, rules[0].y2, rules[0].colour),
            std::make_tuple(15.0, 47.0, 195.0, 47.0, _MID));
  EXPECT_DOUBLE_EQ(rules[0].line_width, 0.3);
  const auto texts = r.since(from, Kind::text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "02");
  EXPECT_EQ(texts[0].colour, _TEXT_MED);
  // The em dash given in the title comes out as two hyphens, so section_title sanitizes its text
  // itself.
  EXPECT_EQ(texts[1].text, "Waste -- Breakdown");
  EXPECT_EQ(texts[1].font, (pdf_page::Font{pdf_page::FontStyle::bold, 12}));
}

// A note draws its side bar twice at the same spot: first 20 mm high, before the text, then at the
// height the text needed. Under a short note the first bar stays visible below the second.
TEST(ExecutivePdfReport, NoteBarsKeepTheProvisionalTwentyMillimetres) {
  struct Case {
    std::string text;
    int lines;
  };
  // Two words of 60 w's do not fit on one line, so the number of words fixes the number of lines.
  const Case cases[] = {
      {"One short line.", 1},
      {std::string(60, 'w') + " " + std::string(60, 'w') + " " + std::string(60, 'w') + " " +
           std::string(60, 'w') + " " + std::string(60, 'w'),
       5},
  };
  for (const Case& c : cases) {
    Recorded r;
    r.pdf.set_xy(15, 100);
    const std::size_t from = r.canvas->ops().size();
    r.pdf.note_block("Pricing Basis", c.text);
    const auto bars = r.since(from, Kind::rect);
    ASSERT_EQ(bars.size(), 2u);
    // One line gives 5 + 4.5 = 9.5, so the second bar is 11.5 high and y ends at 112.5. Five lines
    // give 27.5, a bar of 29.5 and y at 130.5.
    const double height = 5 + 4.5 * c.lines;  // label and text lines
    EXPECT_DOUBLE_EQ(bars[0].h, 20);
    EXPECT_DOUBLE_EQ(bars[1].h, height + 2) << c.lines;
    for (const auto& bar : bars)
      EXPECT_EQ(std::tie(bar.x, bar.y, bar.w, bar.colour), std::make_tuple(15.0, 100.0, 2.0, _MID));
    // One text operation for the label and one for each wrapped line.
    EXPECT_EQ(r.since(from, Kind::text).size(), 1u + c.lines);
    EXPECT_DOUBLE_EQ(r.pdf.get_y(), 100 + height + 3);
  }
}

TEST(ExecutivePdfReport, HeadingsAndNotesStartANewPageRatherThanEndOne) {
  const std::string note = std::string(60, 'w') + " " + std::string(60, 'w');  // two lines
  struct Case {
    const char* name;
    double y;
    std::function<void(ExecutivePdfReport&)> draw;
    int page;  // where it is drawn
  };
  // The cases come in pairs that differ only in the starting y, by 1 or 2 mm, on either side of
  // the point where the content stops fitting. A change to a heading, gap or line height moves
  // that point and these numbers with it.
  const Case cases[] = {
      {"section title with its content", 250,
       [](ExecutivePdfReport& pdf) { pdf.section_title("02", "Waste Breakdown", 11.5); }, 1},
      {"section title without room for it", 252,
       [](ExecutivePdfReport& pdf) { pdf.section_title("02", "Waste Breakdown", 11.5); }, 2},
      {"label and a body line", 264,
       [](ExecutivePdfReport& pdf) { pdf.subsection_label("Top Finding"); }, 1},
      {"label without room for a body line", 265,
       [](ExecutivePdfReport& pdf) { pdf.subsection_label("Top Finding"); }, 2},
      {"whole note", 261, [&](ExecutivePdfReport& pdf) { pdf.note_block("Label", note); }, 1},
      {"note that would be cut", 262,
       [&](ExecutivePdfReport& pdf) { pdf.note_block("Label", note); }, 2},
  };
  for (const Case& c : cases) {
    Recorded r;
    r.pdf.set_xy(15, c.y);
    const std::size_t from = r.canvas->ops().size();
    c.draw(r.pdf);
    for (const auto& op : r.since(from, Kind::text)) {
      // A page break draws the footer of the page being left after `from` was taken, so it would
      // be counted as content on the wrong page.
      if (op.text.rfind("TallyMere by", 0) == 0) continue;  // the first page's footer
      // Recorded pages count from 0, the table's from 1.
      EXPECT_EQ(op.page + 1, c.page) << c.name;
    }
  }
}

TEST(ExecutivePdfReport, ANoteLongerThanAPageEndsWithABarFromTheTopMargin) {
  Recorded r;
  r.pdf.set_xy(15, 15);
  std::string text;
  // 70 lines of 4.5 mm make 315 mm, more than one page holds but less than two.
  for (int i = 0; i < 70; ++i) text += std::string(60, 'w') + " ";
  r.pdf.note_block("Label", text);
  const auto bars = r.since(0, Kind::rect);
  ASSERT_FALSE(bars.empty());
  const DrawOp& last = bars.back();
  // Page 1 is the second page, since recorded pages start at 0.
  EXPECT_EQ(last.page, 1);
  EXPECT_DOUBLE_EQ(last.y, 15);
  // get_y() is 3 mm below the last line, so taking off 3 and the top margin of 15 gives the text
  // height on this page; the bar runs 2 mm past it.
  EXPECT_DOUBLE_EQ(last.h, r.pdf.get_y() - 3 - 15 + 2);  // to 2 mm below the last line
}

TEST(ExecutivePdfReport, HeaderRowsStartAtTheCallersXAndAlignTheChosenColumns) {
  struct Case {
    std::set<std::size_t> right;
    std::vector<bool> right_aligned;
  };
  const Case cases[] = {{{}, {false, false, false, false}}, {{2, 3}, {false, false, true, true}}};
  for (const Case& c : cases) {
    Recorded r;
    r.pdf.set_xy(40, 60);
    const std::size_t from = r.canvas->ops().size();
    // Five widths for four labels: the labels set the number of cells, and the spare 99 draws
    // nothing.
    r.pdf.table_header_row({10, 20, 30, 40, 99}, {"A", "B", "C", "D"}, c.right);
    const auto cells = r.since(from, Kind::rect);
    const auto texts = r.since(from, Kind::text);
    ASSERT_EQ(cells.size(), 4u);
    double x = 40;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(std::tie(cells[i].x, cells[i].y, cells[i].h, cells[i].colour),
                std::make_tuple(x, 60.0, 6.0, _DARK));
      EXPECT_EQ(texts[i].colour, _WHITE);
      // Left-aligned text starts 1 mm inside its cell; any other start is taken as right-aligned,
      // which works while the labels are much narrower than their columns.
      const bool at_left = texts[i].x == x + 1;
      EXPECT_EQ(!at_left, c.right_aligned[i]) << i;
      x += cells[i].w;
    }
    // The row starts at the caller's x of 40 but ends at the left margin, 6 mm lower, so a caller
    // that indents its table must set x again for the next row.
    EXPECT_DOUBLE_EQ(r.pdf.get_x(), 15);
    EXPECT_DOUBLE_EQ(r.pdf.get_y(), 66);
  }
}

// Widths are looked up cell by cell, not checked beforehand, so A and B are already on the page
// when the third label throws.
TEST(ExecutivePdfReport, AHeaderWithoutAWidthFailsAfterTheCellsBeforeIt) {
  Recorded r;
  const std::size_t from = r.canvas->ops().size();
  EXPECT_THROW(r.pdf.table_header_row({10, 20}, {"A", "B", "C"}), LookupError);
  EXPECT_EQ(r.since(from, Kind::text).size(), 2u);
}

TEST(ExecutivePdfReport, EveryPageHasTheBandStripeAndNumberedFooter) {
  // Set up by hand because Recorded adds its first page in the constructor, before alias_nb_pages
  // could be called. The report owns the canvas here too.
  auto* canvas = new RecordingCanvas;
  ExecutivePdfReport pdf{std::unique_ptr<pdf_page::Canvas>(canvas)};
  pdf.alias_nb_pages();
  pdf.add_page();
  for (int i = 0; i < 80; ++i) pdf.body_text("Paragraph " + std::to_string(i));
  // The page total is known only once the last page is finished, so the footers can be checked for
  // "/3" only after output().
  pdf.output();
  // Three pages follow from the height of 80 body paragraphs; if body_text changes its spacing,
  // this count and the "/3" below change together.
  ASSERT_EQ(canvas->page_count(), 3);
  for (int page = 0; page < 3; ++page) {
    std::vector<DrawOp> band, footer;
    for (const auto& op : canvas->ops()) {
      if (op.page != page) continue;
      // The limits select by position: the band covers 0 to 8 mm and the stripe 8 to 9.5, while
      // the footer is the text below 280.
      if (op.kind == Kind::rect && op.y < 10) band.push_back(op);
      if (op.kind == Kind::text && op.y > 280) footer.push_back(op);
    }
    ASSERT_EQ(band.size(), 2u) << page;
    EXPECT_EQ(std::tie(band[0].x, band[0].y, band[0].w, band[0].h, band[0].colour),
              std::make_tuple(0.0, 0.0, 210.0, 8.0, _DARK));
    EXPECT_EQ(std::tie(band[1].x, band[1].y, band[1].w, band[1].h, band[1].colour),
              std::make_tuple(0.0, 8.0, 210.0, 1.5, _GREEN));
    ASSERT_EQ(footer.size(), 1u) << page;
    EXPECT_EQ(footer[0].text, "TallyMere by Kestrova  |  Page " + std::to_string(page + 1) + "/3");
    EXPECT_EQ(footer[0].colour, _TEXT_MED);
  }
}

}  // namespace
}  // namespace tallymere::output::board_pdf
