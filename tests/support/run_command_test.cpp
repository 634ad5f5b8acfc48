#include "tests/support/run_command.h"

#include <gtest/gtest.h>

namespace tallymere::testing_support {
namespace {

TEST(RunCommand, InputAChildLeavesUnreadIsDroppedWithoutEndingTheTest) {
  // More input than a pipe holds, to a program that reads none of it and ends.
  const std::string input(4 << 20, 'x');
  for (int attempt = 0; attempt < 20; ++attempt) {
    const CommandResult run = run_command({"/bin/sh", "-c", "echo done; exit 3"}, {}, input);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "done\n");
  }
  // The input of a program that reads it still arrives whole.
  EXPECT_EQ(run_command({"/usr/bin/wc", "-c"}, {}, input).out, std::to_string(4 << 20) + "\n");
}

}  // namespace
}  // namespace tallymere::testing_support
