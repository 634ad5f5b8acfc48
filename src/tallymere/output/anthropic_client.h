// Our client of Anthropic's Messages API: POST /v1/messages over the wire layer's HTTP
// transport (libcurl, TLS verified), the key only in its x-api-key header.
#pragma once

#include <string>

#include "tallymere/output/llm_narrative.h"

namespace tallymere::output {

inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

class AnthropicClient : public MessagesClient {
 public:
  // Requests give up after `timeout_seconds`, connection included.
  AnthropicClient(std::string api_key, double timeout_seconds, std::string base_url);

  // Sends the body; returns the parsed reply of a 2xx answer. Failures: 401 refused key,
  // 429 rate limited, connect or read time-out timed out, unresolved host, refused or reset
  // connection and TLS handshake failures connection failed, anything else (a certificate
  // that cannot be verified, other statuses, a reply that is not JSON or larger than
  // TALLYMERE_AWS_MAX_ANSWER_BYTES) other, with the transport's or the service's message.
  Json create_message(const Json& body) override;

 private:
  std::string api_key_;
  double timeout_seconds_;
  std::string base_url_;
};

}  // namespace tallymere::output
