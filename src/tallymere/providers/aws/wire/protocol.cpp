/*
 * Turns an operation call into an HTTP request and the HTTP answer back into JSON, guided by the
 * service model. On the way out the parameters are validated, given idempotency tokens and handed
 * to the serialiser of the service's protocol, which fills one HttpRequest. On the way back
 * read_answer raises the service's own errors first and then runs a body reader. The readers
 * report an unreadable body as WireFormatError, which read_answer turns into an AwsError of kind
 * "ResponseParserError". XML nodes are handles into a pugixml document, so whatever owns the
 * document must outlive their use.
 */
#include "tallymere/providers/aws/wire/protocol.h"

#include <pugixml.hpp>

#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/json_builder.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/json_codec.h"
#include "tallymere/providers/aws/wire/query_codec.h"
#include "tallymere/providers/aws/wire/validation.h"
#include "tallymere/providers/aws/wire/values.h"
#include "tallymere/providers/aws/wire/xml_codec.h"

namespace tallymere::providers::aws::wire {
namespace {

// ---------------------------------------------------------------- requests

// The parameters with a fresh token for every idempotency-token member left out.
Json with_idempotency_tokens(const Json& params, const Shape* input) {
  if (input == nullptr) return params;
  Json out = params;
  // Looks at the top-level members; a key the caller gave keeps its value. The token is part of
  // the finished request, so resending the same HttpRequest repeats it, while another
  // serialize_request call makes a new one.
  for (const auto& member : input->members)
    if (member.idempotency_token && !out.contains(member.name))
      out[member.name] = base::new_uuid4();
  return out;
}

// dump() throws type_error for a string that is not valid UTF-8. It becomes a ValueError, so the
// caller sees a parameter problem and not an error of the JSON library.
std::string json_text(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::type_error&) {
    throw ValueError("Parameter validation failed:\nParameters hold text that is not valid UTF-8");
  }
}

// The path set here, base path plus "/", is the one the query and json protocols keep;
// serialize_rest replaces it with the rendered URI.
HttpRequest start_request(const RequestTarget& target) {
  HttpRequest request;
  request.scheme = target.scheme;
  request.host = target.host;
  request.path = target.base_path + "/";
  return request;
}

// Both form protocols send everything in the body. Action and Version lead the pairs and
// write_query_structure appends the parameters in the protocol's dialect; an operation without
// input sends just those two pairs.
void serialize_query(const ServiceModel& service, const OperationModel& op, const Json& params,
                     HttpRequest& request) {
  FormPairs pairs = {{"Action", op.name}, {"Version", service.api_version()}};
  if (op.input)
    write_query_structure(params, *op.input, "",
                          service.protocol() == "ec2" ? QueryDialect::Ec2 : QueryDialect::Query,
                          pairs);
  request.method = "POST";
  request.set_header("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = form_encode(pairs);
}

// The path does not tell operations apart, so X-Amz-Target does: prefix "DynamoDB_20120810" and
// operation "Query" give "DynamoDB_20120810.Query". An operation without input still sends an
// empty JSON object.
void serialize_json(const ServiceModel& service, const OperationModel& op, const Json& params,
                    HttpRequest& request) {
  request.method = "POST";
  request.set_header("X-Amz-Target", service.target_prefix() + "." + op.name);
  request.set_header("Content-Type", "application/x-amz-json-" + (service.json_version().empty()
                                                                      ? std::string("1.0")
                                                                      : service.json_version()));
  request.body = op.input ? json_text(write_json_structure(params, *op.input)) : "{}";
}

// S3 puts a bucket in the host name only when it is a valid DNS label without dots.
bool virtual_host_bucket(std::string_view bucket) {
  // "my.bucket" is refused because a wildcard TLS certificate covers a single label, and "Logs"
  // because host names do not distinguish case. Refused buckets stay in the path.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return bucket.front() != '-' && bucket.back() != '-';
}

// "/{Bucket}/{Key+}" with the members' values, percent-encoded ("+" labels keep "/").
std::string render_uri(const std::string& uri_template, const Json& params, const Shape& input) {
  // Copies the text between labels as it stands and replaces the labels from left to right. With
  // Bucket "logs" and Key "a/b", "/{Bucket}/{Key+}" becomes "/logs/a/b"; without the "+" the slash
  // inside the key would be encoded.
  std::string out;
  std::size_t pos = 0;
  while (pos < uri_template.size()) {
    std::size_t open = uri_template.find('{', pos);
    if (open == std::string::npos) {
      out += uri_template.substr(pos);
      break;
    }
    std::size_t close = uri_template.find('}', open);
    if (close == std::string::npos) throw ValueError("bad URI template " + uri_template);
    out += uri_template.substr(pos, open - pos);
    std::string label = uri_template.substr(open + 1, close - open - 1);
    bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    for (const auto& member : input.members) {
      // The label is compared with the wire name, but the parameters are keyed by API member name,
      // hence the second lookup.
      if (member.location != "uri" || member.wire_name() != label) continue;
      if (auto it = params.find(member.name); it != params.end())
        out += uri_encode(scalar_text(*it, member, "iso8601"), greedy);
    }
    pos = close + 1;
  }
  return out;
}

std::string header_text(const Json& value, const MemberRef& member) {
  // This test comes first because a JSON document may itself be an array and must go out whole,
  // not as a comma-separated list. Timestamps default to rfc822 in headers, against iso8601 in
  // paths and query strings.
  if (member.json_value) return base64_encode(json_text(value));
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : value)
      items.push_back(scalar_text(item, member.shape->member, "rfc822"));
    return base::join(items, ",");
  }
  return scalar_text(value, member, "rfc822");
}

