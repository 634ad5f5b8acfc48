#include "tallymere/output/pdf_page/document.h"

#include <algorithm>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"

namespace tallymere::output::pdf_page {
namespace {

constexpr double kMmPerPoint = 25.4 / 72.0;

// The width of WinAnsi text in the font, in mm.
double width_of(std::string_view winansi, Font font) {
  const auto& widths = glyph_widths(font.style);
  double thousandths = 0;
  for (unsigned char c : winansi) thousandths += widths[c];
  return thousandths * font.size / 1000.0 * kMmPerPoint;
}

}  // namespace

std::string to_winansi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const base::Utf8Step step = base::utf8_step(utf8, i);
    const char32_t cp = step.code_point;
    const bool latin1 = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF);
    out.push_back(step.valid && latin1 ? static_cast<char>(cp) : '?');
    i += step.size;
  }
  return out;
}

PdfDocument::PdfDocument(std::unique_ptr<Canvas> canvas) : canvas_(std::move(canvas)) {}

void PdfDocument::set_margins(double left, double top, double right) {
  left_margin_ = left;
  top_margin_ = top;
  right_margin_ = right;
  if (page_ == 0) set_xy(left, top);
}

void PdfDocument::set_auto_page_break(bool on, double bottom_margin) {
  auto_page_break_ = on;
  bottom_margin_ = bottom_margin;
}

void PdfDocument::alias_nb_pages(std::string alias) { alias_ = std::move(alias); }

void PdfDocument::add_page() {
  if (finished_) throw RuntimeError("The PDF document is finished: no page can be added");
  const DrawState saved = state_;
  if (page_ > 0) end_page();
  canvas_->add_page(kPageWidth, kPageHeight);
  ++page_;
  set_xy(left_margin_, top_margin_);
  state_ = saved;
  in_hook_ = true;
  header();
  in_hook_ = false;
  state_ = saved;
}

void PdfDocument::end_page() {
  in_hook_ = true;
  footer();
  in_hook_ = false;
}

std::string PdfDocument::output() {
  if (finished_) throw RuntimeError("The PDF document was already output");
  if (page_ == 0) add_page();
  end_page();
  finished_ = true;
  const std::string total = std::to_string(page_);
  for (const PendingText& text : pending_) {
    canvas_->select_page(text.page);
    draw_text(text.x, text.y, text.w, text.h, base::replace_all(text.winansi, alias_, total),
              text.align, 0, text.state);
  }
  return canvas_->finish();
}

void PdfDocument::set_font(FontStyle style, double size) { state_.font = {style, size}; }

void PdfDocument::rect(double x, double y, double w, double h) {
  canvas_->fill_rect(x, y, w, h, state_.fill);
}

void PdfDocument::line(double x1, double y1, double x2, double y2) {
  canvas_->line(x1, y1, x2, y2, state_.draw, state_.line_width);
}

void PdfDocument::set_y(double y) {
  x_ = left_margin_;
  y_ = y < 0 ? kPageHeight + y : y;
}

void PdfDocument::set_xy(double x, double y) {
  set_y(y);
  set_x(x);
}

double PdfDocument::string_width(std::string_view utf8) const {
  return width_of(to_winansi(utf8), state_.font);
}

void PdfDocument::break_page_for(double h) {
  if (!auto_page_break_ || in_hook_ || y_ + h <= kPageHeight - bottom_margin_) return;
  const double x = x_;
  add_page();
  x_ = x;
}

void PdfDocument::draw_text(double x, double y, double w, double h, std::string_view winansi,
                            Align align, double word_spacing, const DrawState& state) {
  if (winansi.empty()) return;
  double dx = kCellMargin;
  if (align != Align::left) {
    const double width = width_of(winansi, state.font);
    dx = align == Align::right ? w - kCellMargin - width : (w - width) / 2;
  }
  const double baseline = y + 0.5 * h + 0.3 * state.font.size * kMmPerPoint;
  canvas_->text(x + dx, baseline, winansi, state.font, state.text, word_spacing);
}

void PdfDocument::cell(double w, double h, std::string_view text, Align align, bool fill,
                       Next next) {
  break_page_for(h);
  if (w == 0) w = right_edge() - x_;
  if (fill) canvas_->fill_rect(x_, y_, w, h, state_.fill);
  std::string winansi = to_winansi(text);
  if (in_hook_ && !alias_.empty() && base::contains(winansi, alias_))
    pending_.push_back({page_ - 1, x_, y_, w, h, align, std::move(winansi), state_});
  else
    draw_text(x_, y_, w, h, winansi, align, 0, state_);
  last_h_ = h;
  if (next == Next::right) {
    x_ += w;
  } else {
    x_ = left_margin_;
    y_ += h;
  }
}

// One line of a wrapped cell at the cursor; the cursor moves below it, keeping x.
void PdfDocument::draw_line_of(double w, double h, std::string_view winansi, bool justify,
                               bool fill) {
  break_page_for(h);
  if (fill) canvas_->fill_rect(x_, y_, w, h, state_.fill);
  double word_spacing = 0;
  const auto blanks = std::count(winansi.begin(), winansi.end(), ' ');
  if (justify && blanks > 0)
    word_spacing =
        (w - 2 * kCellMargin - width_of(winansi, state_.font)) / static_cast<double>(blanks);
  draw_text(x_, y_, w, h, winansi, Align::left, word_spacing, state_);
  y_ += h;
}

void PdfDocument::multi_cell(double w, double h, std::string_view text, bool fill) {
  if (w == 0) w = right_edge() - x_;
  const double room = w - 2 * kCellMargin;
  const auto& widths = glyph_widths(state_.font.style);
  const double scale = state_.font.size / 1000.0 * kMmPerPoint;
  for (const std::string& paragraph : base::split(text, '\n')) {
    const std::string line_text = to_winansi(base::replace_all(paragraph, "\r", ""));
    std::size_t start = 0, i = 0, last_blank = std::string::npos;
    double width = 0;
    while (i < line_text.size()) {
      const char c = line_text[i];
      if (c == ' ') last_blank = i;
      width += widths[static_cast<unsigned char>(c)] * scale;
      if (width <= room) {
        ++i;
        continue;
      }
      if (last_blank == std::string::npos) {
        // A word wider than the line: cut it, keeping at least one character a line.
        if (i == start) ++i;
        draw_line_of(w, h, std::string_view(line_text).substr(start, i - start), false, fill);
        start = i;
      } else {
        draw_line_of(w, h, std::string_view(line_text).substr(start, last_blank - start), true,
                     fill);
        start = i = last_blank + 1;
      }
      last_blank = std::string::npos;
      width = 0;
    }
    draw_line_of(w, h, std::string_view(line_text).substr(start), false, fill);
  }
  last_h_ = h;
  x_ = left_margin_;
}

void PdfDocument::ln(std::optional<double> h) {
  x_ = left_margin_;
  y_ += h.value_or(last_h_);
}

}  // namespace tallymere::output::pdf_page
