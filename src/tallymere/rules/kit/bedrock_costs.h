// The account's Amazon Bedrock cost per usage type, read from Cost Explorer, for the rules
// that weigh Bedrock spend.
#pragma once

#include <string>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules {

// One usage-type group of a Cost Explorer answer.
struct UsageTypeCost {
  std::string usage_type;  // the group's first key; empty when it has none
  double amount = 0.0;     // its amortized cost in US dollars (0 when the amount is absent)
  bool operator==(const UsageTypeCost&) const = default;
};

// The amortized Amazon Bedrock cost of the `days` calendar days before the scan date (from
// the date of scan_time minus `days` to the date of scan_time, one GetCostAndUsage query,
// MONTHLY, grouped by USAGE_TYPE, every page): each group of each period, in answer order.
// A group whose amount is no finite number is left out. A failed request leaves as its
// AwsError (a token the service hands back twice as the pager's), an answer whose pages,
// periods or groups are of the wrong shape as a TypeError.
std::vector<UsageTypeCost> bedrock_costs_by_usage_type(providers::aws::AwsClient& ce,
                                                       const base::DateTime& scan_time, int days);

}  // namespace tallymere::rules
