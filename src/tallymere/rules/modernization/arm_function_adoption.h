// AWS-LAMBDA-003: Zip-packaged Lambda functions on x86_64 whose runtime is offered on arm64
// (Graviton), which costs about 20% less per millisecond. Advice only: layers and native
// dependencies must be verified first.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class LambdaGravitonAdoption final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-LAMBDA-003"; }
  std::string resource_type() const override { return "lambda:function"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Preconditions, the rollback to x86_64 and the risk; no command to run.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH for every function: an architecture change touches every invocation.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

namespace arm_function_adoption {

// Prefixes of the Lambda runtime names that are offered on arm64.
inline constexpr std::array<std::string_view, 12> _GRAVITON_COMPATIBLE_PREFIXES{
    "python3.", "nodejs18.", "nodejs20.", "nodejs22.", "java11",       "java17",
    "java21",   "dotnet6",   "dotnet8",   "ruby3.",    "provided.al2", "provided.al2023"};

// True when the runtime name starts with one of the prefixes (case-sensitive).
bool _is_graviton_compatible(std::string_view runtime);

}  // namespace arm_function_adoption

}  // namespace tallymere::rules::modernization
