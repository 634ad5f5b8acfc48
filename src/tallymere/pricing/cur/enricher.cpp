/*
 * Gathers the resource ids of the findings, fetches their billed costs in one call and writes the
 * figures into the findings in place. Both reader calls finish before the first finding changes,
 * so an error thrown by the reader leaves the list as it was. The total spend goes into the
 * closing log line and nowhere else.
 */
#include "tallymere/pricing/cur/enricher.h"

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"

namespace tallymere::pricing::cur {
namespace {

const base::Logger logger("tallymere.pricing.cur.enricher");

// Findings whose waste is the resource's whole cost; the others waste a part of it.
bool wastes_whole_resource(const core::Finding& f) {
  return f.category == core::Category::IDLE || f.category == core::Category::ORPHANED;
}

// The evidence check comes first, so a finding that is refused keeps its fields. Findings earlier
// in the list have already been updated by then.
void apply_cost(core::Finding& f, const ResourceCost& cost) {
  if (!f.evidence.is_object())
    throw TypeError("The evidence of finding " + f.finding_id + " (" + f.resource_id +
                    ") is not a map");
  if (wastes_whole_resource(f)) {
    f.estimated_monthly_waste_usd = cost.amortized_cost_monthly;
    f.adjusted_monthly_waste_usd = cost.amortized_cost_monthly;
    f.pricing_basis = "cur-amortized";
  }
  f.evidence["cur_blended_monthly"] = cost.blended_cost_monthly;
  f.evidence["cur_amortized_monthly"] = cost.amortized_cost_monthly;
  f.evidence["cur_pricing_term"] = cost.pricing_term;
  f.evidence["cur_usage_type"] = cost.usage_type;
}

}  // namespace

core::FindingList& enrich_findings_with_cur(core::FindingList& findings, CurCostReader& cur_query,
                                            int lookback_days) {
  if (lookback_days < 1)
    throw ValueError("lookback_days must be 1 or more, got " + std::to_string(lookback_days));
  std::vector<std::string> resource_ids;
  resource_ids.reserve(findings.size());
  // Two findings on one resource put its id in twice. Both later find the same entry in the cost
  // map.
  for (const auto& f : findings)
    if (!f->resource_id.empty()) resource_ids.push_back(f->resource_id);
  if (resource_ids.empty()) return findings;

  const ResourceCosts costs = cur_query.get_resource_costs(resource_ids, lookback_days);
  // Leaving here saves the query for the total spend.
  if (costs.empty()) {
    logger.info("No CUR data found for %d resources", resource_ids.size());
    return findings;
  }
  const double total_spend = cur_query.get_total_spend(lookback_days);

  std::size_t enriched = 0;
  for (auto& f : findings) {
    if (f->resource_id.empty()) continue;
    auto cost = costs.find(f->resource_id);
    if (cost == costs.end()) continue;
    apply_cost(*f, cost->second);
    // Counts findings, not resources: two findings on one resource add 2.
    ++enriched;
  }
  logger.info("CUR enrichment: %d/%d findings updated, total monthly spend $%.2f", enriched,
              findings.size(), total_spend);
  return findings;
}

}  // namespace tallymere::pricing::cur

TALLYMERE_MODULE_INIT {}
