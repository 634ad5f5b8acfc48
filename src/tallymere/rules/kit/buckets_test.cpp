/*
 * Checks the bucket helpers against a scripted AWS client: which region a bucket is placed in,
 * which buckets of a listing reach the rule's callback, and how tags, lifecycle rules,
 * notifications and paged configurations are read. Each test first registers the fake's answers,
 * then calls a helper and compares both its result and the requests the fake recorded. Registering
 * an operation again changes what later calls get, which the tests use to move from a good answer
 * to a denied one. Errors that mean "nothing configured" are kept apart from access denials, which
 * must leave as AwsError.
 */
#include "tallymere/rules/kit/buckets.h"

#include "tallymere/rules/testing/rule_fixture.h"
#include "test_rules.h"

namespace tallymere::rules {
namespace {

using namespace testing;

const base::Logger logger("tallymere.rules.kit.buckets_test");

class BucketKitTest : public RuleTest {
 protected:
  // GoogleTest builds a new fixture for each test, so the paging of list_buckets is modelled
  // afresh before every test body runs.
  BucketKitTest() { model_paginators("s3", {"list_buckets"}); }

  // The names of the buckets evaluated in the region's scan, in order.
  std::vector<std::string> evaluated(const std::string& region) {
    auto s3 = session.client("s3", region);
    const core::ScanOptions opts = options();
    const RegionScan scan(rule, session, region, "acme", opts);
    std::vector<std::string> names;
    core::FindingList findings;
    // The callback runs only for buckets that have a name and live in the scan's region, so the
    // recorded names show exactly which ones passed both checks. It returns a finding each time,
    // which lets the size check below confirm that none was dropped or added.
    evaluate_region_buckets(scan, logger, *s3, findings, [&](const Json&, const std::string& name) {
      names.push_back(name);
      return fake::TestRule::finding({}, name, 0.0);
    });
    EXPECT_EQ(findings.size(), names.size());
    return names;
  }

  fake::TestRule rule{"TEST-S3-001"};
};

TEST_F(BucketKitTest, RegionFromTheListingElseFromTheBucketLocation) {
  struct Case {
    const char* name;
    Json listed_region;  // BucketRegion; null: absent
    Json location;       // LocationConstraint; null: absent
    const char* region;
  };
  // An empty BucketRegion counts as no region: "listed-empty" falls through to the location lookup
  // and gets sa-east-1. The location "ignored" would show up as the result if the first bucket
  // were looked up in spite of its listed region.
  const std::vector<Case> cases{
      {"listed", "eu-central-1", "ignored", "eu-central-1"},
      {"listed-legacy", "EU", nullptr, "eu-west-1"},
      {"located", nullptr, "ap-south-1", "ap-south-1"},
      {"located-legacy", nullptr, "EU", "eu-west-1"},
      {"located-empty", nullptr, "", "us-east-1"},
      {"located-none", nullptr, nullptr, "us-east-1"},
      {"listed-empty", "", "sa-east-1", "sa-east-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are keyed by bucket name, so a case cannot receive the location of an earlier one.
    aws->on("s3", "get_bucket_location")
        .when({{"Bucket", c.name}})
        .returns(c.location.is_null() ? Json::object() : Json{{"LocationConstraint", c.location}});
    Json bucket = {{"Name", c.name}};
    // Null leaves the key out altogether, while an empty string is stored; the two are different
    // inputs to listed_bucket_region.
    if (!c.listed_region.is_null()) bucket["BucketRegion"] = c.listed_region;
    auto s3 = session.client("s3", "us-east-1");
    EXPECT_EQ(listed_bucket_region(*s3, bucket), c.region);
  }
  // Buckets the listing places cost no location lookup.
  std::vector<std::string> looked_up;
  // The fake's record covers the whole loop, so this one list checks all seven cases: the two
  // buckets with a non-empty BucketRegion must not appear in it.
  for (const auto& call : aws->calls("s3", "get_bucket_location"))
    looked_up.push_back(call.params["Bucket"]);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"located", "located-legacy", "located-empty",
                                                 "located-none", "listed-empty"}));
}

