// The S3 buckets of an account for the rules that look at buckets: every bucket of the listing
// with the region it lives in, and what several rules read of one bucket (its tags, its
// event notifications, its lifecycle rules).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/rules/kit/resources.h"

namespace tallymere::rules {

// Buckets per page of the listing. AWS refuses an unpaged ListBuckets from an account allowed
// more than 10,000 buckets; with a page size it also names each bucket's region.
inline constexpr int MAX_BUCKETS_PER_PAGE = 10000;

// The pages of the account's bucket listing (ListBuckets, MaxBuckets 10000, to the last page).
providers::aws::PageRange list_account_buckets(providers::aws::AwsClient& s3);

// The region a listed bucket lives in: the listing's "BucketRegion" when it gives one, else
// the bucket's GetBucketLocation answer; either normalised by bucket_region ("EU" is
// eu-west-1, none is us-east-1). A failed lookup leaves as an AwsError.
std::string listed_bucket_region(providers::aws::AwsClient& s3, const Json& bucket);

// Evaluates every bucket of the account that lives in the scan's region, in listing order,
// each apart through evaluate_or_skip: a bucket without a name, or whose region cannot be
// read, is skipped with the warning. `evaluate(bucket, name)` gets the listed entry and its
// name; every finding it gives is appended to `findings`. A failed listing leaves.
template <typename Evaluate>
void evaluate_region_buckets(const RegionScan& scan, const base::Logger& logger,
                             providers::aws::AwsClient& s3, core::FindingList& findings,
                             Evaluate&& evaluate) {
  const std::string rule_id = scan.rule.rule_id();
  for (const Json& page : list_account_buckets(s3)) {
    for (const Json& bucket : list_or_empty(page, "Buckets")) {
      auto finding = evaluate_or_skip(logger, rule_id, resource_label(bucket, "Name"), scan.region,
                                      [&]() -> core::FindingPtr {
                                        const std::string name = required_text(bucket, "Name");
                                        if (listed_bucket_region(s3, bucket) != scan.region)
                                          return nullptr;
                                        return evaluate(bucket, name);
                                      });
      if (finding) findings.push_back(std::move(finding));
    }
  }
}

// The bucket's tags: none for "NoSuchTagSet"; any other failure leaves as an AwsError, and a
// malformed tag set as the tag reader's error.
Json bucket_tags(providers::aws::AwsClient& s3, const std::string& bucket_name);

// The first entry of one of the bucket's configuration listings (`operation`:
// "list_bucket_metrics_configurations", "list_bucket_intelligent_tiering_configurations"; its
// entries under `list_key`) that `wanted` accepts, reading on through the continuation tokens;
// nullopt when none does. A failed call, or a token sent before, leaves as an AwsError.
std::optional<Json> find_bucket_configuration(providers::aws::AwsClient& s3,
                                              std::string_view operation,
                                              const std::string& bucket_name,
                                              std::string_view list_key,
                                              const std::function<bool(const Json&)>& wanted);

// The rules of the bucket's lifecycle configuration ("Rules", empty when absent), or nullopt
// when S3 answers NoSuchLifecycleConfiguration; any other failure leaves as an AwsError.
std::optional<Json> bucket_lifecycle_rules(providers::aws::AwsClient& s3,
                                           const std::string& bucket_name);

// Days of a bucket's daily S3 storage metrics that the bucket rules read.
inline constexpr int STORAGE_WINDOW_DAYS = 3;

// The largest "Maximum" of a daily S3 storage metric of the bucket ("BucketSizeBytes",
// "NumberOfObjects") for one storage type ("StandardStorage", "AllStorageTypes") over the
// STORAGE_WINDOW_DAYS before the scan, read hourly with "Average"; 0 without data. A failed
// read leaves as ReadFailed.
template <typename Collector>
double bucket_storage_maximum(const RegionScan& scan, Collector& collector,
                              const std::string& metric, const std::string& bucket,
                              const std::string& storage_type) {
  const Json dimensions = Json::array({{{"Name", "BucketName"}, {"Value", bucket}},
                                       {{"Name", "StorageType"}, {"Value", storage_type}}});
  const auto& read = collector.read_metric("AWS/S3", metric, dimensions,
                                           std::vector<std::string>{"Average", "Maximum"}, 3600,
                                           STORAGE_WINDOW_DAYS, scan.scan_time);
  return providers::aws::average_and_max(datapoints_of(read)).maximum.value_or(0.0);
}

// MEDIUM when the bucket (the map's "Name", empty when absent) sends event notifications to
// SNS, SQS or Lambda, else LOW. Reads them through an S3 client of `region`; a failed read
// leaves as an AwsError.
core::BlastRadiusLevel bucket_notification_impact(providers::aws::SafeSession& session,
                                                  const Json& resource, const std::string& region);

// The evidence's "impact_scope_reason" for a level from bucket_notification_impact.
std::string bucket_notification_reason(core::BlastRadiusLevel impact);

}  // namespace tallymere::rules
