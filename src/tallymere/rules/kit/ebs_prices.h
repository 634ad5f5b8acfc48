// EBS prices that several rules share.
#pragma once

#include <string>

#include "tallymere/base/log.h"

namespace tallymere::pricing {
class LazySnapshot;
}

namespace tallymere::rules {

// US dollars per GB-month of EBS snapshot storage (the us-east-1 list price), used in every
// region whose price the snapshot cannot give.
inline constexpr double EBS_SNAPSHOT_PRICE_FALLBACK = 0.05;

// The price of a GB-month of EBS snapshot storage in the region: the price snapshot's
// "ebs_snapshot" price as given (0.0 included), read through the calling module's loader.
// Without one, EBS_SNAPSHOT_PRICE_FALLBACK with the module's warning "Using hardcoded
// fallback price $0.050/GB for EBS snapshot in <region>", after a debug line when loading the
// snapshot or reading the price failed. Never throws for the snapshot's sake.
double ebs_snapshot_price_per_gb(pricing::LazySnapshot& snapshot, const base::Logger& logger,
                                 const std::string& region);

}  // namespace tallymere::rules
