// Runs a program for a test and collects its exit status and output.
#pragma once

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

}  // namespace tallymere::testing_support
