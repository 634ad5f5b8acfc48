/*
 * Supplies small helpers that rules share when they read a resource record: a strict date lookup,
 * a label for messages, an ownership signal and a note about a lapsed exemption.
 */
#include "tallymere/rules/kit_resources.h"

#include "tallymere/exemptions/tag_waiver.h"

namespace tallymere::rules {

base::DateTime required_datetime(const Json& object, std::string_view key) {
  auto value = datetime_or_none(object, key);
  if (!value) throw LookupError("field \"" + std::string(key) + "\" is missing");
  return *value;
}

std::string resource_label(const Json& resource, std::string_view id_key) {
  const Json& id = field(resource, id_key);
  // A missing, non-text or empty id gives a readable label instead, such as "a resource without
  // FunctionArn".
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  return "a resource without " + std::string(id_key);
}

core::OwnershipSignal ownership_by_value(const Json& tags) {
  return has_owner_value(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
}

void note_lapsed_exemption(const RegionScan& scan, const Json& tags, Json& evidence) {
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  // Nothing is written otherwise, so the key is either set to true or left untouched.
  if (checker != nullptr && checker->is_expired_exemption(tags, scan.scan_time))
    evidence["exempt_expired"] = true;
}

}  // namespace tallymere::rules