void add_query_member(const Json& value, const MemberRef& member, HttpRequest& request) {
  const std::string& name = member.wire_name();
  // A map supplies its own parameter names: {"tag": ["a", "b"]} adds tag=a and tag=b, and the
  // member's wire name is not used. A list repeats the wire name for each element, so an empty
  // list adds nothing.
  if (member.shape->type == ShapeType::Map) {
    for (const auto& [key, item] : value.items()) {
      if (item.is_array())
        for (const auto& each : item)
          request.query.emplace_back(
              key, scalar_text(each, member.shape->value.shape->member, "iso8601"));
      else
        request.query.emplace_back(key, scalar_text(item, member.shape->value, "iso8601"));
    }
  } else if (member.shape->type == ShapeType::List) {
    for (const auto& item : value)
      request.query.emplace_back(name, scalar_text(item, member.shape->member, "iso8601"));
  } else {
    request.query.emplace_back(name, scalar_text(value, member, "iso8601"));
  }
}

bool is_raw_payload(const Shape& shape) {
  return shape.type == ShapeType::Blob || shape.type == ShapeType::String;
}

std::string rest_body(const ServiceModel& service, const Json& params, const Shape& input,
                      bool& json_body) {
  // A payload member is the whole body, raw or serialised. Without one, the members that have no
  // location form a document, and if there are none the body is empty. json_body comes back true
  // when JSON text was written, which the caller needs for the default content type.
  bool xml = service.protocol() == "rest-xml";
  json_body = false;
  if (!input.payload.empty()) {
    const MemberRef* payload = input.find_member(input.payload);
    auto value = params.find(input.payload);
    if (payload == nullptr) return "";
    if (is_raw_payload(*payload->shape))
      return value == params.end() ? "" : value->get<std::string>();
    if (value == params.end()) return "";
    json_body = !xml;
    return xml ? xml_document(payload->wire_name(), *value, *payload)
               : json_text(write_json(*value, *payload));
  }
  Json body = Json::object();
  bool has_body_members = false;
  for (const auto& member : input.members) {
    if (!member.location.empty()) continue;
    has_body_members = true;
    if (auto it = params.find(member.name); it != params.end()) body[member.name] = *it;
  }
  if (!has_body_members) return "";
  if (xml) {
    // With no body member given, XML sends no body at all, whereas JSON goes on to serialise the
    // empty object.
    if (body.empty()) return "";
    MemberRef root;
    root.shape = &input;
    return xml_document(input.name, body, root);
  }
  json_body = true;
  return json_text(write_json_structure(body, input));
}

