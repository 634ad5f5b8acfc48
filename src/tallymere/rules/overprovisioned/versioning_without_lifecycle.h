// AWS-S3-004: versioned S3 buckets of at least 10 GiB in the Standard class whose noncurrent
// object versions no enabled lifecycle rule expires or transitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::overprovisioned {

class VersioningWithoutLifecycle final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-S3-004"; }
  std::string resource_type() const override { return "s3:bucket"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // A lifecycle rule that deletes noncurrent versions 30 days after they become noncurrent,
  // put only when the bucket holds no lifecycle rule of its own and after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW: current objects are untouched.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace versioning_without_lifecycle {

// US dollars per GB-month of S3 Standard storage.
inline constexpr double _S3_STANDARD_PRICE_PER_GB = 0.023;
// The share of the bucket's Standard bytes counted as noncurrent versions.
inline constexpr double _NONCURRENT_OVERHEAD_RATIO = 0.2;
// The smallest bucket examined: 10 GiB.
inline constexpr std::int64_t _MIN_BUCKET_SIZE_BYTES = 10737418240;

// True when the bucket's versioning status is "Enabled". A failed read leaves as an AwsError.
bool _is_versioning_enabled(providers::aws::AwsClient& s3, const std::string& bucket_name);

// True when an enabled lifecycle rule expires noncurrent versions or transitions them (a
// non-empty "NoncurrentVersionExpiration" or "NoncurrentVersionTransitions"), whatever its
// filter; false without a lifecycle configuration. A failed read leaves as an AwsError.
bool _has_noncurrent_expiration(providers::aws::AwsClient& s3, const std::string& bucket_name);

}  // namespace versioning_without_lifecycle

}  // namespace tallymere::rules::overprovisioned
