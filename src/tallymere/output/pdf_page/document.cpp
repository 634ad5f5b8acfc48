#include "tallymere/output/pdf_page/document.h"

#include <algorithm>
#include <cmath>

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

struct Fitted {
  std::string winansi;
  Font font;
};

// The text as it fits a cell `w` mm wide: as it is when it fits within the inner margins; else
// in the size that makes it fit there, to a hundredth of a point; below the smallest size, in
// that size across the margins when it fits the whole cell; and only then in that size, cut
// where it fits within the margins with "..." after it (nothing when even that does not fit).
Fitted fit(std::string_view winansi, Font font, double w) {
  const double room = w - 2 * PdfDocument::kCellMargin;
  const double width = width_of(winansi, font);
  if (width <= room + 1e-9) return {std::string(winansi), font};
  const double size = std::floor(font.size * room / width * 100) / 100;
  if (size >= PdfDocument::kMinFontSize) return {std::string(winansi), {font.style, size}};
  font.size = PdfDocument::kMinFontSize;
  if (width_of(winansi, font) <= w + 1e-9) return {std::string(winansi), font};
  double used = width_of("...", font);
  if (used > room) return {"", font};
  std::size_t n = 0;
  while (n < winansi.size() && used + width_of(winansi.substr(n, 1), font) <= room)
    used += width_of(winansi.substr(n++, 1), font);
  std::string cut(winansi.substr(0, n));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return {cut + "...", font};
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

void PdfDocument::keep_together(double h) {
  if (y_ > top_margin_) break_page_for(h);
}

void PdfDocument::draw_text(double x, double y, double w, double h, std::string_view winansi,
                            Align align, double word_spacing, const DrawState& state) {
  const Fitted line = fit(winansi, state.font, w);
  if (line.winansi.empty()) return;
  const double width = width_of(line.winansi, line.font);
  double dx = align == Align::left    ? kCellMargin
              : align == Align::right ? w - kCellMargin - width
                                      : (w - width) / 2;
  // A text that needs the inner margins moves into them, never out of its cell.
  dx = std::clamp(dx, 0.0, std::max(0.0, w - width));
  // A text printed smaller keeps the baseline of the cell's font, level with its row.
  const double baseline = y + 0.5 * h + 0.3 * state.font.size * kMmPerPoint;
  canvas_->text(x + dx, baseline, line.winansi, line.font, state.text, word_spacing, {x, y, w, h});
}

void PdfDocument::cell(double w, double h, std::string_view text, Align align, bool fill,
                       Next next) {
  break_page_for(h);
  w = cell_width(w);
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
  // Blanks that indent the line keep their width; the others stretch to justify it.
  const std::size_t indent = std::min(winansi.find_first_not_of(' '), winansi.size());
  const double indent_width = width_of(winansi.substr(0, indent), state_.font);
  const std::string_view words = winansi.substr(indent);
  double word_spacing = 0;
  const auto blanks = std::count(words.begin(), words.end(), ' ');
  if (justify && blanks > 0)
    word_spacing =
        (w - 2 * kCellMargin - width_of(winansi, state_.font)) / static_cast<double>(blanks);
  draw_text(x_ + indent_width, y_, w - indent_width, h, words, Align::left, word_spacing, state_);
  y_ += h;
}

std::vector<PdfDocument::WrappedLine> PdfDocument::wrap(double w, std::string_view text,
                                                        Font font) {
  std::vector<WrappedLine> lines;
  const double room = w - 2 * kCellMargin;
  const auto& widths = glyph_widths(font.style);
  const double scale = font.size / 1000.0 * kMmPerPoint;
  for (const std::string& paragraph : base::split(text, '\n')) {
    const std::string line_text = to_winansi(base::replace_all(paragraph, "\r", ""));
    const auto piece = [&](std::size_t from, std::size_t to) {
      return std::string(std::string_view(line_text).substr(from, to - from));
    };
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
        lines.push_back({piece(start, i), false});
        start = i;
      } else {
        lines.push_back({piece(start, last_blank), true});
        start = i = last_blank + 1;
      }
      last_blank = std::string::npos;
      width = 0;
    }
    lines.push_back({piece(start, line_text.size()), false});
  }
  return lines;
}

void PdfDocument::multi_cell(double w, double h, std::string_view text, bool fill) {
  w = cell_width(w);
  for (const WrappedLine& line : wrap(w, text, state_.font))
    draw_line_of(w, h, line.winansi, line.justify, fill);
  last_h_ = h;
  x_ = left_margin_;
}

double PdfDocument::multi_cell_height(double w, double h, std::string_view text, Font font) const {
  return h * static_cast<double>(wrap(cell_width(w), text, font).size());
}

void PdfDocument::ln(std::optional<double> h) {
  x_ = left_margin_;
  y_ += h.value_or(last_h_);
}

}  // namespace tallymere::output::pdf_page
