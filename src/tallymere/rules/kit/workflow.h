// The OpenOps workflows of proposals: notify, wait for an approval, run the commands.
#pragma once

#include <optional>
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

// A manually triggered workflow that posts `message` to Slack, waits up to `timeout` for an
// approval (from `approvers` when set) and then, when set, runs `action`.
struct SlackWorkflow {
  std::string name;                  // written as a YAML scalar
  std::vector<std::string> message;  // the lines of the notification's literal block
  std::string timeout = "48h";
  std::optional<std::string> approvers = std::nullopt;  // the team written as `approvers: [team]`
  std::optional<std::string> action = std::nullopt;  // the execute step's action, written as it is
};

// The text of `workflow`, every line ending in a line feed. The values inserted into the
// message, approvers and action must already be sanitised.
std::string slack_approval_workflow(const SlackWorkflow& workflow);

}  // namespace tallymere::rules
