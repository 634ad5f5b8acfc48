/*
 * Checks paging, the guard against repeated tokens and the decoding of datapoints without any
 * network. ScriptedClient stands in for a service: it hands out prepared pages through call() and
 * keeps the parameters of each request, so a test can compare both the pages received and the
 * requests that led to them. The code under test is the shared part of AwsClient, Paginator and
 * PageRange, which reaches the script through the virtual methods.
 */
#include "tallymere/providers/aws/wire/client.h"

#include <gtest/gtest.h>

#include <deque>

#include "tallymere/base/errors.h"

namespace tallymere::providers::aws {
namespace {

// Answers calls with the given pages in turn and records each request.
class ScriptedClient : public AwsClient {
 public:
  ScriptedClient(PaginatorSpec spec, std::vector<Json> pages)
      : spec_(std::move(spec)), pages_(pages.begin(), pages.end()) {}

  const std::string& service_name() const override { return name_; }
  const std::string& region_name() const override { return name_; }
  Json call(std::string_view, const Json& params) override {
    requests.push_back(params);
    // Needs at least one scripted page, since front() on an empty deque is undefined.
    Json page = pages_.front();
    // The last page stays in the queue and answers all later calls, which is how a service that
    // repeats its token for ever is played.
    if (pages_.size() > 1) pages_.pop_front();
    return page;
  }
  bool has_operation(std::string_view) const override { return true; }
  // The same definition is returned for any operation, so the operation names in the tests are
  // free labels.
  PaginatorSpec paginator_spec(std::string_view) const override { return spec_; }
  std::string generate_presigned_url(std::string_view, const Json&, int) override { return ""; }

  std::vector<Json> requests;

