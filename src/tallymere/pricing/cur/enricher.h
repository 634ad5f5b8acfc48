// CUR enrichment: prices findings at what the Cost and Usage Report says their resources
// actually cost.
#pragma once

#include "tallymere/core/schemas.h"
#include "tallymere/pricing/cur/cur_query.h"

namespace tallymere::pricing::cur {

// Asks `cur_query` once for the costs of every finding's resource over `lookback_days` and,
// only when some were found, for the total spend. Each finding whose resource_id has a cost
// gets the four cur_* evidence keys; an IDLE or ORPHANED finding, whose waste is the whole
// resource, also takes the amortized monthly cost as its estimated and adjusted waste with
// pricing basis "cur-amortized". Other findings are not touched. Changes the findings in
// place after both calls and returns the same list. lookback_days below 1 throws ValueError.
core::FindingList& enrich_findings_with_cur(core::FindingList& findings, CurCostReader& cur_query,
                                            int lookback_days = 30);

}  // namespace tallymere::pricing::cur
