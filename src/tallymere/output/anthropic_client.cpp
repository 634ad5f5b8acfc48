#include "tallymere/output/anthropic_client.h"

#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/providers/aws/wire/transport.h"

namespace tallymere::output {
namespace {

namespace wire = providers::aws::wire;

MessagesFailure failure_of_transfer(const std::string& kind) {
  if (kind == "ConnectTimeoutError" || kind == "ReadTimeoutError")
    return MessagesFailure::timed_out;
  if (kind == "EndpointConnectionError" || kind == "ConnectionClosedError" || kind == "SSLError" ||
      kind == "ProxyConnectionError")
    return MessagesFailure::connection_failed;
  // A certificate that cannot be verified is no network failure: its message says so and
  // names AWS_CA_BUNDLE, the bundle this client trusts too.
  return MessagesFailure::other;
}

// "HTTP 529: Overloaded": the status and the service's error message when it sent one.
std::string status_message(const wire::HttpResponse& response) {
  std::string message = "HTTP " + std::to_string(response.status);
  try {
    const Json body = base::parse_json(response.body);
    const Json& error = body.at("error");
    if (error.contains("message") && error["message"].is_string())
      message += ": " + error["message"].get<std::string>();
  } catch (const std::exception&) {
    // No error document: the status says it all.
  }
  return message;
}

}  // namespace

AnthropicClient::AnthropicClient(std::string api_key, double timeout_seconds, std::string base_url)
    : api_key_(std::move(api_key)),
      timeout_seconds_(timeout_seconds),
      base_url_(std::move(base_url)) {}

Json AnthropicClient::create_message(const Json& body) {
  wire::HttpRequest request = wire::request_for_url("POST", base_url_ + "/v1/messages");
  request.set_header("x-api-key", api_key_);
  request.set_header("anthropic-version", ANTHROPIC_VERSION);
  request.set_header("content-type", "application/json");
  base::JsonStyle style;
  style.allow_nan = false;
  request.body = base::dump_json(body, style);

  wire::TransportOptions options;
  options.connect_timeout_seconds = timeout_seconds_;
  options.read_timeout_seconds = timeout_seconds_;
  options.total_timeout_seconds = timeout_seconds_;
  // A reply of 2,000 tokens is a few kilobytes: a far larger one is refused unread, like an
  // AWS answer beyond the same bound.
  options.max_answer_bytes = wire::max_answer_bytes_setting();
  // A stand-in on this machine is reached directly, never through a proxy.
  options.use_proxy = !wire::is_loopback_host(wire::host_name(request.host));
  wire::HttpResponse response;
  try {
    wire::HttpTransport transport(options);
    response = transport.send(request, "CreateMessage");
  } catch (const AwsError& e) {
    throw MessagesApiError(failure_of_transfer(e.kind()), e.message());
  }
  if (response.status == 401)
    throw MessagesApiError(MessagesFailure::refused_key, status_message(response));
  if (response.status == 429)
    throw MessagesApiError(MessagesFailure::rate_limited, status_message(response));
  if (response.status < 200 || response.status >= 300)
    throw MessagesApiError(MessagesFailure::other, status_message(response));
  try {
    return base::parse_json(response.body);
  } catch (const std::exception& e) {
    throw MessagesApiError(MessagesFailure::other,
                           std::string("the reply is not JSON: ") + e.what());
  }
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {
  tallymere::output::register_messages_client([](const std::string& api_key, double timeout) {
    return std::make_unique<tallymere::output::AnthropicClient>(
        api_key, timeout, tallymere::output::anthropic_base_url());
  });
}
