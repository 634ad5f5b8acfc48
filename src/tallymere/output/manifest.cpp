/*
 * Turns a finished scan into JSON and back, and derives the figures that depend on its findings.
 * Whole-map output, streamed output and the search for non-finite numbers share one builder for
 * the fields before the findings, so a field added there reaches all three, while reading needs
 * its own line. Reading goes through small typed accessors that throw ValueError naming the field,
 * and keeps the stated totals and checksum as read instead of deriving them again. Code that fills
 * or changes the findings has to call summarise_findings afterwards, before the envelope is
 * written.
 */
#include "tallymere/output/manifest.h"

#include <cmath>

#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::output {
namespace {

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// to_dict's map but its findings, which come last in it.
Json head_of(const ScanEnvelope& e) {
  // Null stands for a scan without account summaries, which stays distinct from an empty list when
  // read back.
  Json summaries = nullptr;
  if (e.account_summaries) summaries = Json(*e.account_summaries);
  return {{"tenant_id", e.tenant_id},
          {"provider", e.provider},
          {"regions", e.regions},
          {"scan_profile", e.scan_profile},
          {"scanned_at", e.scanned_at},
          {"integrity_checksum", e.integrity_checksum},
          {"finding_count", e.finding_count},
          {"total_monthly_waste_usd", e.total_monthly_waste_usd},
          {"total_annual_waste_usd", e.total_annual_waste_usd},
          {"pricing_basis", e.pricing_basis},
          {"discount_factor", optional_number(e.discount_factor)},
          {"spend_context_pct", optional_number(e.spend_context_pct)},
          {"account_summaries", summaries},
          {"failed_rules", e.failed_rules},
          {"failed_accounts", e.failed_accounts ? *e.failed_accounts : Json(nullptr)}};
}

// Returns a reference into `map`, so the map must outlive it. A null value counts as present here
// and is turned down by the caller's type check.
const Json& field(const Json& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) throw ValueError("missing field '" + name + "'");
  return *it;
}

[[noreturn]] void wrong_type(const std::string& name, const char* expected, const Json& value) {
  throw ValueError("field '" + name + "' must be " + expected + ", got " + value.type_name());
}

std::string text(const Json& map, const std::string& name) {
  const Json& value = field(map, name);
  if (!value.is_string()) wrong_type(name, "a string", value);
  return value.get<std::string>();
}

double finite(const Json& map, const std::string& name) {
  const Json& value = field(map, name);
  if (!value.is_number()) wrong_type(name, "a number", value);
  if (!std::isfinite(value.get<double>())) wrong_type(name, "a finite number", value);
  return value.get<double>();
}

// Absence and null are settled first because finite() throws for both; any other value gets the
// full number check.
std::optional<double> optional_finite(const Json& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return finite(map, name);
}

// A number stored as floating point is refused even when whole, so 3 passes and 3.0 does not.
long long integer(const Json& map, const std::string& name) {
  const Json& value = field(map, name);
  if (!value.is_number_integer()) wrong_type(name, "an integer", value);
  return value.get<long long>();
}

const Json& list(const Json& map, const std::string& name) {
  const Json& value = field(map, name);
  if (!value.is_array()) wrong_type(name, "a list", value);
  return value;
}

// A list of objects, each checked by `check` with its position in error texts.
template <typename Check>
void each_object(const Json& items, const std::string& name, Check check) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string where = name + "[" + std::to_string(i) + "]";
    // Thrown outside the try block, so the position, already in the name, is not prefixed a second
    // time.
    if (!items[i].is_object()) wrong_type(where, "an object", items[i]);
    try {
      check(items[i]);
    } catch (const ValueError& e) {
      // Puts the position before the inner message, as in "account_summaries[1]: missing field
      // 'account_name'". Errors of other kinds pass through without it.
      throw ValueError(where + ": " + e.what());
    }
  }
}

// An account summary may name no account (its identifier empty or left out): the documents
// pass such an entry over and fall back to the accounts of the findings.
void check_account_summary(const Json& summary) {
  // Called for its check alone, the result being dropped: an identifier that is present must be a
  // string, so null is refused while "" is accepted.
  if (summary.contains("account_id")) text(summary, "account_id");
  text(summary, "account_name");
  integer(summary, "finding_count");
  finite(summary, "monthly_waste_usd");
}

}  // namespace

