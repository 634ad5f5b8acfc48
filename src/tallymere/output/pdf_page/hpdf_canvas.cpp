// The libhpdf canvas: the core Helvetica fonts unembedded with their built-in metrics, every
// page open until the document is saved.
#include <hpdf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/output/pdf_page/canvas.h"

namespace tallymere::output::pdf_page {
namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr const char* kEncoding = "WinAnsiEncoding";

// libhpdf reports errors through a callback and then returns an error status; the callback
// keeps the first one and the canvas throws it after the call that failed.
struct ErrorSlot {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void record_error(HPDF_STATUS code, HPDF_STATUS detail, void* user_data) {
  auto* slot = static_cast<ErrorSlot*>(user_data);
  if (slot->code == HPDF_OK) *slot = {code, detail};
}

// One libhpdf document with the three faces loaded.
class HpdfDocument {
 public:
  HpdfDocument() : doc_(HPDF_New(record_error, &error_)) {
    if (doc_ == nullptr) throw RuntimeError("The PDF writer could not start a document");
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    for (FontStyle style : {FontStyle::regular, FontStyle::bold, FontStyle::italic})
      fonts_[static_cast<int>(style)] = HPDF_GetFont(doc_, font_name(style), kEncoding);
    check("loading the Helvetica fonts");
  }
  ~HpdfDocument() { HPDF_Free(doc_); }
  HpdfDocument(const HpdfDocument&) = delete;
  HpdfDocument& operator=(const HpdfDocument&) = delete;

  HPDF_Doc doc() const { return doc_; }
  HPDF_Font font(FontStyle style) const { return fonts_[static_cast<int>(style)]; }

  // Throws the error the last calls reported, naming what was being done.
  void check(const char* doing) {
    if (error_.code == HPDF_OK) return;
    const ErrorSlot error = error_;
    error_ = {};
    HPDF_ResetError(doc_);
    char code[64];
    std::snprintf(code, sizeof code, "0x%04X (detail %u)", static_cast<unsigned>(error.code),
                  static_cast<unsigned>(error.detail));
    throw RuntimeError(std::string("The PDF writer failed while ") + doing + ": libhpdf error " +
                       code);
  }

 private:
  ErrorSlot error_;
  HPDF_Doc doc_;
  HPDF_Font fonts_[3] = {};
};

class HpdfCanvas final : public Canvas {
 public:
  int add_page(double width, double height) override {
    HPDF_Page page = HPDF_AddPage(doc_.doc());
    doc_.check("adding a page");
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width * kPointsPerMm));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height * kPointsPerMm));
    doc_.check("sizing a page");
    pages_.push_back({page, height * kPointsPerMm});
    current_ = static_cast<int>(pages_.size()) - 1;
    return current_;
  }

  void select_page(int index) override { current_ = index; }

  void fill_rect(double x, double y, double w, double h, Rgb colour) override {
    HPDF_Page page = open_page();
    set_fill(page, colour);
    HPDF_Page_Rectangle(page, pt(x), top_down(y + h), pt(w), pt(h));
    HPDF_Page_Fill(page);
    doc_.check("filling a rectangle");
  }

  void line(double x1, double y1, double x2, double y2, Rgb colour, double width) override {
    HPDF_Page page = open_page();
    HPDF_Page_SetRGBStroke(page, unit(colour.r), unit(colour.g), unit(colour.b));
    HPDF_Page_SetLineWidth(page, pt(width));
    HPDF_Page_MoveTo(page, pt(x1), top_down(y1));
    HPDF_Page_LineTo(page, pt(x2), top_down(y2));
    HPDF_Page_Stroke(page);
    doc_.check("drawing a line");
  }

  void text(double x, double y, std::string_view winansi, Font font, Rgb colour,
            double word_spacing, const Box&) override {
    HPDF_Page page = open_page();
    // libhpdf reads up to a NUL, which WinAnsi text never holds, and refuses a text of more than
    // HPDF_LIMIT_MAX_STRING_LEN bytes. A line that long is wider than any page (layouts cut
    // their lines to their cells long before), so cutting it there changes nothing.
    const std::string text(winansi.substr(0, HPDF_LIMIT_MAX_STRING_LEN));
    set_fill(page, colour);
    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, doc_.font(font.style), static_cast<HPDF_REAL>(font.size));
    HPDF_Page_SetWordSpace(page, pt(word_spacing));
    HPDF_Page_TextOut(page, pt(x), top_down(y), text.c_str());
    HPDF_Page_EndText(page);
    doc_.check("writing text");
  }

  std::string finish() override {
    HPDF_SaveToStream(doc_.doc());
    doc_.check("saving the document");
    std::string bytes(HPDF_GetStreamSize(doc_.doc()), '\0');
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
    HPDF_ReadFromStream(doc_.doc(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
    // The read reports the end of the stream as an error once everything is read.
    HPDF_ResetError(doc_.doc());
    bytes.resize(size);
    return bytes;
  }

 private:
  struct Page {
    HPDF_Page page;
    double height_pt;
  };

  HPDF_Page open_page() {
    if (current_ < 0 || current_ >= static_cast<int>(pages_.size()))
      throw RuntimeError("The PDF writer has no page to draw on");
    return pages_[current_].page;
  }
  static HPDF_REAL pt(double mm) { return static_cast<HPDF_REAL>(mm * kPointsPerMm); }
  // PDF measures upwards from the bottom edge; the layout downwards from the top.
  HPDF_REAL top_down(double mm) const {
    return static_cast<HPDF_REAL>(pages_[current_].height_pt - mm * kPointsPerMm);
  }
  static HPDF_REAL unit(int channel) { return static_cast<HPDF_REAL>(channel / 255.0); }
  static void set_fill(HPDF_Page page, Rgb colour) {
    HPDF_Page_SetRGBFill(page, unit(colour.r), unit(colour.g), unit(colour.b));
  }

  HpdfDocument doc_;
  std::vector<Page> pages_;
  int current_ = -1;
};

std::array<double, 256> measure_face(const HpdfDocument& doc, FontStyle style) {
  std::array<double, 256> widths{};
  for (int code = 1; code < 256; ++code) {
    const HPDF_BYTE byte = static_cast<HPDF_BYTE>(code);
    widths[code] = HPDF_Font_TextWidth(doc.font(style), &byte, 1).width;
  }
  return widths;
}

}  // namespace

const char* font_name(FontStyle style) {
  switch (style) {
    case FontStyle::bold:
      return "Helvetica-Bold";
    case FontStyle::italic:
      return "Helvetica-Oblique";
    case FontStyle::regular:
      break;
  }
  return "Helvetica";
}

const std::array<double, 256>& glyph_widths(FontStyle style) {
  static const std::array<std::array<double, 256>, 3> faces = [] {
    HpdfDocument doc;
    return std::array<std::array<double, 256>, 3>{measure_face(doc, FontStyle::regular),
                                                  measure_face(doc, FontStyle::bold),
                                                  measure_face(doc, FontStyle::italic)};
  }();
  return faces[static_cast<int>(style)];
}

std::unique_ptr<Canvas> make_pdf_canvas() { return std::make_unique<HpdfCanvas>(); }

}  // namespace tallymere::output::pdf_page
