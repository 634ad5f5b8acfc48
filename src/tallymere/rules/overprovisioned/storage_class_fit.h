// AWS-S3-002: S3 buckets that keep at least 100 GiB in the Standard class without a
// lifecycle configuration, an Intelligent-Tiering configuration, or either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::overprovisioned {

class S3StorageClassOptimization final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-S3-002"; }
  std::string resource_type() const override { return "s3:bucket"; }
  core::Category category() const override { return core::Category::OVERPROVISIONED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // A lifecycle rule that moves every object to Intelligent-Tiering after 30 days, put only
  // when the bucket holds no lifecycle rule of its own and after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // LOW: a lifecycle rule does not change how the bucket's objects are read.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace storage_class_fit {

// US dollars per GB-month of S3 Standard storage.
inline constexpr double _S3_STANDARD_PRICE_PER_GB = 0.023;
// The share of the Standard storage cost that Intelligent-Tiering is expected to save.
inline constexpr double _ESTIMATED_SAVINGS_RATIO = 0.3;
// The smallest Standard-class size examined: 100 GiB.
inline constexpr std::int64_t _MIN_BUCKET_SIZE_BYTES = 107374182400;

// True when the bucket has a lifecycle configuration with at least one rule, whatever it
// does; false only when S3 answers NoSuchLifecycleConfiguration (or it holds no rule). A
// failed read leaves as an AwsError.
bool _has_lifecycle_rules(providers::aws::AwsClient& s3, const std::string& bucket_name);

// True when the first page of the bucket's Intelligent-Tiering configurations holds one,
// whatever its status. A failed read leaves as an AwsError.
bool _has_intelligent_tiering(providers::aws::AwsClient& s3, const std::string& bucket_name);

}  // namespace storage_class_fit

}  // namespace tallymere::rules::overprovisioned
