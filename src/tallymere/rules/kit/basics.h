// Small helpers that rule modules share: reading fields of AWS answers, tags and owners,
// exemptions, what one scan call shares (its account, time and findings' common fields), the
// "skip this resource" warning and money texts.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tallymere/base/datetime.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/base/log.h"
#include "tallymere/core/rule_core.h"

namespace tallymere::providers::aws {
class SafeSession;
}
namespace tallymere::pricing {
class LazySnapshot;
}
namespace tallymere::exemptions {
class ExemptionChecker;
}

namespace tallymere::rules {

// Reading AWS answers. A field that is absent or null takes the fallback; a field of the
// wrong kind is a TypeError naming it, a missing required one a LookupError. `field` gives
// the member itself, null when absent (or when `object` is no map).
const Json& field(const Json& object, std::string_view key);
const Json& required(const Json& object, std::string_view key);
std::string required_text(const Json& object, std::string_view key);
std::string text_or(const Json& object, std::string_view key, std::string_view fallback);
// A number field (integer or real kept as given); nullopt when absent or null.
std::optional<Json> number_field(const Json& object, std::string_view key);
double number_or(const Json& object, std::string_view key, double fallback);
// The list (or object) under `key`, an empty one when absent or null.
const Json& list_or_empty(const Json& object, std::string_view key);
const Json& object_or_empty(const Json& object, std::string_view key);
// A date-time field: AWS layer values are ISO-8601 texts; a value without an offset is UTC.
std::optional<base::DateTime> datetime_or_none(const Json& object, std::string_view key);

// The sum of a number field over a list of maps, starting from the integer 0: an integer
// while every value is one. An item without the field adds `missing`.
Json sum_field(const Json& items, std::string_view key, const Json& missing = 0);

// A count read as a real (summed datapoints, a metric's maximum), cut toward zero. A value that
// is no finite number within 64 bits is no count: a ValueError naming `what`, so the resource
// is passed over as unreadable.
std::int64_t whole_count(double value, std::string_view what);

// How tags_from_list takes an entry without its key or its value.
enum class MissingTagPart {
  error,  // a LookupError
  empty,  // empty text (an entry without a key files its value under "")
};

// Tags of an AWS tag list as an object; a later key replaces an earlier one in its place.
// Entries spell their members "Key"/"Value" (most services) or "key"/"value" (ECS, Bedrock
// and others); a member that is no text is a TypeError.
Json tags_from_list(const Json& tag_list, MissingTagPart missing = MissingTagPart::error);
// Tags of an AWS tag map ({"key": "value"}, as Lambda and CloudWatch Logs answer), copied;
// a TypeError when it is no map or a value is no text.
Json tags_from_map(const Json& tag_map);

// The owner tag keys most rules test, and the wider set that also counts creators.
inline constexpr std::array<std::string_view, 4> OWNER_KEYS{"Owner", "owner", "Team", "team"};
inline constexpr std::array<std::string_view, 6> OWNER_OR_CREATOR_KEYS{
    "Owner", "owner", "Team", "team", "CreatedBy", "created-by"};
// True when one of `keys` is a tag key, whatever its value (an empty value counts).
bool has_owner_key(const Json& tags, std::span<const std::string_view> keys = OWNER_KEYS);
// True when one of `keys` holds a value that is not blank once trimmed.
bool has_owner_value(const Json& tags,
                     std::span<const std::string_view> keys = OWNER_OR_CREATOR_KEYS);

// The region of a bucket from its GetBucketLocation "LocationConstraint": "us-east-1" when
// empty or null, "eu-west-1" for the legacy "EU", else the value itself.
std::string bucket_region(const Json& location_constraint);

// True when a checker is given and the tags exempt the resource at scan_time or park it.
bool exempt_or_parked(const exemptions::ExemptionChecker* checker, const Json& tags,
                      const base::DateTime& scan_time);

// What one scan call of a rule in one region shares between the resources it looks at.
struct RegionScan {
  // Takes the scan time from the options (now when absent) and the account from STS
  // GetCallerIdentity through a client of the region; an STS error leaves.
  RegionScan(const core::BaseRule& rule, providers::aws::SafeSession& session,
             const std::string& region, const std::string& tenant_id,
             const core::ScanOptions& options);
  // The same with the account given.
  RegionScan(const core::BaseRule& rule, providers::aws::SafeSession& session,
             const std::string& region, const std::string& tenant_id,
             const core::ScanOptions& options, std::string account_id);
  // For rules that call no STS: the account is the `account_id` option, "unknown" when it
  // is absent or null.
  static RegionScan from_options(const core::BaseRule& rule, providers::aws::SafeSession& session,
                                 const std::string& region, const std::string& tenant_id,
                                 const core::ScanOptions& options);

