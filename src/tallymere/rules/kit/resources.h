// Going through the resources of an AWS listing one at a time: evaluating each one apart,
// its required times, its owner and a lapsed exemption; reading a detail list to its last page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

// A required date-time field: LookupError when absent, null or empty, TypeError when it is
// no date-time, ValueError when its text does not parse. A value without an offset is UTC.
base::DateTime required_datetime(const Json& object, std::string_view key);

// A listed time for evidence: ISO-8601 text with its offset (UTC when AWS gives none); a
// text that is no date-time stays as it is and another value gives its JSON text; nullopt
// when absent, null or empty.
std::optional<std::string> time_text(const Json& object, std::string_view key);

// How a skip warning names a listed resource: the text under `id_key`, else "a resource
// without <id_key>".
std::string resource_label(const Json& resource, std::string_view id_key);

// Evaluates each resource of a listing apart, through evaluate_or_skip under its
// resource_label, and appends every finding it gives to `findings`.
template <typename Evaluate>
void evaluate_each(const RegionScan& scan, const base::Logger& logger, const Json& resources,
                   std::string_view id_key, core::FindingList& findings, Evaluate&& evaluate) {
  const std::string rule_id = scan.rule.rule_id();
  for (const Json& resource : resources) {
    auto finding = evaluate_or_skip(logger, rule_id, resource_label(resource, id_key), scan.region,
                                    [&] { return evaluate(resource); });
    if (finding) findings.push_back(std::move(finding));
  }
}

// Every item listed under `list_key` on every page of the operation's answer to `params`,
// read through the operation's paginator. A failed call leaves as an AwsError.
Json all_listed(providers::aws::AwsClient& client, std::string_view operation, const Json& params,
                std::string_view list_key);

// True when some page of the operation's answer lists an item under `list_key`. Pages are read
// in turn (a filtered EC2 answer can be an empty page with a token) and the reading stops at
// the first page that lists one. A failed call leaves as an AwsError.
bool any_listed(providers::aws::AwsClient& client, std::string_view operation, const Json& params,
                std::string_view list_key);

// OWNED when an owner or creator tag holds a value that is not blank, else UNOWNED.
core::OwnershipSignal ownership_by_value(const Json& tags);

// OWNED when one of the owner keys (Owner, owner, Team, team, unless others are named) is a tag
// key, whatever its value, else UNOWNED.
core::OwnershipSignal ownership_by_key(const Json& tags,
                                       std::span<const std::string_view> keys = OWNER_KEYS);

// The owner signal of the rules that grade by the presence of an owner key: "untagged_owner"
// (true, weight 0.4, score 1.0) without one, "has_owner" (false, weight 0.4, score 0.3) with one.
core::ConfidenceSignal owner_key_signal(const Json& tags);

// True when the scan has a checker and the tags exempt the resource at the scan time; parked
// tags are not asked.
bool exempt(const RegionScan& scan, const Json& tags);

// Adds "exempt_expired": true to the evidence when the scan has a checker and the tags hold
// an exemption that lapsed at or before the scan time.
void note_lapsed_exemption(const RegionScan& scan, const Json& tags, Json& evidence);

}  // namespace tallymere::rules
