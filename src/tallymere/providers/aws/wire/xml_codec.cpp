/*
 * Reads pugixml elements into JSON values and writes JSON values back as elements, with the shape
 * deciding at each step what a node means. read_value picks the reader by shape type; structures,
 * lists and maps come back to it for their parts with a growing depth, and read_scalar turns the
 * text at the leaves into typed values or throws WireFormatError. read_xml_datapoints reuses the
 * same helpers but fills MetricDatapoint directly. In the other direction write_xml appends to a
 * parent node that the caller holds, and xml_document supplies that parent and prints it.
 */
#include "tallymere/providers/aws/wire/xml_codec.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tallymere/providers/aws/wire/query_codec.h"
#include "tallymere/providers/aws/wire/values.h"

namespace tallymere::providers::aws::wire {
namespace {

// Either the reference or the shape it points to can ask for flattening.
bool is_flattened(const MemberRef& ref) { return ref.flattened || ref.shape->flattened; }

// The result points into `name` or at the fallback, so both must outlive its use. Callers pass
// names held by the shape and literals.
const char* or_default(const std::string& name, const char* fallback) {
  return name.empty() ? fallback : name.c_str();
}

// Shows at most the first 60 bytes of the text, which keeps a large value out of the message.
// Because it never returns, the readers can end in it without a return value.
[[noreturn]] void misfit(std::string_view text, const char* expected) {
  std::string shown(text.substr(0, 60));
  throw WireFormatError(std::string("expected ") + expected + ", got \"" + shown + "\"");
}

base::DateTime read_time(std::string_view text) {
  if (auto at = parse_timestamp_utc(text)) return *at;
  misfit(text, "a timestamp");
}

double read_double(std::string_view text) {
  if (auto x = parse_real(text)) return *x;
  misfit(text, "a number");
}

// The cases fall through to nothing: each either returns or ends in misfit. Booleans match
// exactly, so "True" or "1" throws. Types without a case of their own, strings among them, keep
// the text as it is, even when it is empty.
Json read_scalar(std::string_view text, const MemberRef& ref) {
  switch (ref.shape->type) {
    case ShapeType::Integer:
    case ShapeType::Long:
      if (auto n = parse_integer(text)) return *n;
      misfit(text, "an integer");
    case ShapeType::Float:
    case ShapeType::Double:
      return read_double(text);
    case ShapeType::Boolean:
      if (text == "true") return true;
      if (text == "false") return false;
      misfit(text, "a boolean");
    case ShapeType::Timestamp:
      if (auto at = parse_timestamp(text)) return std::move(*at);
      misfit(text, "a timestamp");
    case ShapeType::Blob:
      if (auto bytes = base64_decode(text)) return *bytes;
      misfit(text, "base64 text");
    default:
      return std::string(text);
  }
}

Json read_value(pugi::xml_node node, const MemberRef& ref, int depth);

// The elements named `name` from `first` on, read as `element`, into a list sized once.
Json read_elements(pugi::xml_node first, const char* name, const MemberRef& element, int depth) {
  // A first pass over the siblings only counts, so that the reserve below fits and no item is
  // moved while the array fills.
  std::size_t count = 0;
  for (pugi::xml_node n = first; n; n = n.next_sibling(name)) ++count;
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(count);
  for (pugi::xml_node n = first; n; n = n.next_sibling(name))
    items.push_back(read_value(n, element, depth));
  return out;
}

// The items of a wrapped list are children of the list's own element. Without a matching child the
// handle is null, the loops do not run and the result is an empty array, not null.
Json read_list_items(pugi::xml_node list_node, const MemberRef& element, int depth) {
  const char* name = or_default(element.location_name, "member");
  return read_elements(list_node.child(name), name, element, depth);
}

// An entry without a value element maps its key to null, and one without a key element gets the
// key "", since pugixml reads a null node's text as empty.
void read_entry(pugi::xml_node entry, const Shape& map, Json::object_t& out, int depth) {
  pugi::xml_node key = entry.child(or_default(map.key.location_name, "key"));
  pugi::xml_node value = entry.child(or_default(map.value.location_name, "value"));
  out.emplace_back(key.text().get(), value ? read_value(value, map.value, depth) : Json());
}

// The entries of a map, `first` and its siblings of the same name, into an object sized
// once (an ordered_json object copies its members when it grows).
Json read_entries(pugi::xml_node first, const Shape& map, int depth) {
  // Taking the name from the first element serves both forms: "entry" in a wrapped map, the
  // member's own name in a flattened one.
  const char* name = first.name();
  std::size_t count = 0;
  for (pugi::xml_node n = first; n; n = n.next_sibling(name)) ++count;
  Json out = Json::object();
  auto& entries = out.get_ref<Json::object_t&>();
  entries.reserve(count);
  for (pugi::xml_node n = first; n; n = n.next_sibling(name)) read_entry(n, map, entries, depth);
  return out;
}

// Elements of a flattened list or map: every child of `parent` named like `first`.
Json read_flattened(pugi::xml_node first, const MemberRef& ref, int depth) {
  if (ref.shape->type == ShapeType::List)
    return read_elements(first, first.name(), ref.shape->member, depth);
  return read_entries(first, *ref.shape, depth);
}

// The first element of each member of `shape` among the children of `node`, by member
// position (pugixml handles are plain pointers); members without one stay null.
void first_elements(pugi::xml_node node, const Shape& shape, pugi::xml_node_struct** first) {
  // `first` must have room for one slot per member. Clearing it here lets a caller reuse the same
  // array for many nodes without seeing the previous node's children.
  std::fill_n(first, shape.members.size(), nullptr);
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    // Elements that the shape does not know are skipped. Of several with one name only the first
    // is kept; the flattened readers reach the others from it as siblings.
    std::size_t i = shape.xml_member_index(child.name());
    if (i != Shape::npos && !first[i]) first[i] = child.internal_object();
  }
}

Json read_structure(pugi::xml_node node, const Shape& shape, int depth) {
  // Structures of up to 64 members keep their slots on the stack, which saves a heap allocation
  // per structure. The array starts uninitialised, and first_elements fills just the part in use.
  constexpr std::size_t kInline = 64;
  pugi::xml_node_struct* inline_slots[kInline];
  std::vector<pugi::xml_node_struct*> heap_slots;
  pugi::xml_node_struct** first = inline_slots;
  if (shape.members.size() > kInline) {
    heap_slots.resize(shape.members.size());
    first = heap_slots.data();
  }
  first_elements(node, shape, first);
  // Counts child elements only. Attributes come on top, so this is a reservation and not a limit.
  const auto present = static_cast<std::size_t>(
      std::count_if(first, first + shape.members.size(), [](auto* e) { return e != nullptr; }));
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(present);
  // Members come out in the shape's order, not the document's: with members A and B, the elements
  // B, A give {"A", "B"}. A member that is absent from the document gets no key at all.
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    const MemberRef& member = shape.members[i];
    if (member.xml_attribute) {
      if (pugi::xml_attribute attr = node.attribute(member.wire_name().c_str()))
        object.emplace_back(member.name, read_scalar(attr.value(), member));
    } else if (first[i]) {
      pugi::xml_node element(first[i]);
      // read_flattened handles lists and maps, so a structure marked as flattened is read like an
      // ordinary one.
      bool flat = is_flattened(member) && member.shape->type != ShapeType::Structure;
      object.emplace_back(member.name, flat ? read_flattened(element, member, depth + 1)
                                            : read_value(element, member, depth + 1));
    }
  }
  return out;
}

