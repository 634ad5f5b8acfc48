/*
 * Turns loosely typed JSON into checked values and supplies what rules share around them: tags,
 * scan context, skip reports and script texts. The readers all go through field(), which treats an
 * absent member and a null one alike, and each then applies its own fallback or throws. Those
 * errors are meant to travel up to evaluate_or_skip, which ends one resource's evaluation and
 * reports it through log_skip. Readers that return a reference point into the caller's JSON or at
 * a static value, so the source must outlive the result.
 */
#include "tallymere/rules/kit/basics.h"

#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::rules {
namespace {

// One static null lives until the program ends, so field() can return a reference even when there
// is no member to point at.
const Json& null_json() {
  static const Json value;
  return value;
}

// Marked as never returning, so the readers can call it as a bare statement and treat the value as
// being of the right kind from there on. For "Size" and "a number" the text is: field "Size" is
// not a number.
[[noreturn]] void wrong_kind(std::string_view key, std::string_view kind) {
  throw TypeError("field \"" + std::string(key) + "\" is not " + std::string(kind));
}

}  // namespace

const Json& field(const Json& object, std::string_view key) {
  if (!object.is_object()) return null_json();
  auto it = object.find(std::string(key));
  // Both branches are const lvalues, so the result is a reference to the member itself and not to
  // a temporary copy.
  return it == object.end() ? null_json() : *it;
}

// A member that is present but null raises the same LookupError as an absent one.
const Json& required(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (value.is_null()) throw LookupError("field \"" + std::string(key) + "\" is missing");
  return value;
}

std::string required_text(const Json& object, std::string_view key) {
  const Json& value = required(object, key);
  if (!value.is_string()) wrong_kind(key, "a text");
  return value.get<std::string>();
}

// An empty text is a value and is returned as it is. Only an absent or null member takes the
// fallback.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const Json& value = field(object, key);
  if (value.is_null()) return std::string(fallback);
  if (!value.is_string()) wrong_kind(key, "a text");
  return value.get<std::string>();
}

// Gives back the JSON number instead of a double because sum_field has to know whether it was an
// integer.
std::optional<Json> number_field(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) wrong_kind(key, "a number");
  return value;
}

// The conversion to double can round integers beyond 2^53. Use number_field where the exact value
// matters.
double number_or(const Json& object, std::string_view key, double fallback) {
  auto value = number_field(object, key);
  return value ? value->get<double>() : fallback;
}

const Json& list_or_empty(const Json& object, std::string_view key) {
  // Static, so that the returned reference stays valid and callers can loop over the result
  // directly.
  static const Json empty = Json::array();
  const Json& value = field(object, key);
  if (value.is_null()) return empty;
  if (!value.is_array()) wrong_kind(key, "a list");
  return value;
}

const Json& object_or_empty(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  const Json& value = field(object, key);
  if (value.is_null()) return empty;
  if (!value.is_object()) wrong_kind(key, "a map");
  return value;
}

std::optional<base::DateTime> datetime_or_none(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  // An empty text counts as no date here, unlike in text_or, where it is kept.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
    return std::nullopt;
  if (value.is_number()) return base::DateTime::from_epoch_seconds(value.get<double>());
  if (!value.is_string()) wrong_kind(key, "a date-time");
  base::DateTime parsed = base::DateTime::parse_iso(value.get_ref<const std::string&>());
  // A text without an offset keeps its clock time and is marked as UTC: 2026-01-02T03:04:05
  // becomes 03:04:05+00:00. A text that has an offset keeps it.
  return parsed.is_aware() ? parsed : parsed.with_offset(0);
}

Json sum_field(const Json& items, std::string_view key, const Json& missing) {
  Json total = 0;
  for (const Json& item : items) {
    // The replacement covers only an absent or null field. A value of the wrong kind throws and
    // ends the whole sum.
    Json value = number_field(item, key).value_or(missing);
    // Once one value is real the total is real and stays so: 2 and 0.5 give 2.5. A real
    // replacement has the same effect, so a single item without the field and a replacement of 0.0
    // gives 0.0, not 0.
    if (total.is_number_integer() && value.is_number_integer())
      total = total.get<std::int64_t>() + value.get<std::int64_t>();
    else
      total = total.get<double>() + value.get<double>();
  }
  return total;
}

