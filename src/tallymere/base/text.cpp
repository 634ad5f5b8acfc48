/*
 * Text helpers that work on bytes, with UTF-8 awareness where characters matter. utf8_step is the
 * core: it decodes and checks one character, and the prefix, length and replacement functions walk
 * a string by adding up the sizes it returns. Case mapping and trimming know ASCII alone and
 * ignore the locale. The functions keep no state and return new strings or plain values.
 */
#include "tallymere/base/text.h"

namespace tallymere::base {
namespace {

constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters survive a change of case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kAsciiSpace);
  return std::string(s.substr(first, last - first + 1));
}

// Needs i < s.size(), as the lead byte is read unchecked. Any malformed sequence yields size 1
// with valid false, so a caller's loop always moves on and tries again at the next byte. Example:
// C3 A9 gives 3 from the lead, then (3 << 6) | 0x29 = 0xE9.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  const Utf8Step invalid{lead, 1, false};
  if (lead < 0x80) return {lead, 1, true};

  std::size_t size;
  char32_t code;
  char32_t min;  // the smallest code point of this length: smaller ones are overlong
  if ((lead & 0xE0) == 0xC0) {
    size = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // Must come before the loop, which reads size - 1 bytes past the lead.
  if (i + size > s.size()) return invalid;
  for (std::size_t k = 1; k < size; ++k) {
    if (!is_continuation(byte(i + k))) return invalid;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the last code point, and
  // UTF-16 surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
  return {code, size, true};
}

// Counts characters, not bytes, and never cuts a valid one in two. An invalid byte counts as one
// character, here and in utf8_length.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < s.size(); ++count) end += utf8_step(s, end).size;
  return std::string(s.substr(0, end));
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8_step(s, i).size) ++count;
  return count;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Gives one part more than there are separators: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part.
std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(separator, start)) != std::string_view::npos; start = pos + 1)
    parts.emplace_back(s.substr(start, pos - start));
  parts.emplace_back(s.substr(start));
  return parts;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving start forward, so the loop below
  // would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(from, start)) != std::string_view::npos;
       start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    // The inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

std::string utf8_or_replacement(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    // One U+FFFD for each invalid byte, so a character cut off after two of its three bytes gives
    // two. The result can outgrow the reserved size.
    out.append(step.valid ? s.substr(i, step.size) : "\xEF\xBF\xBD");
    i += step.size;
  }
  return out;
}

namespace {

// U+0080 to U+009F are encoded as C2 followed by a byte equal to the code point.
bool is_c1_lead(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

std::string escape_controls(std::string_view s) {
  const auto is_control = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c < 0x20 || c == 0x7F || is_c1_lead(s, i);
  };
  std::size_t i = 0;
  while (i < s.size() && !is_control(i)) ++i;
  // Text without controls is returned as it is; otherwise the clean start is copied and the loop
  // goes on from the first control.
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  static constexpr char kHex[] = "0123456789abcdef";
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!is_control(i)) {
      out += s[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Steps over the lead byte, so C2 85 becomes the single escape \x85.
      if (c == 0xC2) c = static_cast<unsigned char>(s[++i]);  // the C1 control itself
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char would give a negative index into kHex. Encoding
  // goes byte by byte, so é (C3 A9) becomes %C3%A9, and a percent sign is itself encoded as %25.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tallymere::base
