#include "tallymere/exemptions/tag_waiver.h"

#include <array>
#include <optional>
#include <string_view>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"

namespace tallymere::exemptions {
namespace {

const base::Logger logger("tallymere.exemptions.tag_waiver");

constexpr std::array<std::string_view, 3> kParkedKeys = {"backup", "tallymere:parked",
                                                         "do-not-delete"};
constexpr std::array<std::string_view, 6> kParkedValues = {"true", "yes",    "1",
                                                           "aws",  "manual", "preserve"};

bool is_one_of(std::string_view value, const auto& set) {
  for (std::string_view member : set)
    if (member == value) return true;
  return false;
}

// The exemption date and the scan time, ready to compare: when only one of them carries a
// zone, the other takes it with its clock reading kept. nullopt when the tag is missing,
// empty, not text or not an ISO date (the last logs a warning when `warn` is set).
std::optional<std::pair<base::DateTime, base::DateTime>> exemption_window(
    const Json& tags, const std::string& key, const base::DateTime& scan, bool warn) {
  const auto found = tags.find(key);
  if (found == tags.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  const std::string& value = found->get_ref<const std::string&>();
  const auto exempt = base::DateTime::try_parse_iso(value);
  if (!exempt) {
    if (warn) logger.warning("Invalid exemption tag value '%s' \u2014 expected ISO date", value);
    return std::nullopt;
  }
  if (!exempt->is_aware() && scan.is_aware())
    return std::pair{exempt->with_offset(scan.offset_minutes()), scan};
  if (exempt->is_aware() && !scan.is_aware())
    return std::pair{*exempt, scan.with_offset(exempt->offset_minutes())};
  return std::pair{*exempt, scan};
}

}  // namespace

bool ExemptionChecker::is_exempt(const Json& tags, const base::DateTime& scan_time) const {
  const auto window = exemption_window(tags, exempt_tag_key_, scan_time, true);
  return window && window->first > window->second;
}

bool ExemptionChecker::is_expired_exemption(const Json& tags,
                                            const base::DateTime& scan_time) const {
  const auto window = exemption_window(tags, exempt_tag_key_, scan_time, false);
  return window && window->first <= window->second;
}

bool ExemptionChecker::is_parked(const Json& tags) const {
  for (const auto& [key, value] : tags.items()) {
    if (!value.is_string()) continue;
    if (is_one_of(base::ascii_lower(key), kParkedKeys) &&
        is_one_of(base::trim(base::ascii_lower(value.get<std::string>())), kParkedValues))
      return true;
  }
  return false;
}

}  // namespace tallymere::exemptions

TALLYMERE_MODULE_INIT {}
