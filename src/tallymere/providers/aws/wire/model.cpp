/*
 * Compiles the JSON service descriptions embedded in the program into linked shapes and
 * operations, and keeps one model for each service asked for. service_model looks in a registry
 * guarded by a mutex and on a miss calls from_json, which compiles the input and output of each
 * operation and, through them, the shapes they reach. Shapes refer to each other by address, so
 * they must stay in place once created. Name tables and the sorted operation list are built after
 * compiling, and lookups depend on both. The JSON itself is needed only while from_json runs.
 */
#include "tallymere/providers/aws/wire/model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/embedded_models.h"

namespace tallymere::providers::aws::wire {
namespace {

ShapeType shape_type(const std::string& name) {
  static const std::map<std::string, ShapeType, std::less<>> types = {
      {"structure", ShapeType::Structure},
      {"list", ShapeType::List},
      {"map", ShapeType::Map},
      {"string", ShapeType::String},
      {"integer", ShapeType::Integer},
      {"long", ShapeType::Long},
      {"float", ShapeType::Float},
      {"double", ShapeType::Double},
      {"boolean", ShapeType::Boolean},
      {"timestamp", ShapeType::Timestamp},
      {"blob", ShapeType::Blob},
      {"character", ShapeType::String},
  };
  auto it = types.find(name);
  // An unlisted type stops the whole model from loading: from_json translates only JSON
  // exceptions, so this error reaches its caller unchanged.
  if (it == types.end()) throw ValueError("unknown shape type \"" + name + "\" in service model");
  return it->second;
}

// A missing key and a value that is not text both give "", which the callers take as not
// specified.
std::string text_of(const Json& def, const char* key) {
  auto it = def.find(key);
  return it != def.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the text "true" gives false.
bool flag_of(const Json& def, const char* key) {
  auto it = def.find(key);
  return it != def.end() && it->is_boolean() && it->get<bool>();
}

// Whether every answer of this output shape holds a document: one with members outside the
// headers and status. A payload member (a raw body, or a document AWS may leave out) is
// optional.
bool requires_document(const Shape* output) {
  // A structure whose members all sit in headers gives false, and so does one without members,
  // because any_of over nothing is false.
  if (output == nullptr || !output->payload.empty()) return false;
  return std::any_of(output->members.begin(), output->members.end(),
                     [](const MemberRef& member) { return member.location.empty(); });
}

// Paginator fields are a name or a list of names.
std::vector<std::string> names_of(const Json& def, const char* key) {
  auto it = def.find(key);
  // A missing key gives an empty list, and a single name a list of one, so users of PaginatorSpec
  // handle just one form.
  if (it == def.end()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  std::vector<std::string> names;
  for (const auto& item : *it)
    if (item.is_string()) names.push_back(item.get<std::string>());
  return names;
}

PaginatorSpec paginator_of(const Json& def) {
  PaginatorSpec spec;
  spec.input_tokens = names_of(def, "input_token");
  spec.output_tokens = names_of(def, "output_token");
  spec.result_keys = names_of(def, "result_key");
  if (auto limit = text_of(def, "limit_key"); !limit.empty()) spec.limit_key = limit;
  if (auto more = text_of(def, "more_results"); !more.empty()) spec.more_results = more;
  return spec;
}

// Reads traits that may sit on a reference or on the shape it names.
void read_traits(const Json& def, MemberRef& ref) {
  // compile_ref calls this for the named shape and then for the reference, with the same ref. Text
  // is therefore overwritten only when present, so that a reference without a locationName keeps
  // the one from its shape.
  if (auto v = text_of(def, "location"); !v.empty()) ref.location = v;
  if (auto v = text_of(def, "locationName"); !v.empty()) ref.location_name = v;
  if (auto v = text_of(def, "queryName"); !v.empty()) ref.query_name = v;
  if (auto v = text_of(def, "timestampFormat"); !v.empty()) ref.timestamp_format = v;
  // The address and the prefix are replaced together, so the prefix of the shape's namespace is
  // not left beside the address of the reference's.
  if (auto ns = def.find("xmlNamespace"); ns != def.end() && ns->is_object()) {
    ref.xml_namespace_uri = text_of(*ns, "uri");
    ref.xml_namespace_prefix = text_of(*ns, "prefix");
  }
  // Flags are combined with "or": a reference can switch one on but cannot switch off what its
  // shape has set.
  ref.flattened = ref.flattened || flag_of(def, "flattened");
  ref.xml_attribute = ref.xml_attribute || flag_of(def, "xmlAttribute");
  ref.json_value = ref.json_value || flag_of(def, "jsonvalue");
  ref.idempotency_token = ref.idempotency_token || flag_of(def, "idempotencyToken");
}

// Splits text at the positions where a regular-expression-like rule wants a separator.
// Both passes of the SDK's conversion scan left to right over non-overlapping matches.
std::string split_words(std::string_view name) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Pass 1: any character followed by a capital and one or more lower-case letters
  // gets "_" before the capital.
  std::string s1;
  std::size_t i = 0;
  while (i < name.size()) {
    // In "GetHTTPResponse" the first match is "P" followed by "Response", so this pass yields
    // "GetHTTP_Response".
    if (i + 2 < name.size() && upper(name[i + 1]) && lower(name[i + 2])) {
      std::size_t end = i + 3;
      while (end < name.size() && lower(name[end])) ++end;
      s1 += name[i];
      s1 += '_';
      s1.append(name.substr(i + 1, end - i - 1));
      // The matched letters are used up and cannot be the character before the next word. In
      // "DescribeAutoScaling" this pass splits before "Auto" but not before "Scaling", which is
      // left to the second pass.
      i = end;
    } else {
      s1 += name[i++];
    }
  }
  // Pass 2: a lower-case letter or digit followed by a capital gets "_" between them.
  std::string out;
  i = 0;
  while (i < s1.size()) {
    // Continuing the example, "t" followed by "H" turns "GetHTTP_Response" into
    // "Get_HTTP_Response", which is then lower-cased.
    if (i + 1 < s1.size() && (lower(s1[i]) || digit(s1[i])) && upper(s1[i + 1])) {
      out += s1[i];
      out += '_';
      out += s1[i + 1];
      i += 2;
    } else {
      out += s1[i++];
    }
  }
  return base::ascii_lower(out);
}

}  // namespace

std::string xform_name(std::string_view name) {
  // A name that contains an underscore is taken as converted already and returned without any
  // change, even of case.
  if (name.find('_') != std::string_view::npos) return std::string(name);
  // A trailing plural acronym ("ARNs", "ACLs") becomes one word: "_arns".
  std::string text(name);
  std::size_t caps = 0;
  if (!text.empty() && text.back() == 's') {
    std::size_t j = text.size() - 1;
    while (j > 0 && text[j - 1] >= 'A' && text[j - 1] <= 'Z') {
      --j;
      ++caps;
    }
    // "ListARNs" becomes "List_arns" and finally "list_arns"; without this step the first pass
    // would split before "Ns" and give "list_ar_ns". At least two capitals are required, so a
    // single capital before the "s" is left to the general rules.
    if (caps >= 2) text = text.substr(0, j) + "_" + base::ascii_lower(text.substr(j));
  }
  return split_words(text);
}

const MemberRef* Shape::find_member(std::string_view name) const {
  std::size_t i = member_index(name);
  return i == npos ? nullptr : &members[i];
}

// The table is filled by index_names at the end of from_json. The result is a position in members,
// or npos when the name is absent.
std::size_t Shape::member_index(std::string_view name) const { return index_.find(name); }

namespace {

// A cheap hash of a name from its length and its first and last eight bytes (the names of
// one shape rarely share both ends; when they do, the lookup costs one more comparison).
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t head = 0, tail = 0;
  // For names of 8 to 15 bytes the two halves overlap, which does no harm. Shorter names are
  // copied into a zeroed word, so the bytes beyond the name are always zero and equal names give
  // equal hashes.
  if (name.size() >= 8) {
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + name.size() - 8, 8);
  } else {
    std::memcpy(&head, name.data(), name.size());
  }
  std::uint64_t hash = head * 0x9E3779B97F4A7C15ull ^ tail * 0xC2B2AE3D27D4EB4Full ^ name.size();
  // Slots are chosen by the low bits, and the low bits of a product depend only on the low bits of
  // its factors. Folding in the high half lets the remaining bytes count as well.
  return hash ^ (hash >> 32);
}

}  // namespace

