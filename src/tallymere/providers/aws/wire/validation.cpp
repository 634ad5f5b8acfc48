/*
 * Walks request parameters and the operation's input shape side by side and reports all mismatches
 * in a single ValueError. validate_params settles the cases without a walk, then starts a
 * Validator, whose check and check_structure call each other for nested values and extend the path
 * text on the way down. Problems gather in one list in the order of the walk. The walk follows the
 * values present, so a shape that refers to itself still ends.
 */
#include "tallymere/providers/aws/wire/validation.h"

#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/values.h"

namespace tallymere::providers::aws::wire {
namespace {

// The words for the "valid types" part of a message. Integer and Long share one, as JSON has a
// single integer type.
const char* type_name(ShapeType type) {
  switch (type) {
    case ShapeType::Structure:
      return "structure";
    case ShapeType::List:
      return "list";
    case ShapeType::Map:
      return "map";
    case ShapeType::Integer:
    case ShapeType::Long:
      return "integer";
    case ShapeType::Float:
    case ShapeType::Double:
      return "number";
    case ShapeType::Boolean:
      return "boolean";
    case ShapeType::Timestamp:
      return "timestamp (ISO-8601 text or epoch seconds)";
    case ShapeType::Blob:
      return "bytes (text)";
    case ShapeType::String:
      return "string";
  }
  return "value";
}

// Looks at the outer kind only; Validator::check goes into the contents. A Double takes 3, but an
// Integer refuses 3.0, which JSON holds as a real. A null fits no type.
bool fits(const Json& value, ShapeType type) {
  switch (type) {
    case ShapeType::Structure:
    case ShapeType::Map:
      return value.is_object();
    case ShapeType::List:
      return value.is_array();
    case ShapeType::Integer:
    case ShapeType::Long:
      return value.is_number_integer();
    case ShapeType::Float:
    case ShapeType::Double:
      return value.is_number();
    case ShapeType::Boolean:
      return value.is_boolean();
    case ShapeType::Timestamp:
      return timestamp_param(value).has_value();
    case ShapeType::Blob:
    case ShapeType::String:
      return value.is_string();
  }
  return false;
}

class Validator {
 public:
  void check(const Json& value, const MemberRef& ref, const std::string& where) {
    if (ref.json_value) return;  // any JSON document
    const Shape& shape = *ref.shape;
    if (!fits(value, shape.type)) {
      // Keeps messages short: a dump of 61 bytes becomes its first 57 and three dots, 60 in all.
      std::string shown = value.dump();
      if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
      problems_.push_back("Invalid type for parameter " + where + ", value: " + shown +
                          ", valid types: " + type_name(shape.type));
      // A value of the wrong kind has no members to compare with the shape, so it gives one
      // problem and no more.
      return;
    }
    if (shape.type == ShapeType::Structure) check_structure(value, shape, where);
    if (shape.type == ShapeType::List)
      for (std::size_t i = 0; i < value.size(); ++i)
        check(value[i], shape.member, where + "[" + std::to_string(i) + "]");
    // Any key is accepted; only the values have a shape to meet.
    if (shape.type == ShapeType::Map)
      for (const auto& [key, item] : value.items()) check(item, shape.value, where + "." + key);
  }

  // Tests required members for presence only. One given as null passes here and is then reported
  // by check as a wrong type.
  void check_structure(const Json& value, const Shape& shape, const std::string& where) {
    std::string in = where.empty() ? "input" : where;
    for (const auto& name : shape.required)
      if (!value.contains(name))
        problems_.push_back("Missing required parameter in " + in + ": \"" + name + "\"");
    for (const auto& [name, item] : value.items()) {
      const MemberRef* member = shape.find_member(name);
      if (member == nullptr) {
        std::vector<std::string> valid;
        for (const auto& m : shape.members) valid.push_back(m.name);
        problems_.push_back("Unknown parameter in " + in + ": \"" + name +
                            "\", must be one of: " + base::join(valid, ", "));
        continue;
      }
      // At the top level there is no path yet, and joining would give a leading dot. Deeper down,
      // "Filters[0]" and "Name" make "Filters[0].Name".
      check(item, *member, where.empty() ? name : where + "." + name);
    }
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
};

}  // namespace

void validate_params(const Json& params, const Shape* input) {
  Validator validator;
  if (!params.is_object())
    throw ValueError("Parameter validation failed:\nParameters must be given as an object");
  // An operation without an input shape takes an empty object only; the first key given is
  // reported, with no valid names to list.
  if (input == nullptr) {
    if (!params.empty())
      throw ValueError("Parameter validation failed:\nUnknown parameter in input: \"" +
                       params.begin().key() + "\", must be one of: ");
    return;
  }
  // Starts at check_structure because the top-level shape has no MemberRef, which check would
  // need.
  validator.check_structure(params, *input, "");
  if (!validator.problems().empty())
    throw ValueError("Parameter validation failed:\n" + base::join(validator.problems(), "\n"));
}

}  // namespace tallymere::providers::aws::wire
