// Dynamic values (AWS requests and responses, evidence, tags, options) and their text forms.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/text_sink.h"

namespace tallymere {

// Insertion-ordered JSON: outputs depend on the order keys were written in.
using Json = nlohmann::ordered_json;

}  // namespace tallymere

namespace tallymere::base {

// How a JSON value is written as text.
struct JsonStyle {
  int indent = -1;             // < 0: one line; >= 0: that many spaces per level
  bool sort_keys = false;      // object keys in code-point order
  bool ensure_ascii = false;   // non-ASCII characters as \uXXXX escapes
  bool allow_nan = true;       // NaN and +-Infinity as the tokens NaN, Infinity, -Infinity
  std::string item_separator;  // default: ", " on one line, "," when indented
  std::string key_separator = ": ";
};

// Writes `value` in the given style. Reals use the shortest text that reads back to the
// same double (see numbers.h: real_text); integers have no point. Throws ValueError for
// a non-finite real when allow_nan is false.
std::string dump_json(const Json& value, const JsonStyle& style = {});

// Two-space indented form ("," between items, ": " after keys).
std::string dump_json_pretty(const Json& value, bool sort_keys = false);

// One-line form with ", " and ": ".
std::string dump_json_line(const Json& value, bool sort_keys = false);

// Writes one JSON document to a sink a piece at a time, byte for byte as dump_json would write
// it whole, for documents too big to build as one value (a scan and its findings): open
// objects and lists, give each member's key then its value, and close them again. An object's
// keys go out in the order given, sorted or not; sort_keys applies inside the values.
class JsonStreamWriter {
 public:
  JsonStreamWriter(const JsonStyle& style, TextSink& out);
  ~JsonStreamWriter();
  JsonStreamWriter(const JsonStreamWriter&) = delete;
  JsonStreamWriter& operator=(const JsonStreamWriter&) = delete;

  void begin_object();
  void begin_list();
  // The key of the next member of the innermost open object.
  void key(std::string_view name);
  // A whole value: the member whose key came last, an item of the innermost open list, or the
  // whole document.
  void value(const Json& value);
  // Closes the innermost open object or list.
  void end();

 private:
  // Before a value or an opening: the separator and line break its place needs.
  void place_item();
  void flush();

  class Writer;
  const JsonStyle style_;
  std::unique_ptr<Writer> writer_;
  TextSink& out_;
  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::vector<Level> open_;
  bool after_key_ = false;
};

// Where the first NaN or Infinity sits in `value`, depth first in order: `root`, then ".key"
// for each object member and "[i]" for each list element on the way ("evidence.cpu[2]");
// nullopt when every real is finite. Lets writers that refuse non-finite numbers name them.
std::optional<std::string> non_finite_path(const Json& value, const std::string& root);

// The deepest nesting of arrays and objects (or XML elements) tallymere reads from outside
// input: AWS answers, settings files, worlds. Far beyond any real document, and shallow
// enough that the readers that walk a value recursively never run out of stack.
inline constexpr int MAX_NESTING_DEPTH = 512;

// Parses JSON text into an insertion-ordered value; throws ValueError with the position
// of the fault, naming a number beyond the range of a double, or for nesting deeper than
// MAX_NESTING_DEPTH. NaN/Infinity tokens are accepted; with `allow_comments`, so are "//"
// and "/* */" comments. With `refuse_duplicate_keys`, a key named twice in one object is a
// ValueError naming it (by default the later one wins, as for AWS answers).
Json parse_json(std::string_view text, bool allow_comments = false,
                bool refuse_duplicate_keys = false);

}  // namespace tallymere::base
