/*
 * Converts findings and remediations to JSON objects and back, and defines the named values, ids
 * and checks that go with them. Reading goes through small typed helpers that fetch one field,
 * check its JSON type and throw a ValueError naming the field; writing puts out the full set of
 * keys, with null for an unset value. The readers accept null wherever the writers produce it, so
 * a written object can be read again. A field added to Finding or Remediation therefore has to be
 * added to its writer and its reader, and for a finding to the list of field names as well.
 */
#include "tallymere/core/schemas.h"

#include <algorithm>

#include "tallymere/base/datetime.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/modules.h"

namespace tallymere::core {

const Category Category::ORPHANED{"orphaned"};
const Category Category::IDLE{"idle"};
const Category Category::OVERPROVISIONED{"overprovisioned"};
const Category Category::COMMITMENT_MISMATCH{"commitment_mismatch"};
const Category Category::SCHEDULE_BLINDNESS{"schedule_blindness"};
const Category Category::MODERNIZATION{"modernization"};
// The list is built on the first call and lives until the program ends, so the returned reference
// can be kept. It holds copies of the constants above: a new category has to be added here by hand
// too, or code that walks the members will miss it. The other types below follow the same pattern.
const std::vector<Category>& Category::members() {
  static const std::vector<Category> all{
      ORPHANED, IDLE, OVERPROVISIONED, COMMITMENT_MISMATCH, SCHEDULE_BLINDNESS, MODERNIZATION};
  return all;
}

const Cloud Cloud::AWS{"aws"};
const std::vector<Cloud>& Cloud::members() {
  static const std::vector<Cloud> all{AWS};
  return all;
}

const Confidence Confidence::LOW{"LOW"};
const Confidence Confidence::MEDIUM{"MEDIUM"};
const Confidence Confidence::HIGH{"HIGH"};
const std::vector<Confidence>& Confidence::members() {
  static const std::vector<Confidence> all{LOW, MEDIUM, HIGH};
  return all;
}

const BlastRadiusLevel BlastRadiusLevel::LOW{"LOW"};
const BlastRadiusLevel BlastRadiusLevel::MEDIUM{"MEDIUM"};
const BlastRadiusLevel BlastRadiusLevel::HIGH{"HIGH"};
// The texts are the same as those of Confidence, but the types are distinct: in JSON just the
// field name tells the two apart.
const std::vector<BlastRadiusLevel>& BlastRadiusLevel::members() {
  static const std::vector<BlastRadiusLevel> all{LOW, MEDIUM, HIGH};
  return all;
}

const OwnershipSignal OwnershipSignal::OWNED{"OWNED"};
const OwnershipSignal OwnershipSignal::UNOWNED{"UNOWNED"};
const OwnershipSignal OwnershipSignal::UNKNOWN{"UNKNOWN"};
const std::vector<OwnershipSignal>& OwnershipSignal::members() {
  static const std::vector<OwnershipSignal> all{OWNED, UNOWNED, UNKNOWN};
  return all;
}

const DriftStatus DriftStatus::NEW{"NEW"};
const DriftStatus DriftStatus::RECURRING{"RECURRING"};
const DriftStatus DriftStatus::RESOLVED{"RESOLVED"};
// There is no member for a finding without a drift status; Finding leaves its optional unset and
// writes null.
const std::vector<DriftStatus>& DriftStatus::members() {
  static const std::vector<DriftStatus> all{NEW, RECURRING, RESOLVED};
  return all;
}

namespace {

// Finds a required field. The result refers into `map`, so it must not outlive it. A field that is
// present but null counts as found here; the typed helpers below then refuse it for its type.
const Json& field(const Json& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end()) throw ValueError(std::string("missing required field '") + name + "'");
  return *it;
}

// Gives the type errors one wording, such as "field 'region' must be a string, got null". Being
// noreturn, it lets a helper go straight on to the conversion after its check.
[[noreturn]] void wrong_type(const char* name, const char* expected, const Json& value) {
  throw ValueError(std::string("field '") + name + "' must be " + expected + ", got " +
                   value.type_name());
}

std::string text(const Json& map, const char* name) {
  const Json& v = field(map, name);
  if (!v.is_string()) wrong_type(name, "a string", v);
  return v.get<std::string>();
}

// Accepts true and false alone; the numbers 0 and 1 are refused, not converted.
bool boolean(const Json& map, const char* name) {
  const Json& v = field(map, name);
  if (!v.is_boolean()) wrong_type(name, "a boolean", v);
  return v.get<bool>();
}

// Absent and null both read as nullopt.
std::optional<std::string> optional_text(const Json& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type(name, "a string or null", *it);
  return it->get<std::string>();
}

// Takes integers as well as reals and gives back a double, so a value read as 12 is written again
// as 12.0. Absent and null are both unset.
std::optional<double> optional_real(const Json& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) wrong_type(name, "a number or null", *it);
  return it->get<double>();
}