void serialize_rest(const ServiceModel& service, const OperationModel& op, const Json& params,
                    const RequestTarget& target, HttpRequest& request) {
  // Stands in for the input of an operation that takes none, so the code below needs no null
  // checks: without members, no label, header or body field can match.
  static const Shape empty_shape = [] {
    Shape shape;
    shape.type = ShapeType::Structure;
    return shape;
  }();
  const Shape& input = op.input ? *op.input : empty_shape;
  request.method = op.http_method;

  std::string uri_template = op.request_uri;
  std::string static_query;
  // The fixed query is cut off before the labels are filled in, so text from a parameter cannot be
  // mistaken for it. "/{Bucket}?uploads" leaves the template "/{Bucket}" and the static query
  // "uploads".
  if (auto q = uri_template.find('?'); q != std::string::npos) {
    static_query = uri_template.substr(q + 1);
    uri_template.resize(q);
  }
  std::string path = render_uri(uri_template, params, input);
  for (const auto& item : base::split(static_query, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    // "uploads" has no "=" and becomes the pair "uploads" and empty text; "list-type=2" becomes
    // "list-type" and "2".
    request.query.emplace_back(item.substr(0, eq),
                               eq == std::string::npos ? "" : item.substr(eq + 1));
  }

  // S3 virtual-host addressing moves the bucket from the path to the host.
  if (target.s3_virtual_host && params.contains("Bucket") && params["Bucket"].is_string()) {
    const std::string& bucket = params["Bucket"].get_ref<const std::string&>();
    // With bucket "logs" and path "/logs/a.txt" the prefix is "/logs" and the next character is
    // "/", so the host gains "logs." and the path becomes "/a.txt". The test of that character
    // makes the prefix end at a segment boundary. A path of just "/logs" would leave nothing,
    // hence the "/".
    std::string prefix = "/" + uri_encode(bucket);
    if (virtual_host_bucket(bucket) && path.compare(0, prefix.size(), prefix) == 0 &&
        (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      request.host = bucket + "." + target.host;
      path = path.substr(prefix.size());
      if (path.empty()) path = "/";
    }
  }
  request.path = target.base_path + path;

  for (const auto& [name, value] : params.items()) {
    const MemberRef* member = input.find_member(name);
    if (member == nullptr || value.is_null()) continue;
    // Members located in the URI or the body match none of these branches; render_uri and
    // rest_body deal with them.
    if (member->location == "querystring") {
      add_query_member(value, *member, request);
    } else if (member->location == "header") {
      // An empty list would otherwise go out as a header with an empty value.
      if (value.is_array() && value.empty()) continue;
      request.set_header(member->wire_name(), header_text(value, *member));
    } else if (member->location == "headers") {
      for (const auto& [key, item] : value.items())
        request.set_header(member->wire_name() + key,
                           scalar_text(item, member->shape->value, "rfc822"));
    }
  }
  bool json_body = false;
  request.body = rest_body(service, params, input, json_body);
  // Runs after the headers are set, so a content type given as a parameter wins over the default.
  if (json_body && !request.header("Content-Type"))
    request.set_header("Content-Type", "application/json");
}

// ---------------------------------------------------------------- responses

// The value of a JSON text of an answer (a body, a document in a header).
Json read_json_text(std::string_view text) {
  // The builder collects the value from parser events. Both ways to fail, the parser's exceptions
  // and the ValueError for deep nesting, become WireFormatError, the one type that json_error and
  // read_answer catch.
  base::JsonBuilder wire;
  try {
    Json::sax_parse(text, &wire);
  } catch (const Json::exception& e) {  // bad text, or a number beyond a double (1e999)
    throw WireFormatError(std::string("invalid JSON: ") + e.what());
  } catch (const ValueError& e) {  // nested too deep
    throw WireFormatError(std::string("JSON ") + e.what());
  }
  return wire.take();
}

// What a failed answer says about itself, filled by xml_error or json_error. An empty code means
// the answer named none, and raise_service_error then puts the HTTP status in its place.
struct ErrorInfo {
  std::string code;
  std::string message;
  Json extra = Json::object();  // further fields of an XML error body
  std::string request_id;
};

// Gives a message to error answers that bring no text, such as those to HEAD requests, which have
// no body. A status outside the table gives an empty message.
std::string reason_phrase(int status) {
  static const std::map<int, const char*> phrases = {
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

bool has_element_child(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) return true;
  return false;
}

// The lenient counterpart of parse_xml_body: bad XML or a missing root gives false instead of
// throwing, so a broken error page still ends as a service error with its HTTP status.
bool load_xml(pugi::xml_document& doc, const std::string& body) {
  return doc.load_buffer(body.data(), body.size(), XML_PARSE_OPTIONS).status == pugi::status_ok &&
         doc.document_element();
}

// <Error> as the root (S3), under the root (query) or under <Errors> (ec2).
pugi::xml_node find_error_node(const pugi::xml_document& doc) {
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) == "Error") return root;
  if (pugi::xml_node error = root.child("Error")) return error;
  // pugixml returns a null node for a missing child and accepts calls on it, so the chain needs no
  // checks. Read from a null node, the code and message are empty strings.
  return root.child("Errors").child("Error");
}

ErrorInfo xml_error(const std::string& body) {
  ErrorInfo info;
  pugi::xml_document doc;
  if (!load_xml(doc, body)) return info;
  pugi::xml_node error = find_error_node(doc);
  info.code = error.child("Code").text().get();
  info.message = error.child("Message").text().get();
  // Leaf elements beside the code and message are kept as extra fields, for instance BucketName in
  // an S3 error. Because Code and Message are skipped, merging the extra fields later cannot
  // overwrite them.
  for (pugi::xml_node child : error.children()) {
    std::string_view name = child.name();
    if (child.type() != pugi::node_element || name == "Code" || name == "Message" ||
        has_element_child(child))
      continue;
    if (name == "RequestId" || name == "RequestID")
      info.request_id = child.text().get();
    else
      info.extra[std::string(name)] = child.text().get();
  }
  return info;
}

// JSON errors name their code in the x-amzn-ErrorType header or the body's "__type" /
// "code" ("prefix#Code:detail" forms are cut down to "Code").
ErrorInfo json_error(const HttpResponse& response) {
  ErrorInfo info;
  Json body;
  try {
    body = read_json_text(response.body);
  } catch (const WireFormatError&) {
    // A body that is not JSON (a proxy's page) names no code: the status stands for it.
  }
  if (!body.is_object()) body = Json::object();
  std::string code;
  if (const std::string* header = response.header("x-amzn-ErrorType")) code = *header;
  for (const char* key : {"__type", "code", "Code"})
    if (code.empty() && body.contains(key) && body[key].is_string())
      code = body[key].get<std::string>();
  // The colon is cut before the hash: "ns#NotFound:see#2" becomes "ns#NotFound" and then
  // "NotFound". In the other order the last "#" would be the one in the detail and leave "2".
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  info.code = code;
  for (const char* key : {"message", "Message", "errorMessage"})
    if (info.message.empty() && body.contains(key) && body[key].is_string())
      info.message = body[key].get<std::string>();
  return info;
}

// Sets `key` of an object without copying its other members. A full ordered_json object
// grows by copying every member (a member's key is const, so moving it could throw), which
// for a parsed page means copying the whole page; here the members move to a larger one.
void set_member(Json& object, const std::string& key, Json value) {
  // The append at the end does not look for an equal key, so an existing one has to be replaced
  // here or the object would hold the key twice.
  if (auto it = object.find(key); it != object.end()) {
    *it = std::move(value);
    return;
  }
  auto& members = object.get_ref<Json::object_t&>();
  // Room is reserved before the moves, so the new vector does not itself grow and copy while it is
  // being filled.
  if (members.size() == members.capacity()) {
    Json::object_t grown;
    grown.reserve(members.size() + 1);
    for (auto& [name, item] : members) grown.emplace_back(name, std::move(item));
    members.swap(grown);
  }
  members.emplace_back(key, std::move(value));
}

Json response_metadata(const HttpResponse& response) {
  Json meta = Json::object();
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id"})
    if (const std::string* id = response.header(name); id && !meta.contains("RequestId"))
      meta["RequestId"] = *id;
  meta["HTTPStatusCode"] = response.status;
  Json headers = Json::object();
  // Lower-cased names can be looked up without knowing the server's spelling; of two headers with
  // the same name the later one stays.
  for (const auto& [name, value] : response.headers) headers[base::ascii_lower(name)] = value;
  meta["HTTPHeaders"] = std::move(headers);
  return meta;
}

[[noreturn]] void raise_service_error(const ServiceModel& service, const OperationModel& op,
                                      const HttpResponse& response) {
  bool xml = service.protocol() == "query" || service.protocol() == "ec2" ||
             service.protocol() == "rest-xml";
  ErrorInfo info = xml ? xml_error(response.body) : json_error(response);
  // A 404 without a body gives code "404" and message "Not Found". A message that the body did
  // carry is kept.
  if (info.code.empty()) {
    info.code = std::to_string(response.status);
    if (info.message.empty()) info.message = reason_phrase(response.status);
  }
  Json error = {{"Code", info.code}, {"Message", info.message}};
  for (const auto& [key, value] : info.extra.items()) error[key] = value;
  Json meta = response_metadata(response);
  // An id from the headers wins over the one in the XML error.
  if (!meta.contains("RequestId") && !info.request_id.empty()) meta["RequestId"] = info.request_id;
  Json parsed = {{"Error", std::move(error)}, {"ResponseMetadata", std::move(meta)}};
  // The kind can differ from the code: "DBInstanceNotFound" on rds is raised as
  // "DBInstanceNotFoundFault". A code the model does not know is raised as "ClientError", with the
  // code itself still in the error.
  std::string kind = service.exception_for_code(info.code);
  throw AwsError(kind.empty() ? "ClientError" : kind, info.code, info.message, op.name,
                 response.status, std::move(parsed));
}

// S3 can answer 200 with an <Error> document (copies, multipart completion).
bool is_error_in_ok_body(const ServiceModel& service, const OperationModel& op,
                         const HttpResponse& response) {
  // The plain text search spares ordinary answers a second parse. A hit is no proof, since the
  // text may sit deeper in the document, so the root element decides below.
  if (service.protocol() != "rest-xml" || response.body.find("<Error>") == std::string::npos)
    return false;
  // A raw payload is the caller's own data: a stored object that happens to be an error document
  // is a good answer.
  if (op.output && !op.output->payload.empty()) {
    const MemberRef* payload = op.output->find_member(op.output->payload);
    if (payload && is_raw_payload(*payload->shape)) return false;
  }
  pugi::xml_document doc;
  return load_xml(doc, response.body) && std::string_view(doc.document_element().name()) == "Error";
}

pugi::xml_node parse_xml_body(pugi::xml_document& doc, const std::string& body) {
  pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size(), XML_PARSE_OPTIONS);
  if (result.status != pugi::status_ok)
    throw WireFormatError(std::string("invalid XML: ") + result.description());
  if (!doc.document_element()) throw WireFormatError("XML without a root element");
  return doc.document_element();
}

