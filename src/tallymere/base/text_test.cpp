/*
 * Runs the text helpers over small tables of inputs and expected results, and names the input when
 * a row fails. Non-ASCII input is spelled out as bytes, since the helpers' rules concern single
 * bytes and whole UTF-8 sequences. The tests share no state and can run in any order. Some
 * literals are cut in two, as in "a\xff" "b", because a hexadecimal escape takes every hexadecimal
 * digit that follows it, and "\xffb" would be one escape.
 */
#include "tallymere/base/text.h"

#include <gtest/gtest.h>

namespace tallymere::base {
namespace {

using Parts = std::vector<std::string>;

// In the last trim row the no-break space, bytes C2 A0, stays at both ends because it is not ASCII
// white space.
TEST(Text, AsciiCaseAndTrimLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Do-Not-DELETE \xc3\x89t\xc3\xa9"), "do-not-delete \xc3\x89t\xc3\xa9");
  EXPECT_EQ(ascii_upper("backup \xc3\xa9z"), "BACKUP \xc3\xa9Z");
  EXPECT_TRUE(equals_ascii_ignoring_case("X-Amz-Date", "x-amz-DATE"));
  EXPECT_TRUE(equals_ascii_ignoring_case("", ""));
  EXPECT_FALSE(equals_ascii_ignoring_case("x-amz-date", "x-amz-dat"));
  EXPECT_FALSE(equals_ascii_ignoring_case("\xc3\x89t", "\xc3\xa9t"));  // only ASCII letters fold
  EXPECT_FALSE(equals_ascii_ignoring_case("[", "{"));  // 0x5B and 0x7B differ by the case bit
  const struct {
    const char* in;
    const char* out;
  } trims[] = {
      {"  aws \t\n", "aws"},
      {"\v\f\r x y \r", "x y"},
      {"   ", ""},
      {"", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : trims) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// The fourth row is 8 bytes (3 + 4 + 1) but 3 code points, so a cut at 2 keeps 7 bytes and never
// splits a sequence. A broken sequence is not skipped as a unit: E2 82 before "A" counts as two
// invalid bytes and one letter, 3 in all.
TEST(Text, Utf8CountsCodePointsAndInvalidBytesOneEach) {
  const struct {
    std::string text;
    std::size_t length;
    std::size_t cut;
    std::string prefix;
  } cases[] = {
      {"abc", 3, 2, "ab"},
      {"", 0, 5, ""},
      {"caf\xc3\xa9!", 5, 4, "caf\xc3\xa9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80x", 3, 2, "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       3, 2, "a\xff"},         // a byte that starts nothing
      {"\xc3", 1, 1, "\xc3"},  // cut short at the end
      {"\xe2\x82"
       "A",
       3, 1, "\xe2"},                      // cut short before ASCII
      {"\xc0\xaf", 2, 1, "\xc0"},          // overlong
      {"\xed\xa0\x80", 3, 1, "\xed"},      // surrogate
      {"\xf4\x90\x80\x80", 4, 1, "\xf4"},  // beyond U+10FFFF
      {"\x80\x80", 2, 1, "\x80"},          // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.text), c.length) << c.text;
    EXPECT_EQ(utf8_prefix(c.text, c.cut), c.prefix) << c.text;
  }
  // A count beyond the end gives the whole text.
  EXPECT_EQ(utf8_prefix("caf\xc3\xa9", 100), "caf\xc3\xa9");
  // E2 82 AC carries the bits 2, 02 and 2C, which join to 0x2000 + 0x80 + 0x2C = 0x20AC.
  const Utf8Step euro = utf8_step("\xe2\x82\xac", 0);
  EXPECT_EQ(euro.code_point, U'\u20AC');
  EXPECT_EQ(euro.size, 3u);
  EXPECT_TRUE(euro.valid);
}

// A text with n separators splits into n + 1 parts, so "," gives two empty parts and "" gives one.
// Joining restores the text in each row, but not the reverse: no parts and one empty part both
// join to "".
TEST(Text, SplitAndJoin) {
  const struct {
    const char* text;
    Parts parts;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}}, {"a,,b", {"a", "", "b"}}, {",", {"", ""}}, {"", {""}},
      {"abc", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, ','), c.parts) << c.text;
    EXPECT_EQ(join(c.parts, ","), c.text);
  }
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"x", "y"}, ", "), "x, y");
}

// The "abab" row shows that inserted text is not searched again; otherwise replacing "ab" with
// "abab" would never end.
TEST(Text, ContainsAndReplaceAll) {
  EXPECT_TRUE(contains("AccessDenied", "Denied"));
  EXPECT_TRUE(contains("x", ""));
  EXPECT_FALSE(contains("", "x"));
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"a-b-c", "-", "_", "a_b_c"},       {"aaa", "aa", "b", "ba"},  // left to right, no overlaps
      {"abab", "ab", "abab", "abababab"}, {"none", "x", "y", "none"}, {"keep", "", "z", "keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

TEST(Text, InvalidUtf8BecomesTheReplacementCharacter) {
  const struct {
    std::string text, out;
  } cases[] = {
      {"plain caf\xc3\xa9 \xe2\x82\xac", "plain caf\xc3\xa9 \xe2\x82\xac"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // a byte that is never UTF-8
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_or_replacement(c.text), c.out) << c.text;
}

// The row with the NUL gives its length, 8, because a plain C string would stop after "nul". The
// C1 control is two bytes, C2 9B, but one code point, so it gives one escape. A backslash stays
// single, so the result cannot be turned back into the input without doubt.
TEST(Text, ControlCharactersBecomeVisibleEscapes) {
  const struct {
    std::string text, out;
  } cases[] = {
      {"vol-1 caf\xc3\xa9 [x] \\", "vol-1 caf\xc3\xa9 [x] \\"},
      {"a\nWARNING forged: b", "a\\nWARNING forged: b"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\x9b"
       "31m"},                           // C1 control in UTF-8
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // not a control
      {"cut\xc2", "cut\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.out) << c.text;
}

// "%" itself becomes "%25", so encoding a text twice changes it again.
TEST(Text, PercentEncodeKeepsOnlyUnreservedCharacters) {
  const struct {
    std::string text;
    bool keep_slash;
    std::string out;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a&b [x].json", false, "a%26b%20%5Bx%5D.json"},
      {"s3://b/k?x=1%", false, "s3%3A%2F%2Fb%2Fk%3Fx%3D1%25"},
      {"/a b/c", true, "/a%20b/c"},
      {"\xc3\xa9\n", false, "%C3%A9%0A"},  // every byte of a UTF-8 character
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep_slash), c.out) << c.text;
}

}  // namespace
}  // namespace tallymere::base
