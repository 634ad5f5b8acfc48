#include "tallymere/cli/dashboard_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tallymere/base/errors.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/temp_folder.h"

namespace tallymere::cli {
namespace {

using tallymere::testing_support::connect_to_loopback;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::free_loopback_port;
using testing_support::HeldPorts;

constexpr const char* kIndex = "<!doctype html><p>the dashboard</p>\n";
constexpr const char* kScan = "{\"findings\": []}\n";

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// What the server sends on `fd` until it closes the connection, waiting at most five seconds
// for each part of it.
std::string bytes_until_closed(int fd) {
  std::string reply;
  char buffer[65536];
  pollfd pfd{fd, POLLIN, 0};
  while (poll(&pfd, 1, 5000) > 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// The first answer the server sends on `fd` before it closes the connection.
Answer read_until_closed(int fd) {
  Answer answer;
  const std::string reply = bytes_until_closed(fd);
  const auto end_of_head = reply.find("\r\n\r\n");
  if (reply.size() < 12 || end_of_head == std::string::npos) return answer;
  answer.status = std::stoi(reply.substr(9, 3));
  answer.head = reply.substr(0, end_of_head);
  answer.body = reply.substr(end_of_head + 4);
  return answer;
}

// One answer on a connection that stays open: its head and a body of Content-Length bytes.
Answer read_one_answer(int fd) {
  std::string reply;
  char byte;
  pollfd pfd{fd, POLLIN, 0};
  while (!reply.ends_with("\r\n\r\n") && poll(&pfd, 1, 5000) > 0 && read(fd, &byte, 1) == 1)
    reply += byte;
  Answer answer;
  if (!reply.ends_with("\r\n\r\n")) return answer;
  answer.status = std::stoi(reply.substr(9, 3));
  answer.head = reply.substr(0, reply.size() - 4);
  const auto length = answer.head.find("Content-Length: ");
  std::size_t left = length == std::string::npos ? 0 : std::stoul(answer.head.substr(length + 16));
  while (left > 0 && poll(&pfd, 1, 5000) > 0 && read(fd, &byte, 1) == 1) {
    answer.body += byte;
    --left;
  }
  return answer;
}

// True when the server ends the connection within `wait` without having sent a byte on it.
bool closed_unanswered_within(int fd, std::chrono::milliseconds wait) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// True when the connection is open and nothing has come on it.
bool open_and_unanswered(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 0;
}

// Sends `request` as it stands on a new connection, `delay` after connecting, and reads the
// whole answer.
Answer send_raw(int port, const std::string& request,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  const int fd = connect_to_loopback(port);
  if (fd < 0) return {};
  std::this_thread::sleep_for(delay);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const Answer answer = read_until_closed(fd);
  close(fd);
  return answer;
}

std::string request_for(int port, const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

Answer get(int port, const std::string& target, const std::string& method = "GET") {
  return send_raw(port, request_for(port, target, method));
}

// A dashboard and a scan in a private temporary folder, which is also the TMPDIR of the
// served folders made here.
class DashboardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = folder_.path();
    dist_ = base_ / "dist";
    write_file(dist_ / "index.html", kIndex);
    write_file(dist_ / "assets" / "app.js", "console.log('app');\n");
    write_file(dist_ / "demo_output.json", "{\"sample\": true}\n");  // replaced by the scan
    scan_ = base_ / "scan.json";
    write_file(scan_, kScan);
    write_file(base_ / "outside.txt", "not to be served\n");
    temp_ = base_ / "tmp";
    fs::create_directory(temp_);
    const char* old = getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  std::vector<fs::path> served_folders() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(temp_)) folders.push_back(entry.path());
    return folders;
  }

  testing_support::TempFolder folder_{"tallymere-dashboard-test"};
  fs::path base_, dist_, scan_, temp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(DashboardFiles, TheServedFolderIsAPrivateCopyWithTheScanAsDemoOutput) {
  fs::permissions(scan_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, scan_.c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (dist_ / "assets" / "app.js").c_str(), times, 0), 0);

  const fs::path folder = make_served_folder(dist_.string(), scan_.string());
  EXPECT_EQ(folder.parent_path(), temp_);
  EXPECT_TRUE(folder.filename().string().starts_with("tallymere-browser-")) << folder;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const fs::path& copy : {folder / "demo_output.json", folder / "assets" / "app.js"}) {
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
    EXPECT_EQ(st.st_atim.tv_sec, 1'600'000'000) << copy;
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000) << copy;
  }
  EXPECT_EQ(file_text(folder / "index.html"), kIndex);
  EXPECT_EQ(file_text(folder / "demo_output.json"), kScan);  // the dashboard's own is replaced
  EXPECT_EQ(fs::status(folder / "demo_output.json").permissions() & fs::perms::all,
            fs::status(scan_).permissions() & fs::perms::all);
}

TEST(DashboardAddress, NamesTheFileWithoutItsFoldersPercentEncoded) {
  EXPECT_EQ(dashboard_address(6420, "scans/scan.json"),
            "http://127.0.0.1:6420?embedded=1&name=scan.json");
  EXPECT_EQ(dashboard_address(6421, "/tmp/a&b [x].json"),
            "http://127.0.0.1:6421?embedded=1&name=a%26b%20%5Bx%5D.json");
}

// A served folder and a free port, with a server on them once serve() is called.
class ServedFolder : public DashboardFiles {
 protected:
  void SetUp() override {
    DashboardFiles::SetUp();
    root_ = make_served_folder(dist_.string(), scan_.string());
    port_ = free_loopback_port();
  }
  void TearDown() override {
    server_.reset();
    DashboardFiles::TearDown();
  }
  void serve(std::chrono::milliseconds head_limit = REQUEST_HEAD_LIMIT,
             std::size_t most_connections = CONNECTION_LIMIT) {
    server_ = std::make_unique<DashboardServer>(root_, port_, head_limit, most_connections);
    server_->start();
  }

