// The cost-data steps of a scan after its rules: AWS's own recommendations merged with the
// findings, and actual costs from the Cost and Usage Report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/core/schemas.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/scan/failed_steps.h"

namespace tallymere::scan {

// The Cost and Usage Report table to read (--cur-database, --cur-table, ...).
struct CurTable {
  std::string database;
  std::string table;
  std::optional<std::string> output_location;  // s3://bucket/prefix for Athena's results
  std::string region = "us-east-1";
};

// Which recommendations to add (--compute-optimizer, --cost-optimization-hub).
struct NativeSources {
  bool compute_optimizer = false;
  bool cost_optimization_hub = false;
  long long hub_max_results = 1000;
  bool any() const { return compute_optimizer || cost_optimization_hub; }
};

// Adds the recommendations of Compute Optimizer (in `regions`) and Cost Optimization Hub as
// findings of `tenant_id` and merges them with the rule findings, one finding per resource.
// A source that fails keeps what it read, and the failure goes to `failed`.
void add_native_findings(const NativeSources& sources, const providers::aws::SafeSession& session,
                         const std::string& tenant_id, const std::vector<std::string>& regions,
                         core::FindingList& findings, FailedSteps& failed);

// Prices the findings with the CUR after probing the table (a failed probe skips the
// enrichment), and answers the CUR's monthly spend when `want_spend` (one query at most: the
// enrichment's own, when it asked). A failure goes to `failed`, and the findings stay as
// they were.
std::optional<double> enrich_with_cur(const CurTable& table,
                                      const providers::aws::SafeSession& session, int lookback_days,
                                      bool want_spend, core::FindingList& findings,
                                      FailedSteps& failed);

}  // namespace tallymere::scan
