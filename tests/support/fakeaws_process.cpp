#include "fakeaws_process.h"

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "world.h"

namespace tallymere::testing {
namespace {

// Reads the first line the child prints, waiting at most `timeout_ms`.
std::string read_first_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::string FakeAwsServer::program() { return FAKEAWS_PROGRAM; }

FakeAwsServer::FakeAwsServer(const std::string& world_path, Options options) {
  const fakeaws::World world = fakeaws::load_world(world_path);
  const fakeaws::Account* account =
      options.account.empty() ? &world.accounts.front() : world.account(options.account);
  if (!account || account->credentials.empty()) {
    throw std::runtime_error("fakeaws: no credentials for account \"" + options.account + "\" in " +
                             world_path);
  }
  access_key_id_ = account->credentials.front().access_key_id;
  secret_access_key_ = account->credentials.front().secret_access_key;

  std::vector<std::string> args = {program(), "--world", world_path, "--port", "0"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;  // built before fork: the child only calls exec
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("fakeaws: pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fakeaws: fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  const std::string line = read_first_line(out[0], 20000);
  close(out[0]);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(^fakeaws listening on http://[^:]+:(\d+))"))) {
    stop();
    throw std::runtime_error("fakeaws did not start (first line: \"" + line + "\")");
  }
  port_ = std::stoi(m[1]);

  set_env("AWS_ENDPOINT_URL", endpoint());
  set_env("AWS_ACCESS_KEY_ID", access_key_id_);
  set_env("AWS_SECRET_ACCESS_KEY", secret_access_key_);
  set_env("AWS_SESSION_TOKEN", std::nullopt);
  set_env("AWS_PROFILE", std::nullopt);
  set_env("AWS_REGION", options.region);
  set_env("AWS_DEFAULT_REGION", options.region);
  set_env("AWS_EC2_METADATA_DISABLED", "true");
  set_env("AWS_CONFIG_FILE", "/dev/null");
  set_env("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
}

FakeAwsServer::~FakeAwsServer() {
  stop();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::string FakeAwsServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

Json FakeAwsServer::calls() const {
  httplib::Client client("127.0.0.1", port_);
  auto answer = client.Get("/_fakeaws/calls");
  if (!answer || answer->status != 200) throw std::runtime_error("fakeaws: cannot read the call log");
  return Json::parse(answer->body);
}

void FakeAwsServer::clear_calls() const {
  httplib::Client client("127.0.0.1", port_);
  client.Delete("/_fakeaws/calls");
}

void FakeAwsServer::set_env(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_env_.count(name)) saved_env_[name] = get_env(name);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

void FakeAwsServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // fakeaws stops within milliseconds; a stuck one is killed after five seconds.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tallymere::testing
