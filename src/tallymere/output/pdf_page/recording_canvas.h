// A canvas that keeps what is drawn as a list of operations instead of writing a PDF: how tests
// check a layout's geometry, colours and fonts.
#pragma once

#include <string>
#include <vector>

#include "tallymere/output/pdf_page/canvas.h"

namespace tallymere::output::pdf_page {

struct DrawOp {
  enum class Kind { rect, line, text };
  Kind kind = Kind::rect;
  int page = 0;  // index from 0
  // rect: x, y, w, h. line: from (x, y) to (x2, y2). text: x and the baseline y.
  double x = 0, y = 0, w = 0, h = 0, x2 = 0, y2 = 0;
  Rgb colour{};
  double line_width = 0;
  std::string text;  // WinAnsi
  Font font{};
  double word_spacing = 0;
  Box cell{};  // text: the box the layout gave it
};

class RecordingCanvas final : public Canvas {
 public:
  int add_page(double width, double height) override;
  void select_page(int index) override { current_ = index; }
  void fill_rect(double x, double y, double w, double h, Rgb colour) override;
  void line(double x1, double y1, double x2, double y2, Rgb colour, double width) override;
  void text(double x, double y, std::string_view winansi, Font font, Rgb colour,
            double word_spacing, const Box& cell) override;
  // No document: an empty text.
  std::string finish() override { return {}; }

  const std::vector<DrawOp>& ops() const { return ops_; }
  int page_count() const { return pages_; }

 private:
  // A new operation on the current page.
  DrawOp& record(DrawOp::Kind kind, double x, double y, Rgb colour);

  std::vector<DrawOp> ops_;
  int pages_ = 0;
  int current_ = -1;
};

}  // namespace tallymere::output::pdf_page
