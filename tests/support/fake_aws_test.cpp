/*
 * Scripts answers on a FakeAws, then reads them back through clients of a SafeSession wrapped
 * around it, checking what a caller sees. Each test first registers what an operation should do,
 * then makes calls and compares answers, errors or the recorded log. The cases cover how a script
 * is chosen, how its steps and pages advance, what happens with no script, and which session a set
 * of credentials leads to. One further test needs no fake and checks how operation names are
 * converted.
 */
#include "fake_aws.h"

#include <gtest/gtest.h>

#include "tallymere/providers/aws/session.h"

namespace tallymere::fake {
namespace {

using providers::aws::SafeSession;

// googletest builds a new fixture for each test, so scripts, recorded calls and client failures
// set in one test do not reach the next.
class FakeAwsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  // Declared after aws because members are initialised in declaration order and this one copies
  // the pointer. Both refer to the same fake, so scripts added later in a test body apply to this
  // session.
  SafeSession session{aws};
};

TEST_F(FakeAwsTest, ChoosesTheLastMatchingScriptByRegionAndParameters) {
  aws->on("ec2", "describe_volumes").returns({{"who", "default"}});
  aws->on("ec2", "describe_volumes").in_region("eu-west-1").returns({{"who", "eu"}});
  aws->on("ec2", "describe_volumes")
      .when({{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}})
      .returns({{"who", "filtered"}});

  struct Case {
    std::string region;
    Json params;
    std::string who;
  };
  // MaxResults appears in no script, so the filtered case also shows that when() accepts a request
  // with parameters beyond those it lists.
  const Json filter = {{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}},
                       {"MaxResults", 5}};
  // The last case fits all three scripts: the default, the eu-west-1 one and the filter one, which
  // names no region. It expects "filtered", so the script registered last wins rather than the one
  // naming a region.
  for (const Case& c :
       {Case{"us-east-1", Json::object(), "default"}, Case{"eu-west-1", Json::object(), "eu"},
        Case{"eu-west-1", filter, "filtered"}}) {
    SCOPED_TRACE(c.region + " " + c.params.dump());
    EXPECT_EQ(session.client("ec2", c.region)->call("describe_volumes", c.params)["who"], c.who);
  }
}

TEST_F(FakeAwsTest, PlaysStepsInOrderAndRepeatsTheLast) {
  aws->on("ce", "get_cost_and_usage")
      .fails("LimitExceededException", "slow down")
      .returns({{"n", 1}});
  auto ce = session.client("ce", "us-east-1");
  try {
    ce->call("get_cost_and_usage");
    // Reached only when the first call does not throw; without it, a missing error would pass
    // unnoticed.
    FAIL() << "expected the scripted error";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.code(), "LimitExceededException");
    EXPECT_EQ(e.response()["Error"]["Code"], "LimitExceededException");
    EXPECT_STREQ(e.what(),
                 "An error occurred (LimitExceededException) when calling the GetCostAndUsage "
                 "operation: slow down");
  }
  EXPECT_EQ(ce->call("get_cost_and_usage")["n"], 1);
  // The script has two steps and this is the third call, so the last step, n = 1, must answer
  // again.
  EXPECT_EQ(ce->call("get_cost_and_usage")["n"], 1);
}

TEST_F(FakeAwsTest, PagesThroughPaginatorsAndTokenLoops) {
  aws->on("organizations", "list_accounts").pages({{{"Accounts", {1, 2}}}, {{"Accounts", {3}}}});
  auto org = session.client("organizations");
  std::vector<int> seen;
  // The paginator follows the tokens itself, so two pages holding {1, 2} and {3} arrive as the
  // flat list 1, 2, 3.
  for (const Json& page : org->get_paginator("list_accounts").paginate())
    for (const Json& a : page["Accounts"]) seen.push_back(a.get<int>());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

  // Asks without a token after the paginator has already read both pages. Getting the first page
  // again, with a NextToken, shows that the request's token picks the page, not the number of
  // calls made so far.
  Json first = org->call("list_accounts");
  ASSERT_TRUE(first.contains("NextToken"));
  Json second = org->call("list_accounts", {{"NextToken", first["NextToken"]}});
  EXPECT_FALSE(second.contains("NextToken"));
  EXPECT_EQ(second["Accounts"], Json({3}));
}

TEST_F(FakeAwsTest, PagesWithAnOperationsOwnTokenNames) {
  // This operation carries its token as PaginationToken in both request and answer, so the names
  // are registered before the paginator is requested.
  aws->paginator("resourcegroupstaggingapi", "get_resources",
                 {{"PaginationToken"}, {"PaginationToken"}, "ResourcesPerPage", {}, std::nullopt});
  aws->on("resourcegroupstaggingapi", "get_resources").pages({{{"n", 1}}, {{"n", 2}}});
  auto pages = session.client("resourcegroupstaggingapi", "eu-west-1")
                   ->get_paginator("get_resources")
                   .paginate()
                   .all();
  // An ASSERT, because the next line indexes into pages and must not run on an empty list.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["PaginationToken"], "page-1");
}

TEST_F(FakeAwsTest, RecordsCallsAndClients) {
  // Without a default answer both calls below would throw AwsError, as the unscripted call to s3
  // does in a later test.
  aws->answer_unscripted_with(Json::object());
  session.client("sts")->call("get_caller_identity");
  session.client("ec2", "eu-west-1")->call("describe_regions", {{"AllRegions", false}});

  auto calls = aws->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, "sts");
  EXPECT_EQ(calls[0].region, "us-east-1");  // no region and no default: us-east-1
  EXPECT_EQ(calls[1].params, Json({{"AllRegions", false}}));
  EXPECT_EQ(aws->count("ec2", "describe_regions"), 1u);
  // Clients are listed in the order they were created, so index 1 is the ec2 one.
  EXPECT_EQ(aws->clients().at(1), std::make_pair(std::string("ec2"), std::string("eu-west-1")));
}

TEST_F(FakeAwsTest, UnscriptedCallsAndClientFailuresThrow) {
  EXPECT_THROW(session.client("s3")->call("list_buckets"), AwsError);
  // The failure is tied to ap-east-1 and is raised by client() itself, before any operation is
  // called; the same service in us-east-1 still works.
  aws->fail_client("bedrock", AwsError("UnknownServiceError", "", "no bedrock here", ""),
                   "ap-east-1");
  EXPECT_THROW(session.client("bedrock", "ap-east-1"), AwsError);
  EXPECT_NO_THROW(session.client("bedrock", "us-east-1"));
}

TEST_F(FakeAwsTest, HandsOutRegisteredSessionsForCredentials) {
  auto member = std::make_shared<FakeAws>();
  aws->credentials_session("AKIAMEMBER", member);
  // Compares pointers: the very object registered for the key id must come back, not an equal
  // copy.
  EXPECT_EQ(aws->with_credentials("AKIAMEMBER", "secret", "token"), member);
  EXPECT_THROW(aws->with_credentials("AKIAOTHER", "secret", "token"), LookupError);
}

TEST(ApiOperationName, TurnsSnakeCaseIntoTheApiName) {
  EXPECT_EQ(api_operation_name("get_metric_statistics"), "GetMetricStatistics");
  EXPECT_EQ(api_operation_name("list_accounts"), "ListAccounts");
}

}  // namespace
}  // namespace tallymere::fake
