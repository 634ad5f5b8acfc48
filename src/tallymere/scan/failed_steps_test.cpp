/*
 * Checks both halves of FailedSteps: what run() and add() record for different kinds of error, and
 * the exact text print_failed_steps() writes. The first test reads the recorded list, the second
 * prints to a temporary file and reads it back.
 */
#include "tallymere/scan/failed_steps.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::scan {
namespace {

const std::vector<std::string> kActions = {"s3:PutObject", "s3:ListBucket"};

TEST(FailedSteps, AStepThatThrowsIsRecordedAndTheCommandGoesOn) {
  base::LogCapture log;
  FailedSteps failed;
  EXPECT_TRUE(failed.run("Findings store", {}, [] {}));
  EXPECT_EQ(failed.failures(), std::vector<base::StepFailure>{});

  EXPECT_FALSE(failed.run("S3 archive", kActions, [] {
    throw AwsError("ClientError", "AccessDenied", "Access Denied", "PutObject");
  }));
  // Passes the same actions as the denial above, yet the recorded entry below has none: only an
  // access denial names them.
  EXPECT_FALSE(failed.run("Findings store", kActions, [] { throw IoError("disk full"); }));
  // An int is no std::exception, so this takes the catch-all branch and is recorded as "unknown
  // error".
  EXPECT_FALSE(failed.run("Drift", {}, [] { throw 42; }));
  failed.add(std::nullopt);
  failed.add(base::StepFailure{"CUR enrichment", "throttled", {}});

  const auto failures = failed.failures();
  // Three throws and one handed-back failure; the step that finished and the nullopt add nothing.
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[0].step, "S3 archive");
  EXPECT_EQ(failures[0].missing_actions, kActions);
  EXPECT_EQ(failures[1], (base::StepFailure{"Findings store", "disk full", {}}));
  EXPECT_EQ(failures[2], (base::StepFailure{"Drift", "unknown error", {}}));
  EXPECT_EQ(failures[3].step, "CUR enrichment");
  // Named once, by print_failed_steps at the end: no warning of its own when it happens.
  EXPECT_TRUE(log.at(base::Level::warning).empty());
}

TEST(FailedSteps, PrintsOneLinePerStepNamingTheMissingActions) {
  const struct {
    base::StepFailure failure;
    std::string line;
  } cases[] = {
      {{"S3 archive", "Access Denied", kActions},
       "S3 archive failed: Access Denied (missing IAM permissions: s3:PutObject, s3:ListBucket)"},
      {{"Findings store", "near \"[x]\": syntax error\nsecond line\r\n", {}},
       "Findings store failed: near \"[x]\": syntax error second line"},
  };
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  base::Console console(out, {{"warning", "33"}});
  FailedSteps failed;
  for (const auto& c : cases) failed.add(c.failure);
  print_failed_steps(console, failed.failures());

  // Switching one stream from writing to reading needs a repositioning call in between.
  std::rewind(out);
  std::string printed(4096, '\0');
  // Cut to the bytes read, or the comparison would include the buffer's trailing zeros.
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  EXPECT_EQ(printed, cases[0].line + "\n" + cases[1].line + "\n");
}

}  // namespace
}  // namespace tallymere::scan