Json read_value(pugi::xml_node node, const MemberRef& ref, int depth) {
  // A recursive shape follows the document down: the depth bounds the stack it takes.
  if (depth > base::MAX_NESTING_DEPTH)
    throw WireFormatError("XML nested deeper than " + std::to_string(base::MAX_NESTING_DEPTH) +
                          " levels");
  // Depth follows the document's nesting: below a structure at 0, a wrapped list is at 1 and its
  // items at 2, while the items of a flattened list are at 1.
  const Shape& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::Structure:
      return read_structure(node, shape, depth);
    case ShapeType::List:
      return read_list_items(node, shape.member, depth + 1);
    case ShapeType::Map:
      if (pugi::xml_node first = node.child("entry")) return read_entries(first, shape, depth + 1);
      return Json::object();
    default:
      return read_scalar(node.text().get(), ref);
  }
}

// Where each member of a datapoint goes: its time, a statistic, or nowhere (read only to
// check it, as the JSON reading does).
struct DatapointLayout {
  // Stays npos when the shape has no such member, and then no member position equals it.
  std::size_t timestamp = Shape::npos;
  std::vector<std::optional<double> MetricDatapoint::*> statistics;  // by member position

  // Compares the names once per result, so that reading each datapoint needs only a lookup by
  // position. A null member pointer marks a member that is not a statistic.
  explicit DatapointLayout(const Shape& point) : statistics(point.members.size(), nullptr) {
    const std::pair<const char*, std::optional<double> MetricDatapoint::*> named[] = {
        {"SampleCount", &MetricDatapoint::sample_count},
        {"Average", &MetricDatapoint::average},
        {"Sum", &MetricDatapoint::sum},
        {"Minimum", &MetricDatapoint::minimum},
        {"Maximum", &MetricDatapoint::maximum}};
    for (std::size_t i = 0; i < point.members.size(); ++i) {
      const std::string& name = point.members[i].name;
      if (name == "Timestamp") timestamp = i;
      for (const auto& [statistic, slot] : named)
        if (name == statistic) statistics[i] = slot;
    }
  }
};

