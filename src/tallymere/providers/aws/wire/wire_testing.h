// Helpers of the wire layer's tests: an environment without the machine's AWS settings, a
// temporary home folder for the shared files, and a local HTTP server on the loopback.
#pragma once

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tallymere/base/ids.h"

namespace tallymere::providers::aws::wire::testing {

// Sets and unsets environment variables for one scope and restores them after it. It starts
// by removing every AWS_* variable and switching instance metadata off, so that no test
// reads the machine's settings or reaches the real metadata address.
class ScopedAwsEnv {
 public:
  ScopedAwsEnv() {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      if (text.starts_with("AWS_")) saved_.emplace(text.substr(0, text.find('=')), std::nullopt);
    }
    for (auto& [name, value] : saved_) {
      value = std::getenv(name.c_str());
      unsetenv(name.c_str());
    }
    set("AWS_EC2_METADATA_DISABLED", "true");
  }
  ~ScopedAwsEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  ScopedAwsEnv(const ScopedAwsEnv&) = delete;
  ScopedAwsEnv& operator=(const ScopedAwsEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder set as HOME, with ~/.aws files written on request; removed afterwards.
class TempHome {
 public:
  explicit TempHome(ScopedAwsEnv& env)
      : dir_(std::filesystem::temp_directory_path() / ("tallymere-home-" + base::new_uuid4())) {
    std::filesystem::create_directories(dir_ / ".aws");
    env.set("HOME", dir_.string());
  }
  ~TempHome() { std::filesystem::remove_all(dir_); }

  // Writes a file below the home folder (".aws/config") and returns its path.
  std::string write(const std::string& relative, const std::string& text, bool executable = false) {
    auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable)
      std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add);
    return path.string();
  }
  std::string path() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

// An HTTP server on 127.0.0.1 and a free port. Register handlers on http(), then start().
class LocalServer {
 public:
  LocalServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  ~LocalServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& http() { return server_; }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tallymere::providers::aws::wire::testing