std::int64_t whole_count(double value, std::string_view what) {
  // 2^63 is exact as a double, while the largest 64-bit integer is not. The upper bound is
  // therefore exclusive and the lower one inclusive.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Written as a negated range test so that NaN, for which every comparison is false, is rejected
  // too. The check must come before the cast, which is undefined for values out of range.
  if (!(value >= -kLimit && value < kLimit))
    throw ValueError(std::string(what) + " is no count: " + base::real_text(value));
  return static_cast<std::int64_t>(value);
}

namespace {

// The key or value of one tag entry, under its usual or its lower-case member name.
std::string tag_part(const Json& tag, std::string_view name, std::string_view lower_name,
                     MissingTagPart missing) {
  // The lower-case name is used only when the usual one is absent or null, so an entry with both
  // "Key": "a" and "key": "b" is read as "a".
  const std::string_view member = field(tag, name).is_null() ? lower_name : name;
  const Json& value = field(tag, member);
  if (value.is_null()) {
    if (missing == MissingTagPart::empty) return "";
    throw LookupError("tag entry without \"" + std::string(name) + "\"");
  }
  if (!value.is_string()) wrong_kind(member, "a text");
  return value.get<std::string>();
}

}  // namespace

Json tags_from_list(const Json& tag_list, MissingTagPart missing) {
  if (!tag_list.is_array()) throw TypeError("the tag list is not a list");
  Json tags = Json::object();
  // The right side of an assignment is evaluated first, so an entry that lacks both parts is
  // reported for its missing value. One bad entry fails the whole list, and no partial set of tags
  // is returned.
  for (const Json& tag : tag_list)
    tags[tag_part(tag, "Key", "key", missing)] = tag_part(tag, "Value", "value", missing);
  return tags;
}

// Checks every value before copying, so the result holds texts only. Empty texts pass.
Json tags_from_map(const Json& tag_map) {
  if (!tag_map.is_object()) throw TypeError("the tags are not a map");
  for (const auto& [key, value] : tag_map.items())
    if (!value.is_string()) throw TypeError("tag \"" + key + "\" has no text value");
  return tag_map;
}

bool has_owner_key(const Json& tags, std::span<const std::string_view> keys) {
  for (auto key : keys)
    if (tags.contains(std::string(key))) return true;
  return false;
}

bool has_owner_value(const Json& tags, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    // A blank or non-text value does not end the search: with a blank Owner and a Team of "data"
    // the answer is true.
    const Json& value = field(tags, key);
    if (value.is_string() && !base::trim(value.get<std::string>()).empty()) return true;
  }
  return false;
}

std::string bucket_region(const Json& location_constraint) {
  if (location_constraint.is_null()) return "us-east-1";
  if (!location_constraint.is_string()) wrong_kind("LocationConstraint", "a text");
  const std::string& value = location_constraint.get_ref<const std::string&>();
  if (value.empty()) return "us-east-1";
  // The comparison is exact, so any other spelling is returned unchanged as a region name.
  return value == "EU" ? "eu-west-1" : value;
}

bool exempt_or_parked(const exemptions::ExemptionChecker* checker, const Json& tags,
                      const base::DateTime& scan_time) {
  // Only the exemption depends on the scan time. Without a checker nothing is exempt or parked.
  return checker != nullptr && (checker->is_exempt(tags, scan_time) || checker->is_parked(tags));
}

// The STS call is made while the arguments for the other constructor are being built, so a failed
// call, or an answer without a text "Account", throws before any member exists.
RegionScan::RegionScan(const core::BaseRule& rule, providers::aws::SafeSession& session,
                       const std::string& region, const std::string& tenant_id,
                       const core::ScanOptions& options)
    : RegionScan(
          rule, session, region, tenant_id, options,
          required_text(session.client("sts", region)->call("get_caller_identity"), "Account")) {}

