// Prices that rules look up for themselves: the hourly price of an instance type or class
// (the module's price snapshot, else a built-in us-east-1 table) and the monthly saving
// between a current and a recommended price.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tallymere/base/log.h"

namespace tallymere::pricing {
class LazySnapshot;
}

namespace tallymere::rules {

// On-demand prices in us-east-1, US dollars per hour, by instance type or class.
using HourlyPriceTable = std::map<std::string, double, std::less<>>;

// Where one rule module looks its hourly prices up.
struct HourlyPriceLookup {
  pricing::LazySnapshot& snapshot;   // the module's one loader
  const base::Logger& logger;        // the module's logger
  std::string_view kind;             // the snapshot kind: "ec2_instance", "rds_instance"
  std::string_view failure_message;  // the debug line when the snapshot cannot answer
  const HourlyPriceTable& table;     // the fallback, used for every region
};

// The hourly price of `type` in `region`: the snapshot's price as given (0.0 included);
// else the table's price, with the warning "Using hardcoded us-east-1 price for <type>
// (region <region> not in snapshot)" on every such use (after the debug line when loading
// the snapshot or reading the price failed); else nullopt, without a message.
std::optional<double> hourly_price(const HourlyPriceLookup& lookup, std::string_view type,
                                   std::string_view region);

// True when a looked-up price can be compared with another: present and not zero.
inline bool known_price(const std::optional<double>& price) { return price && *price != 0.0; }

// The monthly saving of moving a resource from `current` to `recommended` (prices in one
// unit, `per_month` of them in a month: 730 for hourly prices, 1 for monthly ones), rounded
// to cents. A recommended price above the current one saves nothing: 0.0, with the warning
// "<rule>: no saving for <resource> in <region>: the recommended price <p> is above the
// current price <c>".
double monthly_saving(const base::Logger& logger, std::string_view rule_id,
                      std::string_view resource, std::string_view region, double current,
                      double recommended, double per_month);

}  // namespace tallymere::rules
