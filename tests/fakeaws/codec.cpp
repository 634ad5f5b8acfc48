/*
 * Translates between HTTP messages and the JSON inputs and outputs of AWS operations, guided by
 * the service models. services_signed_as gives the candidate services and route_request picks the
 * operation; decode_request then gathers its parameters from the body, query, path and headers,
 * and encode_output or encode_error writes the answer in the service's protocol. decode_request
 * and encode_output dereference the route's service and operation, so they need a route that has
 * both; unknown_action words the error for one that has not. Input that cannot be read leaves as a
 * DecodeError with status 400.
 */
#include "codec.h"

#include <map>
#include <pugixml.hpp>

#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/json_codec.h"
#include "tallymere/providers/aws/wire/query_codec.h"
#include "tallymere/providers/aws/wire/values.h"
#include "tallymere/providers/aws/wire/xml_codec.h"

namespace tallymere::fakeaws {
namespace {

using wire::HttpRequest;
using wire::HttpResponse;
using wire::MemberRef;
using wire::OperationModel;
using wire::ServiceModel;
using wire::Shape;
using wire::ShapeType;

// ---------------------------------------------------------------- shared helpers

// "a=1&b=2" of a form body (where "+" is a space).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  // Keeps the order and any repeated names, which a map would lose. Splitting comes before
  // decoding, so an encoded "%26" stays inside its value. "A=1&&B" gives (A, 1) and (B, "").
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : base::split(body, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq), true),
                     eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

bool is_form(const HttpRequest& request) {
  const std::string* type = request.header("Content-Type");
  // Tests the start of the type in lower case, so "; charset=utf-8" after it does no harm.
  return type && base::ascii_lower(*type).rfind("application/x-www-form-urlencoded", 0) == 0;
}

// The form fields of a query or ec2 request: the body of a POST, else the query string.
std::vector<std::pair<std::string, std::string>> form_fields(const HttpRequest& request) {
  // A POST with a body is read as a form whatever its content type says. A POST with an empty body
  // and no form type falls back to the query string.
  if (request.method == "POST" && (is_form(request) || !request.body.empty()))
    return parse_form(request.body);
  return request.query;
}

// Marked noreturn so that functions such as scalar_value may end with this call instead of a
// return.
[[noreturn]] void bad_input(const std::string& code, const std::string& message) {
  throw DecodeError{{code, message, 400}};
}

// The API value of one scalar's wire text.
Json scalar_value(const std::string& text, const MemberRef& ref, const std::string& where) {
  // A value that does not parse breaks out of the switch to the one error below, which names the
  // value and where it stood. Types without a case of their own pass through as text.
  switch (ref.shape->type) {
    case ShapeType::Integer:
    case ShapeType::Long:
      if (auto n = wire::parse_integer(text)) return *n;
      break;
    case ShapeType::Float:
    case ShapeType::Double:
      if (auto x = wire::parse_real(text)) return *x;
      break;
    case ShapeType::Boolean:
      // Just these two lower-case words are accepted; "True" or "1" ends in the error.
      if (text == "true" || text == "false") return text == "true";
      break;
    case ShapeType::Timestamp:
      if (auto at = wire::parse_timestamp(text)) return *at;
      break;
    case ShapeType::Blob:
      if (auto bytes = wire::base64_decode(text)) return *bytes;
      break;
    default:
      return text;
  }
  bad_input("ValidationError", "Value '" + text + "' at '" + where + "' is not valid for its type");
}

// ---------------------------------------------------------------- query and ec2 forms

class FormReader {
 public:
  // The fields go into a sorted map, which has_prefix depends on. emplace keeps the first value
  // when a name is repeated.
  FormReader(const std::vector<std::pair<std::string, std::string>>& fields, bool ec2) : ec2_(ec2) {
    for (const auto& [name, value] : fields) fields_.emplace(name, value);
  }

  // Drives the recursion: structure asks read for each member, and read comes back here for nested
  // structures, directly or through list and map. A member that is absent is left out, not set to
  // null. The top level passes an empty prefix.
  Json structure(const Shape& shape, const std::string& prefix) const {
    Json out = Json::object();
    for (const auto& member : shape.members) {
      const std::string key = join(prefix, name_of(member));
      std::optional<Json> value = read(member, key);
      if (value) out[member.name] = std::move(*value);
    }
    return out;
  }

 private:
  static std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
  }

