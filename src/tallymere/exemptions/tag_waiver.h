// Tag-based exemptions: a resource exempt until a date, an exemption that lapsed, and
// resources parked as backups or kept on purpose.
#pragma once

#include <string>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"

namespace tallymere::exemptions {

inline constexpr const char* DEFAULT_EXEMPT_TAG_KEY = "tallymere:exempt";

// Reads a resource's tags (a JSON object of text values). Immutable; one checker serves
// every rule and thread of a run.
class ExemptionChecker {
 public:
  explicit ExemptionChecker(std::string exempt_tag_key = DEFAULT_EXEMPT_TAG_KEY)
      : exempt_tag_key_(std::move(exempt_tag_key)) {}

  const std::string& exempt_tag_key() const { return exempt_tag_key_; }

  // True when the exempt tag holds an ISO date strictly after scan_time. An unreadable date
  // logs a warning and exempts nothing.
  bool is_exempt(const Json& tags, const base::DateTime& scan_time) const;
  // True when the exempt tag holds an ISO date at or before scan_time (never logs).
  bool is_expired_exemption(const Json& tags, const base::DateTime& scan_time) const;
  // True when a tag key (lower-cased) marks a parked resource and its value (lower-cased,
  // trimmed) says so.
  bool is_parked(const Json& tags) const;

 private:
  std::string exempt_tag_key_;
};

}  // namespace tallymere::exemptions