// Builds an open-addressing table with linear probing. The size is a power of two, so a mask can
// replace the modulo, and at least twice the number of names: 5 names get 16 slots. At least half
// the slots thus stay empty, which is what ends the search loops here and in probe.
void NameIndex::assign(const std::vector<std::string>& names) {
  std::size_t size = 4;
  while (size < names.size() * 2) size *= 2;
  slots_.assign(size, Slot{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::uint64_t hash = name_hash(names[i]);
    std::size_t at = hash & (size - 1);
    while (slots_[at].position != npos && slots_[at].name != names[i]) at = (at + 1) & (size - 1);
    // When a name occurs twice, the loop stops at the slot that already holds it and the first
    // position is kept.
    if (slots_[at].position == npos) slots_[at] = Slot{hash, i, names[i]};
  }
}

// Follows the same path from slot to slot as assign did, so both must use the same hash and the
// same step. An empty slot proves that the name is absent, because assign would have used it.
// Comparing the hashes first avoids most text comparisons.
std::size_t NameIndex::probe(std::uint64_t hash, std::string_view name) const {
  if (slots_.empty()) return npos;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.position == npos) return npos;
    if (slot.hash == hash && slot.name == name) return slot.position;
  }
}

std::size_t NameIndex::find(const char* name) const { return find(std::string_view(name)); }

