// Test helper: what a reader would see as a layout fault in a drawn document, read from the
// operations of a recording canvas.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tallymere/output/pdf_page/recording_canvas.h"

namespace tallymere::output::pdf_page::testing_support {

// The part of the page a text covers: from its start to the end of its last glyph (blanks
// stretched by its word spacing), from its glyphs' top to the foot of their descenders.
inline Box text_box(const DrawOp& text) {
  const double mm = text.font.size * 25.4 / 72.0;
  double thousandths = 0;
  for (unsigned char c : text.text) thousandths += glyph_widths(text.font.style)[c];
  const auto blanks = std::count(text.text.begin(), text.text.end(), ' ');
  const double width = thousandths / 1000.0 * mm + static_cast<double>(blanks) * text.word_spacing;
  return {text.x, text.y - 0.718 * mm, width, (0.718 + 0.207) * mm};
}

inline bool overlap(const Box& a, const Box& b) {
  constexpr double eps = 1e-6;
  return a.x + a.w > b.x + eps && b.x + b.w > a.x + eps && a.y + a.h > b.y + eps &&
         b.y + b.h > a.y + eps;
}

inline bool inside(const Box& inner, const Box& outer) {
  constexpr double eps = 1e-6;
  return inner.x >= outer.x - eps && inner.x + inner.w <= outer.x + outer.w + eps &&
         inner.y >= outer.y - eps && inner.y + inner.h <= outer.y + outer.h + eps;
}

// One line per fault: a text outside its cell or outside `content` (the page less its
// margins; a footer below it only has to stay on the page), smaller than 5 pt, printed over
// another text, or painted over by a fill drawn after it. Empty when there is none.
inline std::vector<std::string> layout_faults(const std::vector<DrawOp>& ops, const Box& content) {
  std::vector<std::string> faults;
  const auto fault = [&](const DrawOp& text, const std::string& what) {
    std::ostringstream line;
    line << "page " << text.page + 1 << ", \"" << text.text << "\" at (" << text.x << ", " << text.y
         << ") in " << text.font.size << " pt: " << what;
    faults.push_back(line.str());
  };
  const Box page{0, 0, 210, 297};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const DrawOp& text = ops[i];
    if (text.kind != DrawOp::Kind::text) continue;
    const Box box = text_box(text);
    if (!inside(box, text.cell)) fault(text, "outside its cell");
    const bool footer = text.cell.y >= content.y + content.h;
    if (!inside(box, footer ? Box{content.x, 0, content.w, page.h} : content))
      fault(text, "outside the page's margins");
    if (text.font.size < 5) fault(text, "smaller than 5 pt");
    for (std::size_t j = i + 1; j < ops.size(); ++j) {
      const DrawOp& later = ops[j];
      if (later.page != text.page) continue;
      if (later.kind == DrawOp::Kind::text && overlap(box, text_box(later)))
        fault(text, "printed over by \"" + later.text + "\"");
      if (later.kind == DrawOp::Kind::rect &&
          overlap(box, {std::min(later.x, later.x + later.w), std::min(later.y, later.y + later.h),
                        std::abs(later.w), std::abs(later.h)}))
        fault(text, "painted over by a fill");
    }
  }
  return faults;
}

}  // namespace tallymere::output::pdf_page::testing_support
