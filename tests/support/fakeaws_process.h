// Starts fakeaws for a test: spawns the program on a free loopback port with a world fixture,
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
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::testing {

class FakeAwsServer {
 public:
  struct Options {
    std::string account;                  // whose keys go into the environment; "" = first
    std::vector<std::string> extra_args;  // more fakeaws arguments ("--latency-ms", "5")
    std::string region = "us-east-1";     // AWS_REGION / AWS_DEFAULT_REGION
  };

  explicit FakeAwsServer(const std::string& world_path) : FakeAwsServer(world_path, Options{}) {}
  FakeAwsServer(const std::string& world_path, Options options);
  ~FakeAwsServer();
  FakeAwsServer(const FakeAwsServer&) = delete;
  FakeAwsServer& operator=(const FakeAwsServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;  // "http://127.0.0.1:PORT"
  const std::string& access_key_id() const { return access_key_id_; }
  const std::string& secret_access_key() const { return secret_access_key_; }

  Json calls() const;  // every call so far (see README.md: "Recorded calls")
  void clear_calls() const;

  // The path of the fakeaws program.
  static std::string program();

 private:
  void set_env(const std::string& name, const std::optional<std::string>& value);
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
  std::string access_key_id_, secret_access_key_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace tallymere::testing