// Rule, session and options are kept as references and must outlive the scan. The time is taken
// once here, so all findings of one scan carry the same timestamp.
RegionScan::RegionScan(const core::BaseRule& rule, providers::aws::SafeSession& session,
                       const std::string& region, const std::string& tenant_id,
                       const core::ScanOptions& options, std::string account_id)
    : rule(rule),
      session(session),
      region(region),
      tenant_id(tenant_id),
      options(options),
      scan_time(options.scan_time_or_now()),
      account_id(std::move(account_id)) {}

RegionScan RegionScan::from_options(const core::BaseRule& rule,
                                    providers::aws::SafeSession& session, const std::string& region,
                                    const std::string& tenant_id,
                                    const core::ScanOptions& options) {
  return RegionScan(rule, session, region, tenant_id, options,
                    options.account_id.value_or("unknown"));
}

// Each call makes a new finding that the caller may go on filling. The named initialisers must
// follow the order in which Finding declares its members.
core::FindingPtr RegionScan::new_finding(const std::string& resource_id) const {
  return std::make_shared<core::Finding>(core::Finding{
      .tenant_id = tenant_id,
      .cloud = rule.cloud(),
      .account_id = account_id,
      .region = region,
      .resource_id = resource_id,
      .resource_type = rule.resource_type(),
      .rule_id = rule.rule_id(),
      .category = rule.category(),
      .scanned_at = scan_time.isoformat(),
  });
}

// Without an estimator the result is empty and not 0, so an unknown amount can be told from a free
// one.
std::optional<double> RegionScan::discounted(double monthly) const {
  if (options.cost_estimator == nullptr) return std::nullopt;
  return options.cost_estimator->apply_discount(monthly);
}

void log_skip(const base::Logger& logger, std::string_view rule_id, std::string_view resource,
              std::string_view region, std::string_view error) {
  // The resource is named in the log only. The recorded skip gets the rule, the region and the
  // error.
  logger.warning("%s: skipping %s in %s: %s", rule_id, resource, region, error);
  core::record_skip(rule_id, region, error);
}

std::optional<double> snapshot_price(pricing::LazySnapshot& snapshot, const base::Logger& logger,
                                     std::string_view failure_message, std::string_view kind,
                                     std::string_view region, std::string_view variant) {
  // Loading is inside the try as well, so a snapshot that cannot be loaded ends like a failed
  // lookup. The logging call must stay in the handler, because the exception is not passed to it.
  try {
    return snapshot.get()->get_price(kind, region, variant);
  } catch (const std::exception&) {
    logger.log_with_exception(base::Level::debug, failure_message);
    return std::nullopt;
  }
}

std::string evidence_text(const Json& evidence, std::string_view key, std::string_view fallback) {
  const Json& value = field(evidence, key);
  if (value.is_null()) return std::string(fallback);
  return value.is_string() ? value.get<std::string>() : base::number_text(value);
}

std::string evidence_number(const Json& evidence, std::string_view key) {
  const Json& value = field(evidence, key);
  if (value.is_null()) return "0";
  // A text gives "?", so evidence of the wrong kind never reaches the result as it stands.
  return value.is_number() ? base::number_text(value) : "?";
}

std::string text_lines(std::initializer_list<std::string> lines) {
  std::string text;
  // The last line gets a line feed too, so a multi-line element must not end with one of its own,
  // or a blank line follows it.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string confirmation_prompt(std::string_view word) {
  // The word appears in the prompt and in the comparison, both inside double quotes, so it must be
  // text that the shell takes literally there.
  const std::string w(word);
  return "read -p \"Type " + w +
         " to confirm: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"" +
         w +
         "\" ]; then\n"
         "  echo \"Aborted.\"\n"
         "  exit 0\n"
         "fi";
}

std::string yes_prompt(std::string_view question) {
  return "read -p \"" + std::string(question) +
         " Type YES: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi";
}

std::string waste_text(const std::optional<double>& monthly) {
  // Tests for a value before reading it. A computed amount of 0 and a missing one give the same
  // text.
  if (!monthly || *monthly == 0.0) return "N/A";
  return base::real_text(*monthly);
}

}  // namespace tallymere::rules
