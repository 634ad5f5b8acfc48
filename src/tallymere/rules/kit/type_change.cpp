/*
 * Writes the AWS CLI commands that change an EC2 instance's type, either as a full bash script or
 * as a bare command list. Both take them from one builder, which passes the values through the
 * caller's CommandArgs; whether one was altered can be asked there once the text is built. The
 * script adds a state test, a confirmation and a restart on failure, which the list does not have.
 */
#include "tallymere/rules/kit/type_change.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {
namespace {

// The AWS CLI commands of one change, their values quoted.
struct Commands {
  std::string check, stop, wait, modify, start;
};

Commands commands_for(const InstanceTypeChange& change, remediation::CommandArgs& args) {
  const std::string region = " --region " + args.quoted(change.region);
  // Stop, wait and start share this ending; the type change takes the singular --instance-id and
  // so builds its own.
  const std::string ids = " --instance-ids " + args.quoted(change.instance_id) + region;
  // The type change holds JSON inside single quotes, as in '{"Value": "m5.large"}'. Its type goes
  // through for_double_quotes, because the single quotes that quoted adds would end the outer
  // ones.
  return {
      .check = "aws ec2 describe-instance-types --instance-types " +
               args.quoted(change.target_type) + region,
      .stop = "aws ec2 stop-instances" + ids,
      .wait = "aws ec2 wait instance-stopped" + ids,
      .modify = "aws ec2 modify-instance-attribute --instance-id " +
                args.quoted(change.instance_id) + " --instance-type '{\"Value\": \"" +
                args.for_double_quotes(change.target_type) + "\"}'" + region,
      .start = "aws ec2 start-instances" + ids,
  };
}

}  // namespace

std::string type_change_script(const std::vector<std::string>& title,
                               const InstanceTypeChange& change, remediation::CommandArgs& args) {
  const Commands run = commands_for(change, args);
  // These forms stand inside the double quotes of echo texts, unlike the quoted ones in the
  // commands.
  const std::string id = args.for_double_quotes(change.instance_id);
  const std::string type = args.for_double_quotes(change.target_type);
  const std::string region = args.for_double_quotes(change.region);

  std::string script;
  auto line = [&](const std::string& text) { script += text + "\n"; };
  // A step that only a running instance takes: as it is, or inside a test of the state.
  auto when_running = [&](std::initializer_list<std::string> steps) {
    // Without stopped_too the script has already exited unless the instance runs, so the steps
    // need no test.
    if (change.stopped_too) line("if [ \"$STATE\" = \"running\" ]; then");
    for (const std::string& step : steps) line(change.stopped_too ? "  " + step : step);
    if (change.stopped_too) line("fi");
  };

  line("#!/bin/bash");
  for (const std::string& comment : title) line(comment);
  line("set -euo pipefail");
  line("");
  // STATE is read once, before the stop, and not again. The last start therefore still sees
  // "running" for an instance that the script itself has stopped.
  line("STATE=$(aws ec2 describe-instances --instance-ids " + args.quoted(change.instance_id) +
       " --region " + args.quoted(change.region) +
       " --query 'Reservations[0].Instances[0].State.Name' --output text)");
  if (change.stopped_too) {
    line("if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then");
    line("  echo \"Instance " + id + " is $STATE. Aborting.\"");
  } else {
    line("if [ \"$STATE\" != \"running\" ]; then");
    line("  echo \"Instance " + id + " is $STATE, not running. Aborting.\"");
  }
  line("  exit 1");
  line("fi");
  // As the condition of an if, a failed check reaches the message below instead of ending the
  // script through set -e.
  line("if ! " + run.check + " > /dev/null; then");
  line("  echo \"Instance type " + type + " is not offered in " + region + ". Aborting.\"");
  line("  exit 1");
  line("fi");
  line("");
  line(yes_prompt(change.question));
  line("");
  line("# From the stop on, a failed step starts the instance again and ends with status 1.");
  line("restart_instance() {");
  line("  trap - ERR");
  line("  echo \"Changing the type of " + id + " failed; starting it again.\"");
  // The || keeps a failed start from ending the script at once, so the operator is told and the
  // status is still 1.
  line("  " + run.start + " || echo \"Could not start " + id + "; start it by hand.\"");
  line("  exit 1");
  line("}");
  // Set just before the stop, the trap leaves earlier failures alone. It still holds at the last
  // start, so a start that fails is tried once more.
  when_running({"trap restart_instance ERR", run.stop, run.wait});
  // Outside the state test, as a stopped instance gets the new type too. It follows the wait
  // because EC2 changes the type only of a stopped instance.
  line(run.modify);
  when_running({run.start});
  line("echo \"" + change.done_message + "\"");
  return script;
}

std::vector<std::string> type_change_commands(const InstanceTypeChange& change,
                                              remediation::CommandArgs& args) {
  Commands run = commands_for(change, args);
  return {std::move(run.check), std::move(run.stop), std::move(run.wait), std::move(run.modify),
          std::move(run.start)};
}

std::optional<std::string> proposed_type(const Json& evidence, std::string_view key) {
  const Json& value = field(evidence, key);
  // A number is not turned into text: 5 gives nullopt, not "5".
  if (!value.is_string()) return std::nullopt;
  std::string type = value.get<std::string>();
  if (type.empty() || type == "unknown") return std::nullopt;
  return type;
}

}  // namespace tallymere::rules
