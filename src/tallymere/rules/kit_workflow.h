// The OpenOps workflow of most proposals: notify, wait for an approval, run the commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallymere::rules {

// A workflow named `name` (written as a YAML scalar) that notifies with the one-line `message`
// (in double quotes), waits up to 48 hours for an approval and then runs `commands`, each a
// line of the execute step's action block; every line ends in a line feed. The values inserted
// into `name`, `message` and `commands` must already be sanitised.
std::string approval_workflow(std::string_view name, std::string_view message,
                              const std::vector<std::string>& commands);

}  // namespace tallymere::rules
