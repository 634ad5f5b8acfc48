/*
 * Carries HTTP requests to their endpoints through libcurl and turns what comes back into an
 * HttpResponse or an AwsError. A URL can be split by parse_url and built into a request by
 * request_for_url. An HttpTransport then holds one libcurl handle for its lifetime, taken from a
 * shared ConnectionPool when it has one, and send configures that handle afresh for each request.
 * During the transfer libcurl calls write_header and write_body, which fill the response; a
 * failure goes through transfer_error_kind and failure_message before it is thrown. The
 * environment supplies limits and timeouts through transport_options_from_environment.
 */
#include "tallymere/providers/aws/wire/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/environment.h"
#include "tallymere/version.h"

namespace tallymere::providers::aws::wire {
namespace {

// Must run before the first handle is made. Transports built at the same time on several threads
// wait here until the one initialisation has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The endpoint as errors name it: no query string, which may carry request data.
std::string endpoint_text(const HttpRequest& request) {
  return request.scheme + "://" + request.host + request.path;
}

std::string failure_message(const std::string& kind, CURLcode code, const std::string& url,
                            const char* detail) {
  // The code is tested as well as the kind because transfer_error_kind files a refused connection
  // under "ConnectionClosedError"; without this test its message would say that the connection
  // closed before a response. An unresolved host gets no detail, a refused one does.
  if (kind == "EndpointConnectionError" || code == CURLE_COULDNT_CONNECT)
    return "Could not connect to the endpoint URL: \"" + url + "\"" +
           (kind == "EndpointConnectionError" ? "" : std::string(": ") + detail);
  if (kind == "ConnectTimeoutError") return "Connect timeout on endpoint URL: \"" + url + "\"";
  if (kind == "ReadTimeoutError") return "Read timeout on endpoint URL: \"" + url + "\": " + detail;
  if (kind == "SSLCertVerificationError")
    return "SSL validation failed for " + url + ": its certificate could not be verified (" +
           detail +
           "); when a proxy or a private CA signs the endpoint's certificate, set AWS_CA_BUNDLE "
           "to a CA bundle file that holds that CA";
  if (kind == "SSLError") return "SSL validation failed for " + url + " " + detail;
  if (kind == "ProxyConnectionError")
    return "Failed to connect to proxy URL for \"" + url + "\": " + detail;
  if (kind == "ConnectionClosedError")
    return "Connection was closed before we received a valid response from endpoint URL: \"" + url +
           "\": " + detail;
  return "An HTTP client error occurred for endpoint URL \"" + url + "\": " + detail;
}

// Where the body of an answer goes. A body longer than `limit`, announced or counted as it
// comes (a chunked answer announces none), ends the transfer there. Room for an announced
// body is made once, as its first bytes come; one that comes without a length grows by
// doubling, never past the limit.
struct BodySink {
  CURL* curl;
  std::string& body;
  std::size_t limit;
  bool too_large = false;
};

// libcurl takes a return value other than the number of bytes offered as a failed write, so
// success has to return exactly `bytes`.
size_t write_body(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  std::string& body = sink->body;
  const std::size_t bytes = size * count;
  // Stays -1 when no length was announced. The length is asked for only while the body is still
  // empty, so the reservation isn't repeated for later chunks.
  curl_off_t length = -1;
  if (body.empty() &&
      curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > 0) {
    sink->too_large = static_cast<std::uint64_t>(length) > sink->limit;
    if (!sink->too_large) body.reserve(static_cast<std::size_t>(length));
  }
  // Compares with the room left instead of adding sizes, which could overflow. The subtraction
  // can't wrap, since the body never grows past the limit. With a limit of 10 and 8 bytes held, a
  // chunk of 2 fits and a chunk of 3 is refused.
  if (sink->too_large || bytes > sink->limit - body.size()) {
    sink->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  // The check above ensures that size plus chunk is within the limit, so capping the doubled
  // capacity still leaves room for this chunk. With a limit of 100, a full capacity of 60 and 10
  // more bytes, max(120, 70) is cut to 100.
  if (body.size() + bytes > body.capacity())
    body.reserve(std::min(sink->limit, std::max(2 * body.capacity(), body.size() + bytes)));
  body.append(data, bytes);
  return bytes;
}

// Collects the headers of the final answer (a new status line starts them over).
size_t write_header(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<Headers*>(target);
  std::string_view line(data, size * count);
  // One transfer can bring several header blocks, for instance an interim 100 answer or a proxy's
  // reply to CONNECT. Clearing at each status line keeps their headers out of the response.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(line.substr(0, colon)), base::trim(line.substr(colon + 1)));
  }
  return size * count;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2541" gives "%41" and
// is not decoded again. A plus sign is left as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal; otherwise the percent sign is copied literally,
    // as in "%4" at the end of the text or "%zz".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whole milliseconds of a time in seconds, at least 1 (0 would mean no limit to libcurl).
long milliseconds(double seconds) {
  // Rounding up keeps a short limit from becoming 0: 0.0004 seconds is 0.4 ms and becomes 1.
  return static_cast<long>(std::clamp(std::ceil(seconds * 1000), 1.0, 1e12));
}

// Owns the header list for the length of a send, and frees it when send throws too. libcurl reads
// the list during the transfer without copying it, so this must outlive curl_easy_perform.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::size_t max_answer_bytes_setting() {
  const auto bytes = env_positive_number("TALLYMERE_AWS_MAX_ANSWER_BYTES");
  if (!bytes) return DEFAULT_MAX_ANSWER_BYTES;
  // Drops a fraction, so 2.9 gives 2, but 0.5 gives 1 and not 0. The upper bound keeps the
  // conversion within a 64-bit size_t.
  return static_cast<std::size_t>(std::clamp(std::floor(*bytes), 1.0, 1e18));
}

TransportOptions transport_options_from_environment() {
  TransportOptions options;
  options.max_answer_bytes = max_answer_bytes_setting();
  options.total_timeout_seconds = env_positive_number("TALLYMERE_AWS_REQUEST_TIMEOUT").value_or(60);
  // Rounds up so that a rate below one byte a second doesn't become 0, which would switch the
  // stall check off in libcurl. The cap of 1e9 fits even a 32-bit long.
  options.low_speed_limit = static_cast<long>(
      std::ceil(std::min(env_positive_number("TALLYMERE_AWS_LOW_SPEED_LIMIT").value_or(100), 1e9)));
  options.read_timeout_seconds = env_positive_number("TALLYMERE_AWS_LOW_SPEED_TIME").value_or(30);
  return options;
}

UrlParts parse_url(std::string_view url) {
  UrlParts out;
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos)
    out.scheme = base::ascii_lower(url.substr(0, scheme_end));
  // Also catches a URL without "://", whose scheme is still empty here. After this test scheme_end
  // is a real position, which the next substr relies on.
  if (out.scheme != "http" && out.scheme != "https")
    throw ValueError("Invalid URL '" + std::string(url) + "': the scheme must be http or https");
  std::string_view rest = url.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    out.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  auto slash = rest.find('/');
  out.host = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.path = rest.substr(slash);
  // Refusing "@" means that a URL with a user name before the host is rejected instead of having
  // it taken as part of the host.
  if (out.host.empty() || out.host.find_first_of(" @\\") != std::string::npos)
    throw ValueError("Invalid URL '" + std::string(url) + "': bad host");
  return out;
}

// "[::1]:80" has its bracket at 4, so 3 characters from 1 give "::1"; "h:8080" gives "h". With no
// closing bracket, everything after the opening one is returned.
std::string host_name(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return std::string(
        authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// Expects a bare host as host_name returns it: with a port or brackets, inet_pton fails and the
// answer is false. No name is looked up.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

HttpRequest request_for_url(std::string method, std::string_view url) {
  UrlParts parts = parse_url(url);
  HttpRequest request;
  request.method = std::move(method);
  request.scheme = parts.scheme;
  request.host = parts.host;
  request.path = parts.path.empty() ? "/" : parts.path;
  // Splits before decoding, so an encoded "%26" stays inside its value. "a=b=c" gives "a" with
  // "b=c", and "flag" gives "flag" with an empty value.
  for (const auto& pair : base::split(parts.query, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    request.query.emplace_back(percent_decode(pair.substr(0, eq)),
                               eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
  }
  return request;
}

ConnectionPool::~ConnectionPool() {
  for (void* curl : idle_) curl_easy_cleanup(curl);
}

// Hands out the handle returned last. Null tells the caller to create its own.
void* ConnectionPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  void* curl = idle_.back();
  idle_.pop_back();
  return curl;
}

void ConnectionPool::give_back(void* curl) {
  constexpr std::size_t kMaxIdle = 8;
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(curl);
      return;
    }
  }
  // Reached when enough handles are idle already. Cleanup closes connections, so it runs after the
  // lock is released and doesn't hold up other threads.
  curl_easy_cleanup(curl);
}

// Ties the libcurl handle to its pool. The shared pointer keeps the pool alive until the handle
// has been given back, even if the transport is its last user.
struct HttpTransport::Handle {
  CURL* curl = nullptr;
  std::shared_ptr<ConnectionPool> pool;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    // Null when the constructor threw because no handle could be made.
    if (curl == nullptr) return;
    if (pool)
      pool->give_back(curl);
    else
      curl_easy_cleanup(curl);
  }
};

std::string transfer_error_kind(int code, bool connected) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "EndpointConnectionError";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "ProxyConnectionError";
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports the connect, stall and total time limits with this same code, so only
      // `connected` tells the two kinds apart.
      return connected ? "ReadTimeoutError" : "ConnectTimeoutError";
    case CURLE_PEER_FAILED_VERIFICATION:
    // An unreadable CA file belongs here too, so its message also points at AWS_CA_BUNDLE.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "SSLCertVerificationError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return "SSLError";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "ConnectionClosedError";
    default:
      return "HTTPClientError";
  }
}

