// Proposals that change the type of an EC2 instance: the new type is checked before anything
// stops, and a failure after the stop starts the instance again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::remediation {
class CommandArgs;
}

namespace tallymere::rules {

// One proposed type change. The identifiers are raw: the generators sanitise and quote them
// through the proposal's CommandArgs, so an altered one turns the proposal into advice.
struct InstanceTypeChange {
  std::string instance_id;
  std::string region;
  std::string target_type;
  // A stopped instance is changed too, and stays stopped; otherwise only a running one is.
  bool stopped_too = false;
  // The confirmation question and the closing message, built from sanitised values.
  std::string question;
  std::string done_message;
};

// The whole script, each line ending in a line feed: "#!/bin/bash", the `title` comment
// lines, "set -euo pipefail", then
//  - the instance's state, recorded in STATE; status 1 unless it is running (or stopped);
//  - `aws ec2 describe-instance-types` of the target type in the region; status 1 when the
//    region does not offer it;
//  - the typed YES (any other answer ends with status 0);
//  - stop and wait, type change, start: a stopped instance is neither stopped nor started,
//    and from the stop on an ERR trap starts the instance again and ends with status 1;
//  - the closing message.
std::string type_change_script(const std::vector<std::string>& title,
                               const InstanceTypeChange& change, remediation::CommandArgs& args);

// The commands of a workflow step that makes the change, one a line without indentation:
// the type check, stop, wait, type change and start.
std::vector<std::string> type_change_commands(const InstanceTypeChange& change,
                                              remediation::CommandArgs& args);

// The type or class that a finding's evidence proposes under `key`; nullopt when it names
// none (absent, null, no text, empty or "unknown"): the proposal then gives advice.
std::optional<std::string> proposed_type(const Json& evidence, std::string_view key);

}  // namespace tallymere::rules