  std::string root_;
  int port_ = 0;
  std::unique_ptr<DashboardServer> server_;
};

class ServingDashboard : public ServedFolder {
 protected:
  void SetUp() override {
    ServedFolder::SetUp();
    serve();
  }
};

TEST_F(ServingDashboard, FilesAreServedAndEveryOtherPathGetsTheIndex) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", kIndex, "text/html"},
      {"/?embedded=1&name=scan.json", kIndex, "text/html"},
      {"/demo_output.json", kScan, "application/json"},
      {"/assets/app.js", "console.log('app');\n", "text/javascript"},
      {"/reports/latest", kIndex, "text/html"},
      {"/assets", kIndex, "text/html"},
      {"/assets/", kIndex, "text/html"},
      // Nothing outside the served folder is reached, however the path climbs.
      {"/../outside.txt", kIndex, "text/html"},
      {"/../../outside.txt", kIndex, "text/html"},
      {"/%2e%2e/outside.txt", kIndex, "text/html"},
      {"/assets/%2e%2e/%2e%2e/%2e%2e/outside.txt", kIndex, "text/html"},
      {"/..%2f..%2foutside.txt", kIndex, "text/html"},
      {"/assets/../demo_output.json", kScan, "application/json"},
      {"/../demo_output.json", kScan, "application/json"},
      // A cut-off name is no name: the scan is never served under another file's type.
      {"/demo_output.json%00.html", kIndex, "text/html"},
  };
  for (const auto& c : cases) {
    const Answer answer = get(port_, c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_THAT(answer.head, HasSubstr("Content-Type: " + c.type)) << c.target;
  }
  // Only GET falls back to the index.
  EXPECT_EQ(get(port_, "/reports/latest", "HEAD").status, 404);
  EXPECT_EQ(get(port_, "/demo_output.json", "HEAD").status, 200);
}

TEST_F(ServingDashboard, OnlyRequestsAddressedToTheLoopbackServerAreAnswered) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host_line;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    const Answer answer = send_raw(
        port_, "GET /demo_output.json HTTP/1.1\r\n" + c.host_line + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.status, c.status) << c.host_line;
    if (c.status == 403) {
      EXPECT_EQ(answer.body.find("findings"), std::string::npos);
    }
  }
}

TEST_F(ServingDashboard, IdleConnectionsDoNotKeepOthersWaiting) {
  // A browser's spare connections: opened, never used.
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connect_to_loopback(port_));
  ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server takes them first
  // Answered while they are still open (send_raw gives up after 5 seconds).
  EXPECT_EQ(get(port_, "/demo_output.json").body, kScan);
  for (int fd : idle) close(fd);
}

