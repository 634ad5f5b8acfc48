// Sends HTTP requests with libcurl over one connection-reusing handle, TLS verified, and
// turns connection failures into AwsErrors of distinct kinds.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/providers/aws/wire/http.h"

namespace tallymere::providers::aws::wire {

// Open connections that transports hand on to each other: clients come and go with every
// rule and region, and without it each new one connects (and over TLS, shakes hands) again
// to an endpoint that an earlier client of the session is still connected to. A connection
// is reused only for the same host, port, TLS and proxy settings. Thread-safe; destroying
// the pool closes the connections it holds.
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  friend class HttpTransport;
  void* take();  // an idle libcurl handle with its connections, or null
  void give_back(void* curl);

  std::mutex mutex_;
  std::vector<void*> idle_;
};

// The largest answer body read unless told otherwise: 256 MiB.
inline constexpr std::size_t DEFAULT_MAX_ANSWER_BYTES = std::size_t{256} << 20;

// How long a request may take, and how large its answer. A request that runs out of time
// fails as a "ReadTimeoutError" (or "ConnectTimeoutError" before it connected), which is
// retried; an answer larger than `max_answer_bytes` fails as a "ResponseParserError", which
// is not.
struct TransportOptions {
  double connect_timeout_seconds = 60;
  // A stalled answer: fewer than `low_speed_limit` bytes a second for `read_timeout_seconds`
  // (whole seconds, at least 1). Also bounds the wait for the first byte of an answer.
  double read_timeout_seconds = 60;
  long low_speed_limit = 1;
  // Longest time for the whole request, connection included; none: no such bound.
  std::optional<double> total_timeout_seconds;
  // A body longer than this, announced by its Content-Length or counted as it comes, ends
  // the transfer there: the rest is never read.
  std::size_t max_answer_bytes = DEFAULT_MAX_ANSWER_BYTES;
  bool use_proxy = true;  // honour http_proxy/https_proxy/no_proxy
  // CA bundle file; default AWS_CA_BUNDLE when set, else the system's trust store.
  std::optional<std::string> ca_bundle;
  // Where the transport takes its connection from and leaves it; none: its own.
  std::shared_ptr<ConnectionPool> connections;
};

// The settings of the transports of AWS clients: a whole request within
// TALLYMERE_AWS_REQUEST_TIMEOUT seconds (default 60), an answer that arrives slower than
// TALLYMERE_AWS_LOW_SPEED_LIMIT bytes a second (100) for TALLYMERE_AWS_LOW_SPEED_TIME
// seconds (30) is given up, and one larger than max_answer_bytes_setting() is refused.
// Throws ValueError naming a variable whose value is not a positive number.
TransportOptions transport_options_from_environment();

// TALLYMERE_AWS_MAX_ANSWER_BYTES (whole bytes), else DEFAULT_MAX_ANSWER_BYTES. Throws
// ValueError naming the variable when its value is not a positive number.
std::size_t max_answer_bytes_setting();

// The parts of an absolute http(s) URL; throws ValueError naming the URL when it is not one.
struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // host and port as written ("127.0.0.1:8080", "[::1]:80")
  std::string path;    // "" or starting with "/", as written (percent-encoded)
  std::string query;   // after "?", as written
};
UrlParts parse_url(std::string_view url);

// The host name of a "host[:port]" authority, without port and IPv6 brackets.
std::string host_name(std::string_view authority);

// True for "localhost", 127.0.0.0/8 and ::1: a host on this machine.
bool is_loopback_host(const std::string& host);

// A request for an absolute URL (its query decoded into the request's query list).
HttpRequest request_for_url(std::string method, std::string_view url);

// The error kind of a failed transfer, from the libcurl result and whether a connection
// was made: "EndpointConnectionError" only when the host name does not resolve;
// "ProxyConnectionError", "ConnectTimeoutError", "ReadTimeoutError",
// "SSLCertVerificationError" (the peer's certificate could not be verified: its message
// names AWS_CA_BUNDLE), "SSLError" (other TLS failures), "ConnectionClosedError" (refused or
// reset), else "HTTPClientError".
std::string transfer_error_kind(int curl_code, bool connected);

// One HTTP connection (kept alive between requests, then left to its pool). Not thread-safe:
// one per client.
class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and returns the answer whatever its status; redirects are not
  // followed. A failed transfer throws AwsError of the kind above, naming the endpoint
  // (without query string) and `operation`.
  HttpResponse send(const HttpRequest& request, const std::string& operation = "");

  const TransportOptions& options() const { return options_; }

 private:
  struct Handle;
  TransportOptions options_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace tallymere::providers::aws::wire
