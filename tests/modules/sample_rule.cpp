// A rule module for tests: one rule that finds nothing, proving the road from the command
// line through a loaded module to a registered rule.
#include "tallymere/base/modules.h"
#include "tallymere/rules/registry.h"

// The duplicate module builds this file again under another name and resource type.
#ifndef SAMPLE_RESOURCE_TYPE
#define SAMPLE_RESOURCE_TYPE "test:sample"
#endif

namespace {

using namespace tallymere;

class SampleRule final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "TEST-SAMPLE-001"; }
  std::string resource_type() const override { return SAMPLE_RESOURCE_TYPE; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override {
    return {"sts:GetCallerIdentity"};
  }
  std::vector<core::ApiCallDescriptor> api_calls() const override {
    return {
        core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID")};
  }
  core::FindingList scan(providers::aws::SafeSession&, const std::string&, const std::string&,
                         const core::ScanOptions&) const override {
    return {};
  }
  core::Remediation generate_remediation(const core::Finding&) const override { return {}; }
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession&, const Json&,
                                             const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }
};

}  // namespace

TALLYMERE_MODULE_INIT { tallymere::rules::register_rule<SampleRule>(); }
