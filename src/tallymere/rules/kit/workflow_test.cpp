/*
 * Pins the exact YAML text of the two approval workflow builders, so a change in indentation, step
 * order or line endings fails a test. The builders' results are compared as whole strings, except
 * where only the leading name line matters. The Slack cases share one fixed head and differ in
 * what follows it.
 */
#include "tallymere/rules/kit/workflow.h"

#include <gtest/gtest.h>

namespace tallymere::rules {
namespace {

TEST(KitWorkflow, NotifiesWaitsForApprovalAndRunsEachCommandOnItsOwnLine) {
  // The message holds a non-ASCII dash that must come out unescaped inside its double quotes; the
  // two commands become two lines of one block scalar, indented by eight spaces.
  EXPECT_EQ(approval_workflow("resize-i-0abc", "Resize i-0abc — now", {"aws one", "aws two"}),
            "name: resize-i-0abc\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Resize i-0abc — now\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws one\n"
            "        aws two\n");
  // A name YAML would read otherwise is quoted.
  EXPECT_EQ(approval_workflow("x: y", "m", {}).substr(0, 13), "name: \"x: y\"\n");
}

TEST(KitWorkflow, SlackWorkflowWritesOnlyTheStepsAndFieldsItIsGiven) {
  // Everything up to the message's block marker is the same in every case, so an expected text
  // adds only the message lines and the steps after them.
  const std::string head =
      "name: remediate-vol-1\n"
      "trigger: manual\n"
      "steps:\n"
      "  - notify:\n"
      "      channel: slack\n"
      "      message: |\n";
  // Members a case does not name keep their defaults, which is how approvers or action are left
  // out. The expected text then lacks that line or step, while the timeout falls back to 48h.
  const struct {
    const char* label;
    SlackWorkflow workflow;
    std::string expected;
  } cases[] = {
      {"approvers and action",
       {.name = "remediate-vol-1",
        .message = {"Orphaned volume vol-1", "Monthly waste: $8.00"},
        .approvers = "resource-owner",
        .action = "\"aws ec2 delete-volume\""},
       head + "        Orphaned volume vol-1\n"
              "        Monthly waste: $8.00\n"
              "  - approve:\n"
              "      timeout: 48h\n"
              "      approvers: [resource-owner]\n"
              "  - execute:\n"
              "      action: \"aws ec2 delete-volume\"\n"},
      {"action without approvers",
       {.name = "remediate-vol-1", .message = {"m"}, .action = "apply lifecycle rule"},
       head + "        m\n"
              "  - approve:\n"
              "      timeout: 48h\n"
              "  - execute:\n"
              "      action: apply lifecycle rule\n"},
      {"advice only: no action",
       {.name = "remediate-vol-1", .message = {"m"}},
       head + "        m\n"
              "  - approve:\n"
              "      timeout: 48h\n"},
      {"a shorter wait",
       {.name = "remediate-vol-1", .message = {"m"}, .timeout = "24h", .approvers = "ops"},
       head + "        m\n"
              "  - approve:\n"
              "      timeout: 24h\n"
              "      approvers: [ops]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(slack_approval_workflow(c.workflow), c.expected) << c.label;
  // A name YAML would read otherwise is quoted.
  EXPECT_EQ(slack_approval_workflow({.name = "x: y", .message = {"m"}}).substr(0, 13),
            "name: \"x: y\"\n");
}

}  // namespace
}  // namespace tallymere::rules