  // A finding of the rule about one resource, with the scan's tenant, account, region and
  // time and the rule's resource type, identifier and category; the rule fills in the rest.
  core::FindingPtr new_finding(const std::string& resource_id) const;
  // The monthly amount after the customer's discount; nullopt without a cost estimator.
  std::optional<double> discounted(double monthly) const;

  const core::BaseRule& rule;
  providers::aws::SafeSession& session;
  // Region and tenant are copies, so a scan built from temporaries never dangles.
  const std::string region;
  const std::string tenant_id;
  const core::ScanOptions& options;
  const base::DateTime scan_time;
  const std::string account_id;
};

// A read of one resource's metrics or details that failed: the resource is passed over.
class ReadFailed : public Error {
 public:
  using Error::Error;
  std::string kind() const override { return "ReadFailed"; }
};

// The datapoints of a CloudWatchMetricsCollector read; ReadFailed with its error when the
// read failed (no data is not a failure).
template <typename MetricRead>
const auto& datapoints_of(const MetricRead& read) {
  if (read.failed()) throw ReadFailed(*read.error);
  return read.datapoints;
}

// The warning of a resource the rule passes over because a read failed or its description
// is malformed: "%s: skipping %s in %s: %s" (rule, resource, region, error).
// Skip reporting: every log_skip (evaluate_or_skip calls it) also counts the skip for the scan,
// which lists each rule and region with skips in failed_rules; skip through these, never around.
void log_skip(const base::Logger& logger, std::string_view rule_id, std::string_view resource,
              std::string_view region, std::string_view error);

// Runs one resource's evaluation. An AWS error of a per-resource read, or a resource whose
// description lacks a field or holds one of the wrong kind, skips the resource with
// log_skip and gives an empty result (a null finding); anything else leaves.
template <typename F>
auto evaluate_or_skip(const base::Logger& logger, std::string_view rule_id,
                      std::string_view resource, std::string_view region, F&& evaluate)
    -> decltype(evaluate()) {
  try {
    return evaluate();
  } catch (const AwsError& e) {
    log_skip(logger, rule_id, resource, region, e.what());
  } catch (const ReadFailed& e) {
    log_skip(logger, rule_id, resource, region, e.what());
  } catch (const LookupError& e) {
    log_skip(logger, rule_id, resource, region, e.what());
  } catch (const TypeError& e) {
    log_skip(logger, rule_id, resource, region, e.what());
  } catch (const ValueError& e) {
    log_skip(logger, rule_id, resource, region, e.what());
  }
  return {};
}

// A price from the module's snapshot loader. Any error while loading the snapshot or looking
// the price up is logged at debug level as `failure_message`, with the error, and gives
// nullopt like a missing price; the caller then applies its own fallback.
std::optional<double> snapshot_price(pricing::LazySnapshot& snapshot, const base::Logger& logger,
                                     std::string_view failure_message, std::string_view kind,
                                     std::string_view region, std::string_view variant);

// An evidence value for a proposal text: a text as it is, another value as its number text,
// the fallback when absent or null. Callers sanitise it.
std::string evidence_text(const Json& evidence, std::string_view key, std::string_view fallback);

// A number of typed evidence for a proposal text: its number text ("12.5", "100.0", "3"),
// "0" when absent or null, "?" when it is no number.
std::string evidence_number(const Json& evidence, std::string_view key);

// A proposal text from its lines: each line followed by a line feed.
std::string text_lines(std::initializer_list<std::string> lines);

// The approval gate of a proposed script, as one multi-line element of text_lines: it asks
// the operator to type `word` and stops with status 0 on anything else.
std::string confirmation_prompt(std::string_view word = "YES");

// The one-line approval gate of a proposed script, as one two-line element of text_lines:
// `read -p "<question> Type YES: " CONFIRM`, then a stop with status 0 on any other answer.
// The question must already be sanitised.
std::string yes_prompt(std::string_view question);

// Money in a proposal text: the shortest real text ("16.425", "10.0"), or "N/A" for none
// or 0.
std::string waste_text(const std::optional<double>& monthly);

}  // namespace tallymere::rules
