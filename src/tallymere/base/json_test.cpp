/*
 * Pins down how JSON values are written and read: exact text for several styles, number kinds,
 * escapes, streamed output, error messages and the nesting limit. Expected results are literal
 * text or come from a second source: dump_json for streamed output, Json::parse for parsed values,
 * Python's json module for written text. Many cases sit in tables that a loop runs. NaN is unequal
 * even to itself, so tests that hold one compare written text or call std::isnan.
 */
#include "tallymere/base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Read with the library's own parser, so the writer tests that use it do not depend on parse_json.
// 100 is an integer and 73.0 a real, and "b" comes before "a" in tags, so a lost number kind or an
// unasked-for sort shows up in the text.
Json sample() {
  return Json::parse(R"({"name": "vol-1", "size": 100, "cost": 12.5, "tiny": 1e-05, "whole": 73.0,
                         "tags": {"b": "x", "a": [1, 2.0, null, true]}, "empty_map": {}, "empty_list": []})");
}

TEST(DumpJson, PrettyIsTwoSpaceIndentWithCommaAtLineEnds) {
  // The empty map and list stay on one line even in the indented form, and the text ends at the
  // closing brace without a line break.
  EXPECT_EQ(dump_json_pretty(sample()), R"({
  "name": "vol-1",
  "size": 100,
  "cost": 12.5,
  "tiny": 1e-05,
  "whole": 73.0,
  "tags": {
    "b": "x",
    "a": [
      1,
      2.0,
      null,
      true
    ]
  },
  "empty_map": {},
  "empty_list": []
})");
}

TEST(DumpJson, LineUsesCommaSpaceAndColonSpace) {
  EXPECT_EQ(dump_json_line(sample()),
            R"({"name": "vol-1", "size": 100, "cost": 12.5, "tiny": 1e-05, "whole": 73.0, )"
            R"("tags": {"b": "x", "a": [1, 2.0, null, true]}, "empty_map": {}, "empty_list": []})");
  EXPECT_EQ(dump_json_line(Json::object()), "{}");
  EXPECT_EQ(dump_json_line("text"), "\"text\"");
}

TEST(DumpJson, SortKeysOrdersEveryLevelByCodePoint) {
  // By code point, Z (U+005A) comes before a (U+0061) and é (U+00E9) comes last. The object inside
  // the list has to be sorted too, which a sort of the top level alone would miss.
  const Json value =
      Json::parse(R"({"b": {"z": 1, "y": 2}, "\u00e9": 0, "Z": 0, "a": [{"d": 1, "c": 2}]})");
  EXPECT_EQ(dump_json_line(value, true),
            R"({"Z": 0, "a": [{"c": 2, "d": 1}], "b": {"y": 2, "z": 1}, "é": 0})");
  // Insertion order when not sorting.
  EXPECT_EQ(dump_json_line(value),
            R"({"b": {"z": 1, "y": 2}, "é": 0, "Z": 0, "a": [{"d": 1, "c": 2}]})");
}

TEST(DumpJson, StringEscapes) {
  // plain is the text with ensure_ascii off, ascii with it on. The text with the NUL byte needs
  // its explicit length 3, or it would end at that first byte. The literals around \xff are split
  // because a following b would be read as another hex digit. For the surrogate pair, U+1F600 less
  // 0x10000 is 0xF600: its upper ten bits 0x3D give d83d and its lower ten bits 0x200 give de00.
  const struct {
    std::string text;
    const char* plain;
    const char* ascii;
  } cases[] = {
      {"quote \" backslash \\", R"("quote \" backslash \\")", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"/", R"("/")", R"("/")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\"", R"("\u20ac")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},  // above the BMP: a pair
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\"",
       R"("a\ufffdb")"},  // not UTF-8: U+FFFD
  };
  JsonStyle ascii;
  ascii.ensure_ascii = true;
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json_line(c.text), c.plain);
    EXPECT_EQ(dump_json(c.text, ascii), c.ascii);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(dump_json(Json::object({{"\xc3\xa9\n", 1}}), ascii), R"({"\u00e9\n": 1})");
}