MetricDatapoint read_datapoint(pugi::xml_node node, const Shape& shape,
                               const DatapointLayout& layout, pugi::xml_node_struct** first) {
  first_elements(node, shape, first);
  MetricDatapoint point;
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    if (!first[i]) continue;
    // A string member is passed over because every text fits it. Other members without a slot are
    // still read and their value dropped, so that a misfit throws. The depth 3 is what
    // read_structure would reach here: result 0, list 1, datapoint 2, member 3.
    const pugi::xml_node element(first[i]);
    const MemberRef& member = shape.members[i];
    if (i == layout.timestamp)
      point.timestamp = read_time(element.text().get());
    else if (layout.statistics[i])
      point.*layout.statistics[i] = read_double(element.text().get());
    else if (member.shape->type != ShapeType::String)
      read_value(element, member, 3);
  }
  return point;
}

}  // namespace

// `output` must have a list member named "Datapoints", whose items are structures; its index is
// used directly. A result without that element gives no points.
MetricDatapoints read_xml_datapoints(pugi::xml_node result, const Shape& output) {
  MetricDatapoints points;
  const std::size_t list_index = output.member_index("Datapoints");
  std::vector<pugi::xml_node_struct*> first(output.members.size());
  first_elements(result, output, first.data());
  if (!first[list_index]) return points;
  const MemberRef& element = output.members[list_index].shape->member;
  const Shape& shape = *element.shape;
  const DatapointLayout layout(shape);
  const char* name = or_default(element.location_name, "member");
  // Takes the handle out of `first` before the array is resized and refilled for the datapoints,
  // which can overwrite this slot.
  const pugi::xml_node list(first[list_index]);
  std::size_t count = 0;
  for (pugi::xml_node n = list.child(name); n; n = n.next_sibling(name)) ++count;
  points.reserve(count);
  // One array serves all datapoints; first_elements clears it for each of them.
  first.resize(shape.members.size());
  for (pugi::xml_node n = list.child(name); n; n = n.next_sibling(name))
    points.push_back(read_datapoint(n, shape, layout, first.data()));
  return points;
}

Json read_xml_structure(pugi::xml_node node, const Shape& shape) {
  return read_structure(node, shape, 0);
}

Json read_xml(pugi::xml_node node, const MemberRef& ref) { return read_value(node, ref, 0); }

// Follows the order of `value`, not of the shape. Keys unknown to the shape, nulls and members
// with a location of their own are left out of a structure.
void write_xml(pugi::xml_node parent, const std::string& name, const Json& value,
               const MemberRef& ref) {
  const Shape& shape = *ref.shape;
  switch (shape.type) {
    case ShapeType::Structure: {
      pugi::xml_node node = parent.append_child(name.c_str());
      // With the prefix "p" the attribute is xmlns:p, without a prefix it is xmlns.
      if (!ref.xml_namespace_uri.empty()) {
        std::string attr =
            ref.xml_namespace_prefix.empty() ? "xmlns" : "xmlns:" + ref.xml_namespace_prefix;
        node.append_attribute(attr.c_str()) = ref.xml_namespace_uri.c_str();
      }
      for (const auto& [key, item] : value.items()) {
        const MemberRef* member = shape.find_member(key);
        if (member == nullptr || item.is_null() || !member->location.empty()) continue;
        if (member->xml_attribute) {
          // The prefix is declared on the same element as the attribute that uses it, so the
          // element can be read without a declaration further up.
          if (!member->xml_namespace_prefix.empty()) {
            std::string ns = "xmlns:" + member->xml_namespace_prefix;
            node.append_attribute(ns.c_str()) = member->xml_namespace_uri.c_str();
          }
          // pugixml copies the text it is given, so the temporary string may end with this
          // statement.
          node.append_attribute(member->wire_name().c_str()) =
              scalar_text(item, *member, "iso8601").c_str();
        } else {
          write_xml(node, member->wire_name(), item, *member);
        }
      }
      return;
    }
    case ShapeType::List: {
      // Flattened items go straight under the parent, named after the list unless the element has
      // its own name: two items under "Tag" give two Tag siblings. An empty flattened list
      // therefore writes nothing, whereas an empty wrapped one still writes its outer element.
      if (is_flattened(ref)) {
        const std::string& element =
            shape.member.location_name.empty() ? name : shape.member.location_name;
        for (const auto& item : value) write_xml(parent, element, item, shape.member);
        return;
      }
      pugi::xml_node node = parent.append_child(name.c_str());
      std::string element = or_default(shape.member.location_name, "member");
      for (const auto& item : value) write_xml(node, element, item, shape.member);
      return;
    }
    case ShapeType::Map: {
      pugi::xml_node node = parent.append_child(name.c_str());
      for (const auto& [key, item] : value.items()) {
        pugi::xml_node entry = node.append_child("entry");
        // The key is written through its own shape like any other value, so both halves of an
        // entry follow the same rules.
        write_xml(entry, or_default(shape.key.location_name, "key"), key, shape.key);
        write_xml(entry, or_default(shape.value.location_name, "value"), item, shape.value);
      }
      return;
    }
    default:
      parent.append_child(name.c_str()).text() = scalar_text(value, ref, "iso8601").c_str();
  }
}

std::string xml_document(const std::string& name, const Json& value, const MemberRef& ref) {
  pugi::xml_document doc;
  write_xml(doc, name, value, ref);
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, so the output holds no white space that is not
  // part of a value.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace tallymere::providers::aws::wire
