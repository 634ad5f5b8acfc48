#include "server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"

namespace tallymere::fakeaws {
namespace {

using providers::aws::wire::HttpRequest;
using Clock = std::chrono::steady_clock;

// Holds an answer back until `deadline`. A plain sleep wakes 50 to 150 us late on a busy
// machine, which a benchmark would count as the client's time: the sleep ends a little
// early and the rest is waited out on the processor.
void wait_until(Clock::time_point deadline) {
  constexpr auto kOnProcessor = std::chrono::microseconds(300);
  std::this_thread::sleep_until(deadline - kOnProcessor);
  while (Clock::now() < deadline) {
  }
}

// Percent-decoding of one query component, as received ("+" stays "+").
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The request as it came over the wire: the raw path, the decoded query pairs in order.
HttpRequest to_wire(const httplib::Request& in) {
  HttpRequest out;
  out.method = in.method;
  out.scheme = "http";
  out.host = in.get_header_value("Host");
  const std::string& target = in.target.empty() ? in.path : in.target;
  const auto question = target.find('?');
  out.path = target.substr(0, question);
  if (question != std::string::npos) {
    std::string_view query(target);
    query.remove_prefix(question + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      out.query.emplace_back(
          percent_decode(pair.substr(0, eq)),
          eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : in.headers) {
    // cpp-httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  out.body = in.body;
  return out;
}

}  // namespace

Server::Server(Endpoint& endpoint, ServerOptions options)
    : endpoint_(endpoint),
      options_(std::move(options)),
      http_(std::make_unique<httplib::Server>()) {
  // Answer at once: without it each response waits for the client's delayed acknowledgement.
  http_->set_tcp_nodelay(true);
  // AWS endpoints keep a connection open for many requests; cpp-httplib closes it after five.
  http_->set_keep_alive_max_count(1000);
  // The answer is worked out first and then held back for the latency, while the request
  // and the world are still in the processor's caches.
  auto serve_aws = [this](const httplib::Request& in, httplib::Response& out) {
    auto answer = endpoint_.handle(to_wire(in));
    out.status = answer.status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : answer.headers) {
      const std::string lower = base::ascii_lower(name);
      if (lower == "content-type") {
        content_type = value;
      } else if (lower == "content-length" && !answer.body.empty()) {
        continue;  // cpp-httplib writes the length of the body it sends
      } else {
        out.set_header(name, value);
      }
    }
    out.body = std::move(answer.body);
    out.set_header("Content-Type", content_type);
    if (options_.latency_ms > 0) {
      wait_until(Clock::now() + std::chrono::milliseconds(options_.latency_ms));
    }
  };
  http_->Get("/_fakeaws/calls", [this](const httplib::Request&, httplib::Response& out) {
    out.set_content(endpoint_.recorder().calls().dump(), "application/json");
  });
  http_->Delete("/_fakeaws/calls", [this](const httplib::Request&, httplib::Response& out) {
    endpoint_.recorder().clear();
    out.status = 204;
  });
  http_->Get("/_fakeaws/health", [](const httplib::Request&, httplib::Response& out) {
    out.set_content("ok", "text/plain");
  });
  const std::string any = ".*";
  http_->Get(any, serve_aws);
  http_->Post(any, serve_aws);
  http_->Put(any, serve_aws);
  http_->Delete(any, serve_aws);
  http_->Patch(any, serve_aws);
  http_->Options(any, serve_aws);
}

Server::~Server() = default;

int Server::bind() {
  int port = options_.port;
  if (port == 0) {
    port = http_->bind_to_any_port(options_.host);
  } else if (!http_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw IoError("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  return port;
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

}  // namespace tallymere::fakeaws
