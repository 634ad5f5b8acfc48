/*
 * Starts a server program as a child process, learns its port from a line of its output, and stops
 * it again when the owner goes away. FakeAwsServer builds on ServerProcess: it takes keys from a
 * world file, starts the program on that file, and only then points the AWS environment variables
 * at it. The environment belongs to the whole test process, so each variable's earlier value is
 * kept and put back on destruction. The call log is fetched from the running server over HTTP.
 */
#include "fakeaws_process.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "tests/support/loopback_ports.h"
#include "world.h"

namespace tallymere::testing {
namespace {

// Reads lines from `fd` until one matches `pattern`, for at most `timeout_ms`; the lines read.
// `line` holds the line being read, so `match` stays valid after the return.
std::string read_until(int fd, const std::regex& pattern, std::string& line, std::smatch& match,
                       int timeout_ms) {
  std::string seen;
  // One deadline for the whole wait, so a program that keeps printing other lines cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return seen;
    char c;
    // Reads one byte at a time so that nothing after the matching line is consumed. A result other
    // than 1 means the child closed its output, usually by ending, and the wait stops early.
    if (read(fd, &c, 1) != 1) return seen;
    seen += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    // Returns before the clear below, since match holds iterators into line. A failed search
    // leaves match empty, which is how the caller recognises a failed start.
    if (std::regex_search(line, match, pattern)) return seen;
    line.clear();
  }
}

// Keeps "not set" apart from "set to an empty string", so that restoring can unset a variable
// instead of leaving it empty.
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::string& port_line) {
  std::vector<char*> args;  // built before fork: the child only calls exec
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Linux sends this signal when the thread that forked ends, not the whole process, so create a
    // ServerProcess on a thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // execv does not search PATH, so argv[0] has to be a path to the program.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test program, which exit
    // would run and flush a second time.
    _exit(127);
  }
  // While the parent held this write end, the pipe would never report its end, and a child that
  // failed to start would cost the full 20 seconds.
  close(out[1]);
  out_ = out[0];
  std::string line;  // the matched line, which `match` points into
  std::smatch match;
  const std::string seen = read_until(out_, std::regex(port_line), line, match, 20000);
  if (match.empty()) {
    // The destructor does not run when a constructor throws, so the child and the pipe are
    // released here.
    stop();
    throw std::runtime_error(argv[0] + " did not start; its output: \"" + seen + "\"");
  }
  port_ = std::stoi(match[1]);
  drain_ = std::thread([fd = out_] {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  });
}

ServerProcess::~ServerProcess() { stop(); }

int ServerProcess::free_port() { return testing_support::free_loopback_port(); }

std::string ServerProcess::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The order matters: once the child has ended, the pipe reaches its end, the drain thread leaves
// its loop and can be joined, and only then is the descriptor closed. Closing first could let the
// number be reused while the thread still reads from it. A second call does nothing, as pid_ and
// out_ are reset.
void ServerProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Servers stop within milliseconds; a stuck one is killed after five seconds.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended
      // and been reaped.
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (drain_.joinable()) drain_.join();
  if (out_ >= 0) close(out_);
  out_ = -1;
}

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

  // Port 0 leaves the choice to the system; the real port comes from the line the program prints.
  std::vector<std::string> args = {program(), "--world", world_path, "--port", "0"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  process_ = std::make_unique<ServerProcess>(args, R"(^fakeaws listening on http://[^:]+:(\d+))");

  set_env("AWS_ENDPOINT_URL", endpoint());
  set_env("AWS_ACCESS_KEY_ID", access_key_id_);
  set_env("AWS_SECRET_ACCESS_KEY", secret_access_key_);
  // A token or profile left over from the caller's shell would otherwise be combined with the keys
  // set above.
  set_env("AWS_SESSION_TOKEN", std::nullopt);
  set_env("AWS_PROFILE", std::nullopt);
  set_env("AWS_REGION", options.region);
  set_env("AWS_DEFAULT_REGION", options.region);
  set_env("AWS_EC2_METADATA_DISABLED", "true");
  // Reads as an empty file, so settings in the user's own AWS files have no effect on the test.
  set_env("AWS_CONFIG_FILE", "/dev/null");
  set_env("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
}

FakeAwsServer::~FakeAwsServer() {
  // Stops the server first; its environment was copied when it started, so the restoring below
  // concerns only this process.
  process_.reset();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

Json FakeAwsServer::calls() const {
  httplib::Client client("127.0.0.1", port());
  auto answer = client.Get("/_fakeaws/calls");
  if (!answer || answer->status != 200)
    throw std::runtime_error("fakeaws: cannot read the call log");
  return Json::parse(answer->body);
}

void FakeAwsServer::clear_calls() const {
  httplib::Client client("127.0.0.1", port());
  client.Delete("/_fakeaws/calls");
}

void FakeAwsServer::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Saves only the first time a name is set. If a variable goes from "a" to "b" and then to "c",
  // the saved value stays "a".
  if (!saved_env_.count(name)) saved_env_[name] = get_env(name);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace tallymere::testing
