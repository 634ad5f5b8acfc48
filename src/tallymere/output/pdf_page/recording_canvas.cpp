/*
 * Appends each drawing call to a list as one DrawOp, so list order is painting order. The shared
 * fields are filled by record, and its caller adds those of the kind.
 */
#include "tallymere/output/pdf_page/recording_canvas.h"

namespace tallymere::output::pdf_page {

int RecordingCanvas::add_page(double, double) {
  // The old count is the new page's index: the first page gets 0 and leaves pages_ at 1.
  current_ = pages_++;
  return current_;
}

DrawOp& RecordingCanvas::record(DrawOp::Kind kind, double x, double y, Rgb colour) {
  // The reference holds only until the list grows again, so callers complete the entry before
  // recording another.
  DrawOp& op = ops_.emplace_back();
  op.kind = kind;
  op.page = current_;
  op.x = x;
  op.y = y;
  op.colour = colour;
  return op;
}

void RecordingCanvas::fill_rect(double x, double y, double w, double h, Rgb colour) {
  DrawOp& op = record(DrawOp::Kind::rect, x, y, colour);
  op.w = w;
  op.h = h;
}

void RecordingCanvas::line(double x1, double y1, double x2, double y2, Rgb colour, double width) {
  DrawOp& op = record(DrawOp::Kind::line, x1, y1, colour);
  op.x2 = x2;
  op.y2 = y2;
  op.line_width = width;
}

void RecordingCanvas::text(double x, double y, std::string_view winansi, Font font, Rgb colour,
                           double word_spacing, const Box& cell) {
  DrawOp& op = record(DrawOp::Kind::text, x, y, colour);
  op.text = std::string(winansi);
  op.font = font;
  op.word_spacing = word_spacing;
  op.cell = cell;
}

}  // namespace tallymere::output::pdf_page