  // EC2 names a member by queryName, else its capitalised locationName; the query protocol
  // by its locationName; both fall back to the member name.
  std::string name_of(const MemberRef& ref) const {
    if (ec2_ && !ref.query_name.empty()) return ref.query_name;
    if (ref.location_name.empty()) return ref.name;
    std::string name = ref.location_name;
    // With ec2 a location name of "instanceId" is looked up as "InstanceId". The cast is needed
    // because toupper is undefined for negative char values.
    if (ec2_) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }

  // Tells whether a field is the key itself or lies below it. lower_bound goes to the first name
  // not less than the key, so no scan is needed, and the added dot keeps "Tag.1" from matching
  // "Tag.10.Key".
  bool has_prefix(const std::string& key) const {
    auto it = fields_.lower_bound(key);
    if (it == fields_.end()) return false;
    return it->first == key || it->first.rfind(key + ".", 0) == 0;
  }

  std::optional<Json> read(const MemberRef& ref, const std::string& key) const {
    switch (ref.shape->type) {
      case ShapeType::Structure: {
        // Returning nothing here is what ends the loop in list for items that are structures: an
        // empty object instead would make it count on for ever.
        if (!has_prefix(key)) return std::nullopt;
        return structure(*ref.shape, key);
      }
      case ShapeType::List:
        return list(ref, key);
      case ShapeType::Map:
        return map(ref, key);
      default: {
        auto it = fields_.find(key);
        if (it == fields_.end()) return std::nullopt;
        return scalar_value(it->second, ref, key);
      }
    }
  }

