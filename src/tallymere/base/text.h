// Small text helpers: ASCII case and trimming, UTF-8 aware cuts, joining and splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallymere::base {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string trim(std::string_view s);
// The first `n` code points of UTF-8 text (invalid bytes count as one each).
std::string utf8_prefix(std::string_view s, std::size_t n);
std::size_t utf8_length(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::vector<std::string> split(std::string_view s, char separator);
bool contains(std::string_view haystack, std::string_view needle);
// Replaces every occurrence of `from` (not empty) with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tallymere::base
