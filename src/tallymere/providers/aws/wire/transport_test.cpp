/*
 * Exercises HttpTransport over real sockets on the loopback address: an HTTP server for ordinary
 * exchanges and time-outs, a TLS server for certificate checks, and RawServer for peers that hang
 * up or do not speak TLS. The failure tests go through failure_of, which turns the AwsError thrown
 * by send into a kind and a message to compare. Two tests need no server: one feeds libcurl result
 * codes straight to transfer_error_kind, the other checks how URLs are split.
 */
#include "tallymere/providers/aws/wire/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/wire_testing.h"
#include "tests/support/tls_server.h"

namespace tallymere::providers::aws::wire {
namespace {

using testing::LocalServer;

// The error of a GET of the URL: its kind and message ("no error" when it succeeded).
struct Failure {
  std::string kind = "no error";
  std::string message;
};

// Gives back the default "no error" when send returns, so a missing failure shows up as a plain
// mismatch in the caller. Exceptions other than AwsError pass through and fail the test.
Failure failure_of(const std::string& url, TransportOptions options = {}) {
  HttpTransport transport(options);
  try {
    transport.send(request_for_url("GET", url), "ListThings");
  } catch (const AwsError& e) {
    EXPECT_EQ(e.operation(), "ListThings");
    // Callers put "secret-query" in the query string, so this checks for each failure that the
    // message leaves the query out.
    EXPECT_EQ(std::string(e.what()).find("secret-query"), std::string::npos) << e.what();
    return {e.kind(), e.what()};
  }
  return {};
}

std::string kind_of_failure(const std::string& url, TransportOptions options = {}) {
  return failure_of(url, std::move(options)).kind;
}

TEST(Transport, SendsTheRequestAndReturnsAnyStatus) {
  LocalServer server;
  server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    Json seen = {{"method", req.method},
                 {"query", req.get_param_value("Marker")},
                 {"content_type", req.get_header_value("Content-Type")},
                 {"target", req.get_header_value("X-Amz-Target")},
                 {"expect", req.has_header("Expect")},
                 {"body", req.body}};
    // An error status must come back as an ordinary response: send throws for failed transfers,
    // not for what the server answered.
    res.status = 418;
    res.set_header("x-amz-request-id", "req-1");
    res.set_content(seen.dump(), "application/json");
  });
  server.start();
  HttpRequest request = request_for_url("POST", server.url() + "/echo?Marker=a%20b%2Bc");
  request.set_header("X-Amz-Target", "Svc.Op");
  request.body = std::string(70000, 'x');  // large enough for curl to consider 100-continue
  HttpTransport transport;
  HttpResponse response = transport.send(request);
  EXPECT_EQ(response.status, 418);
  ASSERT_NE(response.header("X-AMZ-REQUEST-ID"), nullptr);
  EXPECT_EQ(*response.header("X-AMZ-REQUEST-ID"), "req-1");
  Json seen = Json::parse(response.body);
  EXPECT_EQ(seen["method"], "POST");
  // The server decodes the query once. Had %2B gone out as a bare plus sign, it would read as a
  // space and give "a b c".
  EXPECT_EQ(seen["query"], "a b+c");
  EXPECT_EQ(seen["target"], "Svc.Op");
  // libcurl adds a form content type to a POST by itself unless that header is suppressed.
  EXPECT_EQ(seen["content_type"], "");  // none invented
  EXPECT_EQ(seen["expect"], false);
  EXPECT_EQ(seen["body"].get<std::string>().size(), 70000u);
}

TEST(Transport, ReusesTheConnection) {
  LocalServer server;
  std::vector<int> ports;
  std::mutex mutex;
  server.http().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The client's port identifies its TCP connection, so equal ports mean that the connection was
    // reused.
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  server.start();
  const HttpRequest request = request_for_url("GET", server.url() + "/");
  HttpTransport transport;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(transport.send(request).body, "ok");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);

  // A transport that comes after another of the same pool takes over its connection; one
  // without a pool makes its own.
  TransportOptions pooled;
  pooled.connections = std::make_shared<ConnectionPool>();
  // Each temporary transport is gone at the end of its statement, so only the pool can carry the
  // connection over to the next one.
  HttpTransport(pooled).send(request);
  HttpTransport(pooled).send(request);
  HttpTransport().send(request);
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_EQ(ports[3], ports[4]);
  EXPECT_NE(ports[4], ports[5]);
}

