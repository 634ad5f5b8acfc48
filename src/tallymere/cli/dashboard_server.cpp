#include "tallymere/cli/dashboard_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tallymere/base/console.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/json.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/theme.h"
#include "tallymere/version.h"

extern char** environ;

namespace tallymere::cli {
namespace {

namespace fs = std::filesystem;

std::string own_path() { return modules::library_path(reinterpret_cast<const void*>(&own_path)); }

base::Console& console() {
  static base::Console writer(stderr, TALLYMERE_THEME);
  return writer;
}

[[noreturn]] void fail(const std::string& markup) {
  console().print("[error]Error:[/error] " + markup);
  throw CommandExit{1};
}

// --- The scan file ---------------------------------------------------------------------------

// The file's bytes; a folder, a file that cannot be read or bytes that are not UTF-8 end the
// command with the reason.
std::string read_scan_text(const std::string& input_file) {
  const std::string shown = base::escape_markup(input_file);
  std::error_code ec;
  if (fs::is_directory(input_file, ec)) fail("Cannot read " + shown + ": it is a directory");
  const int fd = open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("Cannot read " + shown + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  const int read_errno = errno;
  close(fd);
  if (n < 0) fail("Cannot read " + shown + ": " + std::strerror(read_errno));
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::utf8_step(text, i);
    if (!step.valid)
      fail("Cannot read " + shown + ": it is not UTF-8 text (byte " + std::to_string(i) + ")");
    i += step.size;
  }
  return text;
}

void check_scan_file(const std::string& input_file) {
  std::error_code ec;
  if (!fs::exists(input_file, ec)) fail("File not found: " + base::escape_markup(input_file));
  const std::string text = read_scan_text(input_file);
  std::string description;
  if (text.starts_with("\xEF\xBB\xBF")) {
    // JSON texts carry no byte-order mark; the parser would skip it silently.
    description = "unexpected UTF-8 byte-order mark at the start of the text";
  } else {
    try {
      base::parse_json(text);
    } catch (const ValueError& e) {
      description = e.what();
      if (description.starts_with("Invalid JSON text: ")) description.erase(0, 19);
    }
  }
  if (!description.empty())
    fail("Invalid JSON in " + base::escape_markup(input_file) + ": " +
         base::escape_markup(description));
}

// --- The served folder -----------------------------------------------------------------------

// Folders to remove when the process exits.
class FoldersRemovedAtExit {
 public:
  static FoldersRemovedAtExit& instance() {
    static FoldersRemovedAtExit folders;  // built before its atexit handler is registered
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit([] { instance().remove_all(); }); });
    return folders;
  }
  void add(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
  }

 private:
  void remove_all() {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
    folders_.clear();
  }
  std::mutex mutex_;
  std::vector<std::string> folders_;
};

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    throw IoError("Cannot read " + path.string() + ": " + std::strerror(errno));
  return st;
}

// Gives `to` the permission bits and times of `from`, read before `from` was copied (reading
// it may have moved its access time).
void keep_mode_and_times(const struct stat& from, const fs::path& to) {
  const timespec times[2] = {from.st_atim, from.st_mtim};
  if (chmod(to.c_str(), from.st_mode & 07777) != 0 ||
      utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw IoError("Cannot set the mode and times of " + to.string() + ": " + std::strerror(errno));
}

void copy_file_keeping_times(const fs::path& from, const fs::path& to) {
  const struct stat original = stat_of(from);
  fs::remove(to);  // a read-only file of the same name is replaced, not written into
  fs::copy_file(from, to);
  keep_mode_and_times(original, to);
}

// Copies the folder's content into `to`, which exists; links are copied as what they name.
void copy_tree_keeping_times(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      const struct stat original = stat_of(entry.path());
      fs::create_directory(target);
      copy_tree_keeping_times(entry.path(), target);
      keep_mode_and_times(original, target);
    } else if (entry.is_regular_file()) {
      copy_file_keeping_times(entry.path(), target);
    }
  }
}

// --- Serving ---------------------------------------------------------------------------------