// Checks the outer type and returns a copy; the keys and values inside are left to whoever uses
// them.
Json object(const Json& map, const char* name) {
  const Json& v = field(map, name);
  if (!v.is_object()) wrong_type(name, "an object", v);
  return v;
}

// The list must be there, but it may be empty. One item that is not a string rejects the whole
// list, and the message then describes the list, not the item: ["a", 1] ends in "got array".
std::vector<std::string> texts(const Json& map, const char* name) {
  const Json& v = field(map, name);
  if (!v.is_array()) wrong_type(name, "a list of strings", v);
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) wrong_type(name, "a list of strings", v);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Checks here that the field is present and a string; what happens to a text outside the known
// members is up to the constructor of E.
template <typename E>
E enumeration(const Json& map, const char* name) {
  return E(text(map, name));
}

// Writes an unset value as an explicit null so that the key stays in the object. optional_real and
// optional_text read that null back as unset.
Json optional_to_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_to_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json Remediation::to_dict() const {
  return Json{{"safe_to_automate", safe_to_automate},
              {"requires_approval", requires_approval},
              {"cli_script", optional_to_json(cli_script)},
              {"terraform", optional_to_json(terraform)},
              {"openops", optional_to_json(openops)},
              {"preconditions", preconditions},
              {"estimated_effort_minutes", estimated_effort_minutes},
              {"rollback_steps", rollback_steps},
              {"reversible", reversible},
              {"risk_summary", risk_summary}};
}

// Except for the three proposal texts, a missing field is an error, so a partial remediation is
// not filled in with defaults. Keys it does not know are ignored.
Remediation Remediation::from_dict(const Json& map) {
  if (!map.is_object()) throw ValueError("a remediation must be an object");
  const Json& effort = field(map, "estimated_effort_minutes");
  // Checked by hand because no helper reads integers. A real such as 30.0 is refused even though
  // it has no fraction.
  if (!effort.is_number_integer()) wrong_type("estimated_effort_minutes", "an integer", effort);
  // Designated initializers must follow the order in which the struct declares its members, and
  // they are evaluated in that order. With several bad fields, the error names the first one in
  // this list, after the effort checked above.
  return Remediation{
      .safe_to_automate = boolean(map, "safe_to_automate"),
      .requires_approval = boolean(map, "requires_approval"),
      .cli_script = optional_text(map, "cli_script"),
      .terraform = optional_text(map, "terraform"),
      .openops = optional_text(map, "openops"),
      .preconditions = texts(map, "preconditions"),
      .estimated_effort_minutes = effort.get<int>(),
      .rollback_steps = texts(map, "rollback_steps"),
      .reversible = boolean(map, "reversible"),
      .risk_summary = text(map, "risk_summary"),
  };
}

// A random id that differs from call to call, even for the same resource. To recognize a finding
// again, use compute_finding_hash, which depends on its arguments alone.
std::string new_finding_id() { return base::new_uuid4(); }

std::string utc_now_text() { return base::DateTime::now_utc().isoformat(); }

// Identifies the same problem on the same resource across scans, so it leaves out whatever may
// change between them, such as cost or confidence. The order of the parts and the separator are
// part of the result: changing either gives new hashes that no longer match stored ones. Without a
// separator, the parts "ab" and "c" would join to the same text as "a" and "bc".
std::string compute_finding_hash(const std::string& tenant_id, const std::string& account_id,
                                 const std::string& region, const std::string& rule_id,
                                 const std::string& resource_id) {
  // The unit separator cannot occur in any of the parts, so distinct tuples never collide.
  const std::string sep = "\x1f";
  return base::sha256_hex(tenant_id + sep + account_id + sep + region + sep + rule_id + sep +
                          resource_id);
}

// The names are in the order in which to_dict writes them. Nothing ties the two lists together, so
// they have to be changed at the same time.
const std::vector<std::string>& finding_field_names() {
  static const std::vector<std::string> names{"tenant_id",
                                              "cloud",
                                              "account_id",
                                              "region",
                                              "resource_id",
                                              "resource_type",
                                              "rule_id",
                                              "category",
                                              "confidence",
                                              "evidence",
                                              "tags",
                                              "impact_scope",
                                              "estimated_monthly_waste_usd",
                                              "pricing_basis",
                                              "cumulative_waste_usd",
                                              "adjusted_monthly_waste_usd",
                                              "ownership_signal",
                                              "drift_status",
                                              "priority_score",
                                              "priority_label",
                                              "remediation",
                                              "scanned_at",
                                              "finding_id",
                                              "finding_hash"};
  return names;
}

