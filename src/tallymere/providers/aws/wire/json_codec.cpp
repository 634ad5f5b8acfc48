/*
 * Converts JSON values between their API form and their wire form by walking the value and its
 * shape together. write_json and read_json choose by shape type and call themselves for the items
 * of lists and maps, while the structure functions map member names to wire names and back. The
 * two directions differ in strictness: writing passes a value of the wrong type through unchanged,
 * whereas reading throws WireFormatError through misfit, except for strings, which are returned as
 * they come.
 */
#include "tallymere/providers/aws/wire/json_codec.h"

#include <algorithm>
#include <cmath>

#include "tallymere/providers/aws/wire/values.h"

namespace tallymere::providers::aws::wire {
namespace {

// The reference's format wins over the shape's, and the fallback is used last. The fallback is
// copied into storage so that a reference can be returned in all three cases; the caller must keep
// storage alive as long as it uses the result.
const std::string& format_of(const MemberRef& ref, std::string_view fallback,
                             std::string& storage) {
  if (!ref.timestamp_format.empty()) return ref.timestamp_format;
  if (!ref.shape->timestamp_format.empty()) return ref.shape->timestamp_format;
  storage = fallback;
  return storage;
}

Json write_timestamp(const Json& value, const std::string& format) {
  auto at = timestamp_param(value);
  if (!at) return value;  // validation reports it before a request is built
  std::string text = format_timestamp(*at, format);
  // The formatter returns text, but this format goes out as a JSON number, so "1700000000" becomes
  // 1700000000.
  if (format == "unixTimestamp") return std::stoll(text);
  return text;
}

[[noreturn]] void misfit(const Json& wire, const char* expected) {
  std::string shown = wire.dump();
  // Keeps error messages short: a longer text is cut to 57 characters plus "...", which makes 60.
  if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
  throw WireFormatError(std::string("expected ") + expected + ", got " + shown);
}

// A finite real of a JSON number or of its text.
double real_of(const Json& wire) {
  if (wire.is_number()) {
    // A number that is not finite leaves the if without returning and ends in misfit below.
    if (double real = wire.get<double>(); std::isfinite(real)) return real;
  } else if (wire.is_string()) {
    if (auto real = parse_real(wire.get_ref<const std::string&>())) return *real;
  }
  misfit(wire, "a finite number");
}

// A whole number of a JSON number or of its text, in the 64-bit range of AWS's integers.
Json integer_of(const Json& wire) {
  constexpr double kBound = 9223372036854775808.0;  // 2^63
  if (wire.is_number_unsigned()) {
    // Unsigned values above INT64_MAX are refused here, since they would turn negative as a signed
    // 64-bit integer.
    if (wire.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return wire;
  } else if (wire.is_number_integer()) {
    return wire;
  } else if (wire.is_number() || wire.is_string()) {
    double real = real_of(wire);
    // A real such as 3.0 becomes 3, while 3.5 is refused. The upper bound is exclusive because
    // 2^63 does not fit in int64_t though -2^63 does, and casting a double outside the range is
    // undefined behaviour.
    if (real == std::floor(real) && real >= -kBound && real < kBound)
      return static_cast<std::int64_t>(real);
  }
  misfit(wire, "a 64-bit integer");
}

}  // namespace

Json write_json_structure(const Json& value, const Shape& shape,
                          std::string_view timestamp_format) {
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(std::min(value.size(), shape.members.size()));
  for (const auto& [name, item] : value.items()) {
    const MemberRef* member = shape.find_member(name);
    // A member with a location does not belong in the body, so it is skipped along with the names
    // unknown to the shape.
    if (member == nullptr || !member->location.empty()) continue;
    // Appends without searching for an existing key, which is enough because the names in an
    // object are already unique.
    object.emplace_back(member->wire_name(), write_json(item, *member, timestamp_format));
  }
  return out;
}

Json write_json(const Json& value, const MemberRef& ref, std::string_view timestamp_format) {
  const Shape& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::Structure:
      return value.is_object() ? write_json_structure(value, shape, timestamp_format) : value;
    case ShapeType::List: {
      if (!value.is_array()) return value;
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (const auto& item : value)
        out.push_back(write_json(item, shape.member, timestamp_format));
      return out;
    }
    case ShapeType::Map: {
      if (!value.is_object()) return value;
      Json out = Json::object();
      auto& entries = out.get_ref<Json::object_t&>();
      entries.reserve(value.size());
      for (const auto& [key, item] : value.items())
        entries.emplace_back(key, write_json(item, shape.value, timestamp_format));
      return out;
    }
    case ShapeType::Timestamp: {
      std::string storage;
      return write_timestamp(value, format_of(ref, timestamp_format, storage));
    }
    case ShapeType::Blob:
      return value.is_string() ? Json(base64_encode(value.get_ref<const std::string&>())) : value;
    default:
      return value;
  }
}

Json read_json_structure(const Json& wire, const Shape& shape) {
  if (!wire.is_object()) misfit(wire, "an object");
  // Sized once: an ordered_json object copies its members when it grows.
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(std::min(wire.size(), shape.members.size()));
  // Walks the shape's members and not the wire's, so the result has the shape's order whatever
  // order the sender used, and unknown names are never visited.
  for (const auto& member : shape.members) {
    auto it = wire.find(member.wire_name());
    if (it == wire.end() || it->is_null()) continue;
    object.emplace_back(member.name, read_json(*it, member));
  }
  return out;
}

Json read_json(const Json& wire, const MemberRef& ref) {
  const Shape& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::Structure:
      return read_json_structure(wire, shape);
    case ShapeType::List: {
      if (!wire.is_array()) misfit(wire, "a list");
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(wire.size());
      // A null item stays in the list as null, so the other items keep their positions. Maps treat
      // null values the same way, whereas a structure drops a null member.
      for (const auto& item : wire)
        out.push_back(item.is_null() ? Json() : read_json(item, shape.member));
      return out;
    }
    case ShapeType::Map: {
      if (!wire.is_object()) misfit(wire, "a map");
      Json out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      object.reserve(wire.size());
      for (const auto& [key, item] : wire.items())
        object.emplace_back(key, item.is_null() ? Json() : read_json(item, shape.value));
      return out;
    }
    case ShapeType::Integer:
    case ShapeType::Long:
      return integer_of(wire);
    case ShapeType::Float:
    case ShapeType::Double:
      return real_of(wire);
    case ShapeType::Boolean:
      if (wire.is_boolean()) return wire;
      // The words are accepted as text too, but only in this exact lower-case spelling.
      if (wire == "true" || wire == "false") return wire == "true";
      misfit(wire, "a boolean");
    case ShapeType::Timestamp: {
      std::optional<std::string> text;
      // The kind of JSON value picks the reader, not the format declared in the model: a number is
      // taken as epoch seconds and a string is parsed. If no text comes out, the value is reported
      // as a misfit.
      if (wire.is_number())
        text = timestamp_from_epoch(wire.get<double>());
      else if (wire.is_string())
        text = parse_timestamp(wire.get_ref<const std::string&>());
      if (text) return std::move(*text);
      misfit(wire, "a timestamp");
    }
    case ShapeType::Blob: {
      if (!wire.is_string()) misfit(wire, "base64 text");
      auto bytes = base64_decode(wire.get_ref<const std::string&>());
      if (!bytes) misfit(wire, "base64 text");
      // The decoded bytes are held in a JSON string and need not be valid UTF-8, so dumping such a
      // value as JSON can throw. write_json encodes them again.
      return *bytes;
    }
    case ShapeType::String:
      return wire;
  }
  return wire;
}

}  // namespace tallymere::providers::aws::wire