// The file below `root` that a request path names, if it is a regular file: the path is
// normalised and empty, "." and ".." components are skipped, so nothing outside is reached.
std::optional<fs::path> served_file(const std::string& root, const std::string& request_path) {
  const std::string path = request_path.substr(0, request_path.find_first_of("?#"));
  std::vector<std::string> parts;
  for (auto& part : base::split(path, '/')) {
    if (part.find('\0') != std::string::npos) return std::nullopt;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
  }
  fs::path file(root);
  for (const auto& part : parts) file /= part;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

const char* content_type(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  const std::string extension = base::ascii_lower(file.extension().string());
  for (const auto& [suffix, type] : kTypes)
    if (extension == suffix) return type;
  return "application/octet-stream";
}

// A GET of a file serves it; any other path serves "index.html", so the page handles its
// own routes. HEAD has no such fallback.
void answer(const std::string& root, const httplib::Request& request, httplib::Response& response) {
  std::optional<fs::path> file = served_file(root, request.path);
  if (!file && request.method == "GET") file = fs::path(root) / "index.html";
  std::optional<std::string> bytes;
  if (file) bytes = base::read_file(file->string());
  if (!bytes) {
    response.status = 404;
    return;
  }
  response.status = 200;
  response.body = std::move(*bytes);
  response.set_header("Content-Type", content_type(*file));
}

// A request that carries a body: the dashboard takes none, and never reads one.
bool carries_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") &&
          base::trim(request.get_header_value("Content-Length")) != "0");
}

