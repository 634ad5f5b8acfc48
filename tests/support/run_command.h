// Runs a program for a test and collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tallymere::testing_support {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, the current environment plus `env` (an empty value
// unsets the variable), and `input` on standard input. Waits for the end.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& input = "");

// run_command with standard error on a pseudo-terminal, as when a person runs the program
// there; `err` holds what it wrote to the terminal, as written.
CommandResult run_command_on_terminal(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env = {});

// A program running in the background, such as a server, with its standard output and error
// collected as it writes them. Killed (SIGKILL) if it still runs when this goes out of scope.
class RunningCommand {
 public:
  // Starts argv[0] with the current environment plus `env` (an empty value unsets the
  // variable), standard input empty.
  explicit RunningCommand(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Waits up to `timeout_ms` until standard error holds `text`; false when it did not, or
  // when the program ended first.
  bool wait_for_err(const std::string& text, int timeout_ms = 20000);
  // What the program wrote to standard error so far.
  const std::string& err() const { return result_.err; }
  void send_signal(int signal);
  // Waits up to `timeout_ms` for the end (then kills it) and returns the status and output.
  CommandResult finish(int timeout_ms = 20000);

 private:
  // Reads what is there, waiting at most `timeout_ms`; false once both outputs are closed.
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  CommandResult result_;
};

}  // namespace tallymere::testing_support