std::size_t NameIndex::find(std::string_view name) const { return probe(name_hash(name), name); }

// Element names: a flattened list's elements carry the name of the list's member.
void ServiceModel::index_names() {
  // Runs only after all shapes are compiled, because it reads the type and list member of each
  // target, and a target can still be incomplete while shapes are being built.
  for (Shape& shape : shapes_) {
    // Both lists run parallel to members, with one entry for each, so a position found in either
    // table is an index into members.
    std::vector<std::string> names, elements;
    for (const MemberRef& member : shape.members) {
      const Shape& target = *member.shape;
      bool flat_list = target.type == ShapeType::List && (member.flattened || target.flattened);
      names.push_back(member.name);
      elements.push_back(flat_list && !target.member.location_name.empty()
                             ? target.member.location_name
                             : member.wire_name());
    }
    shape.index_.assign(names);
    shape.xml_index_.assign(elements);
  }
}

// Returns the shape compiled earlier under this name, or compiles it now. As this is reached only
// through references, a definition that no operation leads to is never compiled.
const Shape* ServiceModel::named_shape(const std::string& name) {
  if (auto it = named_.find(name); it != named_.end()) return it->second;
  auto def = shape_defs_->find(name);
  if (def == shape_defs_->end())
    throw ValueError("service model " + client_name_ + " lacks shape " + name);
  // This reference stays in use while compile_shape adds further shapes, so the container must not
  // move its elements when it grows.
  Shape& shape = shapes_.emplace_back();
  shape.name = name;
  named_.emplace(name, &shape);  // before compiling: shapes may refer to themselves
  compile_shape(*def, shape);
  return &shape;
}

// Resolves a reference to its shape and collects the traits of both in out. A reference that names
// a shape shares the compiled one; any other is itself a definition and gets a nameless shape of
// its own.
const Shape* ServiceModel::compile_ref(const Json& ref, MemberRef& out) {
  const Shape* target;
  if (auto named = ref.find("shape"); named != ref.end()) {
    target = named_shape(named->get<std::string>());
    // Traits come from the JSON and not from the compiled Shape, which may be only half built when
    // a shape refers to itself. The key is known to exist, since named_shape throws otherwise;
    // operator[] on a const Json does not check.
    read_traits((*shape_defs_)[named->get<std::string>()], out);
  } else {
    Shape& inline_shape = shapes_.emplace_back();
    compile_shape(ref, inline_shape);
    target = &inline_shape;
  }
  read_traits(ref, out);  // the reference's own traits win
  out.shape = target;
  return target;
}