ScanEnvelope ScanEnvelope::from_dict(const Json& map) {
  if (!map.is_object())
    throw ValueError(std::string("a scan must be an object, got ") + map.type_name());
  ScanEnvelope e;
  e.tenant_id = text(map, "tenant_id");
  e.provider = text(map, "provider");
  for (const Json& region : list(map, "regions")) {
    if (!region.is_string()) wrong_type("regions", "a list of strings", region);
    e.regions.push_back(region.get<std::string>());
  }
  e.scan_profile = text(map, "scan_profile");
  e.scanned_at = text(map, "scanned_at");
  e.integrity_checksum = text(map, "integrity_checksum");
  e.finding_count = integer(map, "finding_count");
  e.total_monthly_waste_usd = finite(map, "total_monthly_waste_usd");
  e.total_annual_waste_usd = finite(map, "total_annual_waste_usd");
  e.pricing_basis = text(map, "pricing_basis");
  e.discount_factor = optional_finite(map, "discount_factor");
  e.spend_context_pct = optional_finite(map, "spend_context_pct");
  if (auto it = map.find("account_summaries"); it != map.end() && !it->is_null()) {
    each_object(list(map, "account_summaries"), "account_summaries", check_account_summary);
    // Copied only after every entry has passed. An empty list gives an engaged optional holding no
    // entries, not nullopt.
    e.account_summaries = std::vector<AccountSummary>(it->begin(), it->end());
  }
  e.failed_rules = list(map, "failed_rules");
  each_object(e.failed_rules, "failed_rules", [](const Json& failure) {
    for (const char* key : {"rule_id", "region", "error"}) text(failure, key);
  });
  if (auto it = map.find("failed_accounts"); it != map.end() && !it->is_null())
    e.failed_accounts = list(map, "failed_accounts");
  const Json& findings = list(map, "findings");
  each_object(findings, "findings", [&](const Json& finding) {
    // Appends in the order of the list, which the checksum depends on.
    e.findings.push_back(std::make_shared<core::Finding>(core::Finding::from_dict(finding)));
  });
  return e;
}

Json ScanEnvelope::to_dict() const {
  Json map = head_of(*this);
  // The reference points into `map`, so no other key may be inserted while the loop still uses it.
  Json& all = map["findings"] = Json::array();
  for (const auto& finding : findings) all.push_back(finding->to_dict());
  return map;
}

void ScanEnvelope::write_json(const base::JsonStyle& style, base::TextSink& out) const {
  base::JsonStreamWriter json(style, out);
  json.begin_object();
  // Kept in a local because items() refers to the object it is called on; a temporary in the loop
  // header could be destroyed before the first pass.
  const Json head = head_of(*this);
  for (const auto& [key, value] : head.items()) {
    json.key(key);
    json.value(value);
  }
  json.key("findings");
  json.begin_list();
  for (const auto& finding : findings) json.value(finding->to_dict());
  // Closes the findings list; the next call closes the envelope object.
  json.end();
  json.end();
}

std::optional<std::string> ScanEnvelope::non_finite_path() const {
  // Searches the fields before the findings first, matching the order of to_dict, so the path
  // returned is the first one in the output.
  if (auto path = base::non_finite_path(head_of(*this), "envelope")) return path;
  for (std::size_t i = 0; i < findings.size(); ++i)
    if (auto path = base::non_finite_path(findings[i]->to_dict(),
                                          "envelope.findings[" + std::to_string(i) + "]"))
      return path;
  return std::nullopt;
}

void summarise_findings(ScanEnvelope& envelope) {
  double total = 0.0;
  for (const auto& finding : envelope.findings)
    total += finding->estimated_monthly_waste_usd.value_or(0.0);
  envelope.finding_count = static_cast<long long>(envelope.findings.size());
  // Rounded once, after the sum: three findings of 0.004 give 0.012 and so 0.01, where rounding
  // each would give 0. A sum of 10.004 is stated as 10.00 and yields 120.00 a year, not 120.05.
  envelope.total_monthly_waste_usd = base::round_to(total, 2);
  // From the stated monthly figure, so a reader always finds annual = 12 x monthly.
  envelope.total_annual_waste_usd = base::round_to(envelope.total_monthly_waste_usd * 12, 2);
  envelope.pricing_basis = pricing_basis_of(envelope.findings);
  envelope.integrity_checksum = integrity_checksum_of(envelope.findings);
}

std::string pricing_basis_of(const core::FindingList& findings) {
  if (findings.empty()) return "on-demand";
  // Comparing with the first finding is enough, since one difference already means "mixed". The
  // early return above guarantees that front() exists.
  for (const auto& finding : findings)
    if (finding->pricing_basis != findings.front()->pricing_basis) return "mixed";
  return findings.front()->pricing_basis;
}

// The writer feeds the digest directly, so the full text is never held in memory. Sorted keys make
// the result independent of the order in which a finding's map was built, but reordering the
// findings changes it. An empty list is still hashed, as the text of an empty JSON list.
std::string integrity_checksum_of(const core::FindingList& findings) {
  base::JsonStyle style;
  style.sort_keys = true;
  base::Sha256Digest digest;
  base::JsonStreamWriter json(style, digest);
  json.begin_list();
  for (const auto& finding : findings) json.value(finding->to_dict());
  // Must come before hex(), as the closing bracket is part of the hashed text.
  json.end();
  return "sha256:" + digest.hex();
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
