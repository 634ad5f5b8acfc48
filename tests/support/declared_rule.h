// A rule that only declares its permissions and AWS calls, for tests and benchmarks of
// the call planner. Scanning it is an error: the planner must never scan.
#pragma once

#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/core/rule_core.h"

namespace tallymere::fake {

// Hands back what its constructor was given, so a test controls exactly what the planner sees of a
// rule.
class DeclaredRule : public core::BaseRule {
 public:
  // The defaults describe a regional rule that needs no permissions, so a test can pass just an
  // identifier and its calls.
  DeclaredRule(std::string id, std::vector<core::ApiCallDescriptor> calls,
               std::vector<std::string> permissions = {}, bool global = false)
      : id_(std::move(id)),
        calls_(std::move(calls)),
        permissions_(std::move(permissions)),
        global_(global) {}

  std::string rule_id() const override { return id_; }
  // Resource type, category and cloud are the same for every instance; rules differ only by the
  // constructor's arguments.
  std::string resource_type() const override { return "test:declared"; }
  core::Category category() const override { return core::Category::IDLE; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override { return permissions_; }
  std::vector<core::ApiCallDescriptor> api_calls() const override { return calls_; }
  bool is_global() const override { return global_; }

  core::FindingList scan(providers::aws::SafeSession&, const std::string&, const std::string&,
                         const core::ScanOptions&) const override {
    // The identifier in the message tells which rule was scanned by mistake.
    throw RuntimeError(id_ + " only declares its calls and cannot scan");
  }
  // This and the impact scope return fixed values without reading their arguments, where `scan`
  // throws.
  core::Remediation generate_remediation(const core::Finding&) const override { return {}; }
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession&, const Json&,
                                             const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }

 private:
  // No method writes these fields after construction, and the getters return copies.
  std::string id_;
  std::vector<core::ApiCallDescriptor> calls_;
  std::vector<std::string> permissions_;
  bool global_;
};

}  // namespace tallymere::fake
