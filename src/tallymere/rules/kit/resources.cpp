/*
 * Reads fields and paged lists out of AWS answers held as JSON, and turns a resource's tags into
 * owner and exemption results. The two time readers treat a missing value differently: one throws,
 * the other gives back no text. The exemption functions share the checker in the scan's options
 * and do nothing without one.
 */
#include "tallymere/rules/kit/resources.h"

#include "tallymere/exemptions/tag_waiver.h"

namespace tallymere::rules {

base::DateTime required_datetime(const Json& object, std::string_view key) {
  auto value = datetime_or_none(object, key);
  if (!value) throw LookupError("field \"" + std::string(key) + "\" is missing");
  return *value;
}

std::optional<std::string> time_text(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (value.is_null()) return std::nullopt;
  // A value of another type is kept for the evidence, so the number 5 gives "5".
  if (!value.is_string()) return value.dump();
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  const auto parsed = base::DateTime::try_parse_iso(text);
  if (!parsed) return text;
  // The offset zero is attached only where the text gives none; an aware time keeps its own.
  return (parsed->is_aware() ? *parsed : parsed->with_offset(0)).isoformat();
}

std::string resource_label(const Json& resource, std::string_view id_key) {
  const Json& id = field(resource, id_key);
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  return "a resource without " + std::string(id_key);
}

Json all_listed(providers::aws::AwsClient& client, std::string_view operation, const Json& params,
                std::string_view list_key) {
  // Starts as an array, so a listing without items gives [] and not null.
  Json items = Json::array();
  for (const Json& page : client.get_paginator(operation).paginate(params))
    for (const Json& item : list_or_empty(page, list_key)) items.push_back(item);
  return items;
}

bool any_listed(providers::aws::AwsClient& client, std::string_view operation, const Json& params,
                std::string_view list_key) {
  for (const Json& page : client.get_paginator(operation).paginate(params))
    if (!list_or_empty(page, list_key).empty()) return true;
  // Reached after the last page, so a listing of empty pages is read whole.
  return false;
}

core::OwnershipSignal ownership_by_value(const Json& tags) {
  return has_owner_value(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
}

core::OwnershipSignal ownership_by_key(const Json& tags, std::span<const std::string_view> keys) {
  return has_owner_key(tags, keys) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
}

core::ConfidenceSignal owner_key_signal(const Json& tags) {
  // The key alone decides: an Owner tag with a blank value gives "has_owner" here but UNOWNED in
  // ownership_by_value.
  if (has_owner_key(tags)) return {"has_owner", false, 0.4, 0.3};
  return {"untagged_owner", true, 0.4, 1.0};
}

bool exempt(const RegionScan& scan, const Json& tags) {
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  // The null test must come first, as a scan can have no checker; nothing is exempt then.
  return checker != nullptr && checker->is_exempt(tags, scan.scan_time);
}

void note_lapsed_exemption(const RegionScan& scan, const Json& tags, Json& evidence) {
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (checker != nullptr && checker->is_expired_exemption(tags, scan.scan_time))
    evidence["exempt_expired"] = true;
}

}  // namespace tallymere::rules
