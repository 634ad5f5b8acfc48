// Console lines with "[style]text[/style]" markup, rendered through a theme.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tallymere::base {

// Style name ("muted", "accent.bold") -> ANSI SGR parameters ("2", "1;36").
using Theme = std::map<std::string, std::string, std::less<>>;

// tallymere's console styles: muted, heading, accent.bold, success, error, warning, info.
extern const Theme TALLYMERE_THEME;

// Escapes a value so that it prints as itself inside markup whatever surrounds it: every
// "[" becomes "\[" and every backslash "\\". Control characters print as visible escapes
// (escape_controls), so a value never breaks its line or sends terminal codes.
std::string escape_markup(std::string_view value);

// Renders markup: "[name]" opens a style of the theme (unknown names are printed as they
// are), "[/name]" or "[/]" closes the innermost open style (printed as it is when none is
// open), "\[" prints "[" and "\\" one backslash; any other backslash prints as it is.
// With ansi false the styles are dropped and only the text remains.
std::string render_markup(std::string_view markup, const Theme& theme, bool ansi);

// Removes the markup and returns the plain text; a tag is any "[name]" whose name is made
// of letters, digits, ".", "_", "-" and blanks and starts with a letter.
std::string strip_markup(std::string_view markup);

// A transient line at the foot of standard error, such as a progress counter: while one is
// shown, lines written to standard error through a Console or the log are printed above it
// and it is drawn again below them. Empty text removes it. Meant for a terminal only.
void show_stderr_status(std::string_view text);
// Writes whole lines (each ending in a line feed) to standard error, above the status line.
void write_stderr_lines(std::string_view lines);

// Writes rendered lines to one stream; ANSI only when the stream is a terminal and NO_COLOR
// is unset or empty. Thread-safe: a line is written whole.
class Console {
 public:
  Console(std::FILE* stream, Theme theme);
  void print(std::string_view markup);  // one line, line feed added
  bool ansi() const { return ansi_.load(); }
  void set_ansi(bool ansi) { ansi_.store(ansi); }

 private:
  std::FILE* stream_;
  Theme theme_;
  std::atomic<bool> ansi_;
  std::mutex mutex_;
};

}  // namespace tallymere::base