TEST_F(ServingDashboard, ARequestThatComesLateOnItsConnectionIsAnswered) {
  const Answer answer = send_raw(port_, request_for(port_, "/demo_output.json"),
                                 std::chrono::milliseconds(300));  // a busy browser
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kScan);
}

TEST_F(ServingDashboard, ARequestThatCarriesABodyIsRefusedUnreadAndItsConnectionClosed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      // The body announced is never sent: the answer does not wait for it.
      {"a large body announced", "POST / HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n",
       413},
      {"a GET with a body",
       "GET /demo_output.json HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 413},
      {"a chunked body",
       "PUT /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 413},
      {"a body that waits for 100-continue",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n", 413},
      {"an empty body",
       "GET /demo_output.json HTTP/1.1\r\n" + host +
           "Content-Length: 0\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    // send_raw reads until the server closes the connection.
    const Answer answer = send_raw(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_THAT(answer.head, HasSubstr("Connection: close")) << c.name;
      EXPECT_THAT(answer.head, Not(HasSubstr("100 Continue"))) << c.name;
    }
  }
}

TEST_F(ServingDashboard, ARequestThatCannotBeReadIsRefusedAndItsConnectionClosed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no request line", "HELLO\r\n" + host + "\r\n", 400},
      {"a header line too long",
       "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'x') + "\r\n\r\n", 400},
      {"a target too long", "GET /" + std::string(9000, 'x') + " HTTP/1.1\r\n" + host + "\r\n",
       414},
  };
  for (const auto& c : cases) {
    const int fd = connect_to_loopback(port_);
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_one_answer(fd).status, c.status) << c.name;
    EXPECT_TRUE(closed_unanswered_within(fd, std::chrono::seconds(5))) << c.name;
    close(fd);
  }
}

TEST_F(ServingDashboard, AHeadThatComesInPiecesIsAnsweredOnceWhole) {
  const std::string request = request_for(port_, "/demo_output.json");
  const std::size_t blank_line = request.size() - 4;
  // Where the head is cut: before the blank line that ends it, inside that line, at every byte.
  std::vector<std::vector<std::size_t>> cuts = {
      {blank_line}, {blank_line + 1}, {blank_line + 2}, {blank_line + 3}, {}};
  for (std::size_t i = 1; i < request.size(); ++i) cuts.back().push_back(i);
  for (const auto& at : cuts) {
    const int fd = connect_to_loopback(port_);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // each piece on its own
    std::size_t sent = 0;
    for (const std::size_t cut : at) {
      send(fd, request.data() + sent, cut - sent, MSG_NOSIGNAL);
      sent = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    EXPECT_EQ(read_until_closed(fd).body, kScan) << at.size() << " pieces, first cut " << at[0];
    close(fd);
  }
}

// Connections that have sent the start of a request head and then send one more byte of it
// every 100 milliseconds, never finishing it, until this goes out of scope.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
    for (int i = 0; i < count; ++i) {
      fds_.push_back(connect_to_loopback(port));
      EXPECT_GE(fds_.back(), 0);
      send(fds_.back(), head.data(), head.size(), MSG_NOSIGNAL);
    }
    trickle_ = std::thread([this] {
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int fd : fds_) send(fd, "x", 1, MSG_NOSIGNAL);
      }
    });
  }
  ~SlowClients() {
    done_ = true;
    trickle_.join();
    for (int fd : fds_) close(fd);
  }

  // How many are open now with nothing come from the server.
  int open_unanswered() const {
    return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), open_and_unanswered));
  }
  // How many the server closes without an answer, waiting up to `wait` for each.
  int closed_unanswered(std::chrono::milliseconds wait) const {
    return static_cast<int>(std::count_if(
        fds_.begin(), fds_.end(), [wait](int fd) { return closed_unanswered_within(fd, wait); }));
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::thread trickle_;
};

// A head limit that no slow client of a test reaches: what happens to them happens long
// before.
constexpr std::chrono::seconds kPatient{30};

