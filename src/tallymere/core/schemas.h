// The findings' record types: Finding, Remediation and their enumerations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::core {

// An enumeration field that holds a member's value text, or any other text it was given
// (a restored finding may carry a value that is no member; reports print it as it is).
// Members compare equal by value text.
template <typename Derived>
class TextEnum {
 public:
  TextEnum() = default;
  explicit TextEnum(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }
  bool operator==(const TextEnum& other) const { return value_ == other.value_; }
  bool operator==(std::string_view text) const { return value_ == text; }
  // True when the text is one of Derived::members().
  bool is_member() const {
    for (const auto& m : Derived::members())
      if (m.value() == value_) return true;
    return false;
  }

 private:
  std::string value_;
};

#define TALLYMERE_TEXT_ENUM_BODY(Name) \
  using TextEnum::TextEnum;            \
  static const std::vector<Name>& members();

struct Category : TextEnum<Category> {
  TALLYMERE_TEXT_ENUM_BODY(Category)
  static const Category ORPHANED, IDLE, OVERPROVISIONED, COMMITMENT_MISMATCH, SCHEDULE_BLINDNESS,
      MODERNIZATION;
};
struct Cloud : TextEnum<Cloud> {
  TALLYMERE_TEXT_ENUM_BODY(Cloud)
  static const Cloud AWS;
};
struct Confidence : TextEnum<Confidence> {
  TALLYMERE_TEXT_ENUM_BODY(Confidence)
  static const Confidence LOW, MEDIUM, HIGH;
};
struct BlastRadiusLevel : TextEnum<BlastRadiusLevel> {
  TALLYMERE_TEXT_ENUM_BODY(BlastRadiusLevel)
  static const BlastRadiusLevel LOW, MEDIUM, HIGH;
};
struct OwnershipSignal : TextEnum<OwnershipSignal> {
  TALLYMERE_TEXT_ENUM_BODY(OwnershipSignal)
  static const OwnershipSignal OWNED, UNOWNED, UNKNOWN;
};
struct DriftStatus : TextEnum<DriftStatus> {
  TALLYMERE_TEXT_ENUM_BODY(DriftStatus)
  static const DriftStatus NEW, RECURRING, RESOLVED;
};

#undef TALLYMERE_TEXT_ENUM_BODY

// A proposed fix. tallymere never executes it.
struct Remediation {
  bool safe_to_automate = false;
  bool requires_approval = true;
  std::optional<std::string> cli_script{};
  std::optional<std::string> terraform{};
  std::optional<std::string> openops{};
  std::vector<std::string> preconditions{};
  int estimated_effort_minutes = 0;
  std::vector<std::string> rollback_steps{};
  bool reversible = false;
  std::string risk_summary{};

  bool operator==(const Remediation&) const = default;
  // The ten fields by name, in order.
  Json to_dict() const;
  // Rebuilds a remediation from to_dict's map; throws ValueError naming a missing or
  // mistyped field.
  static Remediation from_dict(const Json& map);
};

// Tags of a resource: an insertion-ordered JSON object of text values.
using Tags = Json;

// Fresh identity for a finding: a new random identifier, now as ISO-8601 UTC text, and the
// stable hash of (tenant, account, region, rule, resource), the same across scans.
std::string new_finding_id();
std::string utc_now_text();
std::string compute_finding_hash(const std::string& tenant_id, const std::string& account_id,
                                 const std::string& region, const std::string& rule_id,
                                 const std::string& resource_id);

// One detected waste item. Build it by designated initialisers; the first twelve fields
// are always given, the rest take the defaults below.
struct Finding {
  std::string tenant_id{};
  Cloud cloud = Cloud::AWS;
  std::string account_id{};
  std::string region{};
  std::string resource_id{};
  std::string resource_type{};
  std::string rule_id{};
  Category category{};
  Confidence confidence{};
  Json evidence = Json::object();
  Tags tags = Json::object();
  BlastRadiusLevel impact_scope{};
  std::optional<double> estimated_monthly_waste_usd{};
  std::string pricing_basis = "on-demand";
  std::optional<double> cumulative_waste_usd{};
  std::optional<double> adjusted_monthly_waste_usd{};
  OwnershipSignal ownership_signal = OwnershipSignal::UNKNOWN;
  std::optional<DriftStatus> drift_status{};
  std::optional<double> priority_score{};
  std::optional<std::string> priority_label{};
  std::optional<Remediation> remediation{};
  std::string scanned_at = utc_now_text();
  std::string finding_id = new_finding_id();
  std::string finding_hash =
      compute_finding_hash(tenant_id, account_id, region, rule_id, resource_id);

  // The 24 fields by name, in order; enumerations as their value texts, remediation as its
  // own map or null.
  Json to_dict() const;
  // Rebuilds a finding from to_dict's (or the store's) map; throws ValueError naming a
  // missing required field or a field of the wrong type.
  static Finding from_dict(const Json& map);
};

using FindingPtr = std::shared_ptr<Finding>;
using FindingList = std::vector<FindingPtr>;

// The names of the 24 fields, in order.
const std::vector<std::string>& finding_field_names();

// A quick win: labelled P1 or P2 with LOW blast radius.
bool is_quick_win(const Finding& finding);

// A tenant identifier: 1 to 128 ASCII letters, digits, ".", "_" or "-", the first a letter or
// digit. Nothing else, so a tenant can name a key prefix or a file without leaving it.
bool is_tenant_id(std::string_view text);
// Throws ValueError "Invalid tenant_id '<text>': must be ..." unless is_tenant_id(text).
void require_tenant_id(const std::string& text);

}  // namespace tallymere::core
