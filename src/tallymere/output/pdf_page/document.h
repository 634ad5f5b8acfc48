// A page layout on a canvas: a cursor in millimetres from the top-left corner, margins,
// single-line and wrapping cells, automatic page breaks, header and footer hooks and the
// page-total placeholder. Documents derive from it and override the hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/output/pdf_page/canvas.h"

namespace tallymere::output::pdf_page {

// UTF-8 text as the core fonts' WinAnsi bytes: U+0020 to U+007E and U+00A0 to U+00FF as
// themselves; every other character (controls, anything beyond Latin-1) and every byte that
// is not well-formed UTF-8 becomes "?".
std::string to_winansi(std::string_view utf8);

enum class Align { left, center, right };

// Where a single-line cell leaves the cursor.
enum class Next {
  right,      // on the same line, at the cell's right edge
  next_line,  // at the left margin, below the cell
};

// What the drawing operations use and leave in force.
struct DrawState {
  Font font{FontStyle::regular, 12};
  Rgb fill{0, 0, 0};
  Rgb text{0, 0, 0};
  Rgb draw{0, 0, 0};
  double line_width = 0.2;  // mm
  bool operator==(const DrawState&) const = default;
};

class PdfDocument {
 public:
  static constexpr double kPageWidth = 210;  // A4 portrait, mm
  static constexpr double kPageHeight = 297;
  // Inner margin between a cell's edge and its text.
  static constexpr double kCellMargin = 1.0;
  // The smallest size (points) a single-line cell shrinks its text to before cutting it.
  static constexpr double kMinFontSize = 5.0;

  explicit PdfDocument(std::unique_ptr<Canvas> canvas = make_pdf_canvas());
  virtual ~PdfDocument() = default;
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Page set-up (defaults: margins of 10 mm, automatic page break 20 mm above the bottom).
  void set_margins(double left, double top, double right);
  // With `on`, text that would pass `bottom_margin` above the bottom edge starts a new page.
  void set_auto_page_break(bool on, double bottom_margin = 20);
  // Text drawn by the header or footer holds `alias` in place of the final page count.
  void alias_nb_pages(std::string alias = "{nb}");

  // Ends the current page (its footer runs) and starts the next (its header runs). The font,
  // colours and line width in force before are in force again after the header.
  void add_page();
  // Ends the last page and returns the document's bytes.
  std::string output();
  // The current page's number, from 1; 0 before the first page.
  int page_no() const { return page_; }

  void set_font(FontStyle style, double size);
  void set_fill_color(Rgb colour) { state_.fill = colour; }
  void set_text_color(Rgb colour) { state_.text = colour; }
  void set_draw_color(Rgb colour) { state_.draw = colour; }
  void set_line_width(double width) { state_.line_width = width; }
  const DrawState& state() const { return state_; }

  // A rectangle filled in the fill colour, without outline. Never breaks the page.
  void rect(double x, double y, double w, double h);
  // A line in the draw colour and line width.
  void line(double x1, double y1, double x2, double y2);
  // One line of text in a box `w` wide (0: up to the right margin) and `h` high at the cursor,
  // on a background of the fill colour when `fill`. Text wider than the box less its inner
  // margins is printed in the size that fits, down to kMinFontSize; below that, in that size
  // across the inner margins when it fits the whole box, and otherwise cut with "...".
  void cell(double w, double h, std::string_view text, Align align = Align::left, bool fill = false,
            Next next = Next::right);
  // Text wrapped at blanks into lines `h` high within `w` (0: up to the right margin), each
  // line starting at the cursor's x; lines that end a paragraph ("\n") or the text are
  // left-aligned, the others justified; a word wider than a line is cut where it must. The
  // cursor ends at the left margin below the last line.
  void multi_cell(double w, double h, std::string_view text, bool fill = false);
  // The height multi_cell(w, h, text) takes from the cursor in `font`, breaks aside.
  double multi_cell_height(double w, double h, std::string_view text, Font font) const;
  // To the left margin, `h` lower (the last cell's height when not given).
  void ln(std::optional<double> h = std::nullopt);
  // Starts a new page when a block `h` high at the cursor would pass the break line and the
  // page holds something above the cursor: a heading keeps to what follows it. x stays.
  void keep_together(double h);

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  void set_x(double x) { x_ = x < 0 ? kPageWidth + x : x; }
  // A negative y counts from the bottom edge; x returns to the left margin.
  void set_y(double y);
  void set_xy(double x, double y);

  // The width of the text in the current font, in mm.
  double string_width(std::string_view utf8) const;

 protected:
  // Called at the start of every page and at the end of every page (the last one too, from
  // output()). Neither breaks pages.
  virtual void header() {}
  virtual void footer() {}

 private:
  // A line of footer or header text waiting for the page count.
  struct PendingText {
    int page;
    double x, y, w, h;
    Align align;
    std::string winansi;
    DrawState state;
  };

  // A line of a wrapped cell, WinAnsi; all but a paragraph's last line are justified.
  struct WrappedLine {
    std::string winansi;
    bool justify = false;
  };

  double right_edge() const { return kPageWidth - right_margin_; }
  // A cell's width: `w`, or from the cursor to the right margin when it is 0.
  double cell_width(double w) const { return w == 0 ? right_edge() - x_ : w; }
  // The lines of `text` in `font` wrapped within a cell `w` wide.
  static std::vector<WrappedLine> wrap(double w, std::string_view text, Font font);
  void end_page();
  // Starts a new page when a box `h` high at the cursor would pass the break line.
  void break_page_for(double h);
  void draw_text(double x, double y, double w, double h, std::string_view winansi, Align align,
                 double word_spacing, const DrawState& state);
  void draw_line_of(double w, double h, std::string_view winansi, bool justify, bool fill);

  std::unique_ptr<Canvas> canvas_;
  DrawState state_;
  double left_margin_ = 10, top_margin_ = 10, right_margin_ = 10;
  bool auto_page_break_ = true;
  double bottom_margin_ = 20;
  std::string alias_;
  std::vector<PendingText> pending_;
  int page_ = 0;
  bool in_hook_ = false;
  bool finished_ = false;
  double x_ = 10, y_ = 10;
  double last_h_ = 0;
};

}  // namespace tallymere::output::pdf_page