TEST_F(ServedFolder, SlowClientsNeverKeepANormalRequestWaiting) {
  serve(kPatient);
  for (const int count : {10, 50}) {  // more than the connection threads
    SlowClients slow(port_, count);
    const Answer answer = get(port_, "/demo_output.json");
    EXPECT_EQ(answer.status, 200) << count;
    EXPECT_EQ(answer.body, kScan) << count;
    // Answered while every slow client is still there, unanswered.
    EXPECT_EQ(slow.open_unanswered(), count);
  }
}

TEST_F(ServedFolder, SlowClientsAreClosedUnansweredAtTheHeadLimit) {
  serve(std::chrono::milliseconds(1000));  // a short head limit for the test
  SlowClients slow(port_, 10);
  EXPECT_EQ(get(port_, "/demo_output.json").body, kScan);
  // Closed although each sends a byte now and then: the limit is on the whole head.
  EXPECT_EQ(slow.closed_unanswered(std::chrono::seconds(5)), 10);
}

// A request for the scan whose head, padded with header lines, is `size` bytes long.
std::string head_of_size(int port, std::size_t size) {
  const std::string start = request_for(port, "/demo_output.json");
  std::string head = start.substr(0, start.size() - 2);  // without its blank line
  for (int i = 0; head.size() + 2 < size; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    const std::size_t line = std::min<std::size_t>(size - 2 - head.size(), 6000);
    head += name + std::string(line - name.size() - 2, 'x') + "\r\n";
  }
  return head + "\r\n";
}

