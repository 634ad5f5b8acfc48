// AWS service models (the official service definitions, embedded at build time): services,
// operations, shapes and paginators, looked up by the SDK client name ("ec2", "elbv2").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::providers::aws::wire {

class ServiceModel;

// One operation of a service.
struct OperationModel {
  std::string name;          // "DescribeVolumes"
  std::string python_name;   // "describe_volumes"
  std::string http_method;   // "POST", "GET", ...
  std::string request_uri;   // "/{Bucket}/{Key+}?uploads" (rest protocols), "/" otherwise
  std::string input_shape;   // shape names; empty when the operation has none
  std::string output_shape;
  std::string result_wrapper;            // query protocol: "DescribeLoadBalancersResult"
  std::vector<std::string> error_shapes; // modelled exceptions
};

// A service: its metadata, operations, shapes (as the model's JSON) and paginators.
class ServiceModel {
 public:
  const std::string& client_name() const { return client_name_; }   // "elbv2"
  const std::string& protocol() const { return protocol_; }         // "query", "ec2", "json", "rest-json", "rest-xml"
  const std::string& endpoint_prefix() const { return endpoint_prefix_; }
  const std::string& signing_name() const { return signing_name_; }
  const std::string& api_version() const { return api_version_; }
  const std::string& target_prefix() const { return target_prefix_; }  // json protocol
  const std::string& json_version() const { return json_version_; }    // "1.0" / "1.1"
  const std::string& xml_namespace() const { return xml_namespace_; }
  bool global_endpoint() const { return global_endpoint_; }

  // The operation by its snake_case name; nullptr when the model has none.
  const OperationModel* operation(std::string_view python_name) const;
  const OperationModel* operation_by_name(std::string_view name) const;  // "DescribeVolumes"
  std::vector<std::string> operation_names() const;                     // snake_case, sorted
  // A shape of the model ({"type": "structure", "members": {...}, ...}); throws LookupError.
  const Json& shape(std::string_view name) const;
  // The paginator definition of an operation (snake_case name), if the service has one.
  std::optional<PaginatorSpec> paginator(std::string_view python_name) const;

  static ServiceModel from_json(std::string client_name, const Json& api, const Json& paginators);

 private:
  std::string client_name_, protocol_, endpoint_prefix_, signing_name_, api_version_, target_prefix_,
      json_version_, xml_namespace_;
  bool global_endpoint_ = false;
  std::vector<OperationModel> operations_;  // sorted by python_name
  Json shapes_;
  Json paginators_;
};

// The embedded model of a service by SDK client name; throws AwsError of kind
// "UnknownServiceError" naming the service and listing the known ones.
const ServiceModel& service_model(std::string_view client_name);
std::vector<std::string> known_services();

// The SDK's snake_case form of an operation name ("DescribeDBInstances" -> "describe_db_instances").
std::string xform_name(std::string_view name);

}  // namespace tallymere::providers::aws::wire
