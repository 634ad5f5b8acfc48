#include "tallymere/output/manifest.h"

#include <gtest/gtest.h>

namespace tallymere::output {
namespace {

core::FindingPtr priced(std::optional<double> waste, const std::string& basis = "on-demand") {
  auto f = std::make_shared<core::Finding>();
  f->resource_id = "r";
  f->estimated_monthly_waste_usd = waste;
  f->pricing_basis = basis;
  return f;
}

TEST(Envelope, SummarisesItsFindings) {
  struct Case {
    core::FindingList findings;
    long long count;
    double monthly, annual;
    std::string basis;
  };
  const Case cases[] = {
      {{}, 0, 0.0, 0.0, "on-demand"},
      // The annual total is 12 times the stated monthly one (0.12), not of the exact sum.
      {{priced(0.125), priced(std::nullopt)}, 2, 0.12, 1.44, "on-demand"},
      {{priced(1.005), priced(1.0)}, 2, 2.0, 24.0, "on-demand"},
      {{priced(0.1), priced(0.2), priced(0.3)}, 3, 0.6, 7.2, "on-demand"},
      {{priced(10.0, "cur-amortized"), priced(2.5, "on-demand")}, 2, 12.5, 150.0, "mixed"},
      {{priced(1.0, "ce-amortized")}, 1, 1.0, 12.0, "ce-amortized"},
  };
  for (const Case& c : cases) {
    ScanEnvelope e;
    e.findings = c.findings;
    summarise_findings(e);
    EXPECT_EQ(e.finding_count, c.count);
    EXPECT_EQ(e.total_monthly_waste_usd, c.monthly);
    EXPECT_EQ(e.total_annual_waste_usd, c.annual);
    EXPECT_EQ(e.pricing_basis, c.basis);
    EXPECT_EQ(e.to_dict()["findings"].size(), c.findings.size());
  }
}

TEST(Envelope, ChecksumFollowsTheFindings) {
  core::FindingList findings = {priced(1.0)};
  const std::string before = integrity_checksum_of(findings);
  EXPECT_EQ(before.rfind("sha256:", 0), 0u);
  EXPECT_EQ(integrity_checksum_of(findings), before);
  findings[0]->estimated_monthly_waste_usd = 2.0;
  EXPECT_NE(integrity_checksum_of(findings), before);
}

TEST(Envelope, DictHoldsNullsForAbsentValues) {
  ScanEnvelope e;
  Json map = e.to_dict();
  EXPECT_TRUE(map["discount_factor"].is_null());
  EXPECT_TRUE(map["spend_context_pct"].is_null());
  EXPECT_TRUE(map["account_summaries"].is_null());
  EXPECT_TRUE(map["failed_accounts"].is_null());
  EXPECT_EQ(map["regions"], Json::array());
  e.account_summaries = std::vector<AccountSummary>{{{"account_id", "1"},
                                                     {"account_name", "a"},
                                                     {"finding_count", 0},
                                                     {"monthly_waste_usd", 0.0}}};
  EXPECT_EQ(e.to_dict()["account_summaries"][0]["account_id"], "1");
}

}  // namespace
}  // namespace tallymere::output
