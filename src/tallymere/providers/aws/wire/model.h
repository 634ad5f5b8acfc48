// AWS service models (the official service definitions, embedded at build time): services,
// operations, shapes and paginators, looked up by the SDK client name ("ec2", "elbv2").
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::providers::aws::wire {

enum class ShapeType {
  Structure,
  List,
  Map,
  String,
  Integer,
  Long,
  Float,
  Double,
  Boolean,
  Timestamp,
  Blob
};

struct Shape;

// Maps names to positions with a hash that reads only a name's length and ends (XML element
// names are looked up once per element of every response).
class NameIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Builds the index of `names`; the position of names[i] is i (the first of duplicates wins).
  void assign(const std::vector<std::string>& names);
  std::size_t find(const char* name) const;
  std::size_t find(std::string_view name) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t position = npos;
    std::string name;
  };
  std::size_t probe(std::uint64_t hash, std::string_view name) const;
  std::vector<Slot> slots_;  // open addressing, power-of-two size
};

// A use of a shape: a structure member, a list element or a map key or value. The
// serialisation traits written on the reference win over those of the shape it names.
struct MemberRef {
  std::string name;  // API member name ("VolumeIds"); empty for list and map parts
  const Shape* shape = nullptr;
  std::string location;           // "", "uri", "querystring", "header", "headers", "statusCode"
  std::string location_name;      // wire name ("volumeSet", "x-amz-acl", "item"); may be empty
  std::string query_name;         // EC2's "queryName"
  std::string timestamp_format;   // "iso8601", "unixTimestamp", "rfc822"; empty: protocol default
  std::string xml_namespace_uri;  // xmlns written on this element (rest-xml payloads)
  std::string xml_namespace_prefix;
  bool flattened = false;          // XML lists and maps without a wrapping element
  bool xml_attribute = false;      // an attribute of the enclosing element
  bool json_value = false;         // a JSON document carried as text (headers)
  bool idempotency_token = false;  // filled with a fresh UUID when the caller leaves it out

  // The name on the wire: the location name when there is one, else the member name.
  const std::string& wire_name() const { return location_name.empty() ? name : location_name; }
};

// A shape of the model, compiled from its JSON definition.
struct Shape {
  ShapeType type = ShapeType::String;
  std::string name;                   // the model's name for named shapes, else empty
  std::vector<MemberRef> members;     // structures, in model order
  std::vector<std::string> required;  // structures: required member names
  std::string payload;                // structures: member that is the whole HTTP body
  MemberRef member;                   // lists: the element
  MemberRef key, value;               // maps
  std::string timestamp_format;
  bool flattened = false;
  bool streaming = false;
  bool exception = false;

  // The structure member of this API name; nullptr when there is none.
  const MemberRef* find_member(std::string_view name) const;
  std::size_t member_index(std::string_view name) const;  // npos when absent
  // The member an XML child element of this name holds (a flattened list's elements carry
  // the element name of the list's member); npos when none.
  std::size_t xml_member_index(const char* element_name) const {
    return xml_index_.find(element_name);
  }
  std::size_t xml_member_index(std::string_view element_name) const {
    return xml_index_.find(element_name);
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  friend class ServiceModel;
  NameIndex index_;
  NameIndex xml_index_;
};

// One operation of a service.
struct OperationModel {
  std::string name;               // "DescribeVolumes"
  std::string python_name;        // "describe_volumes"
  std::string http_method;        // "POST", "GET", ...
  std::string request_uri;        // "/{Bucket}/{Key+}?uploads" (rest protocols), "/" otherwise
  const Shape* input = nullptr;   // nullptr when the operation takes no input
  const Shape* output = nullptr;  // nullptr when it returns nothing but metadata
  std::string result_wrapper;     // query protocol: "DescribeLoadBalancersResult"
  // The answer holds a document (members outside the headers and status, no payload): an
  // empty body is no answer.
  bool document_required = false;
  // The root element of the XML answer: "DescribeVolumesResponse" (query, ec2), the result
  // element that operations.txt names (rest-xml, "ListAllMyBucketsResult"); else empty.
  std::string output_root;
};

// A service: its metadata, operations, shapes and paginators.
class ServiceModel {
 public:
  ServiceModel() = default;
  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;
  ServiceModel(ServiceModel&&) = default;
  ServiceModel& operator=(ServiceModel&&) = default;

  const std::string& client_name() const { return client_name_; }  // "elbv2"
  const std::string& protocol() const {
    return protocol_;
  }  // "query", "ec2", "json", "rest-json", "rest-xml"
  const std::string& endpoint_prefix() const { return endpoint_prefix_; }
  const std::string& signing_name() const {
    return signing_name_;
  }  // endpoint prefix unless the model names one
  const std::string& api_version() const { return api_version_; }
  const std::string& target_prefix() const { return target_prefix_; }  // json protocol
  const std::string& json_version() const { return json_version_; }    // "1.0" / "1.1"
  const std::string& xml_namespace() const { return xml_namespace_; }
  const std::string& service_id() const { return service_id_; }  // "Cost Explorer"
  bool global_endpoint() const { return global_endpoint_; }

  // The operation by its snake_case name; nullptr when the model has none.
  const OperationModel* operation(std::string_view python_name) const;
  const OperationModel* operation_by_name(std::string_view name) const;  // "DescribeVolumes"
  std::vector<std::string> operation_names() const;                      // snake_case, sorted
  // A named shape of the model; throws LookupError.
  const Shape& shape(std::string_view name) const;
  // The paginator definition of an operation (snake_case name), if the service has one.
  std::optional<PaginatorSpec> paginator(std::string_view python_name) const;
  // The modelled exception whose error code is `code` ("LimitExceededException",
  // "DBInstanceNotFoundFault" for code "DBInstanceNotFound"); empty when none matches.
  std::string exception_for_code(std::string_view code) const;

  // Compiles a model: `api` holds "metadata", "operations", "shapes" and optionally
  // "exceptions" ({"ErrorCode": "ShapeName"}); `paginators` maps operation names to their
  // paginator definitions. Throws ValueError for a model it cannot read.
  static ServiceModel from_json(std::string client_name, const Json& api, const Json& paginators);

 private:
  const Shape* compile_ref(const Json& ref, MemberRef& out);
  const Shape* named_shape(const std::string& name);
  void compile_shape(const Json& def, Shape& shape);
  void index_names();

  std::string client_name_, protocol_, endpoint_prefix_, signing_name_, api_version_,
      target_prefix_, json_version_, xml_namespace_, service_id_;
  bool global_endpoint_ = false;
  std::vector<OperationModel> operations_;  // sorted by python_name
  const Json* shape_defs_ = nullptr;        // while compiling
  std::deque<Shape> shapes_;                // stable addresses
  std::map<std::string, const Shape*, std::less<>> named_;
  std::map<std::string, PaginatorSpec, std::less<>> paginators_;  // by python name
  std::map<std::string, std::string, std::less<>> exceptions_;    // code -> shape name
};

// The embedded model of a service by SDK client name; throws AwsError of kind
// "UnknownServiceError" naming the service and listing the known ones. Thread-safe; the
// model lives as long as the process.
const ServiceModel& service_model(std::string_view client_name);
std::vector<std::string> known_services();

// The SDK's snake_case form of an operation name ("DescribeDBInstances" ->
// "describe_db_instances").
std::string xform_name(std::string_view name);

}  // namespace tallymere::providers::aws::wire
