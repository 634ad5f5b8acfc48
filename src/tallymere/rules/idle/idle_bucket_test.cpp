/*
 * Runs the idle-bucket rule against a scripted AWS account and checks what it reports, what it
 * passes over and which calls it makes. A Bucket has defaults that make it idle, so each case sets
 * only the fields it is about. account() turns a list of them into S3 and CloudWatch answers and
 * has to run before scan(), which returns the findings by bucket name. Tests that need a failure
 * or several pages script it after account(), over the answers given there. The clock stands at
 * 2026-01-22 10:30 UTC.
 */
#include "tallymere/rules/idle/idle_bucket.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

constexpr double kGiB = 1073741824.0;

// One bucket of the scripted account.
struct Bucket {
  std::string name;
  // S3 gives no constraint for us-east-1, so the default null places a bucket there.
  Json location = nullptr;  // LocationConstraint; null: absent
  Json metrics_configurations = Json::parse(R"([{"Id": "EntireBucket"}])");
  std::optional<double> objects = 1000;  // NumberOfObjects maximum; nullopt: no data
  // account() puts a day with 0 before this one, so a rule that read only the first datapoint
  // would miss the requests.
  std::optional<double> requests = 0;    // one day's AllRequests Sum; nullopt: no data
  std::optional<double> standard_bytes = 100 * kGiB;
  Json tags = Json::object();  // null: no tag set
  Json notifications = Json::object();
};

class IdleS3BucketTest : public IdleRuleTest {
 protected:
  // With an empty filter id the bucket name is the only dimension, which is how the rule asks when
  // the configuration has no id.
  static Json requests_dimensions(const Bucket& b, const std::string& filter_id) {
    Json dims = dimension("BucketName", b.name);
    if (!filter_id.empty()) dims.push_back({{"Name", "FilterId"}, {"Value", filter_id}});
    return dims;
  }
  static Json storage_dimensions(const Bucket& b, const std::string& type) {
    Json dims = dimension("BucketName", b.name);
    dims.push_back({{"Name", "StorageType"}, {"Value", type}});
    return dims;
  }

  // Scripts the rule's reads for each bucket, even for those expected to drop out early. A bucket
  // absent from the findings was therefore ruled out by the rule and not by an absent answer.
  void account(const std::vector<Bucket>& buckets) {
    Json listed = Json::array();
    for (const Bucket& b : buckets) {
      listed.push_back({{"Name", b.name}, {"CreationDate", "2024-03-01T00:00:00+00:00"}});
      const Json bucket = {{"Bucket", b.name}};
      aws->on("s3", "get_bucket_location")
          .when(bucket)
          .returns(b.location.is_null() ? Json::object()
                                        : Json{{"LocationConstraint", b.location}});
      // S3 answers for an untagged bucket with this error and not with an empty list, and the rule
      // must take it as no tags.
      if (b.tags.is_null())
        aws->on("s3", "get_bucket_tagging")
            .when(bucket)
            .fails("NoSuchTagSet", "The TagSet does not exist", "ClientError", 404);
      else
        aws->on("s3", "get_bucket_tagging").when(bucket).returns({{"TagSet", tag_list(b.tags)}});
      aws->on("s3", "list_bucket_metrics_configurations")
          .when(bucket)
          .returns(
              {{"MetricsConfigurationList", b.metrics_configurations}, {"IsTruncated", false}});
      aws->on("s3", "get_bucket_notification_configuration").when(bucket).returns(b.notifications);
      metric("NumberOfObjects", storage_dimensions(b, "AllStorageTypes"),
             b.objects ? datapoints("Maximum", {*b.objects}) : Json::array());
      // The request metric is scripted once for each configuration, as CloudWatch keeps a separate
      // series for each filter id.
      for (const Json& configuration : b.metrics_configurations)
        metric("AllRequests", requests_dimensions(b, configuration.value("Id", "")),
               b.requests ? datapoints("Sum", {0.0, *b.requests}) : Json::array());
      metric("BucketSizeBytes", storage_dimensions(b, "StandardStorage"),
             b.standard_bytes ? datapoints("Maximum", {*b.standard_bytes}) : Json::array());
    }
    aws->on("s3", "list_buckets").returns({{"Buckets", listed}, {"Owner", {{"ID", "abc"}}}});
  }