void ServiceModel::compile_shape(const Json& def, Shape& shape) {
  // A definition without a type counts as a string. This is also what becomes of the empty object
  // that stands in for an absent list member, map key or map value below.
  shape.type = shape_type(def.contains("type") ? def["type"].get<std::string>() : "string");
  shape.timestamp_format = text_of(def, "timestampFormat");
  shape.payload = text_of(def, "payload");
  shape.flattened = flag_of(def, "flattened");
  shape.streaming = flag_of(def, "streaming");
  shape.exception = flag_of(def, "exception");
  if (auto required = def.find("required"); required != def.end())
    shape.required = required->get<std::vector<std::string>>();
  if (shape.type == ShapeType::Structure) {
    // The conditional produces a temporary Json, and binding it to a const reference keeps it
    // alive for the loop below.
    const Json& members = def.contains("members") ? def["members"] : Json::object();
    shape.members.reserve(members.size());
    for (const auto& [name, ref] : members.items()) {
      MemberRef& member = shape.members.emplace_back();
      member.name = name;
      compile_ref(ref, member);
    }
  } else if (shape.type == ShapeType::List) {
    // Even a list that does not describe its items gets a member shape here, so code that walks
    // lists can follow shape.member.shape without a null test.
    compile_ref(def.contains("member") ? def["member"] : Json::object(), shape.member);
  } else if (shape.type == ShapeType::Map) {
    compile_ref(def.contains("key") ? def["key"] : Json::object(), shape.key);
    compile_ref(def.contains("value") ? def["value"] : Json::object(), shape.value);
  }
}

ServiceModel ServiceModel::from_json(std::string client_name, const Json& api,
                                     const Json& paginators) {
  ServiceModel model;
  model.client_name_ = std::move(client_name);
  // at() and get() throw JSON exceptions for a missing key or a wrong type; the handler at the end
  // turns them into a ValueError that names the service.
  try {
    const Json& meta = api.at("metadata");
    model.protocol_ = text_of(meta, "protocol");
    model.endpoint_prefix_ = text_of(meta, "endpointPrefix");
    model.signing_name_ = text_of(meta, "signingName");
    // Many services sign under their endpoint prefix, so the model gives a signing name only when
    // it differs.
    if (model.signing_name_.empty()) model.signing_name_ = model.endpoint_prefix_;
    model.api_version_ = text_of(meta, "apiVersion");
    model.target_prefix_ = text_of(meta, "targetPrefix");
    model.json_version_ = text_of(meta, "jsonVersion");
    // The namespace may be an object with a "uri" or plain text; both are accepted.
    model.xml_namespace_ = meta.contains("xmlNamespace") && meta["xmlNamespace"].is_object()
                               ? text_of(meta["xmlNamespace"], "uri")
                               : text_of(meta, "xmlNamespace");
    model.service_id_ = text_of(meta, "serviceId");
    model.global_endpoint_ = meta.contains("globalEndpoint");

    const Json empty = Json::object();
    // Points into the caller's document or at the local empty object, and must not outlive either.
    // That is why it is reset to null once all operations are compiled.
    model.shape_defs_ = api.contains("shapes") ? &api["shapes"] : &empty;
    for (const auto& [name, def] : api.at("operations").items()) {
      OperationModel& op = model.operations_.emplace_back();
      op.name = name;
      op.python_name = xform_name(name);
      op.http_method = def.contains("http") ? text_of(def["http"], "method") : "";
      op.request_uri = def.contains("http") ? text_of(def["http"], "requestUri") : "";
      if (op.http_method.empty()) op.http_method = "POST";
      if (op.request_uri.empty()) op.request_uri = "/";
      // A scratch value that compile_ref needs. For an operation only the returned shape is kept,
      // and the traits gathered here are dropped.
      MemberRef ref;
      if (def.contains("input")) op.input = model.compile_ref(def["input"], ref);
      if (def.contains("output")) op.output = model.compile_ref(def["output"], ref);
      if (def.contains("output")) op.result_wrapper = text_of(def["output"], "resultWrapper");
      // In these two protocols the root element follows from the operation name: "DescribeRegions"
      // gives "DescribeRegionsResponse". For the others it is taken from the model and may be
      // empty.
      if (model.protocol_ == "query" || model.protocol_ == "ec2")
        op.output_root = name + "Response";
      else
        op.output_root = text_of(def, "xmlRoot");
    }
    model.shape_defs_ = nullptr;
    model.index_names();
    // Left until now because it looks at the members of the output shapes, which have to be
    // complete.
    for (OperationModel& op : model.operations_)
      op.document_required = requires_document(op.output);
    // operation() does a binary search on python_name and relies on this order. Sorting also moves
    // the entries, so no pointer to an operation may be taken before it.
    std::sort(model.operations_.begin(), model.operations_.end(),
              [](const auto& a, const auto& b) { return a.python_name < b.python_name; });
    // Stored under the converted name, so that a paginator is found by the same python_name as its
    // operation.
    for (const auto& [name, def] : paginators.items())
      model.paginators_.emplace(xform_name(name), paginator_of(def));
    if (auto ex = api.find("exceptions"); ex != api.end())
      for (const auto& [code, shape] : ex->items())
        model.exceptions_.emplace(code, shape.get<std::string>());
  } catch (const Json::exception& e) {
    // Errors already thrown as ValueError, such as the one for a missing shape, do not pass
    // through here and keep their own text.
    throw ValueError("service model " + model.client_name_ + " cannot be read: " + e.what());
  }
  return model;
}

