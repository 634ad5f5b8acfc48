/*
 * Runs the enrichment against an in-memory cost reader that also records its calls. One test mixes
 * findings that take the cost as their waste, take evidence alone or are left alone; the other
 * covers the ways out that change nothing. Findings start with known waste and evidence, so a
 * changed or an untouched field shows.
 */
#include "tallymere/pricing/cur/enricher.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::pricing::cur {
namespace {

// Answers the enrichment from a fixed table and records what it was asked.
class TableReader : public CurCostReader {
 public:
  ResourceCosts costs;
  double spend = 1234.5;
  // The ids and the lookback of each call, in call order.
  std::vector<std::pair<std::vector<std::string>, int>> cost_calls;
  std::vector<int> spend_calls;

  ResourceCosts get_resource_costs(const std::vector<std::string>& ids,
                                   int lookback_days) override {
    // Recorded before filtering, so duplicates and unknown ids can be seen in the test.
    cost_calls.emplace_back(ids, lookback_days);
    ResourceCosts found;
    for (const auto& id : ids)
      if (costs.contains(id)) found.insert({id, costs.at(id)});
    return found;
  }
  double get_total_spend(int lookback_days) override {
    spend_calls.push_back(lookback_days);
    return spend;
  }
};

// One evidence key has nothing to do with costs and must survive; cur_pricing_term holds an old
// value that must be overwritten. The adjusted waste is 90% of the estimate, 9.0 for the default
// 10.0, so the two fields differ until the enrichment sets both.
core::FindingPtr finding(const std::string& resource, const core::Category& category,
                         std::optional<double> waste = 10.0) {
  return std::make_shared<core::Finding>(core::Finding{
      .resource_id = resource,
      .category = category,
      .evidence = {{"impact_scope_reason", "r"}, {"cur_pricing_term", "old"}},
      .estimated_monthly_waste_usd = waste,
      .adjusted_monthly_waste_usd = waste ? std::optional(*waste * 0.9) : std::nullopt});
}

class Enrichment : public ::testing::Test {
 protected:
  TableReader reader;
  base::LogCapture logs;
  // The blended and amortized costs of i-1 differ, so taking the wrong one as waste would fail the
  // test.
  Enrichment() {
    reader.costs["i-1"] = {"i-1", 80.0, 70.0, "BoxUsage:m5.large", "OnDemand", "us-east-1"};
    reader.costs["vol-1"] = {"vol-1", 8.0, 8.0, "", "Reserved", ""};
  }
};

TEST_F(Enrichment, WholeResourceWasteTakesTheCurCostOthersOnlyItsEvidence) {
  core::FindingList findings{
      finding("i-1", core::Category::IDLE), finding("i-1", core::Category::OVERPROVISIONED),
      finding("vol-1", core::Category::ORPHANED, std::nullopt),
      finding("sg-1", core::Category::ORPHANED), finding("", core::Category::IDLE)};
  // Taken before the call, because findings are changed in place.
  const Json untouched = findings[3]->to_dict();
  core::FindingList& result = enrich_findings_with_cur(findings, reader, 7);
  // Compares addresses: the caller gets its own list back, not a copy.
  EXPECT_EQ(&result, &findings);

  // The finding without a resource is left out of the request, while the repeated i-1 is sent
  // twice.
  EXPECT_EQ(reader.cost_calls, (std::vector<std::pair<std::vector<std::string>, int>>{
                                   {{"i-1", "i-1", "vol-1", "sg-1"}, 7}}));
  EXPECT_EQ(reader.spend_calls, std::vector<int>{7});

  const Json cur_evidence{{"impact_scope_reason", "r"},
                          {"cur_pricing_term", "OnDemand"},
                          {"cur_blended_monthly", 80.0},
                          {"cur_amortized_monthly", 70.0},
                          {"cur_usage_type", "BoxUsage:m5.large"}};
  EXPECT_EQ(findings[0]->estimated_monthly_waste_usd, 70.0);
  EXPECT_EQ(findings[0]->adjusted_monthly_waste_usd, 70.0);
  EXPECT_EQ(findings[0]->pricing_basis, "cur-amortized");
  EXPECT_EQ(findings[0]->evidence, cur_evidence);

  EXPECT_EQ(findings[1]->estimated_monthly_waste_usd, 10.0);  // a part of the resource's cost
  EXPECT_EQ(findings[1]->pricing_basis, "on-demand");
  EXPECT_EQ(findings[1]->evidence, cur_evidence);

  // This finding had no waste figure before; the billed cost fills it in.
  EXPECT_EQ(findings[2]->estimated_monthly_waste_usd, 8.0);
  EXPECT_EQ(findings[2]->adjusted_monthly_waste_usd, 8.0);
  EXPECT_EQ(findings[3]->to_dict(), untouched);
  // i-1 twice and vol-1 once make 3; the 5 includes the finding without a resource.
  EXPECT_TRUE(logs.contains(base::Level::info,
                            "CUR enrichment: 3/5 findings updated, total monthly spend $1234.50"));
}

// With no ids the reader is not called and nothing is logged. With ids but no costs there is one
// lookup and a log line, and no request for the total spend.
TEST_F(Enrichment, NothingToAskOrNothingFoundLeavesTheFindingsAsTheyWere) {
  core::FindingList none;
  enrich_findings_with_cur(none, reader);
  core::FindingList anonymous{finding("", core::Category::IDLE)};
  enrich_findings_with_cur(anonymous, reader);
  EXPECT_TRUE(reader.cost_calls.empty());
  EXPECT_TRUE(logs.records().empty());

  core::FindingList unknown{finding("sg-1", core::Category::ORPHANED),
                            finding("sg-1", core::Category::ORPHANED)};
  const Json before = unknown[0]->to_dict();
  enrich_findings_with_cur(unknown, reader);
  EXPECT_EQ(unknown[0]->to_dict(), before);
  EXPECT_TRUE(reader.spend_calls.empty());
  EXPECT_TRUE(logs.contains(base::Level::info, "No CUR data found for 2 resources"));

  // The lookback is checked before the reader is asked.
  EXPECT_THROW(enrich_findings_with_cur(unknown, reader, 0), ValueError);
}

}  // namespace
}  // namespace tallymere::pricing::cur
