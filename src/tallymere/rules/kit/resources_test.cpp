/*
 * Tests the two paged readers against a fake EC2 whose pages are set in advance. Counting the
 * calls shows how far each one reads: all_listed to the end, any_listed up to the first item.
 */
#include "tallymere/rules/kit/resources.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules {
namespace {

using namespace testing;

class ListedKitTest : public RuleTest {
 protected:
  // Both functions read through get_paginator, so the operation is modelled as a paged one.
  ListedKitTest() { model_paginators("ec2", {"describe_network_interfaces"}); }

  // Three pages of a filtered listing: the first empty, as EC2 may answer one.
  void three_pages() {
    aws->on("ec2", "describe_network_interfaces")
        .pages({{{"NetworkInterfaces", Json::array()}},
                {{"NetworkInterfaces", Json::parse(R"([{"NetworkInterfaceId": "eni-1"}])")}},
                {{"NetworkInterfaces", Json::parse(R"([{"NetworkInterfaceId": "eni-2"}])")}}});
  }

  std::shared_ptr<providers::aws::AwsClient> ec2 = session.client("ec2", "us-east-1");
  const Json params = {{"Filters", Json::parse(R"([{"Name": "group-id", "Values": ["sg-1"]}])")}};
};

TEST_F(ListedKitTest, AllListedGathersEveryPage) {
  three_pages();
  EXPECT_EQ(all_listed(*ec2, "describe_network_interfaces", params, "NetworkInterfaces"),
            Json::parse(R"([{"NetworkInterfaceId": "eni-1"}, {"NetworkInterfaceId": "eni-2"}])"));
  const auto calls = aws->calls("ec2", "describe_network_interfaces");
  // Three calls for two items: the empty first page costs a call and adds nothing.
  ASSERT_EQ(calls.size(), 3u);
  // The filter must go along with each later page too, not just with the first call.
  for (const auto& call : calls) EXPECT_EQ(call.params["Filters"], params["Filters"]);
}

TEST_F(ListedKitTest, AnyListedReadsPastEmptyPagesAndStopsAtTheFirstItem) {
  three_pages();
  EXPECT_TRUE(any_listed(*ec2, "describe_network_interfaces", params, "NetworkInterfaces"));
  // Page one is empty and page two holds eni-1, so page three is not asked for.
  EXPECT_EQ(aws->count("ec2", "describe_network_interfaces"), 2u);

  // The second page has no list key at all, which counts as an empty list.
  aws->on("ec2", "describe_network_interfaces")
      .pages({{{"NetworkInterfaces", Json::array()}}, Json::object()});
  EXPECT_FALSE(any_listed(*ec2, "describe_network_interfaces", params, "NetworkInterfaces"));

  // A refused call must leave as an error, or it would pass for an empty listing.
  aws->on("ec2", "describe_network_interfaces").fails("UnauthorizedOperation", "no");
  EXPECT_THROW(any_listed(*ec2, "describe_network_interfaces", params, "NetworkInterfaces"),
               AwsError);
  EXPECT_THROW(all_listed(*ec2, "describe_network_interfaces", params, "NetworkInterfaces"),
               AwsError);
}

}  // namespace
}  // namespace tallymere::rules