bool blank(const std::string& body) {
  return body.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The root element of an XML answer, which must be the operation's: a page from a proxy or
// another operation's answer is not an empty one.
pugi::xml_node answer_root(pugi::xml_document& doc, const std::string& body,
                           const OperationModel& op) {
  pugi::xml_node root = parse_xml_body(doc, body);
  std::string_view name = root.name();
  // A namespace prefix does not count in the comparison: "ns:Result" is taken as "Result".
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (!op.output_root.empty() && name != op.output_root)
    throw WireFormatError("the answer is a <" + std::string(root.name()) + "> document, not <" +
                          op.output_root + ">");
  return root;
}

// The element of a query or ec2 answer that holds the output's members; null when the answer
// holds none (a blank body, no result element).
pugi::xml_node query_result(pugi::xml_document& doc, const OperationModel& op,
                            const std::string& body, bool ec2) {
  if (blank(body)) return {};
  pugi::xml_node node = answer_root(doc, body, op);
  // An ec2 answer has its members right under the root; a query answer has them one level down, in
  // the wrapper.
  if (!ec2 && !op.result_wrapper.empty()) node = node.child(op.result_wrapper.c_str());
  return node;
}

Json parse_query_body(const OperationModel& op, const std::string& body, bool ec2) {
  pugi::xml_document doc;
  pugi::xml_node node = query_result(doc, op, body, ec2);
  return node ? read_xml_structure(node, *op.output) : Json::object();
}

// A JSON answer must be the operation's: an object that holds members, none of which the
// output's body has (a sign-in page's {"message": ...}), would read as an answer with every
// member absent. An empty object is an answer with nothing in it, and an output whose body
// has no members (all of them headers) cannot be told from another.
void require_output_member(const Json& wire, const Shape& shape) {
  if (!wire.is_object() || wire.empty()) return;
  bool body_members = false;
  for (const auto& member : shape.members) {
    if (!member.location.empty()) continue;
    // One known member is enough, so fields newer than the model do no harm: for an output with
    // NextToken, {"NextToken": "x", "New": 1} passes while {"New": 1} throws.
    if (wire.contains(member.wire_name())) return;
    body_members = true;
  }
  if (body_members)
    throw WireFormatError("the answer holds none of the members of " +
                          (shape.name.empty() ? std::string("the output") : shape.name));
}

Json parse_json_body(const Shape& shape, const std::string& body) {
  if (blank(body)) return Json::object();
  const Json wire = read_json_text(body);
  require_output_member(wire, shape);
  return read_json_structure(wire, shape);
}

// A header value of the given member: timestamps, numbers, booleans, JSON documents, lists.
Json header_value(const std::string& text, const MemberRef& member) {
  if (member.json_value) {
    // Undoes header_text: base64 first, then the JSON inside.
    auto decoded = base64_decode(text);
    if (!decoded) throw WireFormatError("header " + member.wire_name() + " is not base64 text");
    return read_json_text(*decoded);
  }
  switch (member.shape->type) {
    case ShapeType::Timestamp:
      if (auto at = parse_timestamp(text)) return *at;
      return text;  // free text in date headers ("Expires") stays as sent
    case ShapeType::List: {
      Json items = Json::array();
      for (const auto& item : base::split(text, ',')) items.push_back(base::trim(item));
      return items;
    }
    case ShapeType::Integer:
    case ShapeType::Long:
      // Unlike a date, a number that does not parse is an error, since callers count on the type.
      if (auto n = parse_integer(base::trim(text))) return *n;
      throw WireFormatError("header " + member.wire_name() + " is not an integer: " + text);
    case ShapeType::Float:
    case ShapeType::Double:
      if (auto x = parse_real(base::trim(text))) return *x;
      throw WireFormatError("header " + member.wire_name() + " is not a number: " + text);
    case ShapeType::Boolean:
      return base::ascii_lower(text) == "true";
    default:
      return text;
  }
}

// The body of a rest-xml answer as the output's body members.
Json rest_xml_body(const OperationModel& op, const Shape& shape, const std::string& body) {
  if (blank(body)) return Json::object();
  pugi::xml_document doc;
  pugi::xml_node root = answer_root(doc, body, op);
  // A bare value as the whole document (GetBucketLocation's <LocationConstraint>).
  std::size_t bare = shape.xml_member_index(root.name());
  // A root that names a string member and holds no elements is that member's value; with an
  // element inside it is read as an ordinary structure. Empty text becomes null, not an empty
  // string.
  if (bare != Shape::npos && shape.members[bare].shape->type == ShapeType::String &&
      !has_element_child(root)) {
    const char* text = root.text().get();
    return {{shape.members[bare].name, *text ? Json(text) : Json()}};
  }
  return read_xml_structure(root, shape);
}

Json parse_rest(const ServiceModel& service, const OperationModel& op,
                const HttpResponse& response) {
  const Shape& shape = *op.output;
  bool xml = service.protocol() == "rest-xml";
  Json body = Json::object();
  const MemberRef* payload = shape.payload.empty() ? nullptr : shape.find_member(shape.payload);
  // Without a payload member the document holds the output's members; with one, the body is that
  // member's value, either raw or as a document of its own.
  if (payload == nullptr) {
    body = xml ? rest_xml_body(op, shape, response.body) : parse_json_body(shape, response.body);
  } else if (is_raw_payload(*payload->shape)) {
    // There is no blank test here: an empty object, or one made of spaces, is a value in its own
    // right.
    body[payload->name] = response.body;
  } else if (!blank(response.body)) {
    if (xml) {
      pugi::xml_document doc;
      body[payload->name] = read_xml(answer_root(doc, response.body, op), *payload);
    } else {
      body[payload->name] = parse_json_body(*payload->shape, response.body);
    }
  }
  // Sized once (with room for the metadata) so that no member is copied as it grows.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(shape.members.size() + 1);
  // Follows the model's order. Appending does not search for duplicates, so it relies on member
  // names being unique within the shape, as does moving a value out of body. Members the answer
  // lacks get no entry, apart from header maps, which are present even when empty.
  for (const auto& member : shape.members) {
    if (member.location == "header") {
      if (const std::string* text = response.header(member.wire_name()))
        members.emplace_back(member.name, header_value(*text, member));
    } else if (member.location == "headers") {
      Json map = Json::object();
      std::string prefix = base::ascii_lower(member.wire_name());
      // The prefix is matched without regard to case but the key keeps the server's spelling:
      // "X-Amz-Meta-Owner" with prefix "x-amz-meta-" gives "Owner".
      for (const auto& [name, value] : response.headers)
        if (base::ascii_lower(name).rfind(prefix, 0) == 0) map[name.substr(prefix.size())] = value;
      members.emplace_back(member.name, std::move(map));
    } else if (member.location == "statusCode") {
      members.emplace_back(member.name, response.status);
    } else if (auto it = body.find(member.name); it != body.end()) {
      members.emplace_back(member.name, std::move(*it));
    }
  }
  return out;
}

// A body the operation's answer must hold but does not (a 204 answer has none by definition).
void check_document(const OperationModel& op, const HttpResponse& response) {
  if (op.document_required && response.status != 204 && blank(response.body))
    throw WireFormatError("the body is empty");
}

Json parse_body(const ServiceModel& service, const OperationModel& op,
                const HttpResponse& response) {
  // Without an output the body is not looked at, whatever it holds.
  if (!op.output) return Json::object();
  check_document(op, response);
  const std::string& protocol = service.protocol();
  if (protocol == "query" || protocol == "ec2")
    return parse_query_body(op, response.body, protocol == "ec2");
  if (protocol == "json") return parse_json_body(*op.output, response.body);
  // This is the way for rest-json and rest-xml; serialize_request refuses protocols other than the
  // five.
  return parse_rest(service, op, response);
}

// What `read_body` makes of an answer, after the service's error of a failed one is raised;
// a body that does not fit the output is the ResponseParserError naming the operation.
template <typename ReadBody>
auto read_answer(const ServiceModel& service, const OperationModel& operation,
                 const HttpResponse& response, ReadBody&& read_body) {
  // Redirects and 304 carry no output to read, so they are raised like errors. This stands before
  // the try block, and the service's own error leaves unchanged.
  if (response.status >= 300 || is_error_in_ok_body(service, operation, response))
    raise_service_error(service, operation, response);
  try {
    return read_body();
  } catch (const WireFormatError& e) {
    throw AwsError("ResponseParserError", "",
                   "Unable to parse the " + operation.name + " response (HTTP " +
                       std::to_string(response.status) + "): " + e.what(),
                   operation.name, response.status);
  }
}

}  // namespace

