// Builds a JSON document from the reader's events in one pass, linear in the document.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::base {

// The event handler that Json::sax_parse drives: each value is moved into its place once.
// An object's members gather as movable pairs and move into the object, sized once, when it
// closes (an ordered_json object would copy its members each time it grows: a member's key
// is const). A repeated key keeps its first place and takes the last value, as Json::parse
// does, unless repeats are refused. Opening an array or object deeper than
// MAX_NESTING_DEPTH is a ValueError "nested deeper than 512 levels"; a refused repeated key
// is a ValueError "the key "K" is named twice in one object". Callers put their own prefix
// in front of these texts.
class JsonBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit JsonBuilder(bool refuse_duplicate_keys = false)
      : refuse_duplicate_keys_(refuse_duplicate_keys) {}

  // The document, once the reader has finished.
  Json take() { return std::move(result_); }

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(number_integer_t value) { return add(value); }
  bool number_unsigned(number_unsigned_t value) { return add(value); }
  bool number_float(number_float_t value, const string_t&) { return add(value); }
  // Texts are copied: the reader keeps its buffer, and its room, for the next token.
  bool string(string_t& value) { return add(value); }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& name);
  bool end_object();
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return add(std::move(open_[--depth_].value)); }

  // Syntax errors and numbers beyond a double leave as the reader's own exceptions.
  template <class Error>
  bool parse_error(std::size_t, const std::string&, const Error& error) {
    throw error;
  }

 private:
  // An open array or object. Levels stay allocated as the depth changes, so the member
  // lists of one depth reuse their room from object to object.
  struct Level {
    Json value;  // the array, or the object that its members fill when it closes
    std::vector<std::pair<std::string, Json>> members;
    std::size_t slot = 0;  // objects: the member whose value comes next
  };

  bool open(Json value);
  // Adds a finished value to the open array or object, or makes it the document.
  bool add(Json value);

  const bool refuse_duplicate_keys_;
  std::vector<Level> open_;
  std::size_t depth_ = 0;
  Json result_;
};

}  // namespace tallymere::base
