/*
 * Builds one grouped cost query, sends it page by page and flattens the nested answer, periods and
 * then groups, into a single list. The answer, each period and each group are checked to be maps
 * before they are read, so a wrong shape throws instead of passing for no cost. One params object
 * serves the whole loop, and only its page token changes between requests.
 */
#include "tallymere/rules/kit/bedrock_costs.h"

#include <cmath>

#include "tallymere/base/numbers.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {
namespace {

const Json& map_item(const Json& item, std::string_view what) {
  if (!item.is_object()) throw TypeError("Cost Explorer " + std::string(what) + " is not a map");
  return item;
}

std::string usage_type(const Json& group) {
  const Json& keys = list_or_empty(group, "Keys");
  // The query groups by a single dimension, so the first key is the whole label.
  if (keys.empty()) return "";
  if (!keys[0].is_string()) throw TypeError("Cost Explorer group key is not a text");
  return keys[0].get<std::string>();
}

// The group's amortized amount; nullopt when it is no finite number.
std::optional<double> amount(const Json& group) {
  const Json& cost = object_or_empty(object_or_empty(group, "Metrics"), "AmortizedCost");
  const Json& value = field(cost, "Amount");
  // An absent amount keeps its group at zero, while a text such as "abc" drops it below.
  if (value.is_null()) return 0.0;
  const std::optional<double> parsed = base::as_real(value);
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return parsed;
}

}  // namespace

std::vector<UsageTypeCost> bedrock_costs_by_usage_type(providers::aws::AwsClient& ce,
                                                       const base::DateTime& scan_time, int days) {
  // Cost Explorer treats End as exclusive, so the scan date itself is not counted.
  Json params = {
      {"TimePeriod",
       {{"Start", (scan_time - base::days(days)).date_text()}, {"End", scan_time.date_text()}}},
      {"Granularity", "MONTHLY"},
      {"Metrics", {"AmortizedCost"}},
      {"Filter", {{"Dimensions", {{"Key", "SERVICE"}, {"Values", {"Amazon Bedrock"}}}}}},
      {"GroupBy", {{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}}},
  };
  std::vector<UsageTypeCost> costs;
  // Every request is billed: a token handed back twice would page forever.
  providers::aws::PageTokens sent("get_cost_and_usage");
  while (true) {
    const Json page = ce.call("get_cost_and_usage", params);
    for (const Json& period : list_or_empty(map_item(page, "answer"), "ResultsByTime")) {
      for (const Json& group : list_or_empty(map_item(period, "period"), "Groups")) {
        map_item(group, "group");
        // The key is read only for a group that is kept, so a bad key beside an unusable amount
        // does not throw.
        if (auto value = amount(group)) costs.push_back({usage_type(group), *value});
      }
    }
    const std::string next = text_or(page, "NextPageToken", "");
    if (next.empty()) return costs;
    // Comes before the token is stored, so a repeat throws before another request goes out.
    sent.send(next);
    params["NextPageToken"] = next;
  }
}

}  // namespace tallymere::rules
