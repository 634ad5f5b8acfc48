/*
 * Checks the text `approval_workflow` returns, line by line, and the quoting of its name.
 */
#include "tallymere/rules/kit_workflow.h"

#include <gtest/gtest.h>

namespace tallymere::rules {
namespace {

TEST(KitWorkflow, NotifiesWaitsForApprovalAndRunsEachCommandOnItsOwnLine) {
  // Commands keep their order, each on a line indented by eight spaces under the literal block
  // marker.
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

}  // namespace
}  // namespace tallymere::rules
