/*
 * Pins down the shared readers and the paging loop, including the exact error texts. The plain
 * functions are checked with small tables, and the Paging fixture runs page_by_next_token against
 * a fake client whose pages are numbered by "n". Its read() helper returns the numbers seen, so a
 * test can tell how far paging got before it ended or failed.
 */
#include "tallymere/ingestion/native_kit.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::ingestion {
namespace {

TEST(NativeKit, ArnPlaceReadsAccountAndRegionOrTheirFallbacks) {
  struct Case {
    std::string arn, account, region;
  };
  // The rows shorten the ARN step by step, so the account falls back first and then the region
  // too. The S3 ARN is long enough but has both parts empty, and they stay empty.
  for (const Case& c :
       {Case{"arn:aws:ec2:eu-west-1:111122223333:instance/i-1", "111122223333", "eu-west-1"},
        Case{"arn:aws:ec2:eu-west-1", "unknown", "eu-west-1"},
        Case{"arn:aws:ec2", "unknown", "us-east-1"}, Case{"arn:aws:s3:::bucket", "", ""},
        Case{"i-1", "unknown", "us-east-1"}}) {
    SCOPED_TRACE(c.arn);
    const ArnPlace place = arn_place(c.arn);
    EXPECT_EQ(place.account_id, c.account);
    EXPECT_EQ(place.region, c.region);
  }
}

TEST(NativeKit, SavingIsANumberOrTextHoldingOne) {
  EXPECT_EQ(saving_amount(12, "s"), 12.0);
  EXPECT_EQ(saving_amount(-1.5, "s"), -1.5);
  EXPECT_EQ(saving_amount(" 7.25", "s"), 7.25);
  // true must not count as 1, and "nan" is refused because the amount has to be finite.
  for (const Json& bad : {Json("ten"), Json(nullptr), Json(true), Json::array(), Json("nan")}) {
    SCOPED_TRACE(bad.dump());
    // The message is compared as well as the type, so the call is caught by hand, and ADD_FAILURE
    // reports a value that was wrongly accepted.
    try {
      saving_amount(bad, "estimatedMonthlySavings");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "estimatedMonthlySavings is not a number: " + bad.dump());
    }
  }
}

class Paging : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  providers::aws::SafeSession session{aws};
  std::shared_ptr<providers::aws::AwsClient> client = session.client("compute-optimizer");

  // The pages read, by their "n", until the end or an error.
  std::vector<int> read(std::optional<std::string>* error = nullptr, std::size_t stop_after = 99) {
    // Declared outside the try so that pages read before an error are still returned.
    std::vector<int> seen;
    try {
      page_by_next_token(*client, "get_ebs_volume_recommendations", Json::object(),
                         [&](const Json& page) {
                           seen.push_back(page["n"]);
                           // Returning false after stop_after pages plays a caller that has
                           // enough.
                           return seen.size() < stop_after;
                         });
    } catch (const Error& e) {
      if (error) *error = e.kind() + ": " + e.what();
    }
    return seen;
  }
};

TEST_F(Paging, FollowsTokensToAnAbsentNullOrEmptyOne) {
  // The script without a condition answers the first request, which carries no token; the others
  // answer by the token they receive.
  aws->on("compute-optimizer", "get_ebs_volume_recommendations")
      .returns({{"n", 1}, {"nextToken", "a"}});
  aws->on("compute-optimizer", "get_ebs_volume_recommendations")
      .when({{"nextToken", "a"}})
      .returns({{"n", 2}, {"nextToken", "b"}});
  aws->on("compute-optimizer", "get_ebs_volume_recommendations")
      .when({{"nextToken", "b"}})
      .returns({{"n", 3}, {"nextToken", ""}});
  EXPECT_EQ(read(), (std::vector<int>{1, 2, 3}));
  const auto calls = aws->calls("compute-optimizer", "get_ebs_volume_recommendations");
  EXPECT_EQ(calls[0].params, Json::object());
  EXPECT_EQ(calls[1].params, Json({{"nextToken", "a"}}));
  // Page 2 carries "b", but it is not followed once the callback has returned false.
  EXPECT_EQ(read(nullptr, 2), (std::vector<int>{1, 2}));  // the caller has enough
}

TEST_F(Paging, ATokenOfAnotherKindOrOneSeenBeforeIsAnError) {
  std::optional<std::string> error;
  aws->on("compute-optimizer", "get_ebs_volume_recommendations")
      .returns({{"n", 1}, {"nextToken", 5}});
  // Page 1 is seen although its token is invalid, because the callback runs before the token is
  // checked.
  EXPECT_EQ(read(&error), std::vector<int>{1});
  EXPECT_EQ(error,
            "ValueError: The nextToken of get_ebs_volume_recommendations is neither text nor "
            "null: 5");

  aws->on("compute-optimizer", "get_ebs_volume_recommendations")
      .returns({{"n", 1}, {"nextToken", "a"}});
  // Page 2 hands back the "a" that led to it. Both pages are read, and the error comes in place of
  // a third request.
  aws->on("compute-optimizer", "get_ebs_volume_recommendations")
      .when({{"nextToken", "a"}})
      .returns({{"n", 2}, {"nextToken", "a"}});
  EXPECT_EQ(read(&error), (std::vector<int>{1, 2}));
  EXPECT_EQ(error,
            "PaginationError: Paging get_ebs_volume_recommendations: the service handed back a "
            "page token that was already sent; stopping instead of paging forever");
}

}  // namespace
}  // namespace tallymere::ingestion