  // Items are numbered from 1: "Name.1", "Name.member.1" or, flattened, "Element.1".
  std::optional<Json> list(const MemberRef& ref, const std::string& key) const {
    // First works out what stands before the item number, then reads items until one is missing.
    // For ec2 that is the key itself ("Name.1"); for query it depends on whether the list is
    // flattened.
    const Shape& shape = *ref.shape;
    std::string item_prefix = key;
    if (!ec2_) {
      if (ref.flattened || shape.flattened) {
        if (!shape.member.location_name.empty()) {
          // A flattened list with a named element swaps the last part of the key for that name:
          // key "A.Items" with element "Item" gives "A.Item.1". Without a name the key stays as it
          // is.
          auto dot = key.rfind('.');
          item_prefix =
              (dot == std::string::npos ? "" : key.substr(0, dot + 1)) + shape.member.location_name;
        }
      } else {
        item_prefix = key + "." +
                      (shape.member.location_name.empty() ? "member" : shape.member.location_name);
      }
    }
    // Tells a list sent as empty from one not sent at all. If a first item is there as well, the
    // items win.
    if (auto it = fields_.find(key);
        it != fields_.end() && it->second.empty() && !has_prefix(item_prefix + ".1")) {
      return Json::array();  // "Name=" is an empty list
    }
    Json out = Json::array();
    // Numbers have to run without a gap: with "Name.1" and "Name.3" the loop ends at 2 and gives
    // one item.
    for (int i = 1;; ++i) {
      auto item = read(shape.member, item_prefix + "." + std::to_string(i));
      if (!item) break;
      out.push_back(std::move(*item));
    }
    // No items means that the member was not sent, so structure leaves it out.
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::optional<Json> map(const MemberRef& ref, const std::string& key) const {
    const Shape& shape = *ref.shape;
    // Entries are numbered from 1, as "Name.entry.1.key" and "Name.entry.1.value", or "Name.1.key"
    // when flattened. The model may rename the key and value parts.
    const std::string entries = (ref.flattened || shape.flattened) ? key : key + ".entry";
    const std::string key_name = shape.key.location_name.empty() ? "key" : shape.key.location_name;
    const std::string value_name =
        shape.value.location_name.empty() ? "value" : shape.value.location_name;
    Json out = Json::object();
    for (int i = 1;; ++i) {
      const std::string entry = entries + "." + std::to_string(i);
      auto k = fields_.find(entry + "." + key_name);
      // The key field decides whether an entry exists, so the first number without one ends the
      // map.
      if (k == fields_.end()) break;
      auto v = read(shape.value, entry + "." + value_name);
      // An entry with a key but no value is kept as null; a repeated key takes the later value.
      out[k->second] = v ? *v : Json(nullptr);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::map<std::string, std::string> fields_;
  bool ec2_;
};

// ---------------------------------------------------------------- REST URI templates

struct Template {
  std::vector<std::string> segments;                          // "{Bucket}", "{Key+}", literals
  std::vector<std::pair<std::string, std::string>> literals;  // "?uploads", "?list-type=2"
};

// Cuts a URI at its question mark: "/{Bucket}/{Key+}?uploads" gives the segments "{Bucket}" and
// "{Key+}" and the literal (uploads, ""). Empty segments are dropped, so a trailing slash in a
// template has no effect.
Template parse_template(const std::string& uri) {
  Template t;
  const auto question = uri.find('?');
  for (const auto& segment : base::split(uri.substr(0, question), '/')) {
    if (!segment.empty()) t.segments.push_back(segment);
  }
  if (question != std::string::npos) {
    for (const auto& item : base::split(uri.substr(question + 1), '&')) {
      if (item.empty()) continue;
      auto eq = item.find('=');
      std::string name = item.substr(0, eq);
      if (name == "x-id") continue;  // an SDK's hint, not something a request must carry
      t.literals.emplace_back(name, eq == std::string::npos ? "" : item.substr(eq + 1));
    }
  }
  return t;
}

bool is_label(const std::string& segment) {
  // More than two characters, so "{}" counts as a literal and the name cut out of a label is not
  // empty.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches a raw request path against a template; the decoded label values, or nothing.
std::optional<std::map<std::string, std::string>> match_path(const Template& t,
                                                             const std::string& path) {
  // Drops one empty part at either end, for the leading and trailing slash. Empty parts in the
  // middle stay and count as segments.
  std::vector<std::string> parts = base::split(path, '/');
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  std::map<std::string, std::string> labels;
  std::size_t i = 0;
  for (const auto& segment : t.segments) {
    // "{Key+}" has to be the last segment of its template, since the return below looks at none
    // after it. It needs at least one path part, so "/bucket" does not match "/{Bucket}/{Key+}".
    if (is_label(segment) && segment[segment.size() - 2] == '+') {
      if (i >= parts.size()) return std::nullopt;
      // The greedy label takes the rest of the path as sent, trailing slash included.
      std::string_view rest(path);
      if (rest.starts_with('/')) rest.remove_prefix(1);
      // Skips the parts already matched, one slash for each. For "/bucket/a/b/" with i = 1,
      // "bucket/a/b/" becomes "a/b/". The check of i against the part count ensures that the
      // slashes are there.
      for (std::size_t k = 0; k < i; ++k) rest.remove_prefix(rest.find('/') + 1);
      labels[segment.substr(1, segment.size() - 3)] = percent_decode(rest, false);
      return labels;
    }
    if (i >= parts.size()) return std::nullopt;
    if (is_label(segment)) {
      // Decoded after the split, so a "%2F" in a label becomes a slash in its value without adding
      // a segment. A "+" stays a plus in a path.
      labels[segment.substr(1, segment.size() - 2)] = percent_decode(parts[i], false);
    } else if (segment != parts[i]) {
      return std::nullopt;
    }
    ++i;
  }
  // Parts left over mean that the path is longer than the template: "/b/k" does not match
  // "/{Bucket}".
  if (i != parts.size()) return std::nullopt;
  return labels;
}

bool has_query(const HttpRequest& request, const std::pair<std::string, std::string>& literal) {
  for (const auto& [name, value] : request.query) {
    // An empty literal value asks just for the name: "uploads" matches with any value, while
    // "list-type=2" needs the value 2.
    if (name == literal.first && (literal.second.empty() || value == literal.second)) return true;
  }
  return false;
}

// The S3 bucket named by a virtual-host address ("bucket.localhost:4566",
// "bucket.s3.us-east-1.amazonaws.com"); empty for path-style addresses.
std::string virtual_host_bucket(const HttpRequest& request) {
  std::string host = base::ascii_lower(request.host);
  // Takes off the port. A host with a "]" is a bracketed IPv6 address, whose colons are not port
  // marks, so it is left alone.
  if (auto colon = host.rfind(':');
      colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  for (const std::string suffix : {".localhost", ".s3.amazonaws.com"}) {
    // Longer than the suffix, so the bucket name is not empty.
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return host.substr(0, host.size() - suffix.size());
    }
  }
  // "bucket.s3.us-east-1.amazonaws.com" gives "bucket". The dot in front of "s3" matters: the
  // path-style host "s3.us-east-1.amazonaws.com" has none and so names no bucket.
  auto at = host.find(".s3.");
  if (at == std::string::npos) at = host.find(".s3-");
  if (at != std::string::npos && host.ends_with(".amazonaws.com")) return host.substr(0, at);
  return {};
}

// How many required query-string members of the operation the request carries; -1 when it
// lacks one.
int required_query_members(const OperationModel& op, const HttpRequest& request) {
  // 0 and -1 mean different things to route_rest: 0 keeps the operation as a candidate, while -1
  // rules it out.
  if (!op.input) return 0;
  int count = 0;
  for (const auto& name : op.input->required) {
    const MemberRef* member = op.input->find_member(name);
    if (!member || member->location != "querystring") continue;
    if (!has_query(request, {member->wire_name(), ""})) return -1;
    ++count;
  }
  return count;
}

// Picks the most specific operation whose method, path, literals and required query members all
// fit. The weights are 1000 for a query literal, 100 for a required query member, 10 for a fixed
// segment and 1 for a label. For "GET /b?uploads" a template "/{Bucket}" scores 1 and
// "/{Bucket}?uploads" scores 1001, so the second wins.
const OperationModel* route_rest(const ServiceModel& service, const HttpRequest& request,
                                 const std::string& path) {
  const OperationModel* best = nullptr;
  int best_score = -1;
  for (const auto& name : service.operation_names()) {
    const OperationModel* op = service.operation(name);
    if (op->http_method != request.method) continue;
    const Template t = parse_template(op->request_uri);
    if (!match_path(t, path)) continue;
    bool literals_present = true;
    for (const auto& literal : t.literals)
      literals_present = literals_present && has_query(request, literal);
    if (!literals_present) continue;
    // Operations on one URI differ by required query members (S3 ListParts' uploadId).
    const int required_query = required_query_members(*op, request);
    if (required_query < 0) continue;
    int score = 1000 * static_cast<int>(t.literals.size()) + 100 * required_query;
    for (const auto& segment : t.segments) score += is_label(segment) ? 1 : 10;
    // A strict comparison, so on a tie the operation listed first stays.
    if (score > best_score) {
      best = op;
      best_score = score;
    }
  }
  return best;
}

std::string action_field(const HttpRequest& request) {
  for (const auto& [name, value] : form_fields(request)) {
    if (name == "Action") return value;
  }
  return {};
}

Route route_in(const ServiceModel& service, const HttpRequest& request) {
  // Starts with no operation, which is how a route says that nothing matched. The action is filled
  // in even then where it can be read, because unknown_action quotes it.
  Route route{&service, nullptr, "", request.path, request.method};
  const std::string& protocol = service.protocol();
  if (protocol == "json") {
    const std::string* target = request.header("X-Amz-Target");
    if (!target) return route;
    const auto dot = target->rfind('.');
    // The target is a prefix, a dot and the operation: "DynamoDB_20120810.ListTables" gives the
    // action "ListTables".
    route.action = dot == std::string::npos ? *target : target->substr(dot + 1);
    // The prefix must be this service's own, so that route_request can go on to another service
    // with the same signing name.
    if (dot != std::string::npos && target->substr(0, dot) == service.target_prefix()) {
      route.operation = service.operation_by_name(route.action);
    }
    return route;
  }
  if (protocol == "query" || protocol == "ec2") {
    route.action = action_field(request);
    route.operation = service.operation_by_name(route.action);
    return route;
  }
  if (service.client_name() == "s3") {
    const std::string bucket = virtual_host_bucket(request);
    // Rewrites a virtual-host address to path style, so one set of templates serves both: bucket
    // "b" with "/k" becomes "/b/k". Later steps must use route.path, not request.path, or the
    // bucket label is lost.
    if (!bucket.empty()) route.path = "/" + bucket + (request.path == "/" ? "" : request.path);
  }
  route.action = request.method + " " + route.path;
  route.operation = route_rest(service, request, route.path);
  return route;
}

// ---------------------------------------------------------------- REST requests

const std::string* header_of(const HttpRequest& request, const std::string& name) {
  return request.header(name);
}

Json rest_header_value(const std::string& text, const MemberRef& ref) {
  // Such a header carries JSON in base64. Text that does not decode as base64 is parsed as JSON
  // directly.
  if (ref.json_value) {
    auto decoded = wire::base64_decode(text);
    try {
      return Json::parse(decoded ? *decoded : text);
    } catch (const Json::exception&) {
      bad_input("SerializationException", "Header " + ref.location_name + " is not a JSON value");
    }
  }
  return scalar_value(text, ref, ref.location_name);
}

Json decode_body(const ServiceModel& service, const MemberRef& ref, const std::string& body) {
  // rest-json bodies are parsed as JSON and the others as XML; `ref` tells the reader which shape
  // to expect. A WireFormatError from either reader is turned into a DecodeError by
  // decode_request.
  if (service.protocol() == "rest-json") {
    Json wire_json;
    try {
      wire_json = Json::parse(body);
    } catch (const Json::exception& e) {
      bad_input("SerializationException", std::string("The request body is not JSON: ") + e.what());
    }
    return wire::read_json(wire_json, ref);
  }
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str(), wire::XML_PARSE_OPTIONS))
    bad_input("MalformedXML", "The XML you provided was not well-formed");
  return wire::read_xml(doc.document_element(), ref);
}

Json decode_rest(const Route& route, const HttpRequest& request) {
  const ServiceModel& service = *route.service;
  const Shape& input = *route.operation->input;
  // Matches again for the label values. route_rest chose the operation with the same template and
  // path, so there is a match and the uses of `labels` below need no test for nothing.
  auto labels = match_path(parse_template(route.operation->request_uri), route.path);
  Json params = Json::object();
  const MemberRef* payload = input.payload.empty() ? nullptr : input.find_member(input.payload);
  if (payload) {
    const ShapeType type = payload->shape->type;
    // A blob or string payload is the body itself, byte for byte, with no base64 or JSON around
    // it.
    if (type == ShapeType::Blob || type == ShapeType::String) {
      if (!request.body.empty()) params[payload->name] = request.body;
    } else if (!request.body.empty()) {
      params[payload->name] = decode_body(service, *payload, request.body);
    }
  } else if (!request.body.empty()) {
    // decode_body takes a member, so the whole input is wrapped in one. Its result replaces params
    // entirely, which is why the body comes before the loop that adds the path, query and header
    // members.
    MemberRef whole;
    whole.shape = &input;
    params = decode_body(service, whole, request.body);
  }
  for (const auto& member : input.members) {
    if (member.location == "uri") {
      if (auto it = labels->find(member.wire_name()); it != labels->end()) {
        params[member.name] = scalar_value(it->second, member, member.wire_name());
      }
    } else if (member.location == "querystring") {
      Json values = Json::array();
      for (const auto& [name, value] : request.query) {
        if (name != member.wire_name()) continue;
        // A list takes the value of each repeat and a scalar takes the first: "id=a&id=b" gives
        // ["a", "b"] or "a". Repeats are parsed for a scalar too, so a malformed second value is
        // still an error.
        values.push_back(member.shape->type == ShapeType::List
                             ? scalar_value(value, member.shape->member, name)
                             : scalar_value(value, member, name));
      }
      if (values.empty()) continue;
      params[member.name] = member.shape->type == ShapeType::List ? values : values[0];
    } else if (member.location == "header") {
      if (const std::string* value = header_of(request, member.wire_name())) {
        params[member.name] = rest_header_value(*value, member);
      }
    } else if (member.location == "headers") {
      // Collects the headers that share a prefix into one map, keyed by the rest of the name in
      // lower case: with the prefix "x-amz-meta-", "X-Amz-Meta-Owner: me" gives {"owner": "me"}. A
      // header that is just the prefix is skipped, as its key would be empty.
      const std::string prefix = base::ascii_lower(member.location_name);
      Json map = Json::object();
      for (const auto& [name, value] : request.headers) {
        const std::string lower = base::ascii_lower(name);
        if (lower.rfind(prefix, 0) == 0 && lower.size() > prefix.size())
          map[lower.substr(prefix.size())] = value;
      }
      if (!map.empty()) params[member.name] = map;
    }
  }
  return params;
}

// ---------------------------------------------------------------- responses

std::string content_type_json(const ServiceModel& service) {
  return "application/x-amz-json-" +
         (service.json_version().empty() ? std::string("1.0") : service.json_version());
}

// pugixml may hand over a document in several pieces, so write appends to the text and does not
// replace it.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

std::string xml_text(pugi::xml_document& doc) {
  StringWriter out;
  // format_raw adds no indentation or line breaks. pugixml still writes the XML declaration first.
  doc.save(out, "", pugi::format_raw);
  // A member of a local object is not moved on return by itself; the move saves copying the whole
  // document.
  return std::move(out.text);
}

std::string header_text(const Json& value, const MemberRef& ref) {
  // The reverse of rest_header_value: JSON goes out as base64 of its text.
  if (ref.json_value) return wire::base64_encode(value.dump());
  return wire::scalar_text(value, ref, "rfc822");
}

// Header, status-code and payload members of a REST output; returns the body members.
Json rest_envelope(const OperationModel& op, const Json& output, HttpResponse& response,
                   const MemberRef*& payload) {
  // Sorts the output by where each member belongs. Names the shape does not know and null values
  // are dropped. `payload` is set for the caller and kept out of the returned body, because
  // encode_rest reads it from the output itself.
  Json body = Json::object();
  const Shape& shape = *op.output;
  payload = shape.payload.empty() ? nullptr : shape.find_member(shape.payload);
  for (const auto& [name, value] : output.items()) {
    const MemberRef* member = shape.find_member(name);
    if (!member || value.is_null()) continue;
    if (member->location == "header") {
      response.headers.emplace_back(member->wire_name(), header_text(value, *member));
    } else if (member->location == "headers" && value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        response.headers.emplace_back(member->location_name + key,
                                      item.is_string() ? item.get<std::string>() : item.dump());
      }
    } else if (member->location == "statusCode") {
      // Replaces the 200 that encode_output started with.
      if (value.is_number_integer()) response.status = value.get<int>();
    } else if (member != payload) {
      body[name] = value;
    }
  }
  return body;
}

void encode_rest(const Route& route, const Json& output, HttpResponse& response) {
  const ServiceModel& service = *route.service;
  const OperationModel& op = *route.operation;
  const bool xml = service.protocol() == "rest-xml";
  if (!op.output) {
    // With no output shape, rest-json still answers with an empty object so that a client can
    // parse it; rest-xml leaves the body empty.
    if (!xml) response.body = "{}";
    return;
  }
  const MemberRef* payload = nullptr;
  const Json body = rest_envelope(op, output, response, payload);
  // A HEAD answer has no body, but its headers carry the result, so this return must come after
  // rest_envelope.
  if (route.request_method == "HEAD") return;
  const bool raw = payload && (payload->shape->type == ShapeType::Blob ||
                               payload->shape->type == ShapeType::String);
  // A Content-Type that came from a header member of the output is kept; the default would
  // otherwise add a second one.
  if (!response.header("Content-Type")) {
    response.headers.emplace_back("Content-Type", raw   ? "application/octet-stream"
                                                  : xml ? "application/xml"
                                                        : "application/json");
  }
  if (payload) {
    auto it = output.find(payload->name);
    // A payload that is absent or null leaves the body empty, with the headers already in place.
    if (it == output.end() || it->is_null()) return;
    if (raw) {
      response.body = it->is_string() ? it->get<std::string>() : it->dump();
    } else if (xml) {
      response.body = wire::xml_document(op.output_root, *it, *payload);
    } else {
      response.body = wire::write_json(*it, *payload).dump();
    }
    return;
  }
  if (!xml) {
    response.body = wire::write_json_structure(body, *op.output).dump();
    return;
  }
  if (op.name == "GetBucketLocation") {
    // S3 answers with the bare element, the region as its text ("" for us-east-1).
    pugi::xml_document doc;
    auto root = doc.append_child("LocationConstraint");
    root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    // Without a region string the element stays empty.
    if (body.contains("LocationConstraint") && body["LocationConstraint"].is_string()) {
      root.text() = body["LocationConstraint"].get<std::string>().c_str();
    }
    response.body = xml_text(doc);
    return;
  }
  // The XML writer takes a member, so the output shape is wrapped in one that has no name and
  // carries the S3 namespace.
  MemberRef whole;
  whole.shape = op.output;
  whole.xml_namespace_uri = "http://s3.amazonaws.com/doc/2006-03-01/";
  response.body = wire::xml_document(op.output_root, body, whole);
}

// Writes the two XML envelopes. For query an operation "X" gives XResponse with XResult around the
// members and the request id in ResponseMetadata; for ec2 the members stand directly under
// XResponse, after requestId.
void encode_xml_output(const Route& route, const Json& output, const std::string& request_id,
                       HttpResponse& response) {
  const ServiceModel& service = *route.service;
  const OperationModel& op = *route.operation;
  const bool ec2 = service.protocol() == "ec2";
  pugi::xml_document doc;
  auto root = doc.append_child((op.name + "Response").c_str());
  root.append_attribute("xmlns") = service.xml_namespace().c_str();
  // An xml_node is a handle and not a copy: `holder` points at the root until it is moved to the
  // result element, and the members are written wherever it points.
  pugi::xml_node holder = root;
  if (ec2) {
    root.append_child("requestId").text() = request_id.c_str();
  } else if (op.output) {
    holder = root.append_child(
        (op.result_wrapper.empty() ? op.name + "Result" : op.result_wrapper).c_str());
  }
  if (op.output) {
    for (const auto& [name, value] : output.items()) {
      const MemberRef* member = op.output->find_member(name);
      if (member && !value.is_null()) wire::write_xml(holder, member->wire_name(), value, *member);
    }
  }
  if (!ec2) {
    root.append_child("ResponseMetadata").append_child("RequestId").text() = request_id.c_str();
  }
  response.headers.emplace_back("Content-Type", "text/xml");
  response.body = xml_text(doc);
}

// Used for errors when no service is known, so that the caller still gets a format it can probably
// read. X-Amz-Target marks json, a POST to "/" is taken as query, and the rest is answered as
// rest-xml.
std::string guess_protocol(const HttpRequest& request) {
  if (request.header("X-Amz-Target")) return "json";
  if (request.method == "POST" && request.path == "/") return "query";
  return "rest-xml";
}

}  // namespace