  std::map<std::string, core::FindingPtr> scan(const std::string& region,
                                               const core::ScanOptions& opts) {
    return scan_by_id(rule, region, opts);
  }

  IdleS3Bucket rule;
};

TEST_F(IdleS3BucketTest, ReportsBucketsWithObjectsAndRequestMetricsButNoRequests) {
  struct Case {
    Bucket b;
    bool reported;
    Json filter_id = "EntireBucket";
  };
  // Of the 14 buckets two lie in other regions, and six get as far as the request read: the five
  // reported ones and one-request. The others drop out at the tags, the metrics configuration or
  // the object count. The exemption date 2026-03-01 is still ahead of the clock, so that exemption
  // holds.
  const std::vector<Case> cases{
      {{.name = "idle"}, true},
      {{.name = "empty-location", .location = ""}, true},
      {{.name = "legacy-eu", .location = "EU"}, false},
      {{.name = "oregon", .location = "us-west-2"}, false},
      {{.name = "no-metrics", .metrics_configurations = Json::array()}, false},
      // A filtered configuration counts only some requests.
      {{.name = "filtered-only",
        .metrics_configurations =
            Json::parse(R"([{"Id": "docs", "Filter": {"Prefix": "docs/"}}])")},
       false},
      {{.name = "filtered-then-whole",
        .metrics_configurations =
            Json::parse(R"([{"Id": "docs", "Filter": {"Prefix": "docs/"}}, {"Id": "all"}])")},
       true,
       "all"},
      {{.name = "whole-without-id", .metrics_configurations = Json::parse(R"([{}])")},
       true,
       nullptr},
      {{.name = "empty", .objects = 0}, false},
      {{.name = "no-object-data", .objects = std::nullopt}, false},
      {{.name = "one-request", .requests = 1}, false},
      {{.name = "no-request-data", .requests = std::nullopt}, true},
      {{.name = "exempt", .tags = {{"tallymere:exempt", "2026-03-01"}}}, false},
      {{.name = "parked", .tags = {{"backup", "preserve"}}}, false},
  };
  std::vector<Bucket> buckets;
  for (const auto& c : cases) buckets.push_back(c.b);
  account(buckets);
  auto found = scan("us-east-1", options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b.name);
    ASSERT_EQ(found.count(c.b.name) == 1, c.reported);
    if (!c.reported) continue;
    const core::Finding& f = *found.at(c.b.name);
    EXPECT_EQ(f.confidence, core::Confidence::HIGH);
    EXPECT_EQ(f.evidence["metrics_filter_id"], c.filter_id);
    // Compared as text, since the number 0 would also equal 0.0; the count must stay an integer.
    EXPECT_EQ(f.evidence["total_requests_60d"].dump(), "0");
  }
  // The request read names the whole-bucket configuration, or the bucket alone without an id.
  EXPECT_EQ(metric_reads("AllRequests"), 6u);
  // Finds the read made by bucket name alone and checks that it asks for daily periods starting 60
  // days before the scan, from 2025-11-23 to 2026-01-22.
  bool bucket_alone = false;
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
    if (call.params["MetricName"] == "AllRequests" &&
        call.params["Dimensions"] == dimension("BucketName", "whole-without-id"))
      bucket_alone =
          call.params["Period"] == 86400 && call.params["StartTime"] == "2025-11-23T10:30:00+00:00";
  EXPECT_TRUE(bucket_alone);
  // Buckets of other regions cost one location lookup each and nothing more.
  EXPECT_EQ(aws->calls("s3", "get_bucket_tagging").size(), cases.size() - 2);

  // The same account seen from eu-west-1: the old constraint EU stands for that region, and
  // buckets without a constraint belong to us-east-1.
  auto ireland = scan("eu-west-1", options());
  EXPECT_EQ(ireland.size(), 1u);
  EXPECT_TRUE(ireland.count("legacy-eu"));
}

