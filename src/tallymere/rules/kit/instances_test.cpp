/*
 * Runs the listing against a fake AWS whose answers are set per operation, covering the order of
 * results, the request sent and the two ways it can fail.
 */
#include "tallymere/rules/kit/instances.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::rules {
namespace {

TEST(KitInstances, ListsTheRunningInstancesOfEveryPageAndReservation) {
  auto aws = std::make_shared<fake::FakeAws>();
  // The empty list, the reservation without "Instances" and the page without "Reservations" must
  // neither add an instance nor stop the walk before i-3.
  aws->on("ec2", "describe_instances")
      .pages(
          {Json::parse(
               R"({"Reservations": [{"Instances": [{"InstanceId": "i-1"}, {"InstanceId": "i-2"}]},
                                               {"Instances": []}, {}]})"),
           Json::parse(R"({})"),
           Json::parse(R"({"Reservations": [{"Instances": [{"InstanceId": "i-3"}]}]})")});
  providers::aws::SafeSession session(aws);
  auto ec2 = session.client("ec2", "eu-west-1");
  EXPECT_EQ(
      running_instances(*ec2),
      Json::parse(R"([{"InstanceId": "i-1"}, {"InstanceId": "i-2"}, {"InstanceId": "i-3"}])"));
  const auto calls = aws->calls("ec2", "describe_instances");
  // Three calls show that the empty middle page did not end the paging.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["Filters"],
            Json::parse(R"([{"Name": "instance-state-name", "Values": ["running"]}])"));

  aws->on("ec2", "describe_instances").fails("UnauthorizedOperation", "not allowed");
  EXPECT_THROW(running_instances(*ec2), AwsError);
  // A text where the list belongs must raise a TypeError instead of reading as no instances.
  aws->on("ec2", "describe_instances").returns({{"Reservations", "none"}});
  EXPECT_THROW(running_instances(*ec2), TypeError);
}

}  // namespace
}  // namespace tallymere::rules