// Decodes "%41" to "A" and leaves a broken escape as it stands, so "100%" comes back unchanged.
// "+" becomes a space just for forms: "a+b%20c" gives "a b c" with the flag and "a+b c" without
// it.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Both characters were checked to be hex digits, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Gives the services that share a signing name, in the order of known_services, or an empty list
// for an unknown name. The returned reference stays valid for the rest of the run because both the
// map and the empty list are static.
const std::vector<const ServiceModel*>& services_signed_as(std::string_view signing_name) {
  // Grouped once: every request asks, and walking all the models each time costs more than
  // the rest of the routing.
  static const auto by_signing_name = [] {
    // std::less<> allows a lookup by string_view without building a string. The map stores
    // addresses, so it relies on service_model returning references to objects that stay in place.
    std::map<std::string, std::vector<const ServiceModel*>, std::less<>> out;
    for (const auto& name : wire::known_services()) {
      const ServiceModel& service = wire::service_model(name);
      out[service.signing_name()].push_back(&service);
    }
    return out;
  }();
  static const std::vector<const ServiceModel*> none;
  auto it = by_signing_name.find(signing_name);
  return it == by_signing_name.end() ? none : it->second;
}

// Tries the candidates in order and takes the first that knows the operation. If none does, the
// first candidate's route is returned, so that the error can be written in that service's
// protocol. With no candidates the service is null too.
Route route_request(const std::vector<const ServiceModel*>& candidates,
                    const HttpRequest& request) {
  Route first{nullptr, nullptr, "", request.path, request.method};
  for (const ServiceModel* service : candidates) {
    Route route = route_in(*service, request);
    if (route.operation) return route;
    if (!first.service) first = route;
  }
  return first;
}

