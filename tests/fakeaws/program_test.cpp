// The fakeaws program as tests start it: the port line, the environment it sets, the call
// record file, a clean stop, and a refused fixture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "fakeaws_process.h"
#include "run_command.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere {
namespace {

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(FakeawsProgramTest, ServesTheWorldAndRecordsCallsToAFile) {
  const std::string world = write_file("program-world.json", R"({"accounts": [{"id": "111122223333",
      "credentials": [{"access_key_id": "AKIDPROGRAM", "secret_access_key": "s"}]}]})");
  const std::string record = ::testing::TempDir() + "program-calls.ndjson";
  {
    testing::FakeAwsServer aws(world, {.extra_args = {"--record", record}});
    EXPECT_EQ(std::getenv("AWS_ENDPOINT_URL"), aws.endpoint());
    EXPECT_STREQ(std::getenv("AWS_ACCESS_KEY_ID"), "AKIDPROGRAM");
    auto sts = providers::aws::wire::make_session()->create_client("sts", std::nullopt);
    EXPECT_EQ(sts->call("get_caller_identity")["Account"], "111122223333");
    EXPECT_EQ(aws.calls().size(), 1u);
  }
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(Json::parse(line)["operation"], "GetCallerIdentity");
}

TEST(FakeawsProgramTest, TheDemoWorldAnswersInBothRegions) {
  testing::FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  auto session = providers::aws::wire::make_session();
  Json regions = session->create_client("ec2", "us-east-1")->call("describe_regions");
  EXPECT_EQ(regions["Regions"].size(), 2u);
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    Json volumes = session->create_client("ec2", region)->call("describe_volumes");
    EXPECT_FALSE(volumes["Volumes"].empty()) << region;
  }
  EXPECT_EQ(session->create_client("sts", std::nullopt)->call("get_caller_identity")["Account"],
            "111122223333");
}

// A raw HTTP/1.1 connection to fakeaws; reads give up after 5 s without bytes.
class RawConnection {
 public:
  explicit RawConnection(const std::string& endpoint) : sock_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(sock_); }
  bool connected() const { return connected_; }

  void send_text(const std::string& text) const {
    ASSERT_EQ(send(sock_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

  // One answer: status line and headers, then as many body bytes as Content-Length says;
  // "" when nothing comes for `wait_ms`.
  std::string answer(int wait_ms = 5000) {
    while (input_.find("\r\n\r\n") == std::string::npos && more(wait_ms)) {
    }
    const auto head_end = input_.find("\r\n\r\n");
    if (head_end == std::string::npos) return "";
    std::size_t length = 0;
    if (auto at = input_.find("Content-Length: "); at != std::string::npos && at < head_end)
      length = std::stoul(input_.substr(at + 16));
    while (input_.size() < head_end + 4 + length && more(wait_ms)) {
    }
    std::string out = input_.substr(0, std::min(input_.size(), head_end + 4 + length));
    input_.erase(0, out.size());
    return out;
  }

 private:
  bool more(int wait_ms) {
    pollfd entry{sock_, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0) return false;
    char buf[4096];
    const ssize_t got = recv(sock_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    input_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  int sock_;
  bool connected_ = false;
  std::string input_;
};

// Requests on one connection are answered in turn; a client that waits for "100 Continue"
// before it sends a body gets it.
TEST(FakeawsProgramTest, OneConnectionServesRequestsInTurnAndLetsBodiesWaitForContinue) {
  testing::FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  RawConnection http(aws.endpoint());
  ASSERT_TRUE(http.connected());
  http.send_text(
      "PUT /bucket/key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(http.answer(), "HTTP/1.1 100 Continue\r\n\r\n");
  http.send_text("hello");
  const std::string denied = http.answer();  // unsigned
  EXPECT_EQ(denied.substr(0, 13), "HTTP/1.1 403 ") << denied;
  EXPECT_NE(denied.find("<Code>AccessDenied</Code>"), std::string::npos) << denied;
  http.send_text("GET /_fakeaws/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string health = http.answer();
  EXPECT_EQ(health.substr(0, 13), "HTTP/1.1 200 ") << health;
  EXPECT_EQ(health.substr(health.size() - 2), "ok");
}

// An open connection holds a thread of the server while it waits (up to 5 s idle); a client
// that opens more of them at once than the machine has cores is still served at once.
TEST(FakeawsProgramTest, EveryOpenConnectionIsServedAtOnce) {
  testing::FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  std::vector<std::unique_ptr<RawConnection>> idle;
  const unsigned count = std::max(8u, std::thread::hardware_concurrency()) + 8;
  for (unsigned i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawConnection>(aws.endpoint()));
    ASSERT_TRUE(idle.back()->connected());
  }
  RawConnection http(aws.endpoint());
  ASSERT_TRUE(http.connected());
  http.send_text("GET /_fakeaws/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string health = http.answer(1000);  // a connection left waiting gets it after 5 s
  EXPECT_EQ(health.substr(0, 13), "HTTP/1.1 200 ") << health;
}

TEST(FakeawsProgramTest, RefusesAMalformedFixtureAtStart) {
  const std::string world = write_file("bad-world.json", R"({"accounts": [{"id": "12"}]})");
  auto run = testing_support::run_command({testing::FakeAwsServer::program(), "--world", world});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "fakeaws: " + world + ": accounts[0].id: expected a 12-digit account id, got \"12\"\n");
}

}  // namespace
}  // namespace tallymere
