// The executive narrative written by a language model through Anthropic's Messages API, from
// aggregates of the scan only: no resource, account or tenant identifier is ever sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tallymere/base/errors.h"
#include "tallymere/output/narrative.h"

namespace tallymere::output {

// Every failure of the service, the network or the reply, so a caller can fall back to the
// rule-based narrative on this one kind.
class AINarrativeError : public Error {
 public:
  using Error::Error;
  std::string kind() const override { return "AINarrativeError"; }
};

inline const std::string DEFAULT_MODEL = "claude-sonnet-4-20250514";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30.0;
inline constexpr int MAX_TOKENS = 2000;
inline constexpr double TEMPERATURE = 0.3;

// The system prompt of every request (41 lines).
extern const std::string SYSTEM_PROMPT;

// Writes the narrative of the scan with the model. Blocks for the request (bounded by
// `timeout_seconds`), and when rate limited for a 2 s pause and one repeat. Throws
// AINarrativeError for every failure of the client, the service or the reply; a failure
// while building the prompt (an envelope value that cannot be written) passes unchanged.
// The key goes to the client's request header and nowhere else.
ExecutiveNarrative generate_llm_narrative(const ScanEnvelope& envelope, const std::string& api_key,
                                          const std::string& model = DEFAULT_MODEL,
                                          double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

// True when the Messages API client module is installed (its file is in the module path).
bool _check_anthropic_available();

// One summary per finding, in order: {label "Resource-N", rule_id, category,
// monthly_waste_usd rounded to cents, confidence}. Nothing else of the finding.
Json _anonymize_findings(const core::FindingList& findings);

// The system prompt and the user prompt: the request line, the scan's aggregates as
// two-space ASCII JSON, and the reply schema.
std::pair<std::string, std::string> _build_prompt(const ScanEnvelope& envelope);

// Reads the model's reply: trims it, drops code fences when it starts with one, parses the
// JSON object and fills the narrative. Throws ValueError for text that is not JSON, TypeError
// for JSON that is not an object, AINarrativeError for missing keys or recommendations that
// are not a list.
ExecutiveNarrative _parse_response(std::string_view response_text);

// --- The Messages API client, delivered as its own module ---------------------------------

inline constexpr const char* ANTHROPIC_CLIENT_MODULE = "tallymere.output.anthropic_client";
inline constexpr const char* ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com";

// Where the client sends its requests: ANTHROPIC_BASE_URL when set and not empty, else the
// public service; a trailing "/" is dropped. Throws ValueError naming the variable for a URL
// that is not http(s), or that is plain http to a host other than a loopback address: the
// key must never travel in clear. A command checks it before any request.
std::string anthropic_base_url();

// How a request failed.
enum class MessagesFailure { refused_key, rate_limited, timed_out, connection_failed, other };

class MessagesApiError : public Error {
 public:
  MessagesApiError(MessagesFailure failure, const std::string& message)
      : Error(message), failure_(failure) {}
  MessagesFailure failure() const { return failure_; }
  std::string kind() const override { return "MessagesApiError"; }

 private:
  MessagesFailure failure_;
};

// Sends create-message requests; throws MessagesApiError (or any error for a broken reply).
class MessagesClient {
 public:
  virtual ~MessagesClient() = default;
  // Sends the request body and returns the reply's JSON ({"content": [{"text": ...}], ...}).
  virtual Json create_message(const Json& body) = 0;
};

// Makes a client for a key whose requests give up after the time-out.
using MessagesClientFactory =
    std::function<std::unique_ptr<MessagesClient>(const std::string& api_key, double timeout)>;

// Called by the client module when it loads; the last one registered is used.
void register_messages_client(MessagesClientFactory factory);

}  // namespace tallymere::output