HttpRequest serialize_request(const ServiceModel& service, const OperationModel& operation,
                              const Json& given, const RequestTarget& target) {
  // Null means no parameters. The conditional yields a temporary in both cases, and binding it to
  // the reference keeps it alive until the function returns.
  const Json& raw = given.is_null() ? Json::object() : given;
  // Checks what the caller gave, before tokens are added and before the serialisers take the
  // values apart.
  validate_params(raw, operation.input);
  Json params = with_idempotency_tokens(raw, operation.input);
  HttpRequest request = start_request(target);
  const std::string& protocol = service.protocol();
  if (protocol == "query" || protocol == "ec2") {
    serialize_query(service, operation, params, request);
  } else if (protocol == "json") {
    serialize_json(service, operation, params, request);
  } else if (protocol == "rest-json" || protocol == "rest-xml") {
    serialize_rest(service, operation, params, target, request);
  } else {
    throw ValueError("unsupported AWS protocol \"" + protocol + "\" of service " +
                     service.client_name());
  }
  return request;
}

Json parse_response(const ServiceModel& service, const OperationModel& operation,
                    const HttpResponse& response) {
  Json out = read_answer(service, operation, response,
                         [&] { return parse_body(service, operation, response); });
  // Comes after the body is read and replaces a member of the same name. parse_rest has reserved a
  // place for it, so REST answers do not grow here.
  set_member(out, "ResponseMetadata", response_metadata(response));
  return out;
}

MetricDatapoints parse_datapoints_response(const ServiceModel& service,
                                           const OperationModel& operation,
                                           const HttpResponse& response) {
  // A query answer can be read straight from the XML, without building the whole answer as JSON;
  // other answers go through parse_response first.
  if (service.protocol() != "query" || !operation.output)
    return datapoints_from_answer(parse_response(service, operation, response));
  // Keeps the order of parse_response: service errors, then a missing document, then the root
  // element. The XML document lives inside the lambda, so the datapoints are built before it
  // returns. Without a result element the set is empty.
  return read_answer(service, operation, response, [&] {
    check_document(operation, response);
    pugi::xml_document doc;
    pugi::xml_node result = query_result(doc, operation, response.body, false);
    return result ? read_xml_datapoints(result, *operation.output) : MetricDatapoints{};
  });
}

}  // namespace tallymere::providers::aws::wire