 private:
  std::string name_ = "svc";
  PaginatorSpec spec_;
  std::deque<Json> pages_;
};

PaginatorSpec token_spec() {
  PaginatorSpec spec;
  spec.input_tokens = {"NextToken"};
  spec.output_tokens = {"NextToken"};
  spec.limit_key = "MaxResults";
  spec.result_keys = {"Items"};
  return spec;
}

TEST(Paginator, FollowsTokensUntilTheLastPage) {
  // The empty token on the third page is what ends the loop.
  ScriptedClient client(token_spec(), {{{"Items", {1}}, {"NextToken", "a"}},
                                       {{"Items", {2}}, {"NextToken", "b"}},
                                       {{"Items", {3}}, {"NextToken", ""}}});
  auto pages = client.get_paginator("list_items")
                   .paginate({{"Filter", "x"}, {"PaginationConfig", {{"PageSize", 5}}}})
                   .all();
  ASSERT_EQ(pages.size(), 3u);
  // PaginationConfig itself is not sent; its PageSize goes out under the name in limit_key.
  EXPECT_EQ(client.requests[0], (Json{{"Filter", "x"}, {"MaxResults", 5}}));
  // The token "b" of the second page has replaced "a", while the filter and the page size are
  // carried along.
  EXPECT_EQ(client.requests[2], (Json{{"Filter", "x"}, {"MaxResults", 5}, {"NextToken", "b"}}));
}

TEST(Paginator, StopsWhenTheMoreFlagIsOffAndFetchesLazily) {
  PaginatorSpec spec;
  spec.input_tokens = {"Marker"};
  spec.output_tokens = {"NextMarker"};
  spec.more_results = "IsTruncated";
  ScriptedClient client(spec, {{{"IsTruncated", true}, {"NextMarker", "m1"}},
                               {{"IsTruncated", false}, {"NextMarker", "m2"}}});
  // The second page still offers "m2", but the flag is off and wins over the token.
  EXPECT_EQ(client.get_paginator("list_things").paginate().all().size(), 2u);

  ScriptedClient lazy(token_spec(), {{{"NextToken", "a"}}, {{"NextToken", "b"}}, {{"Items", {}}}});
  // The Paginator here is a temporary; the PageRange has its own copies of the operation and the
  // definition and does not need it any more.
  for (const Json& page : lazy.get_paginator("list_items").paginate()) {
    EXPECT_EQ(page["NextToken"], "a");
    break;
  }
  EXPECT_EQ(lazy.requests.size(), 1u);  // stopping early makes no further call
}

TEST(Paginator, TokenExpressionsFallBackToTheLastListedItem) {
  // S3 ListObjects names a next marker only when a delimiter is given; otherwise the next
  // page starts after the last key of this one.
  PaginatorSpec spec;
  spec.input_tokens = {"Marker"};
  spec.output_tokens = {"NextMarker || Contents[-1].Key"};
  spec.more_results = "IsTruncated";
  ScriptedClient client(spec,
                        {{{"IsTruncated", true}, {"Contents", {{{"Key", "a"}}, {{"Key", "b"}}}}},
                         {{"IsTruncated", true}, {"NextMarker", "p/"}, {"Contents", Json::array()}},
                         {{"IsTruncated", false}, {"Contents", {{{"Key", "q"}}}}}});
  // Page one has no NextMarker, so its last key "b" is sent. Page two gives "p/", which is taken
  // before the empty Contents is looked at. Page three ends the loop by its flag although it lists
  // the key "q".
  EXPECT_EQ(client.get_paginator("list_objects").paginate({{"Bucket", "b"}}).all().size(), 3u);
  ASSERT_EQ(client.requests.size(), 3u);
  EXPECT_EQ(client.requests[1], (Json{{"Bucket", "b"}, {"Marker", "b"}}));
  EXPECT_EQ(client.requests[2], (Json{{"Bucket", "b"}, {"Marker", "p/"}}));
}

TEST(Paginator, ATokenSentBeforeIsAnErrorNotAnEndlessLoop) {
  auto page = [](const char* token) { return Json{{"Items", {1}}, {"NextToken", token}}; };
  struct Case {
    const char* label;
    std::vector<Json> pages;  // answers in turn; the last repeats
    Json params;
    // Calls made before the error is thrown; the refused token is not among them.
    std::size_t requests;
  };
  // In the cycle of two the requests carry no token, then "a", then "b"; the "a" that comes back
  // next is refused, which makes 3. A starting token is recorded with the first request, so its
  // return is refused after 1.
  const Case cases[] = {
      {"the same token at once", {page("same")}, Json::object(), 2},
      {"a cycle of two", {page("a"), page("b"), page("a")}, Json::object(), 3},
      {"back to the first token after three pages",
       {page("a"), page("b"), page("c"), page("a")},
       Json::object(),
       4},
      {"the starting token handed back",
       {page("start")},
       {{"PaginationConfig", {{"StartingToken", "start"}}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedClient client(token_spec(), c.pages);
    try {
      client.get_paginator("list_items").paginate(c.params).all();
      // Reached only when no error stopped the paging.
      ADD_FAILURE() << "paged to the end";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.kind(), "PaginationError");
      EXPECT_NE(std::string(e.what()).find("list_items"), std::string::npos) << e.what();
    }
    EXPECT_EQ(client.requests.size(), c.requests);
  }
  // Tokens that only repeat one of several request members are new requests.
  PaginatorSpec two;
  two.input_tokens = {"KeyMarker", "UploadIdMarker"};
  two.output_tokens = {"NextKeyMarker", "NextUploadIdMarker"};
  // The recorded values are [null, null], ["k", "u1"] and ["k", "u2"], all different although "k"
  // repeats. The third page gives neither token and ends the loop.
  ScriptedClient uploads(two, {{{"NextKeyMarker", "k"}, {"NextUploadIdMarker", "u1"}},
                               {{"NextKeyMarker", "k"}, {"NextUploadIdMarker", "u2"}},
                               {{"Uploads", Json::array()}}});
  EXPECT_EQ(uploads.get_paginator("list_multipart_uploads").paginate().all().size(), 3u);
}

// A client that has only JSON answers gives their datapoints as points, in the answer's order.
TEST(MetricDatapoints, OfAJsonAnswer) {
  ScriptedClient cloudwatch({}, {Json::parse(R"({"Datapoints": [
      {"Timestamp": "2024-01-15T10:00:00+02:00", "Average": 1.5, "Sum": 3, "Unit": "Percent"},
      {"Timestamp": null, "SampleCount": 2.0, "Minimum": null, "Maximum": -1}, {}]})")});
  // ScriptedClient does not override this method, so the default runs, which goes through call().
  const MetricDatapoints points = cloudwatch.get_metric_datapoints({{"MetricName", "M"}});
  ASSERT_EQ(cloudwatch.requests.size(), 1u);
  EXPECT_EQ(cloudwatch.requests[0], Json({{"MetricName", "M"}}));
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].timestamp->isoformat(), "2024-01-15T10:00:00+02:00");
  // The time is taken from the point itself, as the line above has checked it; this comparison is
  // about the statistics and about "Unit" being ignored.
  EXPECT_EQ(points[0],
            (MetricDatapoint{.timestamp = points[0].timestamp, .average = 1.5, .sum = 3.0}));
  EXPECT_EQ(points[1],
            (MetricDatapoint{std::nullopt, 2.0, std::nullopt, std::nullopt, std::nullopt, -1.0}));
  // An empty map still yields a point, with all members absent, so the count matches the answer.
  EXPECT_EQ(points[2], MetricDatapoint{});

  EXPECT_TRUE(datapoints_from_answer(Json::object()).empty());
  // In turn: a datapoint that is no map, a time given as a number, text that is no time, and a
  // statistic given as text.
  for (const char* answer :
       {R"({"Datapoints": [3]})", R"({"Datapoints": [{"Timestamp": 1705312800}]})",
        R"({"Datapoints": [{"Timestamp": "noon"}]})", R"({"Datapoints": [{"Sum": "7"}]})"})
    EXPECT_THROW(datapoints_from_answer(Json::parse(answer)), Error) << answer;
}

}  // namespace
}  // namespace tallymere::providers::aws
