/*
 * Checks how an error text is classed as an access denial, what a failure record then keeps, and
 * how repeated failures of one step merge into a single record.
 */
#include "tallymere/base/step_failure.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

TEST(StepFailure, KeepsTheActionsOnlyForAnAccessDenial) {
  const std::vector<std::string> actions = {"s3:PutObject", "s3:GetObject"};
  const struct {
    std::string error;
    bool denial;
  } cases[] = {
      {AwsError("ClientError", "AccessDenied", "Access Denied", "PutObject").what(), true},
      {AwsError("AccessDeniedException", "AccessDeniedException", "no", "ListRecommendations")
           .what(),
       true},
      {"An error occurred (UnauthorizedOperation) when calling the DescribeRegions operation: x",
       true},
      {"User: arn:aws:iam::1:user/x is Not Authorized to perform: athena:StartQueryExecution",
       true},
      {"An error occurred (NoSuchBucket) when calling the PutObject operation: gone", false},
      {"database is locked", false},
      {"", false},
  };
  // The same actions are passed for every text, so an empty list in the record can only come from
  // the classification.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(is_access_denial(c.error), c.denial);
    const StepFailure failure = step_failure("S3 archive", c.error, actions);
    EXPECT_EQ(failure.step, "S3 archive");
    EXPECT_EQ(failure.error, c.error);
    EXPECT_EQ(failure.missing_actions, c.denial ? actions : std::vector<std::string>{});
  }
  // Takes the exception overload, which uses what() as the error text.
  EXPECT_EQ(step_failure("Findings store", ValueError("bad tenant")),
            (StepFailure{"Findings store", "bad tenant", {}}));
}

TEST(StepFailure, AStepThatFailsAgainKeepsItsFirstErrorAndGathersTheActions) {
  std::optional<StepFailure> slot;
  add_step_failure(slot, {"Compute Optimizer ingestion", "EC2 denied", {"co:GetEC2"}});
  // A later failure without actions leaves no trace: its text is dropped as well.
  add_step_failure(slot, {"Compute Optimizer ingestion", "page broke", {}});
  add_step_failure(slot, {"Compute Optimizer ingestion", "EBS denied", {"co:GetEBS", "co:GetEC2"}});
  // Actions stay in the order first seen. The third failure adds only co:GetEBS, as co:GetEC2 is
  // already there.
  EXPECT_EQ(slot,
            (StepFailure{"Compute Optimizer ingestion", "EC2 denied", {"co:GetEC2", "co:GetEBS"}}));
}

}  // namespace
}  // namespace tallymere::base