// Named values are written as their text, and unset optionals as null. The evidence and tags go in
// as the JSON they already are.
Json Finding::to_dict() const {
  return Json{
      {"tenant_id", tenant_id},
      {"cloud", cloud.value()},
      {"account_id", account_id},
      {"region", region},
      {"resource_id", resource_id},
      {"resource_type", resource_type},
      {"rule_id", rule_id},
      {"category", category.value()},
      {"confidence", confidence.value()},
      {"evidence", evidence},
      {"tags", tags},
      {"impact_scope", impact_scope.value()},
      {"estimated_monthly_waste_usd", optional_to_json(estimated_monthly_waste_usd)},
      {"pricing_basis", pricing_basis},
      {"cumulative_waste_usd", optional_to_json(cumulative_waste_usd)},
      {"adjusted_monthly_waste_usd", optional_to_json(adjusted_monthly_waste_usd)},
      {"ownership_signal", ownership_signal.value()},
      {"drift_status", drift_status ? Json(drift_status->value()) : Json(nullptr)},
      {"priority_score", optional_to_json(priority_score)},
      {"priority_label", optional_to_json(priority_label)},
      {"remediation", remediation ? remediation->to_dict() : Json(nullptr)},
      {"scanned_at", scanned_at},
      {"finding_id", finding_id},
      {"finding_hash", finding_hash},
  };
}

// Reads in two steps. Fields that are required, or whose absence simply means unset, are given in
// the initializer. The others start with the defaults Finding declares and are replaced afterwards
// if the map has a value, so null and absent both keep the default.
Finding Finding::from_dict(const Json& map) {
  if (!map.is_object()) throw ValueError("a finding must be an object");
  Finding f{
      .tenant_id = text(map, "tenant_id"),
      .cloud = enumeration<Cloud>(map, "cloud"),
      .account_id = text(map, "account_id"),
      .region = text(map, "region"),
      .resource_id = text(map, "resource_id"),
      .resource_type = text(map, "resource_type"),
      .rule_id = text(map, "rule_id"),
      .category = enumeration<Category>(map, "category"),
      .confidence = enumeration<Confidence>(map, "confidence"),
      .evidence = object(map, "evidence"),
      .tags = object(map, "tags"),
      .impact_scope = enumeration<BlastRadiusLevel>(map, "impact_scope"),
      .estimated_monthly_waste_usd = optional_real(map, "estimated_monthly_waste_usd"),
      .cumulative_waste_usd = optional_real(map, "cumulative_waste_usd"),
      .adjusted_monthly_waste_usd = optional_real(map, "adjusted_monthly_waste_usd"),
      .priority_score = optional_real(map, "priority_score"),
      .priority_label = optional_text(map, "priority_label"),
  };
  if (auto v = optional_text(map, "pricing_basis")) f.pricing_basis = *v;
  if (auto v = optional_text(map, "ownership_signal")) f.ownership_signal = OwnershipSignal(*v);
  if (auto v = optional_text(map, "drift_status")) f.drift_status = DriftStatus(*v);
  // A null remediation is the same as none, matching what to_dict writes; a value of another type
  // is an error.
  if (auto it = map.find("remediation"); it != map.end() && !it->is_null()) {
    if (!it->is_object()) wrong_type("remediation", "an object or null", *it);
    // Adds the outer field to the message, since the inner one names just its own: "field
    // 'remediation': missing required field 'reversible'".
    try {
      f.remediation = Remediation::from_dict(*it);
    } catch (const ValueError& e) {
      throw ValueError(std::string("field 'remediation': ") + e.what());
    }
  }
  if (auto v = optional_text(map, "scanned_at")) f.scanned_at = *v;
  if (auto v = optional_text(map, "finding_id")) f.finding_id = *v;
  // A stored hash is kept as it is and not computed again from the other fields.
  if (auto v = optional_text(map, "finding_hash")) f.finding_hash = *v;
  return f;
}

// Needs both a top priority and a small reach: P2 with LOW impact qualifies, P1 with MEDIUM does
// not. An unset label compares unequal to both texts, so a finding without a priority is not a
// quick win.
bool is_quick_win(const Finding& finding) {
  return (finding.priority_label == "P1" || finding.priority_label == "P2") &&
         finding.impact_scope == BlastRadiusLevel::LOW;
}

bool is_tenant_id(std::string_view text) {
  // Compares against ASCII ranges because isalnum depends on the locale and is undefined for
  // negative char values. The bytes of non-ASCII letters fall outside the ranges and are refused.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty check has to come first, because front() needs at least one character. Requiring a
  // letter or digit in front rules out ".", ".." and names that start with a hyphen: "acme.prod-1"
  // passes and "../acme" does not. A length of 128 is still accepted.
  if (text.empty() || text.size() > 128 || !plain(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return plain(c) || c == '.' || c == '_' || c == '-'; });
}

// The throwing form of is_tenant_id, for callers that cannot go on with a bad id. The message
// quotes the rejected text and states the rule.
void require_tenant_id(const std::string& text) {
  if (!is_tenant_id(text))
    throw ValueError("Invalid tenant_id '" + text +
                     "': must be 1-128 alphanumeric characters (hyphens, underscores, dots "
                     "allowed, no path separators)");
}

}  // namespace tallymere::core

TALLYMERE_MODULE_INIT {}
