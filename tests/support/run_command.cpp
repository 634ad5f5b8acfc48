/*
 * Starts programs with their standard streams connected to this process and collects output and
 * exit status. run_command and run_command_on_terminal do it in one go: spawn, then pump until
 * both outputs have closed, then reap the child. RunningCommand keeps the child alive between
 * calls, so a test can wait for text, send signals and finally collect the result. It reads output
 * only inside wait_for_err and finish, so a child that prints much in between waits on a full
 * pipe.
 */
#include "tests/support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tallymere::testing_support {
namespace {

// An override replaces the inherited variable, and one with an empty value removes it: {"HOME",
// ""} gives the child no HOME at all.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// The pointers refer to the strings in items, so items must stay alive and unchanged while the
// result is used. The closing null is what exec expects at the end of both lists.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writing input to a child that has already ended raises SIGPIPE, which would end the test
// program: the signal is held back on this thread while the input is written, then dropped.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~PipeSignalHeld() {
    const timespec now{};
    // Takes a pending SIGPIPE off the queue without waiting. It has to happen before the mask is
    // restored, because unblocking would deliver the signal and end the program.
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_, before_;
};

// Writes the input and drains both outputs without blocking on either.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, CommandResult& result) {
  const PipeSignalHeld held;
  std::size_t written = 0;
  // Closing at once lets a child that reads its standard input see the end instead of waiting for
  // data.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    // poll skips entries with a negative descriptor, so a stream that has been closed and set to
    // -1 needs no special case.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // Zero is the end of a pipe. A pseudo-terminal on Linux reports an error instead once the
      // child's side is closed, so errors count as the end too.
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write means the child no longer reads; the rest of the input is dropped while its
      // output is still collected.
      if (n <= 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // The child may close both outputs before taking all the input, which ends the loop with this
  // end still open.
  if (in_fd >= 0) close(in_fd);
}

}  // namespace

namespace {

struct Spawned {
  pid_t pid;
  int in, out, err;  // our ends of the child's standard input, output and error
};

// A pseudo-terminal as a pipe: [0] the side read here, [1] the terminal the child writes to.
// Raw, so that what the child writes arrives as written.
void terminal_pipe(int ends[2]) {
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&ends[0], &ends[1], nullptr, &raw, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  // openpty has no close-on-exec option, so the flag is set afterwards to match the pipes.
  for (int i = 0; i < 2; ++i) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
}

Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              bool terminal_err = false) {
  int in[2], out[2], err[2];
  // Without close-on-exec the child would also inherit our ends. Holding the write end of its own
  // standard input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (terminal_err)
    terminal_pipe(err);
  else if (pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made on 0, 1 and 2 do not carry the close-on-exec flag, so of these descriptors
  // only they survive into the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> args = argv;
  std::vector<std::string> environment = merged_environment(env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(environment);
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, hence strerror(rc)
  // below. It does not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Keeping out[1] or err[1] open here would stop the reads from
  // ever reaching the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return {pid, in[1], out[0], err[0]};
}

// Follows the shell's convention: a child ended by SIGKILL (9) gives 137, while an ordinary exit
// gives its own code.
int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

CommandResult run(const Spawned& child, const std::string& input) {
  CommandResult result;
  // Outputs are drained before waiting, since a child stuck on a full pipe would never end. Any
  // process that inherited the outputs from the child also delays this until it closes them.
  pump(child.in, input, child.out, child.err, result);
  int status = 0;
  waitpid(child.pid, &status, 0);
  result.status = exit_status(status);
  return result;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& input) {
  return run(spawn(argv, env), input);
}

CommandResult run_command_on_terminal(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env) {
  return run(spawn(argv, env, true), "");
}

RunningCommand::RunningCommand(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env) {
  const Spawned child = spawn(argv, env);
  // The child gets no input: its standard input is at the end from the start.
  close(child.in);
  pid_ = child.pid;
  out_ = child.out;
  err_ = child.err;
}

RunningCommand::~RunningCommand() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_})
    if (fd >= 0) close(fd);
}

// Returns false only when both outputs were already closed on entry. True after a timeout means
// that more may come, not that something was read.
bool RunningCommand::read_some(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  if (poll(fds, 2, timeout_ms) <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
    } else {
      close(fds[i].fd);
      (i == 0 ? out_ : err_) = -1;
    }
  }
  return true;
}

bool RunningCommand::wait_for_err(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Searches everything collected so far, so text split across two reads is found, and text that
  // arrived before this call counts at once.
  while (result_.err.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !read_some(static_cast<int>(left))) return false;
  }
  return true;
}

void RunningCommand::send_signal(int signal) {
  // After finish pid_ is -1, and kill with -1 would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, signal);
}

CommandResult RunningCommand::finish(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Reads in slices of at most 100 ms, so the deadline is checked regularly and overrun by about
  // one slice at most.
  while (std::chrono::steady_clock::now() < deadline && read_some(100)) {
  }
  int status = 0;
  // A child that has not ended when reading stops is killed, and its status then reads 137.
  if (waitpid(pid_, &status, WNOHANG) != pid_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // The child has been reaped and its pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  result_.status = exit_status(status);
  return result_;
}

}  // namespace tallymere::testing_support