// The binary search yields the first name not less than the one asked for, so it still has to be
// compared for equality. Returns null for an unknown name.
const OperationModel* ServiceModel::operation(std::string_view python_name) const {
  auto it = std::lower_bound(
      operations_.begin(), operations_.end(), python_name,
      [](const OperationModel& op, std::string_view n) { return op.python_name < n; });
  return it != operations_.end() && it->python_name == python_name ? &*it : nullptr;
}

const OperationModel* ServiceModel::operation_by_name(std::string_view name) const {
  // A linear search, because the list is sorted by python_name and not by this name.
  for (const auto& op : operations_)
    if (op.name == name) return &op;
  return nullptr;
}

std::vector<std::string> ServiceModel::operation_names() const {
  std::vector<std::string> names;
  for (const auto& op : operations_) names.push_back(op.python_name);
  return names;
}

// Knows only the shapes that compiling reached from an operation's input or output; any other name
// throws, even if the service's JSON defines it.
const Shape& ServiceModel::shape(std::string_view name) const {
  auto it = named_.find(name);
  if (it == named_.end())
    throw LookupError("service model " + client_name_ + " has no shape " + std::string(name));
  return *it->second;
}

std::optional<PaginatorSpec> ServiceModel::paginator(std::string_view python_name) const {
  auto it = paginators_.find(python_name);
  if (it == paginators_.end()) return std::nullopt;
  return it->second;
}

std::string ServiceModel::exception_for_code(std::string_view code) const {
  auto it = exceptions_.find(code);
  // An empty result means that the model maps no exception to this code.
  return it == exceptions_.end() ? std::string() : it->second;
}

namespace {

// Entries are added and never removed or replaced, so the references service_model returns stay
// valid after the lock is released.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<ServiceModel>, std::less<>> loaded;
};

Registry& registry() {
  // Created on the first call; the language guarantees that this happens once even when several
  // threads arrive together.
  static Registry r;
  return r;
}

}  // namespace

const ServiceModel& service_model(std::string_view client_name) {
  Registry& r = registry();
  // Held while a model is parsed and compiled, so two threads asking for the same service do not
  // build it twice; requests for other services wait meanwhile. The mutex is not recursive, so
  // nothing called from here may call service_model again.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loaded.find(client_name); it != r.loaded.end()) return *it->second;
  for (const auto& embedded : detail::embedded_models()) {
    if (embedded.client_name != client_name) continue;
    // If parsing or compiling throws, nothing has been stored yet, and the next call tries again.
    auto model = std::make_unique<ServiceModel>(ServiceModel::from_json(
        std::string(client_name), Json::parse(embedded.api), Json::parse(embedded.paginators)));
    return *r.loaded.emplace(std::string(client_name), std::move(model)).first->second;
  }
  // known_services runs while the lock is held, which works because it reads only the embedded
  // list and does not touch the registry.
  throw AwsError("UnknownServiceError", "",
                 "Unknown service: '" + std::string(client_name) +
                     "'. Valid service names are: " + base::join(known_services(), ", "),
                 "");
}

std::vector<std::string> known_services() {
  std::vector<std::string> names;
  for (const auto& embedded : detail::embedded_models()) names.emplace_back(embedded.client_name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tallymere::providers::aws::wire