// Chooses the error code by protocol. A route without a service has an empty protocol and gets the
// InvalidAction answer.
ErrorSpec unknown_action(const Route& route) {
  const std::string protocol = route.service ? route.service->protocol() : "";
  if (protocol == "json" || protocol == "rest-json") {
    return {"UnknownOperationException", "Unknown operation " + route.action, 400};
  }
  if (protocol == "rest-xml") {
    return {"InvalidRequest", "The requested operation is not supported: " + route.action, 400};
  }
  return {"InvalidAction", "The action " + route.action + " is not valid for this web service.",
          400};
}

Json decode_request(const Route& route, const HttpRequest& request) {
  const ServiceModel& service = *route.service;
  const OperationModel& op = *route.operation;
  if (!op.input) return Json::object();
  const std::string& protocol = service.protocol();
  // Turns a WireFormatError from the readers into a DecodeError with the code that fits the
  // protocol. A DecodeError thrown by bad_input inside the block is not caught here and passes
  // through.
  try {
    if (protocol == "query" || protocol == "ec2") {
      return FormReader(form_fields(request), protocol == "ec2").structure(*op.input, "");
    }
    if (protocol == "json") {
      // An empty body stands for no parameters; parsing it as JSON would fail.
      if (request.body.empty()) return Json::object();
      Json body;
      try {
        body = Json::parse(request.body);
      } catch (const Json::exception& e) {
        bad_input("SerializationException",
                  std::string("The request body is not JSON: ") + e.what());
      }
      return wire::read_json_structure(body, *op.input);
    }
    return decode_rest(route, request);
  } catch (const wire::WireFormatError& e) {
    bad_input(protocol == "json" || protocol == "rest-json" ? "SerializationException"
                                                            : "ValidationError",
              e.what());
  }
}