TEST_F(ServedFolder, AHeadLongerThanTheServerTakesIsClosedUnanswered) {
  serve(kPatient);
  struct Case {
    std::size_t size;
    bool answered;
  };
  for (const Case& c : {Case{64 * 1024, true}, Case{64 * 1024 + 1, false}, Case{72'000, false}}) {
    const std::string head = head_of_size(port_, c.size);
    ASSERT_EQ(head.size(), c.size);
    const int fd = connect_to_loopback(port_);
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    if (c.answered) {
      EXPECT_EQ(read_until_closed(fd).body, kScan) << c.size;
    } else {
      EXPECT_TRUE(closed_unanswered_within(fd, std::chrono::seconds(5))) << c.size;
    }
    close(fd);
  }
}

TEST_F(ServedFolder, KeptAliveConnectionsHoldNoThreadBetweenRequests) {
  serve(kPatient);
  const std::string request =
      "GET /demo_output.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  std::vector<int> kept;
  for (int i = 0; i < 12; ++i) {  // more than the connection threads
    kept.push_back(connect_to_loopback(port_));
    send(kept.back(), request.data(), request.size(), MSG_NOSIGNAL);
    const Answer answer = read_one_answer(kept.back());
    EXPECT_EQ(answer.body, kScan) << i;
    EXPECT_THAT(answer.head, HasSubstr("Keep-Alive: timeout=30")) << i;
  }
  EXPECT_EQ(get(port_, "/demo_output.json").body, kScan);
  // Each still carries the next request, and two sent at once are answered in turn.
  for (int fd : kept) {
    const std::string two = request + request;
    send(fd, two.data(), two.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_one_answer(fd).body, kScan);
    EXPECT_EQ(read_one_answer(fd).body, kScan);
    close(fd);
  }
}

TEST_F(ServedFolder, ConnectionsBeyondTheLimitAreClosedAsTheyCome) {
  serve(kPatient, 4);
  std::vector<int> within;
  for (int i = 0; i < 4; ++i) within.push_back(connect_to_loopback(port_));
  const int beyond = connect_to_loopback(port_);
  EXPECT_TRUE(closed_unanswered_within(beyond, std::chrono::seconds(5)));
  close(beyond);
  for (int fd : within) EXPECT_TRUE(open_and_unanswered(fd));
  // Those within the limit are served, and one that ends makes room for a new one.
  const std::string request = request_for(port_, "/demo_output.json");
  send(within[0], request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_until_closed(within[0]).body, kScan);
  EXPECT_EQ(get(port_, "/demo_output.json").body, kScan);
  for (int fd : within) close(fd);
}

// The statuses of the answers in `bytes`, each a status line and headers followed by a body
// of Content-Length bytes, the last maybe cut short; 0 where anything else is found.
std::vector<int> statuses_in(const std::string& bytes) {
  std::vector<int> statuses;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end_of_head = bytes.find("\r\n\r\n", at);
    const std::size_t length = bytes.find("Content-Length: ", at);
    if (bytes.compare(at, 9, "HTTP/1.1 ") != 0 || end_of_head == std::string::npos ||
        length > end_of_head) {
      statuses.push_back(0);
      break;
    }
    statuses.push_back(std::stoi(bytes.substr(at + 9, 3)));
    at = end_of_head + 4 + std::stoul(bytes.substr(length + 16));
  }
  return statuses;
}

TEST_F(ServedFolder, AClientThatStopsReadingNeverGetsAnAnswerWithoutItsHead) {
  serve(kPatient);
  // Answers of 2.5 to 4.25 MB fill the send buffer of a connection (at most 4 MiB by
  // default): while the client reads nothing the server waits in vain for room for the next
  // answer's head (it gives up after 5 seconds), and finds room for what follows once the
  // client reads again. The next answer is a 403, which has no body, then the index.
  const std::string port = std::to_string(port_);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {  // one per connection thread
    const std::string name = "big-" + std::to_string(i) + ".json";
    write_file(fs::path(root_) / name, std::string(2'500'000 + i * 250'000, 'x'));
    const std::string three = "GET /" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\n\r\nGET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n" +
                              request_for(port_, "/index.html");
    fds.push_back(connect_to_loopback(port_));
    send(fds.back(), three.data(), three.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));
  using ::testing::ElementsAre;
  for (int fd : fds) {
    const std::string bytes = bytes_until_closed(fd);
    // Those sent in turn, until the server gives up on the client.
    EXPECT_THAT(statuses_in(bytes), ::testing::AnyOf(ElementsAre(200), ElementsAre(200, 403),
                                                     ElementsAre(200, 403, 200)))
        << bytes.size() << " bytes";
    close(fd);
  }
}

TEST_F(ServedFolder, StopClosesTheConnectionsThatWaitForARequest) {
  serve(kPatient);
  SlowClients slow(port_, 10);
  EXPECT_EQ(get(port_, "/").body, kIndex);
  server_->stop();
  EXPECT_EQ(slow.closed_unanswered(std::chrono::milliseconds(0)), 10);
}

TEST_F(ServingDashboard, StopEndsTheServingLoop) {
  EXPECT_TRUE(server_->serving());
  server_->stop();
  EXPECT_FALSE(server_->serving());
  EXPECT_EQ(get(port_, "/").status, 0);  // nobody answers any more
}

TEST(FindAvailablePort, TakesTheFirstPortThatCanBeBound) {
  const int free = free_loopback_port();
  EXPECT_EQ(_find_available_port(free), free);
  const HeldPorts taken(3);
  const int next = _find_available_port(taken.first());
  EXPECT_GT(next, taken.last());
  EXPECT_LE(next, taken.first() + 9);
}

TEST(FindAvailablePort, FailsNamingTheRangeWhenNoneIsFree) {
  const HeldPorts taken(10);
  const int first = taken.first();
  struct Case {
    int start;
    int attempts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {first, 10,
       "No available port in range " + std::to_string(first) + "-" + std::to_string(first + 9)},
      {first, 0,
       "No available port in range " + std::to_string(first) + "-" + std::to_string(first - 1)},
      {first + 8, 2,
       "No available port in range " + std::to_string(first + 8) + "-" + std::to_string(first + 9)},
      // Ports no socket can use count as taken.
      {65536, 2, "No available port in range 65536-65537"},
      {-1, 2, "No available port in range -1-0"},
  };
  for (const auto& c : cases) {
    try {
      _find_available_port(c.start, c.attempts);
      ADD_FAILURE() << c.start << " " << c.attempts;
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// run_browser on its own thread, stopped with a SIGINT sent to that thread.
class BrowserRun : public DashboardFiles {
 protected:
  // The standard error of a run that fails before serving, and its exit status.
  std::pair<int, std::string> failed_run(const BrowserOptions& options) {
    ::testing::internal::CaptureStderr();
    int status = -1;
    try {
      run_browser(options);
    } catch (const CommandExit& e) {
      status = e.status;
    }
    return {status, ::testing::internal::GetCapturedStderr()};
  }

  BrowserOptions options_for(const fs::path& input) const {
    BrowserOptions options;
    options.input_file = input.string();
    options.port = free_loopback_port();
    options.no_open = true;
    options.dashboard_dist = dist_.string();
    return options;
  }

  // Runs until the server answers, fetches `target`, interrupts; returns the body and stderr.
  std::pair<std::string, std::string> serve_and_fetch(const BrowserOptions& options, int port,
                                                      const std::string& target) {
    ::testing::internal::CaptureStderr();
    std::thread run([&] { run_browser(options); });
    std::string body;
    for (int i = 0; i < 200 && body.empty(); ++i) {
      body = get(port, target).body;
      if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    pthread_kill(run.native_handle(), SIGINT);
    run.join();
    return {body, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(BrowserRun, InputsThatCannotBeServedEndWithTheirLineAndStatusOne) {
  const fs::path empty = base_ / "empty.json";
  write_file(empty, "");
  const fs::path bom = base_ / "bom.json";
  write_file(bom, "\xEF\xBB\xBF{}");
  const fs::path latin1 = base_ / "latin1.json";
  write_file(latin1, "{\"name\": \"caf\xE9\"}");
  const fs::path broken = base_ / "broken [x].json";
  write_file(broken, "{\"findings\": [");
  struct Case {
    fs::path input;
    std::string line;
  };
  const std::vector<Case> cases = {
      {base_ / "missing.json", "Error: File not found: " + (base_ / "missing.json").string()},
      {empty, "Error: Invalid JSON in " + empty.string() + ": "},
      {bom, "Error: Invalid JSON in " + bom.string() + ": unexpected UTF-8 byte-order mark"},
      {broken, "Error: Invalid JSON in " + broken.string() + ": "},
      {base_ / "dist", "Error: Cannot read " + (base_ / "dist").string() + ": it is a directory"},
      {latin1, "Error: Cannot read " + latin1.string() + ": it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto [status, err] = failed_run(options_for(c.input));
    EXPECT_EQ(status, 1) << c.input;
    EXPECT_THAT(err, HasSubstr(c.line)) << c.input;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_TRUE(served_folders().empty());
}

TEST_F(BrowserRun, MissingAssetsAreReportedWithTheBundlingHint) {
  BrowserOptions options = options_for(scan_);
  options.dashboard_dist = (base_ / "no-dist").string();
  const auto [status, err] = failed_run(options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err,
            "Error: Dashboard assets not found.\n"
            "Run scripts/bundle_dashboard.sh to build and bundle the dashboard.\n");
  // With the scan missing too, only the scan is named.
  options.input_file = (base_ / "missing.json").string();
  EXPECT_EQ(failed_run(options).second, "Error: File not found: " + options.input_file + "\n");
}

TEST_F(BrowserRun, AllTenPortsTakenEndsWithTheRangeError) {
  const HeldPorts taken(10);
  BrowserOptions options = options_for(scan_);
  options.port = taken.first();
  const auto [status, err] = failed_run(options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: No available port in range " + std::to_string(taken.first()) + "-" +
                     std::to_string(taken.last()) + "\n");
}

TEST_F(BrowserRun, AJsonListIsServedAsItIs) {
  const fs::path list = base_ / "list.json";
  write_file(list, "[]");
  const BrowserOptions options = options_for(list);
  const auto [body, err] = serve_and_fetch(options, options.port, "/demo_output.json");
  EXPECT_EQ(body, "[]");
  EXPECT_THAT(err, HasSubstr("Serving " + list.string() + " at http://127.0.0.1:" +
                             std::to_string(options.port) + "?embedded=1&name=list.json\n"));
  EXPECT_THAT(err, HasSubstr("Press Ctrl+C to stop\n\nShutting down...\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Warning")));
}

TEST_F(BrowserRun, ATakenPortIsNamedInTheWarningAndTheNextOneServes) {
  const HeldPorts taken(1);
  BrowserOptions options = options_for(scan_);
  options.port = taken.first();
  const int used = _find_available_port(taken.first());
  const auto [body, err] = serve_and_fetch(options, used, "/demo_output.json");
  EXPECT_EQ(body, kScan);
  const std::string asked = std::to_string(taken.first());
  EXPECT_THAT(err, HasSubstr("Warning: Port " + asked + " is occupied, using " +
                             std::to_string(used) + ". Dashboard localStorage history from port " +
                             asked + " will not be available.\n"));
}

}  // namespace
}  // namespace tallymere::cli