// A server that answers one connection with fixed bytes (maybe none) and hangs up.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname reads back which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not been reached yet.
    listen(fd_, 4);
    thread_ = std::thread([this] {
      int client = accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client came.
      if (client < 0) return;
      if (!reply_.empty()) {
        EXPECT_GT(write(client, reply_.data(), reply_.size()), 0);
      }
      close(client);
    });
  }
  ~RawServer() {
    // The shutdown wakes a thread still blocked in accept. Without it, join would wait forever for
    // a server that nobody connected to, such as the one that only lends its port number.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  std::string reply_;
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(Transport, ConnectionFailuresHaveTheirOwnKinds) {
  testing::ScopedAwsEnv env;
  // A host name that never resolves (RFC 6761).
  EXPECT_EQ(kind_of_failure("http://tallymere-test.invalid/?secret-query=1"),
            "EndpointConnectionError");
  // Taking the port from a server that has just gone gives one where nothing listens, so the
  // connection is refused.
  std::string closed_port_url;
  {
    RawServer gone("");  // its port is closed again once it is gone
    closed_port_url = gone.url() + "?secret-query=1";
  }
  const Failure refused = failure_of(closed_port_url);
  // A refused connection and one dropped before the answer share this kind; the message is what
  // tells that no connection was made.
  EXPECT_EQ(refused.kind, "ConnectionClosedError");
  EXPECT_TRUE(refused.message.starts_with("Could not connect to the endpoint URL: \"http://"))
      << refused.message;
  // Accepts the connection, then closes it without sending a byte.
  RawServer hang_up("");
  EXPECT_EQ(kind_of_failure(hang_up.url() + "?secret-query=1"), "ConnectionClosedError");
  // TLS spoken to a plain HTTP server.
  RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The client expects a TLS handshake and gets the text of an HTTP answer, which must count as a
  // TLS failure and not as a closed connection.
  EXPECT_EQ(kind_of_failure(plain.url("https") + "?secret-query=1"), "SSLError");
}

TEST(Transport, ACertificateNoTrustStoreHoldsIsRefusedNamingTheBundleSetting) {
  testing::ScopedAwsEnv env;
  testing_support::TlsServer server("trusted");
  const Failure refused = failure_of(server.url() + "/?secret-query=1");
  EXPECT_EQ(refused.kind, "SSLCertVerificationError");
  EXPECT_TRUE(base::contains(refused.message, "certificate could not be verified"))
      << refused.message;
  EXPECT_TRUE(base::contains(refused.message, "AWS_CA_BUNDLE")) << refused.message;
  // The advice works: a bundle that holds the certificate lets the request through.
  env.set("AWS_CA_BUNDLE", server.certificate_file());
  // A new transport, made after the variable was set, has to pick up the bundle by itself, since
  // no options are passed.
  EXPECT_EQ(HttpTransport().send(request_for_url("GET", server.url() + "/")).body, "trusted");
}

TEST(Transport, SlowAnswerIsAReadTimeout) {
  LocalServer server;
  std::atomic<bool> released{false};
  server.http().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    // Waits at most 500 times 10 ms, which is 5 s: well past the 1 s read time-out, yet bounded
    // should released never be set.
    for (int i = 0; i < 500 && !released; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  server.start();
  TransportOptions options;
  options.read_timeout_seconds = 1;
  EXPECT_EQ(kind_of_failure(server.url() + "/", options), "ReadTimeoutError");
  // A bound on the whole request ends the wait long before the read time-out would (the
  // answer comes after 5 s).
  options.read_timeout_seconds = 60;
  options.total_timeout_seconds = 0.2;
  EXPECT_EQ(kind_of_failure(server.url() + "/", options), "ReadTimeoutError");
  // Lets handlers that are still waiting finish now instead of sitting out their 5 s.
  released = true;
}

TEST(Transport, ErrorKindsOfLibcurlResults) {
  struct Case {
    CURLcode code;
    bool connected;
    const char* kind;
  };
  // libcurl reports one code for both time-outs, so the connected flag decides: false means that
  // connecting took too long, true that the answer did. The last row stands for codes without a
  // kind of their own, which get the general HTTPClientError.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, "EndpointConnectionError"},
      {CURLE_COULDNT_RESOLVE_PROXY, false, "ProxyConnectionError"},
      {CURLE_COULDNT_CONNECT, false, "ConnectionClosedError"},
      {CURLE_RECV_ERROR, true, "ConnectionClosedError"},
      {CURLE_OPERATION_TIMEDOUT, false, "ConnectTimeoutError"},
      {CURLE_OPERATION_TIMEDOUT, true, "ReadTimeoutError"},
      {CURLE_PEER_FAILED_VERIFICATION, true, "SSLCertVerificationError"},
      {CURLE_SSL_CACERT_BADFILE, false, "SSLCertVerificationError"},
      {CURLE_SSL_CONNECT_ERROR, true, "SSLError"},
      {CURLE_OUT_OF_MEMORY, false, "HTTPClientError"},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer_error_kind(c.code, c.connected), c.kind) << c.code;
}

TEST(Transport, UrlParsing) {
  // The path keeps its percent-encoding while query values are decoded, so %20 stays in the path
  // but %2F becomes a slash. The host keeps its case and port, a name without an equals sign gets
  // an empty value, and the fragment is dropped.
  HttpRequest request =
      request_for_url("GET", "https://Host.example:8443/a%20b/c?x=1&y=%2F&flag#frag");
  EXPECT_EQ(request.scheme, "https");
  EXPECT_EQ(request.host, "Host.example:8443");
  EXPECT_EQ(request.path, "/a%20b/c");
  EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{
                               {"x", "1"}, {"y", "/"}, {"flag", ""}}));
  EXPECT_EQ(request_for_url("GET", "http://h").path, "/");
  // The port and the brackets of an IPv6 literal both go; the colons inside the brackets are not
  // taken for a port separator.
  EXPECT_EQ(host_name("[fd00:ec2::23]:80"), "fd00:ec2::23");
  EXPECT_EQ(host_name("127.0.0.1:9"), "127.0.0.1");
  // In turn: no scheme, a scheme that is not HTTP, and an empty host.
  for (const char* bad : {"169.254.169.254/latest", "file:///etc/passwd", "http:///x"})
    EXPECT_THROW(parse_url(bad), ValueError) << bad;
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
