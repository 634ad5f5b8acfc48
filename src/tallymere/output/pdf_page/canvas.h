// What a PDF layout draws on: pages of filled rectangles, lines and single lines of text in
// the core Helvetica fonts, in millimetres from the top-left corner of the page.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace tallymere::output::pdf_page {

// Red, green, blue, each 0 to 255.
struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A box on the page: its top-left corner and its size, mm.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

// The three Helvetica faces of the PDF core fonts: never embedded, WinAnsi encoded.
enum class FontStyle { regular, bold, italic };

struct Font {
  FontStyle style = FontStyle::regular;
  double size = 12;  // points
  bool operator==(const Font&) const = default;
};

// "Helvetica", "Helvetica-Bold", "Helvetica-Oblique".
const char* font_name(FontStyle style);

// Advance widths of the 256 WinAnsi codes in the face, in thousandths of the font size (the
// fonts' built-in metrics); 0 for a code the face has no glyph for.
const std::array<double, 256>& glyph_widths(FontStyle style);

// A document being drawn. Every page stays open until finish(), so a page drawn earlier can
// still be drawn on (a footer's page total). Text arrives WinAnsi encoded, one byte a glyph.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Starts a page of the size (mm) and draws on it from now on; returns its index from 0.
  virtual int add_page(double width, double height) = 0;
  // Draws on the page of this index from now on.
  virtual void select_page(int index) = 0;
  virtual void fill_rect(double x, double y, double w, double h, Rgb colour) = 0;
  virtual void line(double x1, double y1, double x2, double y2, Rgb colour, double width) = 0;
  // One line of text starting at x with its baseline at y; `word_spacing` (mm) is added to
  // every blank, which is how a justified line fills its width. `cell` is the box the layout
  // gave the line, which the text stays inside; nothing of it is drawn.
  virtual void text(double x, double y, std::string_view winansi, Font font, Rgb colour,
                    double word_spacing, const Box& cell) = 0;
  // The finished document's bytes. Nothing may be drawn afterwards.
  virtual std::string finish() = 0;
};

// A canvas that writes a PDF document with libhpdf.
std::unique_ptr<Canvas> make_pdf_canvas();

}  // namespace tallymere::output::pdf_page