TEST_F(IdleS3BucketTest, ListsEveryPageOfBuckets) {
  account({{.name = "first-page"}, {.name = "second-page"}});
  // Describes how the listing pages: which token goes in and comes out, and under which key the
  // page size is sent.
  aws->paginator("s3", "list_buckets",
                 {.input_tokens = {"ContinuationToken"},
                  .output_tokens = {"ContinuationToken"},
                  .limit_key = "MaxBuckets",
                  .result_keys = {"Buckets"},
                  .more_results = std::nullopt});
  // Takes the place of the single listing from account(); the other answers scripted there still
  // serve both buckets.
  aws->on("s3", "list_buckets")
      .pages(
          {{{"Buckets", {{{"Name", "first-page"}}}}}, {{"Buckets", {{{"Name", "second-page"}}}}}});
  auto found = scan("us-east-1", options());
  EXPECT_EQ(found.size(), 2u);
  // Accounts allowed more than 10,000 buckets must ask for pages of a given size.
  EXPECT_TRUE(aws->calls("s3", "list_buckets")[0].params.contains("MaxBuckets"));
}

TEST_F(IdleS3BucketTest, PricesStandardStorageAndJudgesNotifications) {
  // The sizes exercise the rounding to cents: 1,024 x 0.023 = 23.552 gives 23.55, and 0.5 x 0.023
  // = 0.0115 gives 0.01. A bucket without Standard data costs nothing yet is still reported.
  account({{.name = "hundred"},
           {.name = "terabyte", .standard_bytes = 1024 * kGiB},
           {.name = "half", .standard_bytes = 0.5 * kGiB},
           {.name = "glacier-only", .standard_bytes = std::nullopt},
           {.name = "notified",
            .notifications = Json::parse(
                R"({"QueueConfigurations": [{"QueueArn": "arn:aws:sqs:us-east-1:1:q"}]})")}});
  auto found = scan("us-east-1", options());
  struct Case {
    const char* name;
    double size_gb, monthly;
  };
  for (const Case& c : std::vector<Case>{{"hundred", 100.0, 2.3},
                                         {"terabyte", 1024.0, 23.55},
                                         {"half", 0.5, 0.01},
                                         {"glacier-only", 0.0, 0.0}}) {
    SCOPED_TRACE(c.name);
    const core::Finding& f = *found.at(c.name);
    EXPECT_EQ(f.evidence["bucket_size_gb"], c.size_gb);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // The fixture's discount takes 10% off the amount already rounded. The figure is set even for
    // glacier-only, where it is 0.
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.monthly * 0.9);
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  }
  // Comparing the dump also fixes the order of the keys and how numbers are written, 100.0 with a
  // fraction and 1000 without.
  EXPECT_EQ(
      found.at("hundred")->evidence.dump(),
      R"({"bucket_name":"hundred","bucket_size_gb":100.0,"object_count":1000,"total_requests_60d":0,)"
      R"("has_request_metrics":true,"metrics_filter_id":"EntireBucket","lookback_days":60,)"
      R"("impact_scope_reason":"No downstream dependencies detected","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(found.at("notified")->impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(found.at("notified")->evidence["impact_scope_reason"],
            "Bucket has event notifications configured (SNS/SQS/Lambda)");
  // Only reported buckets have their notifications read.
  EXPECT_EQ(aws->count("s3", "get_bucket_notification_configuration"), 5u);
  // Runs after the call count above, since another scan reads the notifications again. With these
  // options there is no discounted figure.
  EXPECT_EQ(scan("us-east-1", options(true, false)).at("half")->adjusted_monthly_waste_usd,
            std::nullopt);
}

TEST_F(IdleS3BucketTest, TagsAndOwners) {
  // A creator tag holding only spaces names no owner, the capital letter in Team does no harm, and
  // a missing tag set ends as an empty map.
  account({{.name = "blank-creator", .tags = {{"created-by", "  "}}},
           {.name = "team", .tags = {{"Team", "storage"}}},
           {.name = "no-tag-set", .tags = nullptr}});
  auto found = scan("us-east-1", options());
  EXPECT_EQ(found.at("blank-creator")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("team")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("no-tag-set")->tags, Json::object());
  EXPECT_EQ(found.at("no-tag-set")->ownership_signal, core::OwnershipSignal::UNOWNED);
  // A missing tag set must not be taken for a failed read, which would drop the bucket and log it.
  EXPECT_FALSE(warned("skipping"));
}

TEST_F(IdleS3BucketTest, PassesOverABucketWhoseReadFailsAndLetsAFailedListingLeave) {
  std::vector<Bucket> buckets;
  // Each name but the last says which read goes wrong for that bucket, so the log check below
  // covers each of these steps. The bucket fine shows that the scan goes on after the eight
  // failures.
  for (const char* name : {"location", "tagging", "metrics-config", "metrics-pages-loop", "objects",
                           "requests", "size", "notifications", "fine"})
    buckets.push_back({.name = name});
  account(buckets);
  aws->on("s3", "get_bucket_location").when({{"Bucket", "location"}}).fails("AccessDenied", "no");
  aws->on("s3", "get_bucket_tagging").when({{"Bucket", "tagging"}}).fails("AccessDenied", "no");
  aws->on("s3", "list_bucket_metrics_configurations")
      .when({{"Bucket", "metrics-config"}})
      .fails("AccessDenied", "no");
  // Configuration pages whose tokens come back round (a, b, a, ...).
  aws->on("s3", "list_bucket_metrics_configurations")
      .when({{"Bucket", "metrics-pages-loop"}})
      .returns({{"NextContinuationToken", "a"}})
      .returns({{"NextContinuationToken", "b"}})
      .returns({{"NextContinuationToken", "a"}});
  aws->on("s3", "get_bucket_notification_configuration")
      .when({{"Bucket", "notifications"}})
      .fails("AccessDenied", "no");
  metric_fails("NumberOfObjects", storage_dimensions({.name = "objects"}, "AllStorageTypes"));
  metric_fails("AllRequests", requests_dimensions({.name = "requests"}, "EntireBucket"));
  metric_fails("BucketSizeBytes", storage_dimensions({.name = "size"}, "StandardStorage"));

  auto found = scan("us-east-1", options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("fine"));
  for (const auto& b : buckets)
    if (b.name != "fine") {
      EXPECT_TRUE(warned("AWS-S3-005: skipping " + b.name + " in us-east-1: ")) << b.name;
    }

  // Comes last because it replaces the listing. Without a list nothing was examined, and an empty
  // result would read as no idle buckets, so the error has to leave the scan.
  aws->on("s3", "list_buckets").fails("AccessDenied", "Access Denied", "ClientError", 403);
  EXPECT_THROW(scan("us-east-1", options()), AwsError);
}

// Builds a finding by hand, without a scan, since generate_remediation() takes nothing but the
// finding.
core::Finding finding_for(const std::string& bucket, Json evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = bucket,
                       .rule_id = "AWS-S3-005",
                       .evidence = std::move(evidence)};
}

