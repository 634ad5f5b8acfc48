// AWS-RDS-002: RDS DB instances of five older class families (db.t2, db.m3, db.m4, db.r3,
// db.r4) that a current family replaces, graded by the generation gap; no price.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class OlderGenRDSInstance final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RDS-002"; }
  std::string resource_type() const override { return "rds:instance"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time. Every listed instance's tags are read; a
  // failed read passes over (with a warning) only an instance whose class would be reported.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // The class change, after a typed YES, for the next maintenance window; advice when the
  // finding recommends no class.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH: a class change reboots the database.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

}  // namespace tallymere::rules::modernization