TEST_F(BucketKitTest, EvaluatesTheBucketsOfTheRegionOnEveryPage) {
  // Page one holds one bucket for each outcome: "here" is evaluated, "elsewhere" is passed over
  // without a finding, the entry with only a CreationDate has no name, and "unlocated" needs a
  // lookup that is denied. Page two shows that the skipped ones do not end the scan.
  aws->on("s3", "list_buckets")
      .pages({Json::parse(R"({"Buckets": [
                {"Name": "here", "BucketRegion": "us-east-1"},
                {"Name": "elsewhere", "BucketRegion": "eu-west-1"},
                {"CreationDate": "2024-01-01T00:00:00+00:00"},
                {"Name": "unlocated"}]})"),
              Json::parse(R"({"Buckets": [{"Name": "looked-up"}, {"Name": "also-here",
                              "BucketRegion": "us-east-1"}]})")});
  aws->on("s3", "get_bucket_location")
      .when({{"Bucket", "unlocated"}})
      .fails("AccessDenied", "Access Denied", "ClientError", 403);
  // An answer without LocationConstraint means us-east-1, so "looked-up" belongs to the scanned
  // region.
  aws->on("s3", "get_bucket_location").when({{"Bucket", "looked-up"}}).returns(Json::object());

  EXPECT_EQ(evaluated("us-east-1"), (std::vector<std::string>{"here", "looked-up", "also-here"}));
  EXPECT_TRUE(warned("TEST-S3-001: skipping a resource without Name in us-east-1: "));
  EXPECT_TRUE(
      warned("TEST-S3-001: skipping unlocated in us-east-1: An error occurred "
             "(AccessDenied) when calling the GetBucketLocation operation"));
  const auto listings = aws->calls("s3", "list_buckets");
  // One request per page; the second must carry the token handed out with the first page, and both
  // must keep the page size.
  ASSERT_EQ(listings.size(), 2u);
  for (const auto& call : listings) EXPECT_EQ(call.params["MaxBuckets"], 10000);
  EXPECT_EQ(listings[1].params["ContinuationToken"], "page-1");

  // The listing is read outside evaluate_or_skip, so its failure ends the whole evaluation instead
  // of becoming a skip warning.
  aws->on("s3", "list_buckets").fails("AccessDenied", "Access Denied", "ClientError", 403);
  EXPECT_THROW(evaluated("us-east-1"), AwsError);
}

TEST_F(BucketKitTest, FindsAConfigurationOnAnyPageOfItsListing) {
  // Gives the fake this operation's paging fields: the token goes out as ContinuationToken and
  // comes back as NextContinuationToken.
  aws->paginator(
      "s3", "list_bucket_metrics_configurations",
      {{"ContinuationToken"}, {"NextContinuationToken"}, std::nullopt, {}, "IsTruncated"});
  // The match sits on the third page behind an empty one, so a search that stopped at a page
  // without entries would miss it.
  aws->on("s3", "list_bucket_metrics_configurations")
      .pages({Json::parse(R"({"MetricsConfigurationList": [{"Id": "docs", "Filter": {}}]})"),
              Json::parse(R"({"MetricsConfigurationList": []})"),
              Json::parse(R"({"MetricsConfigurationList": [{"Id": "all"}, {"Id": "late"}]})")});
  auto s3 = session.client("s3", "us-east-1");
  // The inner lambda keeps only the pointer, which is enough here because the ids passed are
  // string literals.
  auto id_is = [](const char* id) { return [id](const Json& c) { return c["Id"] == id; }; };
  EXPECT_EQ(find_bucket_configuration(*s3, "list_bucket_metrics_configurations", "b",
                                      "MetricsConfigurationList", id_is("all")),
            Json({{"Id", "all"}}));
  const auto calls = aws->calls("s3", "list_bucket_metrics_configurations");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].params, Json({{"Bucket", "b"}, {"ContinuationToken", "page-2"}}));
  // No entry matches, so the search reads to the last page and ends with nullopt rather than an
  // error.
  EXPECT_EQ(find_bucket_configuration(*s3, "list_bucket_metrics_configurations", "b",
                                      "MetricsConfigurationList", id_is("none")),
            std::nullopt);

  // Every answer hands back the token "same". The second request sends it and receives it again,
  // so following it further would never end; the repeat has to surface as an AwsError.
  aws->on("s3", "list_bucket_metrics_configurations")
      .returns({{"MetricsConfigurationList", Json::array()}, {"NextContinuationToken", "same"}});
  EXPECT_THROW(find_bucket_configuration(*s3, "list_bucket_metrics_configurations", "b",
                                         "MetricsConfigurationList", id_is("all")),
               AwsError);
}

