/*
 * Turns "[style]" markup into text, with or without ANSI codes, and writes it to a stream. A
 * single Renderer class does both rendering and stripping; the callers differ in the test that
 * decides which names are styles and in whether a theme is passed. Console::print renders a line
 * first, then writes it under its own mutex or, for stderr, hands it to write_stderr_lines. That
 * function and show_stderr_status share one locked status text, so a line and the status line
 * cannot overwrite each other.
 */
#include "tallymere/base/console.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tallymere/base/text.h"

namespace tallymere::base {
namespace {

bool is_style_shaped(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
        c != ' ')
      return false;
  return true;
}

// Walks markup and writes the text, with ANSI codes for the styles when `theme` is given.
// `is_style` decides which "[name]" tags open a style.
class Renderer {
 public:
  Renderer(std::function<bool(std::string_view)> is_style, const Theme* theme)
      : is_style_(std::move(is_style)), theme_(theme) {}

  // Moves out_ away and leaves open_ filled, so a Renderer is good for one call; both callers use
  // a temporary.
  std::string render(std::string_view markup) {
    for (std::size_t i = 0; i < markup.size();) {
      const char c = markup[i];
      // A backslash before any other character, or at the end of the text, falls through and
      // prints as itself.
      if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
        out_ += markup[i + 1];
        i += 2;
      } else if (c == '[' && tag(markup, i)) {
        // tag() returned true, so a "]" exists and find cannot give npos here.
        i = markup.find(']', i) + 1;
      } else {
        out_ += c;
        ++i;
      }
    }
    if (std::any_of(open_.begin(), open_.end(), [](const auto& sgr) { return !sgr.empty(); }))
      out_ += "\x1b[0m";
    return std::move(out_);
  }

 private:
  // Applies the tag that starts at markup[i] == '['; false when the text there is no tag.
  bool tag(std::string_view markup, std::size_t i) {
    const std::size_t end = markup.find(']', i + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view name = markup.substr(i + 1, end - i - 1);
    // In "[[bold]" the first "[" would give the name "[bold"; refusing it prints that bracket and
    // lets the next one open the style.
    if (name.find('[') != std::string_view::npos) return false;
    if (name.starts_with('/')) {
      if (open_.empty() || (name.size() > 1 && !is_style_(name.substr(1)))) return false;
      const bool had_codes = !open_.back().empty();
      open_.pop_back();
      if (had_codes) {
        // SGR 0 ends all styles at once, so the outer ones still open are started again, outermost
        // first.
        out_ += "\x1b[0m";
        for (const auto& sgr : open_) start(sgr);
      }
      return true;
    }
    if (!is_style_(name)) return false;
    // Without a theme an empty entry is pushed, so closing tags still find their opener. With one,
    // is_style_ must accept only its keys, or find() would return end().
    open_.push_back(theme_ != nullptr ? theme_->find(name)->second : std::string());
    start(open_.back());
    return true;
  }

  void start(const std::string& sgr) {
    if (!sgr.empty()) out_ += "\x1b[" + sgr + "m";
  }

  std::function<bool(std::string_view)> is_style_;
  const Theme* theme_;             // null: plain text
  std::vector<std::string> open_;  // SGR parameters of the open styles
  std::string out_;
};

bool colour_allowed(std::FILE* stream) {
  const char* no_color = std::getenv("NO_COLOR");
  return isatty(fileno(stream)) == 1 && (no_color == nullptr || *no_color == '\0');
}

// The status line of standard error and the lock of every write to it.
struct StderrStatus {
  std::mutex mutex;
  std::string text;
};
StderrStatus& stderr_status() {
  static StderrStatus status;
  return status;
}
constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

const Theme TALLYMERE_THEME = {
    {"muted", "2"},    {"heading", "1"},  {"accent.bold", "1;36"}, {"success", "32"},
    {"error", "1;31"}, {"warning", "33"}, {"info", "34"},
};

std::string escape_markup(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Controls are escaped first; the backslashes this adds are then doubled, so rendering gives
  // back "\n" as two visible characters.
  for (const char c : escape_controls(value)) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string render_markup(std::string_view markup, const Theme& theme, bool ansi) {
  auto known = [&theme](std::string_view name) { return theme.find(name) != theme.end(); };
  return Renderer(known, ansi ? &theme : nullptr).render(markup);
}

std::string strip_markup(std::string_view markup) {
  return Renderer(is_style_shaped, nullptr).render(markup);
}

Console::Console(std::FILE* stream, Theme theme)
    : stream_(stream), theme_(std::move(theme)), ansi_(colour_allowed(stream)) {}

void show_stderr_status(std::string_view text) {
  StderrStatus& status = stderr_status();
  std::lock_guard lock(status.mutex);
  // With nothing shown and nothing to show, not even the clearing code is written.
  if (text.empty() && status.text.empty()) return;
  const std::string out = std::string(kClearLine) + std::string(text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  status.text = text;
}

void write_stderr_lines(std::string_view lines) {
  StderrStatus& status = stderr_status();
  std::lock_guard lock(status.mutex);
  std::string out;
  if (!status.text.empty()) out += kClearLine;
  out += lines;
  out += status.text;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void Console::print(std::string_view markup) {
  const std::string line = render_markup(markup, theme_, ansi_.load()) + "\n";
  // Returns before taking mutex_, because stderr has a lock shared by all consoles and the status
  // line.
  if (stream_ == stderr) return write_stderr_lines(line);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace tallymere::base
