// What the Compute Optimizer and Cost Optimization Hub ingestions share: reading fields of
// a recommendation, an ARN's account and region, the saving as a number, the fields every
// native finding has and paging by "nextToken".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/core/schemas.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::ingestion {

// The member `key` of `map` when it is present, also when it is null or empty; else
// `fallback`.
Json member_or(const Json& map, std::string_view key, Json fallback);

// The list under `key` of an answer; an empty list when absent; a TypeError naming the key
// for any other value.
Json list_member(const Json& answer, std::string_view key);

// Throws a TypeError naming `what` when `value` is not a map.
void require_map(const Json& value, std::string_view what);

// The text of `value` (an ARN, a kind); null gives empty text; any other kind is a
// TypeError naming `what`.
std::string text_of(const Json& value, std::string_view what);

// Account and region of an ARN: its fifth and fourth ":"-separated parts, "unknown" and
// "us-east-1" when the ARN is too short to hold them; a part that is empty stays empty.
struct ArnPlace {
  std::string account_id;
  std::string region;
};
ArnPlace arn_place(const std::string& arn);

// A saving as a real number: a number, or text that holds one. Any other value, and one
// that is not finite, is a ValueError naming `what` and the value.
double saving_amount(const Json& value, std::string_view what);

// The fields in which native findings differ; the others are the same for all of them:
// cloud AWS, empty tags, pricing basis "actual", ownership UNKNOWN, no remediation.
struct NativeFields {
  std::string account_id;
  std::string region;
  std::string resource_id;
  std::string resource_type;
  std::string rule_id;
  core::Category category;
  core::Confidence confidence;
  Json evidence;  // begins with "source"
  core::BlastRadiusLevel impact_scope;
  double monthly_saving = 0.0;
};
core::FindingPtr native_finding(const std::string& tenant_id, NativeFields fields);

// Calls `operation` with `params`, then again with "nextToken" set to each page's token,
// handing every page to `on_page`, until a page's "nextToken" is absent, null or empty text
// or `on_page` returns false. A token that is not text (also on the last page), or one
// followed before, is a ValueError naming the operation and the value.
void page_by_next_token(providers::aws::AwsClient& client, std::string_view operation, Json params,
                        const std::function<bool(const Json& page)>& on_page);

}  // namespace tallymere::ingestion