// Pages on other sites may point a name of theirs at 127.0.0.1 (DNS rebinding): only
// requests addressed to the loopback server itself are answered.
bool addressed_to_us(const httplib::Request& request, int port) {
  const std::string host = base::ascii_lower(request.get_header_value("Host"));
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// --- Connections ----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// More than the connections a browser opens to one server (six).
constexpr std::size_t kConnectionThreads = 8;
// The requests one connection may carry before the server closes it.
constexpr std::size_t kRequestsPerConnection = 100;
// The longest request head taken; a connection whose head grows longer is closed unanswered.
constexpr std::size_t kMostHeadBytes = 64 * 1024;

// True when the socket is ready for `events` within `milliseconds`.
bool wait_for(int fd, short events, int milliseconds) {
  pollfd entry{fd, events, 0};
  int ready;
  while ((ready = poll(&entry, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// A connection between two requests: its socket, what has come of its next request so far,
// the time by which that request's head must be whole, and how many more requests it may
// carry.
struct WaitingConnection {
  int fd = -1;
  std::string received;
  Clock::time_point deadline;
  std::size_t requests_left = kRequestsPerConnection;
};

// True when `received` starts with a whole request head no longer than kMostHeadBytes, looking
// for the blank line that ends it from `from` on.
bool has_whole_head(const std::string& received, std::size_t from = 0) {
  const std::size_t blank_line = received.find("\r\n\r\n", from);
  return blank_line != std::string::npos && blank_line + 4 <= kMostHeadBytes;
}

// One request as the HTTP parser reads and answers it. Reading takes only the bytes gathered
// before (the whole head and whatever came after it), so the parser never waits on the
// client; writing waits up to `write_timeout_ms` each time the socket has no room.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, std::string received, int write_timeout_ms)
      : fd_(fd), received_(std::move(received)), write_timeout_ms_(write_timeout_ms) {}

  // What came after the request: the start of the next one.
  std::string rest() const { return received_.substr(next_); }
  // True once a write has failed: the parser does not always say so.
  bool failed() const { return failed_; }

  bool is_readable() const override { return next_ < received_.size(); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_timeout_ms_); }
  ssize_t read(char* data, size_t size) override {
    const std::size_t n = std::min(size, received_.size() - next_);
    std::memcpy(data, received_.data() + next_, n);
    next_ += n;
    return static_cast<ssize_t>(n);
  }
  // Sends all of `data` or fails, and once failed sends nothing more: the parser writes an
  // answer's head with one call and goes on whatever came of it, so a head cut short or lost
  // would leave the client reading what follows as the head of an answer.
  ssize_t write(const char* data, size_t size) override {
    for (std::size_t sent = 0; sent < size && !failed_;) {
      if (!is_writable()) {
        failed_ = true;
      } else if (const ssize_t n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL); n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        failed_ = true;
      }
    }
    return failed_ ? -1 : static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  template <typename Get>
  void address_of(Get get, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (get(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
      ip = text;
      port = ntohs(address.sin_port);
    }
  }

  int fd_;
  std::string received_;
  std::size_t next_ = 0;
  int write_timeout_ms_;
  bool failed_ = false;  // a write failed: the client is gone or took nothing for too long
};

// The HTTP library's request parser, router and answer writer, for requests whose head has
// come whole. A request that carries a body ends its connection once answered (the body is
// never read), and so do one the parser cannot read (answered 400 or 414) and one whose
// answer could not be sent.
class RequestAnswerer : public httplib::Server {
 public:
  // Answers the request at the start of `connection.received` and leaves there what came
  // after it. True when the connection stays open for another request.
  bool answer(WaitingConnection& connection) {
    RequestStream stream(connection.fd, std::move(connection.received),
                         static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    const bool last = --connection.requests_left == 0;
    bool closed = false, read = false, body = false;
    const bool answered =
        process_request(stream, last, closed, [&read, &body](httplib::Request& request) {
          read = true;
          body = carries_body(request);
        });
    connection.received = stream.rest();
    return answered && !stream.failed() && read && !closed && !body && !last;
  }
};

// A non-blocking socket listening on 127.0.0.1:port; throws OsError when it cannot.
int listen_on_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) close(fd);
    throw OsError("Cannot serve on 127.0.0.1:" + std::to_string(port) +
                  ": the port is taken or refused");
  }
  return fd;
}

// Milliseconds until the first deadline of the waiting connections; -1 (no limit) for none.
int poll_timeout(const std::vector<WaitingConnection>& waiting) {
  if (waiting.empty()) return -1;
  Clock::time_point first = waiting.front().deadline;
  for (const auto& connection : waiting) first = std::min(first, connection.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// The serving loop. One thread accepts connections and watches every one that is between
// requests, gathering the head of its next request; a connection whose head has come whole
// goes to one of the connection threads, which answers that request and gives the connection
// back for its next one. So a connection holds a thread only while its request is answered,
// and slow or idle clients keep nobody waiting. A connection whose head is not whole by its
// deadline (`head_limit` after its start or its last answer) or grows past kMostHeadBytes is
// closed unanswered. Beyond `most_connections` open at once, a new connection is closed as it
// comes, so that a flood cannot use up the process's file descriptors.
class ConnectionWatcher {
 public:
  // Answers the request whose head is in the connection; true when the connection stays open.
  using Answer = std::function<bool(WaitingConnection&)>;

  // Listens on 127.0.0.1:port; throws OsError when it cannot.
  ConnectionWatcher(int port, std::chrono::milliseconds head_limit, std::size_t most_connections,
                    Answer answer)
      : head_limit_(head_limit), most_connections_(most_connections), answer_(std::move(answer)) {
    wakeup_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeup_ < 0) throw OsError(std::string("Cannot serve: ") + std::strerror(errno));
    try {
      listener_ = listen_on_loopback(port);
    } catch (...) {
      close(wakeup_);
      throw;
    }
  }
  ~ConnectionWatcher() {
    if (listener_ >= 0) close(listener_);
    close(wakeup_);
  }
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;

  // Serves until stop(); then closes the listening socket and every connection, those being
  // answered once their answer is sent.
  void run() {
    threads_ = std::make_unique<httplib::ThreadPool>(kConnectionThreads);
    std::vector<WaitingConnection> waiting;
    while (!stopping_) {
      std::vector<pollfd> watched{{wakeup_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& connection : waiting) watched.push_back({connection.fd, POLLIN, 0});
      if (poll(watched.data(), watched.size(), poll_timeout(waiting)) < 0 && errno != EINTR) break;
      const Clock::time_point now = Clock::now();
      std::vector<WaitingConnection> still_waiting;
      for (std::size_t i = 0; i < waiting.size(); ++i)
        if (keep_waiting(waiting[i], watched[i + 2].revents != 0, now))
          still_waiting.push_back(std::move(waiting[i]));
      waiting = std::move(still_waiting);
      if (watched[0].revents != 0) take_given_back(waiting);
      if (watched[1].revents != 0) accept_new(waiting);
    }
    for (const auto& connection : waiting) close_connection(connection.fd);
    {
      const std::lock_guard lock(given_back_mutex_);
      watching_ = false;
      for (const auto& connection : given_back_) close_connection(connection.fd);
      given_back_.clear();
    }
    threads_->shutdown();
    threads_.reset();
    close(listener_);
    listener_ = -1;
  }

  // Makes run() return; from any thread.
  void stop() {
    stopping_ = true;
    eventfd_write(wakeup_, 1);
  }

 private:
  // Reads what has come on a waiting connection and hands it on once its head is whole. False
  // when it no longer waits: handed on, or closed (the client gone, its head late or too long).
  bool keep_waiting(WaitingConnection& connection, bool readable, Clock::time_point now) {
    if (readable) {
      char buffer[4096];
      const ssize_t n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        const std::size_t from =
            connection.received.size() < 3 ? 0 : connection.received.size() - 3;
        connection.received.append(buffer, static_cast<std::size_t>(n));
        if (has_whole_head(connection.received, from)) {
          hand_on(std::move(connection));
          return false;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_connection(connection.fd);
        return false;
      }
    }
    if (now < connection.deadline && connection.received.size() <= kMostHeadBytes) return true;
    close_connection(connection.fd);
    return false;
  }

  void accept_new(std::vector<WaitingConnection>& waiting) {
    int fd;
    while ((fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
      if (open_ >= most_connections_) {
        close(fd);
        continue;
      }
      ++open_;
      // An answer goes out as two writes, head and body: without this the body would wait
      // for the client to acknowledge the head, which it delays (about 40 ms on each request
      // after a connection's first).
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      waiting.push_back({fd, {}, Clock::now() + head_limit_});
    }
    // Out of file descriptors: the connection stays queued; try again shortly, not at once.
    if (errno == EMFILE || errno == ENFILE)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Takes back the connections answered since the last turn; one whose next request came
  // whole with the last (pipelined) is handed on at once.
  void take_given_back(std::vector<WaitingConnection>& waiting) {
    eventfd_t signals;
    eventfd_read(wakeup_, &signals);
    std::vector<WaitingConnection> given_back;
    {
      const std::lock_guard lock(given_back_mutex_);
      given_back.swap(given_back_);
    }
    for (auto& connection : given_back) {
      if (has_whole_head(connection.received))
        hand_on(std::move(connection));
      else
        waiting.push_back(std::move(connection));
    }
  }

  void hand_on(WaitingConnection connection) {
    threads_->enqueue([this, connection = std::move(connection)]() mutable { serve(connection); });
  }

  // On a connection thread: answers the request and gives the connection back for its next
  // one, or closes it.
  void serve(WaitingConnection& connection) {
    if (!answer_(connection)) {
      close_connection(connection.fd);
      return;
    }
    connection.deadline = Clock::now() + head_limit_;
    const std::lock_guard lock(given_back_mutex_);
    if (!watching_) {
      close_connection(connection.fd);
      return;
    }
    given_back_.push_back(std::move(connection));
    eventfd_write(wakeup_, 1);
  }

  // Counted before closing, so a client that sees its connection end finds the place free.
  void close_connection(int fd) {
    --open_;
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }

  std::chrono::milliseconds head_limit_;
  std::size_t most_connections_;
  Answer answer_;
  int listener_ = -1;
  int wakeup_ = -1;  // signalled by stop() and by each connection given back
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::unique_ptr<httplib::ThreadPool> threads_;
  std::mutex given_back_mutex_;
  std::vector<WaitingConnection> given_back_;  // under the mutex
  bool watching_ = true;                       // under the mutex; false once run() has ended
};

// --- Waiting for the user --------------------------------------------------------------------

// Blocks SIGINT and SIGTERM on this thread, and so on the threads it starts, so that they
// arrive only through wait(). Signals still pending when it ends are consumed.
class InterruptWait {
 public:
  InterruptWait() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~InterruptWait() {
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;

  // True when a signal arrived; false when `still_waiting` turned false first. `each_turn`
  // runs every 200 milliseconds.
  template <typename Still, typename Turn>
  bool wait(Still still_waiting, Turn each_turn) {
    const timespec turn{0, 200'000'000};
    while (still_waiting()) {
      if (sigtimedwait(&set_, nullptr, &turn) > 0) return true;
      each_turn();
    }
    return false;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

// Asks the user's browser to open the address through xdg-open, in a session of its own (so
// Ctrl+C here does not reach it) and with no shell. Returns its process id, or -1 when it
// could not be started; the address is on the console either way.
pid_t open_browser(const std::string& address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// Beside the module's own file with its links resolved, where the build puts the dashboard.
const std::string DASHBOARD_DIST = [] {
  std::error_code ec;
  const fs::path file = fs::canonical(own_path(), ec);
  return ((ec ? fs::path(own_path()) : file).parent_path() / "dashboard_dist").string();
}();

int _find_available_port(int start, int max_attempts) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    const int candidate = start + attempt;
    if (candidate < 1 || candidate > 65535) continue;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw OsError(std::string("Cannot open a socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(candidate));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (bound) return candidate;
  }
  throw OsError("No available port in range " + std::to_string(start) + "-" +
                std::to_string(start + max_attempts - 1));
}

std::string make_served_folder(const std::string& dashboard_dist, const std::string& scan_file) {
  const char* temp = std::getenv("TMPDIR");
  std::string pattern =
      (fs::path(temp && *temp ? temp : "/tmp") / "tallymere-browser-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw IoError("Cannot create a folder in the temporary folder: " +
                  std::string(std::strerror(errno)));
  FoldersRemovedAtExit::instance().add(pattern);
  copy_tree_keeping_times(dashboard_dist, pattern);
  copy_file_keeping_times(scan_file, fs::path(pattern) / "demo_output.json");
  return pattern;
}

std::string dashboard_address(int port, const std::string& input_file) {
  return "http://127.0.0.1:" + std::to_string(port) +
         "?embedded=1&name=" + base::percent_encode(fs::path(input_file).filename().string());
}

struct DashboardServer::State {
  std::string root;
  std::mutex answering;
  RequestAnswerer answerer;
  std::unique_ptr<ConnectionWatcher> watcher;
  std::thread thread;
  std::atomic<bool> serving{false};
};

DashboardServer::DashboardServer(std::string root, int port, std::chrono::milliseconds head_limit,
                                 std::size_t most_connections)
    : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  auto& answerer = state_->answerer;
  // What the Keep-Alive header of each answer tells the client.
  answerer.set_keep_alive_timeout(
      std::max<std::int64_t>(1, std::chrono::floor<std::chrono::seconds>(head_limit).count()));
  answerer.set_keep_alive_max_count(kRequestsPerConnection);
  const auto refuse_body = [](httplib::Response& response) {
    response.status = 413;
    response.set_header("Connection", "close");
  };
  answerer.set_expect_100_continue_handler(
      [refuse_body](const httplib::Request&, httplib::Response& response) {
        refuse_body(response);
        return 413;
      });
  answerer.set_pre_routing_handler(
      [port, refuse_body](const httplib::Request& request, httplib::Response& response) {
        if (carries_body(request)) {
          refuse_body(response);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (addressed_to_us(request, port)) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      });
  answerer.Get(R"([\s\S]*)", [state = state_.get()](const httplib::Request& request,
                                                    httplib::Response& response) {
    const std::lock_guard one_at_a_time(state->answering);
    answer(state->root, request, response);
  });
  state_->watcher = std::make_unique<ConnectionWatcher>(
      port, head_limit, most_connections, [state = state_.get()](WaitingConnection& connection) {
        return state->answerer.answer(connection);
      });
}

DashboardServer::~DashboardServer() { stop(); }

void DashboardServer::start() {
  state_->serving = true;
  state_->thread = std::thread([state = state_.get()] {
    state->watcher->run();
    state->serving = false;
  });
}

void DashboardServer::stop() {
  state_->watcher->stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->serving = false;
}

bool DashboardServer::serving() const { return state_->serving; }

void run_browser(const BrowserOptions& options) {
  const std::string& input = options.input_file;
  check_scan_file(input);
  if (!fs::is_regular_file(fs::path(options.dashboard_dist) / "index.html")) {
    console().print("[error]Error:[/error] Dashboard assets not found.");
    console().print(
        "[muted]Run scripts/bundle_dashboard.sh to build and bundle the dashboard.[/muted]");
    throw CommandExit{1};
  }

  InterruptWait interrupt;  // from here on, Ctrl+C and SIGTERM end the command cleanly
  const std::string folder = make_served_folder(options.dashboard_dist, input);
  int port = 0;
  try {
    port = _find_available_port(options.port);
  } catch (const OsError& e) {
    fail(base::escape_markup(e.what()));
  }
  if (port != options.port) {
    const std::string asked = std::to_string(options.port);
    console().print("[warning]Warning:[/warning] Port " + asked + " is occupied, using " +
                    std::to_string(port) + ". Dashboard localStorage history from port " + asked +
                    " will not be available.");
  }
  DashboardServer server(folder, port);
  server.start();

  const std::string address = dashboard_address(port, input);
  console().print(branded_header(VERSION, "dashboard browser"));
  console().print("Serving [info]" + base::escape_markup(input) + "[/info] at [heading]" +
                  base::escape_markup(address) + "[/heading]");
  console().print("[muted]Press Ctrl+C to stop[/muted]");
  pid_t browser = options.no_open ? -1 : open_browser(address);

  const auto reap_browser = [&browser] {
    if (browser > 0 && waitpid(browser, nullptr, WNOHANG) != 0) browser = -1;
  };
  if (interrupt.wait([&server] { return server.serving(); }, reap_browser)) {
    console().print("\n[muted]Shutting down...[/muted]");
    server.stop();
  }
  reap_browser();
}

}  // namespace tallymere::cli

TALLYMERE_MODULE_INIT {}
