/*
 * Reads fields out of AWS answers strictly, fills in the parts that native findings have in
 * common, and walks token-based pages. The field readers treat an absent member as its default but
 * throw when a present one has the wrong shape, and the error text carries the offending value.
 * Nothing is caught here, so errors from the readers, the client or a page callback reach the
 * caller.
 */
#include "tallymere/ingestion/native_kit.h"

#include <algorithm>
#include <cmath>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::ingestion {

Json member_or(const Json& map, std::string_view key, Json fallback) {
  auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

Json list_member(const Json& answer, std::string_view key) {
  // Only an absent key gives the empty list: a null under the key is returned as it is and then
  // refused.
  Json list = member_or(answer, key, Json::array());
  if (!list.is_array())
    throw TypeError(std::string(key) + " is not a list: " + base::dump_json_line(list));
  return list;
}

void require_map(const Json& value, std::string_view what) {
  if (!value.is_object())
    throw TypeError(std::string(what) + " is not a map: " + base::dump_json_line(value));
}

std::string text_of(const Json& value, std::string_view what) {
  if (value.is_null()) return {};
  if (!value.is_string())
    throw TypeError(std::string(what) + " is not text: " + base::dump_json_line(value));
  return value.get<std::string>();
}

ArnPlace arn_place(const std::string& arn) {
  // "arn:aws:ec2:eu-west-1" has four parts, so the region is parts[3] and the account falls back
  // to "unknown".
  const std::vector<std::string> parts = base::split(arn, ':');
  return {parts.size() > 4 ? parts[4] : "unknown", parts.size() > 3 ? parts[3] : "us-east-1"};
}

double saving_amount(const Json& value, std::string_view what) {
  // Booleans are ruled out before the conversion, so true cannot pass as an amount. The finite
  // check then stops text such as "nan", which would spoil later sums.
  const std::optional<double> amount = value.is_boolean() ? std::nullopt : base::as_real(value);
  if (!amount || !std::isfinite(*amount))
    throw ValueError(std::string(what) + " is not a number: " + base::dump_json_line(value));
  return *amount;
}

core::FindingPtr native_finding(const std::string& tenant_id, NativeFields fields) {
  // Designated initialisers must follow the order in which Finding declares its members.
  return std::make_shared<core::Finding>(core::Finding{
      .tenant_id = tenant_id,
      .cloud = core::Cloud::AWS,
      .account_id = std::move(fields.account_id),
      .region = std::move(fields.region),
      .resource_id = std::move(fields.resource_id),
      .resource_type = std::move(fields.resource_type),
      .rule_id = std::move(fields.rule_id),
      .category = std::move(fields.category),
      .confidence = std::move(fields.confidence),
      .evidence = std::move(fields.evidence),
      .tags = Json::object(),
      .impact_scope = std::move(fields.impact_scope),
      .estimated_monthly_waste_usd = fields.monthly_saving,
      .pricing_basis = "actual",
      .ownership_signal = core::OwnershipSignal::UNKNOWN,
  });
}

void page_by_next_token(providers::aws::AwsClient& client, std::string_view operation, Json params,
                        const std::function<bool(const Json& page)>& on_page) {
  // Lives across all pages, since a repeated token can only be noticed against those sent before.
  providers::aws::PageTokens sent{std::string(operation)};
  while (true) {
    const Json page = client.call(operation, params);
    // The page is handed over before its token is checked, so the caller keeps its content even
    // when the token then proves invalid.
    const bool wanted_more = on_page(page);
    const Json token = member_or(page, "nextToken", nullptr);
    if (!token.is_null() && !token.is_string())
      throw ValueError("The nextToken of " + std::string(operation) +
                       " is neither text nor null: " + base::dump_json_line(token));
    if (!wanted_more || token.is_null() || token.get_ref<const std::string&>().empty()) return;
    // Throws on a token already sent, before another request goes out; otherwise a service
    // repeating one token would keep the loop running.
    sent.send(token);
    params["nextToken"] = token;
  }
}

}  // namespace tallymere::ingestion
