// AWS-S3-005: S3 buckets with objects and request metrics that received no request in the
// last 60 days.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::idle {

class IdleS3Bucket final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-S3-005"; }
  std::string resource_type() const override { return "s3:bucket"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. Only buckets located in
  // `region` are examined.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice only: an OpenOps review workflow.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // MEDIUM when the bucket ("Name" of the map) sends event notifications, else LOW; a failed
  // lookup leaves as an AwsError.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace idle_bucket {

// The bucket's tags; none for "NoSuchTagSet", any other failure leaves as an AwsError.
Json _extract_tags(providers::aws::AwsClient& s3, const std::string& bucket_name);

// OWNED when an owner or creator tag holds a value that is not blank, else UNOWNED.
core::OwnershipSignal _determine_ownership(const Json& tags);

// Whether the bucket has a request-metrics configuration for the whole bucket (one without
// a filter), and that configuration's "Id" when it has one. Filtered configurations count
// only some requests and are passed over. A failed lookup leaves as an AwsError.
std::pair<bool, std::optional<std::string>> _has_request_metrics(providers::aws::AwsClient& s3,
                                                                 const std::string& bucket_name);

}  // namespace idle_bucket

}  // namespace tallymere::rules::idle
