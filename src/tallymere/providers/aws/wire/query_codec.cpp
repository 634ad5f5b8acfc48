/*
 * Flattens a JSON value into dotted name/value pairs by walking it alongside its shape, then joins
 * such pairs into a form body. The walk enters at write_query_structure, which names each member
 * and hands it to write_value; that dispatches on the shape type and recurses through structures,
 * lists and maps until a scalar becomes one pair. The prefix carries the path so far, while out is
 * shared by the whole walk and only appended to. Pairs hold raw text, and escaping waits until
 * form_encode.
 */
#include "tallymere/providers/aws/wire/query_codec.h"

#include "tallymere/base/numbers.h"
#include "tallymere/providers/aws/wire/http.h"
#include "tallymere/providers/aws/wire/values.h"

namespace tallymere::providers::aws::wire {
namespace {

std::string join_name(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

// The name of a member in the form: EC2 prefers queryName, then a capitalised
// locationName; the query protocol uses the locationName.
std::string form_name(const MemberRef& ref, const std::string& fallback, QueryDialect dialect) {
  if (dialect == QueryDialect::Ec2) {
    if (!ref.query_name.empty()) return ref.query_name;
    if (!ref.location_name.empty()) {
      std::string name = ref.location_name;
      // Only an ASCII lower-case first letter changes, so "instanceId" becomes "InstanceId". The
      // fallback below is returned without this step.
      if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
      return name;
    }
    return fallback;
  }
  return ref.location_name.empty() ? fallback : ref.location_name;
}

// Declared early because lists and maps recurse through it.
void write_value(const Json& value, const MemberRef& ref, const std::string& prefix,
                 QueryDialect dialect, FormPairs& out);

void write_list(const Json& value, const MemberRef& ref, const std::string& prefix,
                QueryDialect dialect, FormPairs& out) {
  const Shape& shape = *ref.shape;
  // This dialect ignores flattening and element names: two items under "Id" become "Id.1" and
  // "Id.2". An empty list writes nothing.
  if (dialect == QueryDialect::Ec2) {
    for (std::size_t i = 0; i < value.size(); ++i)
      write_value(value[i], shape.member, prefix + "." + std::to_string(i + 1), dialect, out);
    return;
  }
  // An empty list still sends its bare name with an empty value, which keeps it distinct from an
  // absent one.
  if (value.empty()) {
    out.emplace_back(prefix, "");
    return;
  }
  std::string list_prefix;
  if (ref.flattened || shape.flattened) {
    list_prefix = prefix;
    // A named element replaces the last segment of the prefix: "A.Items" with element name "Item"
    // gives "A.Item.1". Without a dot, the whole prefix is replaced.
    if (!shape.member.location_name.empty()) {
      auto dot = prefix.rfind('.');
      list_prefix =
          (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) + shape.member.location_name;
    }
  } else {
    list_prefix =
        prefix + "." + (shape.member.location_name.empty() ? "member" : shape.member.location_name);
  }
  for (std::size_t i = 0; i < value.size(); ++i)
    write_value(value[i], shape.member, list_prefix + "." + std::to_string(i + 1), dialect, out);
}

void write_map(const Json& value, const MemberRef& ref, const std::string& prefix,
               QueryDialect dialect, FormPairs& out) {
  const Shape& shape = *ref.shape;
  // Entries count from 1: "Tags" yields "Tags.entry.1.key" and "Tags.entry.1.value", or
  // "Tags.1.key" when flattened. An empty map adds no pairs.
  std::string full = (ref.flattened || shape.flattened) ? prefix : prefix + ".entry";
  std::string key_name = shape.key.location_name.empty() ? "key" : shape.key.location_name;
  std::string value_name = shape.value.location_name.empty() ? "value" : shape.value.location_name;
  std::size_t i = 1;
  for (const auto& [key, item] : value.items()) {
    std::string entry = full + "." + std::to_string(i++);
    write_value(key, shape.key, entry + "." + key_name, dialect, out);
    write_value(item, shape.value, entry + "." + value_name, dialect, out);
  }
}

void write_value(const Json& value, const MemberRef& ref, const std::string& prefix,
                 QueryDialect dialect, FormPairs& out) {
  switch (ref.shape->type) {
    case ShapeType::Structure:
      write_query_structure(value, *ref.shape, prefix, dialect, out);
      break;
    case ShapeType::List:
      write_list(value, ref, prefix, dialect, out);
      break;
    case ShapeType::Map:
      write_map(value, ref, prefix, dialect, out);
      break;
    default:
      // The format given here is only a default for timestamps; one set on the member or its shape
      // wins.
      out.emplace_back(prefix, scalar_text(value, ref, "iso8601"));
  }
}

// Percent-encoding of form fields, with "+" for spaces.
std::string form_escape(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t space = text.find(' '); space != std::string::npos;
       space = text.find(' ', start)) {
    // Text between spaces is encoded piecewise so that the added "+" is not itself escaped.
    out += uri_encode(std::string_view(text).substr(start, space - start)) + "+";
    start = space + 1;
  }
  return out + uri_encode(std::string_view(text).substr(start));
}

}  // namespace

void write_query_structure(const Json& value, const Shape& shape, const std::string& prefix,
                           QueryDialect dialect, FormPairs& out) {
  for (const auto& [name, item] : value.items()) {
    const MemberRef* member = shape.find_member(name);
    // Names the shape doesn't know are dropped silently, and null members count as absent.
    if (member == nullptr || item.is_null()) continue;
    write_value(item, *member, join_name(prefix, form_name(*member, name, dialect)), dialect, out);
  }
}

std::string scalar_text(const Json& value, const MemberRef& ref,
                        std::string_view timestamp_format) {
  switch (ref.shape->type) {
    case ShapeType::Timestamp: {
      auto at = timestamp_param(value);
      // A value that yields no timestamp leaves the switch and is written by the generic rules
      // below, as is a blob that isn't a string.
      if (!at) break;
      if (!ref.timestamp_format.empty())
        timestamp_format = ref.timestamp_format;
      else if (!ref.shape->timestamp_format.empty())
        timestamp_format = ref.shape->timestamp_format;
      return format_timestamp(*at, timestamp_format);
    }
    case ShapeType::Blob:
      if (value.is_string()) return base64_encode(value.get_ref<const std::string&>());
      break;
    default:
      break;
  }
  // Strings are returned directly because dump() would wrap them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) return base::real_text(value.get<double>());
  return value.dump();
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair adds at least "=", so out is empty only before the first pair and no leading "&"
    // appears.
    if (!out.empty()) out += '&';
    out += form_escape(name) + "=" + form_escape(value);
  }
  return out;
}

}  // namespace tallymere::providers::aws::wire