TEST_F(BucketKitTest, WhatRulesReadOfOneBucket) {
  aws->on("s3", "get_bucket_tagging")
      .when({{"Bucket", "tagged"}})
      .returns({{"TagSet", tag_list({{"Owner", "data"}})}});
  aws->on("s3", "get_bucket_tagging")
      .when({{"Bucket", "untagged"}})
      .fails("NoSuchTagSet", "The TagSet does not exist", "ClientError", 404);
  aws->on("s3", "get_bucket_tagging")
      .when({{"Bucket", "denied"}})
      .fails("AccessDenied", "Access Denied", "ClientError", 403);
  auto s3 = session.client("s3", "us-east-1");
  EXPECT_EQ(bucket_tags(*s3, "tagged"), Json({{"Owner", "data"}}));
  EXPECT_EQ(bucket_tags(*s3, "untagged"), Json::object());
  EXPECT_THROW(bucket_tags(*s3, "denied"), AwsError);

  aws->on("s3", "get_bucket_lifecycle_configuration")
      .when({{"Bucket", "tagged"}})
      .returns(Json::parse(R"({"Rules": [{"ID": "expire", "Status": "Disabled"}]})"));
  aws->on("s3", "get_bucket_lifecycle_configuration")
      .when({{"Bucket", "untagged"}})
      .fails("NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist",
             "ClientError", 404);
  aws->on("s3", "get_bucket_lifecycle_configuration")
      .when({{"Bucket", "denied"}})
      .fails("AccessDenied", "Access Denied", "ClientError", 403);
  // A disabled rule is returned as it stands: the helper does not filter by Status, so a caller
  // that cares must check it.
  EXPECT_EQ(bucket_lifecycle_rules(*s3, "tagged"),
            Json::parse(R"([{"ID": "expire", "Status": "Disabled"}])"));
  // nullopt stands for a bucket without a lifecycle configuration, which a caller can tell from a
  // configuration whose rule list is empty.
  EXPECT_EQ(bucket_lifecycle_rules(*s3, "untagged"), std::nullopt);
  EXPECT_THROW(bucket_lifecycle_rules(*s3, "denied"), AwsError);

  struct Case {
    const char* notifications;
    core::BlastRadiusLevel impact;
  };
  // An empty topic list and an EventBridge configuration both leave the level at LOW; one Lambda
  // entry is enough for MEDIUM.
  for (const Case& c : std::vector<Case>{
           {R"({})", core::BlastRadiusLevel::LOW},
           {R"({"TopicConfigurations": [], "EventBridgeConfiguration": {}})",
            core::BlastRadiusLevel::LOW},
           {R"({"LambdaFunctionConfigurations": [{"LambdaFunctionArn": "arn:f"}]})",
            core::BlastRadiusLevel::MEDIUM},
       }) {
    SCOPED_TRACE(c.notifications);
    aws->on("s3", "get_bucket_notification_configuration").returns(Json::parse(c.notifications));
    EXPECT_EQ(bucket_notification_impact(session, {{"Name", "b"}}, "eu-west-1"), c.impact);
  }
  // The helper makes its own client from the session, so the recorded call is what shows that the
  // region argument was used.
  EXPECT_EQ(aws->calls("s3", "get_bucket_notification_configuration")[0].region, "eu-west-1");
  EXPECT_EQ(bucket_notification_reason(core::BlastRadiusLevel::MEDIUM),
            "Bucket has event notifications configured (SNS/SQS/Lambda)");
  EXPECT_EQ(bucket_notification_reason(core::BlastRadiusLevel::LOW),
            "No downstream dependencies detected");
  aws->on("s3", "get_bucket_notification_configuration").fails("AccessDenied");
  EXPECT_THROW(bucket_notification_impact(session, {{"Name", "b"}}, "eu-west-1"), AwsError);
}

}  // namespace
}  // namespace tallymere::rules