HttpTransport::HttpTransport(TransportOptions options)
    : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  global_init();
  // A bundle given in the options wins over the environment.
  if (!options_.ca_bundle) options_.ca_bundle = env_value("AWS_CA_BUNDLE");
  handle_->pool = options_.connections;
  if (handle_->pool) handle_->curl = static_cast<CURL*>(handle_->pool->take());
  if (handle_->curl == nullptr) handle_->curl = curl_easy_init();
  if (handle_->curl == nullptr) throw RuntimeError("libcurl could not create a handle");
}

// Defined here because destroying the unique_ptr needs the complete Handle type, which the header
// only declares.
HttpTransport::~HttpTransport() = default;

// A handle from the pool may still carry options and pointers from another transport's send, so
// the reset must come before the first option is set. Every option needed has to be set again on
// each call.
HttpResponse HttpTransport::send(const HttpRequest& request, const std::string& operation) {
  CURL* curl = handle_->curl;
  // Reset options but keep the connection cache, so the next request reuses the connection.
  curl_easy_reset(curl);
  HttpResponse response;
  std::string url = request.url();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle->c_str());
  // The pattern "*" matches every host, so proxies named in the environment are bypassed.
  if (!options_.use_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options_.connect_timeout_seconds));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options_.low_speed_limit));
  curl_easy_setopt(
      curl, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::clamp(std::ceil(options_.read_timeout_seconds), 1.0, 1e6)));
  if (options_.total_timeout_seconds)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(*options_.total_timeout_seconds));
  std::string agent = std::string("tallymere/") + VERSION;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS makes the request a POST, and CUSTOMREQUEST replaces the method word. libcurl
    // doesn't copy the body, so the request must stay unchanged until the transfer ends; the
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }

  CurlList headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  // No "Expect: 100-continue" round trip, and no content type that the request did not set.
  headers.add("Expect:");
  // A name with nothing after its colon makes libcurl omit that header. Without this, POSTFIELDS
  // would add a form content type.
  if (request.header("Content-Type") == nullptr) headers.add("Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  BodySink body{curl, response.body, options_.max_answer_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

  // libcurl may fail without writing a message, and text left by an earlier failure would then be
  // reported as the detail.
  handle_->error[0] = '\0';
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the result code, because the write that was refused also makes the transfer fail
  // and would otherwise surface as a plain "HTTPClientError".
  if (body.too_large)
    throw AwsError("ResponseParserError", "",
                   "Unable to parse the " + (operation.empty() ? "" : operation + " ") +
                       "response (HTTP " + std::to_string(status) + "): the answer of " +
                       endpoint_text(request) + " is larger than " +
                       std::to_string(options_.max_answer_bytes) +
                       " bytes, the most tallymere reads (TALLYMERE_AWS_MAX_ANSWER_BYTES)",
                   operation, static_cast<int>(status));
  if (code != CURLE_OK) {
    curl_off_t connect_time = 0;
    // Stays 0 if no connection was made, which separates a connect timeout from a read timeout.
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_time);
    std::string kind = transfer_error_kind(code, connect_time > 0);
    const char* detail = handle_->error[0] ? handle_->error : curl_easy_strerror(code);
    throw AwsError(kind, "", failure_message(kind, code, endpoint_text(request), detail),
                   operation);
  }
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace tallymere::providers::aws::wire
