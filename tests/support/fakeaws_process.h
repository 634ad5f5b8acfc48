// Local servers for tests: any program that prints its port when it listens (ServerProcess:
// s3rver, dynalite), and fakeaws with a world (FakeAwsServer).
//
// FakeAwsServer spawns the program on a free loopback port with a world fixture,
// points the AWS environment (AWS_ENDPOINT_URL, keys, region) at it, and stops it and restores
// the environment when it goes out of scope. One line in a test:
//
//   tallymere::testing::FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
//
// The keys are the first credentials of the world's first account unless an account id is
// given. calls() reads fakeaws's call log.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::testing {

// A child program that serves on a loopback port. The constructor starts it and waits (up to
// 20 seconds) for a line of its standard output that `port_line` (a regular expression with
// the port as first group) matches; the destructor stops it (SIGTERM, then SIGKILL).
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::string& port_line);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;  // "http://127.0.0.1:PORT"

  // A loopback port that is free now, for programs that cannot pick one themselves.
  static int free_port();

 private:
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;       // the child's standard output
  std::thread drain_;  // reads it to the end so the child never blocks on a full pipe
};

class FakeAwsServer {
 public:
  struct Options {
    std::string account{};                 // whose keys go into the environment; "" = first
    std::vector<std::string> extra_args{}; // more fakeaws arguments ("--latency-ms", "5")
    std::string region = "us-east-1";     // AWS_REGION / AWS_DEFAULT_REGION
  };

  explicit FakeAwsServer(const std::string& world_path) : FakeAwsServer(world_path, Options{}) {}
  FakeAwsServer(const std::string& world_path, Options options);
  ~FakeAwsServer();
  FakeAwsServer(const FakeAwsServer&) = delete;
  FakeAwsServer& operator=(const FakeAwsServer&) = delete;

  int port() const { return process_->port(); }
  std::string endpoint() const { return process_->endpoint(); }
  const std::string& access_key_id() const { return access_key_id_; }
  const std::string& secret_access_key() const { return secret_access_key_; }

  Json calls() const;  // every call so far (see README.md: "Recorded calls")
  void clear_calls() const;

  // The path of the fakeaws program.
  static std::string program();

 private:
  void set_env(const std::string& name, const std::optional<std::string>& value);

  std::unique_ptr<ServerProcess> process_;
  std::string access_key_id_, secret_access_key_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace tallymere::testing