TEST(DumpJson, NumbersKeepTheirKind) {
  // The reals must keep their point, exponent or minus sign. The largest uint64 is 2^64 - 1, which
  // a double would round to 2^64, so it has to be written from the integer itself.
  const Json value =
      Json::array({0, -0.0, 100.0, 1e16, 1e-05, 0.1, std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(dump_json_line(value),
            "[0, -0.0, 100.0, 1e+16, 1e-05, 0.1, -9223372036854775808, 18446744073709551615]");
}

TEST(DumpJson, NonFiniteRealsAsTokensOrRefused) {
  const Json value = Json::array({kNan, kInf, -kInf});
  EXPECT_EQ(dump_json_line(value), "[NaN, Infinity, -Infinity]");
  JsonStyle strict;
  strict.allow_nan = false;
  // The message names the number as nan, inf or -inf, not by the tokens that the permissive style
  // writes.
  const struct {
    double x;
    const char* named;
  } cases[] = {{kNan, "nan"}, {kInf, "inf"}, {-kInf, "-inf"}};
  for (const auto& c : cases) {
    try {
      // The bad real sits in a list inside an object, so the refusal has to work below the top
      // level. The next line runs only if nothing was thrown.
      dump_json(Json::object({{"cost", Json::array({1, c.x})}}), strict);
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Out of range float values are not JSON compliant: ") + c.named);
    }
  }
}

TEST(NonFinitePath, NamesTheFirstNonFiniteRealOnItsWay) {
  // A braced list of pairs that each start with a string becomes an object. Both members hold a
  // non-finite real, but the walk reaches index 2 of cpu before mem, so only "evidence.cpu[2]" is
  // reported.
  const Json nested = {{"cpu", Json::array({1.5, 2, kInf})}, {"mem", kNan}};
  const struct {
    Json value;
    std::optional<std::string> path;
  } cases[] = {
      {Json::object({{"a", 1.5}, {"b", Json::array({"x", nullptr, true})}}), std::nullopt},
      {nested, "evidence.cpu[2]"},
      {Json::array({Json::object(), Json::object({{"x", -kInf}})}), "evidence[1].x"},
      {kNan, "evidence"},
      {Json("NaN"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(non_finite_path(c.value, "evidence"), c.path) << dump_json_line(c.value);
}

TEST(DumpJson, CustomSeparatorsAndIndent) {
  JsonStyle compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  EXPECT_EQ(dump_json(sample()["tags"], compact), R"({"b":"x","a":[1,2.0,null,true]})");

  // Indentation grows with depth: the 1 sits two levels down, so it gets 2 * 4 = 8 spaces.
  JsonStyle four;
  four.indent = 4;
  EXPECT_EQ(dump_json(Json::object({{"a", Json::array({1})}}), four),
            "{\n    \"a\": [\n        1\n    ]\n}");
  // Zero still breaks lines, just without leading spaces; only a negative indent gives the
  // one-line form.
  JsonStyle zero;
  zero.indent = 0;
  EXPECT_EQ(dump_json(Json::array({1, 2}), zero), "[\n1,\n2\n]");
}

// Streams a document the way a writer of a big one does: objects and lists opened and closed
// down to `levels` deep, everything below written as whole values; keys in code-point order
// when `sorted`, as a writer that sorts gives them.
void stream(JsonStreamWriter& out, const Json& value, int levels, bool sorted) {
  // levels counts the containers still to be opened piece by piece. With 1, {"a": {"z": 1}} opens
  // the outer object and passes {"z": 1} on as one whole value. Scalars go out whole at any count.
  if (levels == 0 || !value.is_structured()) {
    out.value(value);
    return;
  }
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    // The writer emits keys as they are given, so without this sort the opened levels would differ
    // from dump_json under sort_keys. std::string compares bytes as unsigned, which for UTF-8 is
    // code-point order.
    if (sorted) std::sort(keys.begin(), keys.end());
    out.begin_object();
    for (const auto& key : keys) {
      out.key(key);
      stream(out, value.at(key), levels - 1, sorted);
    }
  } else {
    out.begin_list();
    for (const auto& item : value) stream(out, item, levels - 1, sorted);
  }
  out.end();
}

TEST(JsonStreamWriter, WritesWhatDumpJsonWritesWhole) {
  // The additions put a control character, non-ASCII text, empty containers inside a list and a
  // NaN through the streamed path.
  Json doc = sample();
  doc["text"] = "caf\xc3\xa9 \x01";
  doc["list"] = Json::array({Json::object(), Json::array(), sample()["tags"], kNan});
  JsonStyle pretty_ascii;
  pretty_ascii.indent = 2;
  pretty_ascii.ensure_ascii = true;
  JsonStyle line;
  JsonStyle sorted_four;
  sorted_four.indent = 4;
  sorted_four.sort_keys = true;
  const Json sorted_at_top = Json::parse(R"({"a": {"z": 1, "b": [{"y": 0, "x": 0}]}, "b": []})");
  const Json documents[] = {
      doc,   sorted_at_top, Json::object(), Json::array(), Json::array({1, Json::array({2})}),
      "text"};
  // Runs 3 styles, 6 documents and 4 depths, 72 combinations. Depth 0 writes the document with a
  // single value call; 5 exceeds the nesting of these documents, the deepest of which has 4
  // levels, so there only scalars are passed as values.
  for (const JsonStyle& style : {pretty_ascii, line, sorted_four})
    for (const Json& document : documents)
      for (int levels : {0, 1, 2, 5}) {
        StringSink text;
        JsonStreamWriter out(style, text);
        stream(out, document, levels, style.sort_keys);
        // The text is taken while the writer is still alive, so the whole document must have
        // reached the sink by its last call rather than in the destructor.
        EXPECT_EQ(text.take(), dump_json(document, style))
            << dump_json_line(document) << " " << levels << " levels";
      }
}

TEST(JsonStreamWriter, RefusesPiecesOutOfPlace) {
  // The comma operator chains the calls of each misuse, and the check passes whichever of them
  // throws.
  const struct {
    const char* name;
    std::function<void(JsonStreamWriter&)> misuse;
  } cases[] = {
      {"a member without its key", [](auto& out) { out.begin_object(), out.value(1); }},
      {"a key in a list", [](auto& out) { out.begin_list(), out.key("k"); }},
      {"two keys in a row", [](auto& out) { out.begin_object(), out.key("a"), out.key("b"); }},
      {"a close with nothing open", [](auto& out) { out.end(); }},
      {"a close after a key", [](auto& out) { out.begin_object(), out.key("a"), out.end(); }},
  };
  for (const auto& c : cases) {
    StringSink text;
    // Each case needs a fresh writer, since a misuse leaves the document half written. Most of
    // these writers are destroyed with a container still open, which the destructor has to
    // tolerate.
    JsonStreamWriter out(JsonStyle{}, text);
    EXPECT_THROW(c.misuse(out), ValueError) << c.name;
  }
}

// The same documents written by Python's json module, an independent writer of these forms.
TEST(DumpJson, MatchesPythonsJsonModule) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  Json doc = sample();
  doc["text"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f \x01 \"q\" \\ \t";
  // The reals straddle the points where the notation changes: 1e16 takes an exponent while
  // 1234567890123456.0 does not, and 1e-04 is written 0.0001 while 2.5e-07 keeps its exponent. 0.1
  // + 0.2 needs 17 digits, and 5e-324 is the smallest positive double.
  doc["reals"] =
      Json::array({0.1 + 0.2, 1e16, 1234567890123456.0, -0.0, 5e-324, 1e-04, 2.5e-07, kNan, -kInf});
  // One above the int64 minimum, because 9223372036854775808 without its sign does not fit a long
  // long literal.
  doc["ints"] = Json::array({-9223372036854775807LL, 18446744073709551615ULL});
  doc["nested"] = Json::array({Json::object(), Json::array({Json::array()}),
                               Json::object({{"k", Json::object({{"z", 1}, {"a", 2}})}})});

  const auto dir = std::filesystem::path(testing::TempDir());
  const auto input = dir / "tallymere_json_peer_in.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it. The script file below relies on the same.
  std::ofstream(input) << dump_json_line(doc);
  // Joins four forms of the document with the byte 0x1e, which cannot occur inside them because
  // JSON strings escape control characters. Writing to the byte buffer keeps the output UTF-8
  // whatever the locale.
  const std::string script =
      "import json,sys\n"
      "v=json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "out=[json.dumps(v), json.dumps(v, indent=2), json.dumps(v, sort_keys=True, "
      "ensure_ascii=False),"
      " json.dumps(v, indent=2, sort_keys=True)]\n"
      "sys.stdout.buffer.write('\\x1e'.join(out).encode('utf-8'))\n";
  const auto script_file = dir / "tallymere_json_peer.py";
  std::ofstream(script_file) << script;
  FILE* pipe =
      popen(("/usr/bin/python3 " + script_file.string() + " " + input.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char buf[4096];
  // Reads to the end before pclose, which waits for the child: a child blocked on a full pipe
  // would never exit.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) python.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);

  JsonStyle line_ascii;
  line_ascii.ensure_ascii = true;
  JsonStyle pretty_ascii;
  pretty_ascii.indent = 2;
  pretty_ascii.ensure_ascii = true;
  JsonStyle sorted_plain;
  sorted_plain.sort_keys = true;
  JsonStyle pretty_sorted_ascii = pretty_ascii;
  pretty_sorted_ascii.sort_keys = true;
  // The order must match the script's list. json.dumps escapes non-ASCII text unless told
  // otherwise, so three of the four styles set ensure_ascii.
  const std::string ours = dump_json(doc, line_ascii) + "\x1e" + dump_json(doc, pretty_ascii) +
                           "\x1e" + dump_json(doc, sorted_plain) + "\x1e" +
                           dump_json(doc, pretty_sorted_ascii);
  EXPECT_EQ(ours, python);
}

TEST(ParseJson, KeepsOrderKindsAndNonFiniteTokens) {
  // The strings are traps for a reader that looks for tokens: an escaped quote before NaN does not
  // end its string, and the escaped backslash after Infinity does not escape the closing quote.
  const Json value =
      parse_json(R"({"z": 1, "a": 1.0, "n": NaN, "list": [Infinity, -Infinity, "NaN", "\"NaN"],
                                    "s": "Infinity \\", "u": 18446744073709551615})");
  EXPECT_EQ(value.begin().key(), "z");
  EXPECT_TRUE(value["z"].is_number_integer());
  EXPECT_TRUE(value["a"].is_number_float());
  EXPECT_TRUE(std::isnan(value["n"].get<double>()));
  EXPECT_EQ(value["list"][0].get<double>(), kInf);
  EXPECT_EQ(value["list"][1].get<double>(), -kInf);
  EXPECT_EQ(value["list"][2], "NaN");
  EXPECT_EQ(value["list"][3], "\"NaN");
  EXPECT_EQ(value["s"], "Infinity \\");
  // 2^64 - 1 is beyond int64, so it must stay an unsigned integer and not turn into a real.
  EXPECT_TRUE(value["u"].is_number_unsigned());
  EXPECT_EQ(parse_json("NaN").is_number_float(), true);
  // Compares text because the value holds a NaN and would not equal its own copy.
  EXPECT_EQ(dump_json_line(parse_json(dump_json_line(value))), dump_json_line(value));
}

// parse_json builds the same document as the library's own reader: kinds, order, repeated
// keys, nesting, and arrays of many objects (the shape of a scan file's findings).
TEST(ParseJson, BuildsWhatTheLibraryReaderBuilds) {
  std::string many = "{\"findings\": [";
  // Only the first object goes without a leading comma. For i = 1 the piece is {"id": 1, "tags":
  // {"z": [1, {}], "a": "t"}, "w": 0.250000}; std::to_string of a double keeps the decimals, so w
  // is read as a real even when it is whole.
  for (int i = 0; i < 20000; ++i)
    many += (i ? ", " : "") + std::string("{\"id\": ") + std::to_string(i) +
            ", \"tags\": {\"z\": [" + std::to_string(i % 7) +
            ", {}], \"a\": \"t\"}, \"w\": " + std::to_string(i * 0.25) + "}";
  many += "], \"count\": 20000}";
  // No case holds a NaN or Infinity token, which Json::parse rejects. In the one that starts with
  // "a": 1, the later [4] takes over the first place, giving {"a": [4], "b": {"a": {"k": 3}}, "c":
  // 5}.
  const std::string cases[] = {
      "null",
      "-0",
      "\"caf\\u00e9 \\ud83d\\ude00\"",
      R"([1, -2, 18446744073709551615, 1.5e300, true, false, null, "", [], {}])",
      R"({"b": {"y": [[], [{}], [[1]]], "x": null}, "a": {"b": {"c": {"d": "e"}}}})",
      R"({"a": 1, "b": {"a": 2, "a": {"k": 3}}, "a": [4], "c": 5})",
      R"([{"k": 1, "k": 2}, {"k": 3}, [{"k": [{"k": 4}]}]])",
      many,
  };
  for (const std::string& text : cases) {
    // Cut to 60 characters because the last case holds 20000 objects.
    SCOPED_TRACE(text.substr(0, 60));
    const Json ours = parse_json(text);
    EXPECT_EQ(ours, Json::parse(text));
    // Equality alone is too weak, since the library treats 1 and 1.0 as equal; the written text
    // tells them apart.
    EXPECT_EQ(dump_json_line(ours), dump_json_line(Json::parse(text)));
  }
}

TEST(ParseJson, RepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  EXPECT_EQ(dump_json_line(parse_json(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
}

TEST(ParseJson, RepeatedKeyCanBeRefused) {
  // Keys may repeat in different objects and at different depths; only a key named twice in
  // one object is refused.
  EXPECT_NO_THROW(parse_json(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})", false, true));
  try {
    // Another key stands between the two, so comparing each key with just the one before it would
    // miss the repeat.
    parse_json(R"({"ce": {"x": 1}, "s3": {}, "ce": {"y": 2}})", false, true);
    FAIL() << "a repeated key was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("\"ce\" is named twice"), std::string::npos) << e.what();
  }
}

// A key named twice is refused wherever it sits, also in texts that hold NaN or Infinity.
TEST(ParseJson, RefusedRepeatedKeysWithNonFiniteTokens) {
  // In the last case "NaN" is a quoted key, so it must count as a name and not as the token.
  const struct {
    const char* text;
    const char* repeated;  // nullptr: accepted
  } cases[] = {
      {R"({"a": NaN, "b": [Infinity, {"a": -Infinity}], "c": {"a": NaN}})", nullptr},
      {R"({"a": NaN, "a": 1})", "a"},
      {R"([NaN, {"x": {"y": Infinity, "y": 2}}])", "y"},
      {R"({"NaN": 1, "NaN": NaN})", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.repeated) {
      const Json value = parse_json(c.text, false, true);
      // Fits the one accepted case; another accepted text would need the same shape under "b".
      EXPECT_EQ(value["b"][1]["a"].get<double>(), -kInf);
      continue;
    }
    try {
      parse_json(c.text, false, true);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // Compares the whole message, including the prefix that parse_json puts in front.
      EXPECT_EQ(std::string(e.what()), "Invalid JSON text: the key \"" + std::string(c.repeated) +
                                           "\" is named twice in one object");
    }
  }
}

TEST(ParseJson, BadTextIsAValueError) {
  // Columns count from 1: in {"a": } the brace that stands where a value should is the 7th
  // character. A text that breaks off is faulted just past its end, so [1, NaN with its 7
  // characters gives column 8. An overflowing number is refused instead of becoming Infinity.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "line 1, column 1"},
      {"{\"a\": }", "line 1, column 7"},
      {"[1, 2", "unexpected end of input"},
      {"[1, NaN", "line 1, column 8"},  // the position in the text as given
      {"{NaN: 1}", "nan cannot be an object key"},
      {"[nan]", "invalid literal"},
      {"[1] x", "line 1, column 5"},
      {"{\"price\": 1e999}", "number overflow parsing '1e999'"},  // beyond a double
      {"[-1e400]", "number overflow parsing '-1e400'"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(ParseJson, NestingDeeperThanTheLimitIsAValueError) {
  // inner goes in the middle because the innermost object, unlike an empty array, needs a value
  // after its key.
  auto nested = [](int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // 512 levels pass and 513 do not. The texts that are never closed must fail for their depth, not
  // for their missing end, so the limit has to act while the containers are being opened.
  const struct {
    const char* label;
    std::string text;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", nested(MAX_NESTING_DEPTH, "[", "]"), true},
      {"objects at the limit", nested(MAX_NESTING_DEPTH, "{\"a\":", "}", "1"), true},
      {"one array past the limit", nested(MAX_NESTING_DEPTH + 1, "[", "]"), false},
      {"a hundred thousand arrays", nested(100000, "[", "]"), false},
      {"a hundred thousand objects, never closed", nested(100000, "{\"a\":", ""), false},
      {"deep with a NaN inside", nested(100000, "[", "") + "NaN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.accepted) {
      EXPECT_NO_THROW(parse_json(c.text));
      continue;
    }
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // The number is spelled out here, so a change of MAX_NESTING_DEPTH has to be made in this
      // text too.
      EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos)
          << e.what();
    }
  }
}

TEST(ParseJson, CommentsOnlyWhenAllowedAndNeverReadAsTokens) {
  // Quotes and tokens inside the comments would upset a reader that scanned them as JSON, while
  // the quoted "NaN" must stay a string.
  const std::string text = R"({
    // a "quoted" NaN in a line comment
    "a": NaN, /* Infinity and "b" */ "b": "NaN", "c": -Infinity
  })";
  EXPECT_THROW(parse_json(text), ValueError);
  const Json value = parse_json(text, /*allow_comments=*/true);
  EXPECT_TRUE(std::isnan(value["a"].get<double>()));
  EXPECT_EQ(value["b"], "NaN");
  EXPECT_EQ(value["c"].get<double>(), -kInf);
  // A line comment also ends at a carriage return or a NUL byte.
  for (char end : {'\r', '\0'}) {
    // The lone quote in the comment would open a string if it were read. If the comment did not
    // end at the added character, it would swallow y and the closing brace. Appending a char keeps
    // even the NUL in the text.
    const Json ended = parse_json(std::string("{\"x\": 1 // \"note") + end + ", \"y\": NaN}",
                                  /*allow_comments=*/true);
    EXPECT_TRUE(std::isnan(ended["y"].get<double>())) << static_cast<int>(end);
  }
}

}  // namespace
}  // namespace tallymere::base
