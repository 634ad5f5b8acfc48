// Small text helpers: ASCII case and trimming, UTF-8 aware cuts, joining and splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallymere::base {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// True when the two texts differ at most in the case of ASCII letters ("Content-Type" and
// "content-type"); compares without copying.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string trim(std::string_view s);
// The first `n` code points of UTF-8 text (invalid bytes count as one each).
std::string utf8_prefix(std::string_view s, std::size_t n);
std::size_t utf8_length(std::string_view s);
// One step of UTF-8 decoding at byte `i`: the code point and the bytes it takes. A byte that
// starts no well-formed sequence (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short) is reported as invalid with size 1.
struct Utf8Step {
  char32_t code_point;
  std::size_t size;
  bool valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::vector<std::string> split(std::string_view s, char separator);
bool contains(std::string_view haystack, std::string_view needle);
// RFC 3986 percent-encoding: the unreserved characters (ASCII letters, digits, "-", ".", "_",
// "~") stay, `keep_slash` keeps "/" too; every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text, bool keep_slash = false);
// Replaces every occurrence of `from` with `to`; an empty `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// The text with each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_or_replacement(std::string_view s);
// Control characters written as visible escapes ("\n", "\r", "\t", "\x1b", "\x9b"): the C0
// controls, DEL and the C1 controls U+0080-U+009F. Outside text printed this way stays on its
// line and sends no terminal codes.
std::string escape_controls(std::string_view s);

}  // namespace tallymere::base
