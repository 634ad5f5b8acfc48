// Request serialisation and response parsing of the five AWS protocols, driven by the model.
#pragma once

#include <string>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/http.h"
#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::providers::aws::wire {

// Where the request goes: the endpoint's scheme and host, and S3 addressing.
struct RequestTarget {
  std::string scheme = "https";
  std::string host;              // endpoint host (and port) without bucket
  std::string base_path;         // path prefix of a custom endpoint URL, usually ""
  bool s3_virtual_host = false;  // put the bucket in the host name (when it is a valid DNS label)
};

// Builds the unsigned HTTP request of an operation from its parameters (validated against
// the input shape: unknown members and missing required ones are ValueErrors naming them).
HttpRequest serialize_request(const ServiceModel& service, const OperationModel& operation,
                              const Json& params, const RequestTarget& target);

// Parses a response into the output shape's JSON. A non-2xx answer (or S3's 200 with an
// error body) throws AwsError with the service's code and message; a body that cannot be
// parsed throws AwsError of kind "ResponseParserError" naming the operation and status.
Json parse_response(const ServiceModel& service, const OperationModel& operation,
                    const HttpResponse& response);

// The datapoints of a CloudWatch GetMetricStatistics answer, with the errors of
// parse_response: a query-protocol body is read straight into points, any other through
// parse_response and datapoints_from_answer.
MetricDatapoints parse_datapoints_response(const ServiceModel& service,
                                           const OperationModel& operation,
                                           const HttpResponse& response);

}  // namespace tallymere::providers::aws::wire
