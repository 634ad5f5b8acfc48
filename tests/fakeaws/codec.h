// The AWS wire protocols in reverse: finding the operation of a received request, decoding
// its parameters into the input shape's JSON, and encoding outputs and errors as each
// protocol (query, ec2, json, rest-json, rest-xml) puts them on the wire.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/http.h"
#include "tallymere/providers/aws/wire/model.h"
#include "world.h"

namespace tallymere::fakeaws {

namespace wire = providers::aws::wire;

// The services whose SigV4 signing name (credential scope) is `signing_name`.
const std::vector<const wire::ServiceModel*>& services_signed_as(std::string_view signing_name);

struct Route {
  const wire::ServiceModel* service = nullptr;
  const wire::OperationModel* operation = nullptr;  // nullptr: no operation matches
  std::string action;  // what the request asked for, for the unknown-action answer
  std::string path;    // request path with an S3 virtual-host bucket moved into it
  std::string request_method;
};

// Finds the operation among the candidate services: X-Amz-Target (json), the Action field
// (query, ec2), or method and URI template (rest-json, rest-xml; S3 also by virtual host).
Route route_request(const std::vector<const wire::ServiceModel*>& candidates,
                    const wire::HttpRequest& request);

// The answer AWS gives an action it does not know, in the protocol's error form.
ErrorSpec unknown_action(const Route& route);

// A request whose parameters cannot be read.
struct DecodeError {
  ErrorSpec error;
};

// The request's parameters as the input shape's JSON (member names as in the API
// reference; timestamps as ISO-8601 text). Throws DecodeError.
Json decode_request(const Route& route, const wire::HttpRequest& request);

// An output in the API's documented shape, on the wire.
wire::HttpResponse encode_output(const Route& route, const Json& output,
                                 const std::string& request_id);

// An error in the protocol's form. `service` may be null (a request of no known service):
// the form is then guessed from the request.
wire::HttpResponse encode_error(const wire::ServiceModel* service, const std::string& operation,
                                const ErrorSpec& error, const std::string& request_id,
                                const wire::HttpRequest& request);

// Percent-decoding of one URL component; "+" is a blank only where `plus_is_space` (form
// bodies), as received elsewhere.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace tallymere::fakeaws