HttpResponse encode_output(const Route& route, const Json& output, const std::string& request_id) {
  HttpResponse response;
  // Success by default; a statusCode member of a REST output may replace it.
  response.status = 200;
  const ServiceModel& service = *route.service;
  const std::string& protocol = service.protocol();
  if (protocol == "query" || protocol == "ec2") {
    encode_xml_output(route, output, request_id, response);
  } else if (protocol == "json") {
    response.headers.emplace_back("Content-Type", content_type_json(service));
    response.body = route.operation->output
                        ? wire::write_json_structure(output, *route.operation->output).dump()
                        : std::string("{}");
  } else {
    encode_rest(route, output, response);
  }
  // S3-style services name this header differently from the rest. The query and ec2 bodies carry
  // the same id as well.
  response.headers.emplace_back(protocol == "rest-xml" ? "x-amz-request-id" : "x-amzn-RequestId",
                                request_id);
  return response;
}

HttpResponse encode_error(const ServiceModel* service, const std::string& operation,
                          const ErrorSpec& error, const std::string& request_id,
                          const HttpRequest& request) {
  (void)operation;
  HttpResponse response;
  response.status = error.status;
  // The service may be null, when the request matched none; the format is then guessed from the
  // request.
  const std::string protocol = service ? service->protocol() : guess_protocol(request);
  pugi::xml_document doc;
  if (protocol == "json" || protocol == "rest-json") {
    response.headers.emplace_back("Content-Type", protocol == "json" && service
                                                      ? content_type_json(*service)
                                                      : std::string("application/json"));
    response.headers.emplace_back("x-amzn-RequestId", request_id);
    // Gives rest-json clients the error code in a header as well as in the "__type" field of the
    // body.
    if (protocol == "rest-json") response.headers.emplace_back("x-amzn-ErrorType", error.code);
    response.body = Json{{"__type", error.code}, {"message", error.message}}.dump();
    return response;
  }
  if (protocol == "ec2") {
    auto root = doc.append_child("Response");
    auto e = root.append_child("Errors").append_child("Error");
    e.append_child("Code").text() = error.code.c_str();
    e.append_child("Message").text() = error.message.c_str();
    root.append_child("RequestID").text() = request_id.c_str();
  } else if (protocol == "query") {
    auto root = doc.append_child("ErrorResponse");
    if (service) root.append_attribute("xmlns") = service->xml_namespace().c_str();
    auto e = root.append_child("Error");
    // The Type says whose fault the error is: "Receiver" for a status of 500 or more and "Sender"
    // for anything below.
    e.append_child("Type").text() = error.status >= 500 ? "Receiver" : "Sender";
    e.append_child("Code").text() = error.code.c_str();
    e.append_child("Message").text() = error.message.c_str();
    root.append_child("RequestId").text() = request_id.c_str();
  } else {
    // rest-xml errors have a bare Error element as their root, with no wrapper around it.
    auto root = doc.append_child("Error");
    root.append_child("Code").text() = error.code.c_str();
    root.append_child("Message").text() = error.message.c_str();
    root.append_child("RequestId").text() = request_id.c_str();
    response.headers.emplace_back("x-amz-request-id", request_id);
  }
  response.headers.emplace_back("Content-Type",
                                protocol == "rest-xml" ? "application/xml" : "text/xml");
  // An answer to HEAD may not carry a body, so the client has just the status and the headers to
  // go by.
  if (request.method != "HEAD") response.body = xml_text(doc);
  return response;
}

}  // namespace tallymere::fakeaws
