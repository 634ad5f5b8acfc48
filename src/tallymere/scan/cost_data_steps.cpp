/*
 * Two optional steps that change a scan's finding list in place, each run through FailedSteps so
 * that an error is recorded and the scan goes on. The first gathers AWS's recommendations into a
 * separate list and merges it into the findings at the end; the second probes the CUR table, then
 * enriches the findings through Athena. A client may also hand back a failure without throwing, so
 * each client is asked for one after its work.
 */
#include "tallymere/scan/cost_data_steps.h"

#include <map>

#include "tallymere/ingestion/dedup.h"
#include "tallymere/ingestion/hub_feed.h"
#include "tallymere/ingestion/optimizer_feed.h"
#include "tallymere/pricing/cur/cur_query.h"
#include "tallymere/pricing/cur/enricher.h"
#include "tallymere/providers/aws/iam_permissions.h"

namespace tallymere::scan {
namespace {

namespace cur = pricing::cur;

// Hands the enrichment the client's answers and keeps the total spend it read, so that the
// spend context does not pay for a second query.
class RememberedSpend : public cur::CurCostReader {
 public:
  explicit RememberedSpend(cur::AthenaClient& athena) : athena_(athena) {}
  cur::ResourceCosts get_resource_costs(const std::vector<std::string>& ids,
                                        int lookback_days) override {
    return athena_.get_resource_costs(ids, lookback_days);
  }
  double get_total_spend(int lookback_days) override {
    // The first call for a lookback inserts the key and runs the query; a later call with the same
    // lookback finds the key and answers from the map. Another lookback is another key, and so
    // another query.
    auto [it, added] = spend_.try_emplace(lookback_days, 0.0);
    if (added) it->second = athena_.get_total_spend(lookback_days);
    return it->second;
  }

 private:
  cur::AthenaClient& athena_;
  std::map<int, double> spend_;
};

// The prefix includes the colon, so "compute-optimizer:" picks that service's actions alone. They
// are what a denial of the step can name as missing.
std::vector<std::string> actions_of(const std::string& prefix) {
  std::vector<std::string> actions;
  for (const auto& action : providers::aws::INGESTION_PERMISSIONS)
    if (action.starts_with(prefix)) actions.push_back(action);
  return actions;
}

}  // namespace

void add_native_findings(const NativeSources& sources, const providers::aws::SafeSession& session,
                         const std::string& tenant_id, const std::vector<std::string>& regions,
                         core::FindingList& findings, FailedSteps& failed) {
  if (!sources.any()) return;
  core::FindingList native;
  if (sources.compute_optimizer)
    failed.run("Compute Optimizer ingestion", actions_of("compute-optimizer:"), [&] {
      ingestion::ComputeOptimizerClient client(session);
      const core::FindingList found = client.ingest(tenant_id, regions);
      native.insert(native.end(), found.begin(), found.end());
      // Reached when ingest() returns normally: what it found is already in `native`, so a partial
      // read is kept along with its failure.
      failed.add(client.failure());
    });
  if (sources.cost_optimization_hub)
    failed.run("Cost Optimization Hub ingestion", actions_of("cost-optimization-hub:"), [&] {
      ingestion::CostOptimizationHubClient client(session);
      const core::FindingList found = client.ingest(tenant_id, sources.hub_max_results);
      native.insert(native.end(), found.begin(), found.end());
      failed.add(client.failure());
    });
  // Runs even when a source failed, with whatever `native` holds. `findings` is assigned only once
  // deduplicate() has returned, so an error there leaves the rule findings in place.
  failed.run("De-duplication", {}, [&] { findings = ingestion::deduplicate(findings, native); });
}

std::optional<double> enrich_with_cur(const CurTable& table,
                                      const providers::aws::SafeSession& session, int lookback_days,
                                      bool want_spend, core::FindingList& findings,
                                      FailedSteps& failed) {
  std::optional<double> spend;
  failed.run("CUR enrichment", providers::aws::CUR_PERMISSIONS, [&] {
    cur::AthenaClient athena(session, table.database, table.table, table.output_location,
                             table.region);
    // Holds a reference to `athena`, so it must be declared after it and not outlive it.
    RememberedSpend reader(athena);
    if (athena.validate_table()) {
      cur::enrich_findings_with_cur(findings, reader, lookback_days);
      // Asks through `reader`, not `athena`: if the enrichment already read the total for this
      // lookback, no second query runs. When the probe fails, this is skipped and the answer stays
      // empty.
      if (want_spend) spend = reader.get_total_spend(lookback_days);
    }
    failed.add(athena.failure());
  });
  return spend;
}

}  // namespace tallymere::scan
