/*
 * Writes workflow YAML as plain text with fixed indentation, in the order notify, approve,
 * execute. Names go through yaml_scalar and the other values are inserted as they come.
 */
#include "tallymere/rules/kit/workflow.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

std::string approval_workflow(std::string_view name, std::string_view message,
                              const std::vector<std::string>& commands) {
  std::string workflow = text_lines({
      "name: " + remediation::yaml_scalar(name),
      "steps:",
      "  - notify:",
      "      message: \"" + std::string(message) + "\"",
      "  - approve:",
      "      timeout: 48h",
      "  - execute:",
      "      action: |",
  });
  // Eight spaces keep the command inside the block opened by "action: |". Only its start is
  // indented, so a command must be a single line.
  for (const std::string& command : commands) workflow += "        " + command + "\n";
  return workflow;
}

std::string slack_approval_workflow(const SlackWorkflow& workflow) {
  std::string text = text_lines({
      "name: " + remediation::yaml_scalar(workflow.name),
      "trigger: manual",
      "steps:",
      "  - notify:",
      "      channel: slack",
      "      message: |",
  });
  for (const std::string& line : workflow.message) text += "        " + line + "\n";
  text += text_lines({"  - approve:", "      timeout: " + workflow.timeout});
  // Belongs to the approve step, level with its timeout, so it must be written before the execute
  // step begins.
  if (workflow.approvers) text += "      approvers: [" + *workflow.approvers + "]\n";
  // Without an action the workflow ends at the approval.
  if (workflow.action) text += text_lines({"  - execute:", "      action: " + *workflow.action});
  return text;
}

}  // namespace tallymere::rules
