// AWS-LAMBDA-001: Lambda functions that nobody invoked in the 30 days before the scan, priced
// by their provisioned concurrency.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::idle {

class IdleLambdaFunction final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-LAMBDA-001"; }
  std::string resource_type() const override { return "lambda:function"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time. A function whose tags,
  // invocations or provisioned concurrency cannot be read is passed over with a warning.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the function after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // Always LOW.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers.
namespace idle_function {

// A copy of the "Tags" map of a GetFunction answer; TypeError when it is no map of texts.
Json _extract_tags(const Json& tag_dict);

}  // namespace idle_function

}  // namespace tallymere::rules::idle