TEST_F(IdleS3BucketTest, RemediationIsAReviewWorkflow) {
  auto fix = rule.generate_remediation(finding_for("logs-archive", {{"bucket_size_gb", 12.5}}));
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(*fix.openops,
            "name: review-idle-logs-archive\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket logs-archive (12.5 GB) has had zero requests\n"
            "        for 60+ days. Review for archival or deletion.\n"
            "  - approve:\n"
            "      timeout: 48h\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{
                "Confirm no external systems access this bucket",
                "Verify bucket is not used for disaster recovery or compliance archives"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_EQ(fix.rollback_steps, std::vector<std::string>{"No action taken — advisory only"});
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary, "Advisory — review bucket contents before taking action");

  // The size keeps its decimal place even for a whole number, and evidence without a size gives 0
  // instead of failing.
  EXPECT_NE(rule.generate_remediation(finding_for("b", {{"bucket_size_gb", 100.0}}))
                .openops->find("(100.0 GB)"),
            std::string::npos);
  EXPECT_NE(rule.generate_remediation(finding_for("b", Json::object())).openops->find("(0 GB)"),
            std::string::npos);
  // A restored name cannot add lines to the workflow.
  auto text = *rule.generate_remediation(finding_for("b\n  - execute: rm", Json::object())).openops;
  // A line break followed by a list dash is what would make the name a step of its own; its other
  // characters may stay on the same line.
  EXPECT_EQ(text.find("\n  - execute"), std::string::npos) << text;
}

}  // namespace
}  // namespace tallymere::rules::idle
