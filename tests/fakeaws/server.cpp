#include "server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codec.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"

namespace tallymere::fakeaws {
namespace {

using providers::aws::wire::HttpRequest;
using Clock = std::chrono::steady_clock;

// Holds an answer back until `deadline`. A plain sleep wakes 50 to 150 us late on these
// machines, which a benchmark would count as the client's time: the sleep ends a little
// early and the rest is waited out on the processor.
void wait_until(Clock::time_point deadline) {
  constexpr auto kOnProcessor = std::chrono::microseconds(300);
  std::this_thread::sleep_until(deadline - kOnProcessor);
  while (Clock::now() < deadline) {
  }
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
          percent_decode(pair.substr(0, eq), false),
          eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), false));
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

// "address" and port of a socket name.
void name_of(const sockaddr_storage& address, socklen_t size, std::string& ip, int& port) {
  char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
  getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, service,
              sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  ip = host;
  port = std::atoi(service);
}

// One client connection as cpp-httplib reads and writes it. Input is buffered across the
// requests of the connection; an answer is collected and sent in one piece when its request
// is done (cpp-httplib would send the status line and headers apart from the body: a second
// TCP segment, and a second wake-up of the client, for every answer).
class ConnectionStream final : public httplib::Stream {
 public:
  static constexpr int kReadTimeoutMs = 5000;

  explicit ConnectionStream(int sock) : sock_(sock) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      name_of(address, size, remote_ip_, remote_port_);
    size = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      name_of(address, size, local_ip_, local_port_);
  }

  // Waits up to `timeout_ms` for input (at once when some is buffered).
  bool wait_for_input(int timeout_ms) const {
    if (start_ < end_) return true;
    pollfd entry{sock_, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) > 0;
  }

  bool is_readable() const override { return wait_for_input(kReadTimeoutMs); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      // A client that waits for "100 Continue" must have it before it sends the body.
      if (!flush() || !wait_for_input(kReadTimeoutMs)) return -1;
      const ssize_t got = ::recv(sock_, input_, sizeof input_, 0);
      if (got <= 0) return got;
      start_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, input_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what was written since the last flush.
  bool flush() {
    for (size_t sent = 0; sent < output_.size();) {
      const ssize_t n = ::send(sock_, output_.data() + sent, output_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    output_.clear();
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

 private:
  int sock_;
  char input_[4096];
  size_t start_ = 0, end_ = 0;
  std::string output_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
};

// Serves every open connection on a thread of its own. A connection holds its thread while
// it stays open (up to 5 s idle, as AWS endpoints keep them), so a fixed pool would keep a
// client that holds more connections than the pool has threads waiting for one: the test
// endpoint would become what a benchmark measures. Threads start as connections come and
// stay for the next ones, up to a cap far above what any test or benchmark opens.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  static constexpr size_t kMaxThreads = 1024;

  void enqueue(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < kMaxThreads)
      threads_.emplace_back([this] { work(); });
    else
      ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // threads waiting for a connection
  bool stopping_ = false;
};

// Set by the AWS handler of the request being served on this thread: its answer is held back
// for the latency.
thread_local bool answer_held_back = false;

// cpp-httplib's server with its connection loop replaced by one over ConnectionStream, which
// also holds the AWS answers back until the latency after their request has passed, once they
// are written out in full, so that only sending them is left when the time is up.
class HttpServer final : public httplib::Server {
 public:
  // AWS endpoints keep a connection open for many requests; an idle one closes after 5 s.
  static constexpr size_t kRequestsPerConnection = 1000;
  static constexpr int kIdleMs = 5000;

  explicit HttpServer(int latency_ms) : latency_(latency_ms) {}

  // The library listens with room for 5 connections not yet accepted: a burst of new clients
  // (the sessions of an organisation sweep) overflows it, and a refused one tries again only
  // after a second. Listening again on the bound socket widens the queue.
  void widen_accept_queue() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Answer at once: without it a large answer's last segment waits for an acknowledgement.
    const int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnectionStream stream(sock);
    bool ok = true;
    for (size_t served = 0; ok && served < kRequestsPerConnection && next_request(stream);
         ++served) {
      bool closed = false;
      const bool last = served + 1 == kRequestsPerConnection;
      answer_held_back = false;
      // The latency runs from the request's arrival: the time fakeaws spends working out a
      // large answer is part of it, never added to what a client measures.
      const auto arrived = Clock::now();
      const bool answered = process_request(stream, last, closed, nullptr);
      if (answered && answer_held_back && latency_.count() > 0) wait_until(arrived + latency_);
      ok = stream.flush() && answered && !closed;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the next request of a connection, giving up when it stays idle or the server
  // stops (checked every 10 ms).
  bool next_request(const ConnectionStream& stream) const {
    for (int waited = 0; waited < kIdleMs; waited += 10) {
      if (svr_sock_ == INVALID_SOCKET) return false;
      if (stream.wait_for_input(10)) return true;
    }
    return false;
  }

  std::chrono::milliseconds latency_;
};

}  // namespace

Server::Server(Endpoint& endpoint, ServerOptions options)
    : endpoint_(endpoint),
      options_(std::move(options)),
      http_(std::make_unique<HttpServer>(options_.latency_ms)) {
  http_->new_task_queue = [] { return new ConnectionThreads; };
  // The answer is worked out and written first, then held back for the latency (by the
  // connection loop), while the request and the world are still in the processor's caches.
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
    answer_held_back = true;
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
  static_cast<HttpServer&>(*http_).widen_accept_queue();
  return port;
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

}  // namespace tallymere::fakeaws
