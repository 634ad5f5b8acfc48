/*
 * Wraps the S3 calls that list buckets and read a bucket's region, tags, lifecycle rules, other
 * paged configurations and event notifications. S3 reports some unset features as errors, so the
 * tag and lifecycle readers each turn one error code into a "nothing set" result and let the
 * others through. The impact of notifications is rated by one function and put into words by
 * another.
 */
#include "tallymere/rules/kit/buckets.h"

#include "tallymere/core/impact_scope.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::rules {

providers::aws::PageRange list_account_buckets(providers::aws::AwsClient& s3) {
  return s3.get_paginator("list_buckets").paginate({{"MaxBuckets", MAX_BUCKETS_PER_PAGE}});
}

std::string listed_bucket_region(providers::aws::AwsClient& s3, const Json& bucket) {
  // A region given by the listing saves one request per bucket; a missing, empty or non-text one
  // falls through to the location call.
  const Json& listed = field(bucket, "BucketRegion");
  if (listed.is_string() && !listed.get_ref<const std::string&>().empty())
    return bucket_region(listed);
  const Json location = s3.call("get_bucket_location", {{"Bucket", required_text(bucket, "Name")}});
  // S3 answers a null LocationConstraint for us-east-1, so the value is passed on without being
  // required to be text.
  return bucket_region(field(location, "LocationConstraint"));
}

Json bucket_tags(providers::aws::AwsClient& s3, const std::string& bucket_name) {
  try {
    const Json answer = s3.call("get_bucket_tagging", {{"Bucket", bucket_name}});
    return tags_from_list(list_or_empty(answer, "TagSet"));
  } catch (const AwsError& e) {
    // S3 answers an untagged bucket with this error. Rethrowing the others keeps a refused call
    // from looking like a bucket without tags.
    if (e.code() == "NoSuchTagSet") return Json::object();
    throw;
  }
}

std::optional<Json> find_bucket_configuration(providers::aws::AwsClient& s3,
                                              std::string_view operation,
                                              const std::string& bucket_name,
                                              std::string_view list_key,
                                              const std::function<bool(const Json&)>& wanted) {
  // Returns at the first match without asking for later pages; nullopt means that the last page
  // was reached and nothing matched.
  Json params = {{"Bucket", bucket_name}};
  providers::aws::PageTokens sent{std::string(operation)};
  while (true) {
    const Json answer = s3.call(operation, params);
    for (const Json& configuration : list_or_empty(answer, list_key))
      if (wanted(configuration)) return configuration;
    const std::string next = text_or(answer, "NextContinuationToken", "");
    if (next.empty()) return std::nullopt;
    sent.send(next);
    // The token arrives as NextContinuationToken but is sent back as ContinuationToken.
    params["ContinuationToken"] = next;
  }
}

std::optional<Json> bucket_lifecycle_rules(providers::aws::AwsClient& s3,
                                           const std::string& bucket_name) {
  try {
    const Json answer = s3.call("get_bucket_lifecycle_configuration", {{"Bucket", bucket_name}});
    return list_or_empty(answer, "Rules");
  } catch (const AwsError& e) {
    // Without a configuration the result is nullopt, while a configuration that lists no rules
    // gives an empty list, so a caller can tell them apart.
    if (e.code() == "NoSuchLifecycleConfiguration") return std::nullopt;
    throw;
  }
}

core::BlastRadiusLevel bucket_notification_impact(providers::aws::SafeSession& session,
                                                  const Json& resource, const std::string& region) {
  auto s3 = session.client("s3", region);
  const Json notifications = s3->call("get_bucket_notification_configuration",
                                      {{"Bucket", text_or(resource, "Name", "")}});
  core::DependencyContext context;
  // One non-empty list of any kind sets the flag, and more of them do not raise it further.
  for (const char* kind :
       {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"})
    if (!list_or_empty(notifications, kind).empty()) context.has_event_notifications = true;
  return core::BlastRadiusAssessor().assess(context);
}

std::string bucket_notification_reason(core::BlastRadiusLevel impact) {
  // Only MEDIUM gets the first text, so the wording depends on the assessor rating event
  // notifications at that level.
  return impact == core::BlastRadiusLevel::MEDIUM
             ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
             : "No downstream dependencies detected";
}

}  // namespace tallymere::rules
