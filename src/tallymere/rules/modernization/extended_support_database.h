// AWS-RDS-003: RDS DB instances on MySQL 5.7 or PostgreSQL 11 (RDS and Aurora), which AWS bills
// for Extended Support, priced at the charge of their vCPUs; the advice is the major upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules::modernization {

class RDSExtendedSupport final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-RDS-003"; }
  std::string resource_type() const override { return "rds:instance"; }
  core::Category category() const override { return core::Category::MODERNIZATION; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, scan_time. Tags are read only for instances in Extended
  // Support; a failed read passes the instance over with a warning.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Advice only: the upgrade checklist and its risks, no command.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH: a major version upgrade cannot be undone.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The rule's engine-version and vCPU readings; they make no AWS call.
namespace extended_support_database {

// US dollars per vCPU and month of Extended Support: $0.10 per vCPU-hour times 730 hours.
inline constexpr double _EXTENDED_SUPPORT_PER_VCPU_MONTHLY = 73.0;

// The vCPUs of a DB instance class: the rule's table of 40 classes; else 4 per "xlarge" of the
// first "<N>xlarge" in the text; else 2 for ".large", 4 for ".xlarge" and 2 for anything else.
// A size too large to count is a ValueError.
std::int64_t _estimate_vcpus(std::string_view instance_class);
// True when the class is one of the table's 40.
bool _vcpus_known(std::string_view instance_class);

// The major version of an engine version: "5.7" of MySQL's "5.7.44" (mysql, aurora-mysql:
// leading digits, a point and digits), "11" of PostgreSQL's "11.22" (postgres,
// aurora-postgresql: leading digits); nullopt for other engines or other version texts.
std::optional<std::string> _get_major_version(std::string_view engine, std::string_view version);

}  // namespace extended_support_database

}  // namespace tallymere::rules::modernization
