#include "tallymere/output/pdf_page/recording_canvas.h"

namespace tallymere::output::pdf_page {

int RecordingCanvas::add_page(double, double) {
  current_ = pages_++;
  return current_;
}

void RecordingCanvas::fill_rect(double x, double y, double w, double h, Rgb colour) {
  DrawOp op;
  op.kind = DrawOp::Kind::rect;
  op.page = current_;
  op.x = x;
  op.y = y;
  op.w = w;
  op.h = h;
  op.colour = colour;
  ops_.push_back(std::move(op));
}

void RecordingCanvas::line(double x1, double y1, double x2, double y2, Rgb colour, double width) {
  DrawOp op;
  op.kind = DrawOp::Kind::line;
  op.page = current_;
  op.x = x1;
  op.y = y1;
  op.x2 = x2;
  op.y2 = y2;
  op.colour = colour;
  op.line_width = width;
  ops_.push_back(std::move(op));
}

void RecordingCanvas::text(double x, double y, std::string_view winansi, Font font, Rgb colour,
                           double word_spacing) {
  DrawOp op;
  op.kind = DrawOp::Kind::text;
  op.page = current_;
  op.x = x;
  op.y = y;
  op.colour = colour;
  op.text = std::string(winansi);
  op.font = font;
  op.word_spacing = word_spacing;
  ops_.push_back(std::move(op));
}

}  // namespace tallymere::output::pdf_page
