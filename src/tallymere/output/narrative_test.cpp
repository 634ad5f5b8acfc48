/*
 * Pins the wording, grades and cut-off points of the executive narrative by comparing generated
 * text with literals. The section tests build an envelope from short finding specs, set the
 * totals, regions or account summaries they need, and check one section of what generate_narrative
 * returns. The maturity and recommendation tests skip the envelope totals and pass hand-made
 * counts straight to maturity_signals, _assess_maturity and _build_recommendations, so a boundary
 * can be hit exactly. Because counts, totals and findings are separate inputs, a case has to keep
 * them consistent by hand. A change of wording therefore has to be made here as well as in the
 * generator.
 */
#include "tallymere/output/narrative.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/output/testing_findings.h"

namespace tallymere::output {
namespace {

using testing_support::envelope_of;
using testing_support::FindingSpec;

// Expected whole whenever no finding is priced "cur-amortized", which includes a scan without
// findings.
const std::string kOnDemandCaveat =
    "Cost estimates use public on-demand pricing and do not reflect commitment discounts, "
    "negotiated rates, or Enterprise Discount Programs. Actual savings may be lower. We recommend "
    "validating the top findings against your billing data before acting.";
// The fallback recommendation: it appears only when no category text and no practice text was
// added, so it is expected alone in its list.
const std::string kMonitoring =
    "Continue monitoring cloud resources with regular TallyMere scans to maintain visibility and "
    "catch waste early.";
// The four leading blanks belong to the expected text: a context paragraph is indented below the
// two-blank "  - " line of its category.
const std::string kIdleContext =
    "    Idle resources are provisioned but delivering no meaningful work — stopped instances "
    "still incurring storage charges, log groups with no ingestion, or load balancers with zero "
    "traffic. These signal a gap between provisioning and demand management. Addressing idle "
    "resources is a Walk-stage FinOps activity that requires monitoring integration and clear "
    "ownership accountability.";

TEST(Narrative, NoFindings) {
  ScanEnvelope e = envelope_of({});
  e.regions = {"us-east-1"};
  // The headline and opening print the envelope's totals and do not sum the findings, so the
  // annual figure is set explicitly.
  e.total_annual_waste_usd = 0.0;
  const ExecutiveNarrative n = generate_narrative(e);
  EXPECT_EQ(n.headline, "$0.00 Annual Savings Opportunity Identified Across 0 Findings");
  EXPECT_EQ(n.opening,
            "TallyMere identified 0 cloud waste findings across 0 categories in us-east-1, "
            "representing $0.00/month ($0.00/year) in recoverable spend. The scan covered AWS "
            "resources using the 'quick' profile.");
  EXPECT_EQ(n.account_breakdown, std::nullopt);
  EXPECT_EQ(n.category_breakdown, "");
  EXPECT_EQ(n.top_finding, "No findings detected in this scan.");
  // With no findings there is nothing to grade, so the text is a fixed one without the "Key
  // indicators" list that graded scans get.
  EXPECT_EQ(n.maturity_assessment,
            "Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud "
            "environment shows strong governance and cost management practices.");
  EXPECT_EQ(n.recommendations, std::vector<std::string>{kMonitoring});
  EXPECT_EQ(n.pricing_caveat, kOnDemandCaveat);
}

TEST(Narrative, CategoryBreakdown) {
  struct Case {
    const char* name;
    std::vector<FindingSpec> findings;
    std::string expected;
  };
  // Shared start of the lines for a spec that names no category, which falls in "idle". The
  // bracket holds the FinOps capability of the category.
  const std::string line_50 = "  - Idle Resources [Workload Optimization — Utilization Management]";
  // A context paragraph follows a category line when the category has more than one finding or
  // more than $50.00 of monthly waste: 50.00 with one finding gives none, 50.01 does, and two
  // findings worth nothing do too. A category outside the tables gets neither bracket nor context,
  // even with three findings. In the first case cost_spike reaches three findings before
  // modernization does, yet modernization leads because it was seen first. In "eBS_orphan9x" the x
  // follows a digit, a non-letter, so it becomes upper case.
  const Case cases[] = {
      {"equal counts keep first-seen order",
       {{.category = "modernization"},
        {.category = "cost_spike"},
        {.category = "cost_spike"},
        {.category = "modernization"},
        {.category = "cost_spike"},
        {.category = "modernization"}},
       "  - Modernization Opportunities [Rightsizing & Optimization — Generation Upgrades]: 3 "
       "findings ($0.00/mo)\n    Modernization opportunities arise when resources use "
       "older-generation instance families or node types that offer worse price-performance than "
       "current alternatives. AWS regularly releases new instance generations (e.g., m4 to m6i, "
       "r5 to r7g) that deliver 20-40% better price-performance. Graviton (ARM) instances offer "
       "an additional ~20% savings for compatible workloads. Upgrading is a Walk/Run-stage FinOps "
       "activity: the resource is correctly sized but the wrong vintage.\n  - Cost Spike: 3 "
       "findings ($0.00/mo)"},
      {"one finding of exactly 50.00: no context",
       {{.waste = 50.0}},
       line_50 + ": 1 finding ($50.00/mo)"},
      {"one finding of 50.01: context",
       {{.waste = 50.01}},
       line_50 + ": 1 finding ($50.01/mo)\n" + kIdleContext},
      {"two findings without waste: context",
       {{.waste = std::nullopt}, {.waste = 0.0}},
       line_50 + ": 2 findings ($0.00/mo)\n" + kIdleContext},
      {"an unknown category is title-cased",
       {{.category = "eBS_orphan9x"}},
       "  - Ebs Orphan9X: 1 finding ($0.00/mo)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(generate_narrative(envelope_of(c.findings)).category_breakdown, c.expected) << c.name;
}

TEST(Narrative, TopFinding) {
  struct Case {
    const char* name;
    std::vector<FindingSpec> findings;
    std::string expected;
  };
  // A later finding must be strictly larger to win, so AWS-A keeps its place against AWS-B at the
  // same 1234.5, and a null waste, read as 0.0, keeps its place against a later 0.0. The lone
  // negative finding is still chosen, so the search must not start from a floor of zero. The
  // yearly figure is twelve times the monthly one: 1234.5 * 12 = 14,814.00 and -12.5 * 12 =
  // -150.00. An empty priority is treated like an absent one and leaves no trailing ", ".
  const Case cases[] = {
      {"the earlier of two equal wastes, with its priority",
       {{.waste = 10.0},
        {.rule_id = "AWS-A", .waste = 1234.5, .priority = "P1"},
        {.rule_id = "AWS-B", .waste = 1234.5}},
       "The highest-impact finding is a idle resources issue (AWS-A), contributing $1,234.50/month "
       "($14,814.00/year) in estimated waste. Confidence: HIGH, P1."},
      {"null waste counts as zero; an unknown category keeps its raw text",
       {{.category = "cost_spike", .rule_id = "AWS-X", .waste = std::nullopt, .confidence = "LOW"},
        {.waste = 0.0}},
       "The highest-impact finding is a cost_spike issue (AWS-X), contributing $0.00/month "
       "($0.00/year) in estimated waste. Confidence: LOW."},
      {"negative waste, empty priority",
       {{.category = "orphaned", .rule_id = "AWS-N", .waste = -12.5, .priority = ""}},
       "The highest-impact finding is a orphaned resources issue (AWS-N), contributing "
       "$-12.50/month ($-150.00/year) in estimated waste. Confidence: HIGH."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(generate_narrative(envelope_of(c.findings)).top_finding, c.expected) << c.name;
}

// Builds an account summary with the four keys used by the breakdown; the name is "n" plus the id,
// so id "b" shows as "Account b (nb)".
Json summary(const char* id, double waste, Json count = 1) {
  return {{"account_id", id},
          {"account_name", std::string("n") + id},
          {"finding_count", count},
          {"monthly_waste_usd", waste}};
}

TEST(Narrative, AccountBreakdown) {
  ScanEnvelope e = envelope_of({});
  // One summary is below the minimum of two, so the section is null and full_text must drop its
  // heading as well.
  e.account_summaries = std::vector<AccountSummary>{summary("1", 10.0)};
  ExecutiveNarrative one = generate_narrative(e);
  EXPECT_EQ(one.account_breakdown, std::nullopt);
  EXPECT_EQ(one.full_text().find("Account Breakdown"), std::string::npos);

  // Accounts are listed by falling waste, and equal wastes keep their input order, hence b before
  // c at 30.00. Account d shows which keys are optional: a missing name prints as empty
  // parentheses and a missing waste counts as 0.0.
  e.account_summaries = std::vector<AccountSummary>{summary("a", 10.0),
                                                    summary("b", 30.0, 2),
                                                    summary("c", 30.0, 1),
                                                    {{"account_id", "d"}, {"finding_count", 0}}};
  EXPECT_EQ(generate_narrative(e).account_breakdown,
            "Findings span 4 AWS accounts:\n"
            "  - Account b (nb): 2 findings ($30.00/mo)\n"
            "  - Account c (nc): 1 findings ($30.00/mo)\n"
            "  - Account a (na): 1 findings ($10.00/mo)\n"
            "  - Account d (): 0 findings ($0.00/mo)");

  // This summary has neither "account_id" nor "finding_count". Unlike the name and waste left out
  // of d, a missing required key is not replaced by a default and ends the whole narrative with
  // LookupError.
  e.account_summaries->push_back({{"account_name", "no id"}});
  EXPECT_THROW(generate_narrative(e), LookupError);
  // The last entry is replaced, not added to, so the LookupError cannot recur and hide this check.
  // The waste is the string "12", which must be rejected and not parsed as a number.
  e.account_summaries->back() = {
      {"account_id", "x"}, {"finding_count", 1}, {"monthly_waste_usd", "12"}};
  EXPECT_THROW(generate_narrative(e), TypeError);
}

TEST(Narrative, PricingCaveat) {
  // Only the exact pricing text "cur-amortized" counts as actual cost. The others carry the text
  // "actual", which still has to be counted as an on-demand estimate.
  auto with = [](int actual, int others) {
    std::vector<FindingSpec> findings;
    for (int i = 0; i < actual; ++i) findings.push_back({.pricing = "cur-amortized"});
    for (int i = 0; i < others; ++i) findings.push_back({.pricing = "actual"});
    return generate_narrative(envelope_of(findings));
  };
  const ExecutiveNarrative all = with(3, 0);
  EXPECT_EQ(all.pricing_caveat, "");
  // The "Note" heading is written even when the caveat is empty, so the text then ends in the line
  // break after the heading.
  EXPECT_TRUE(all.full_text().ends_with("\n\nNote\n")) << all.full_text();
  // Mixed pricing names both parts: 2 amortized and 3 other findings give "3 of 5" on-demand and
  // "the remaining 2".
  EXPECT_EQ(with(2, 3).pricing_caveat,
            "Cost estimates for 3 of 5 findings use public on-demand pricing. The remaining 2 "
            "findings reflect actual amortized costs from your Cost and Usage Report. On-demand "
            "estimates do not reflect commitment discounts, negotiated rates, or Enterprise "
            "Discount Programs — actual savings may differ.");
  EXPECT_EQ(with(0, 2).pricing_caveat, kOnDemandCaveat);
}

TEST(Narrative, OpeningSentences) {
  struct Case {
    // Null leaves the spend sentence out, while 0.0 is a known value and still prints "0.0%". The
    // check must therefore be for presence, not for a non-zero number.
    std::optional<double> spend;
    std::vector<FindingSpec> findings;
    std::vector<std::string> regions;
    std::string middle;  // between the totals and " The scan covered"
  };
  const std::vector<FindingSpec> p2s(4, FindingSpec{.priority = "P2"});
  // The share of spend is printed with one decimal, 12.345 becoming 12.3%. The priority sentence
  // names only the levels that occur: four P2 findings give no "critical (P1)" part, and the P3
  // finding of the last case is never mentioned.
  const Case cases[] = {
      {0.0, {}, {}, " This represents approximately 0.0% of total cloud spend."},
      {12.345, {}, {"a", "b"}, " This represents approximately 12.3% of total cloud spend."},
      {std::nullopt, p2s, {}, " Of these, 4 high-priority (P2) require near-term action."},
      {std::nullopt,
       {{.priority = "P2"}, {.priority = "P1"}, {.priority = "P3"}},
       {},
       " Of these, 1 critical (P1) and 1 high-priority (P2) require near-term action."},
  };
  for (const Case& c : cases) {
    ScanEnvelope e = envelope_of(c.findings);
    e.spend_context_pct = c.spend;
    e.regions = c.regions;
    // The odd casing checks that the provider is put in upper case for "The scan covered AWS
    // resources".
    e.provider = "aWs";
    // The totals match neither the findings nor each other, which proves that both are printed as
    // the envelope gives them. 0.125 is exact in binary, a true tie, so rounding to the even digit
    // gives $0.12 and not $0.13.
    e.total_monthly_waste_usd = 1234567.891;
    e.total_annual_waste_usd = 0.125;
    const std::string opening = generate_narrative(e).opening;
    const std::string regions = c.regions.empty() ? "" : "a, b";
    // Searches for a fragment because the finding and category counts before it differ between
    // cases. The fragment runs without a gap from the regions to the scan profile, so an
    // unexpected extra sentence makes the search fail.
    EXPECT_NE(opening.find(" categories in " + regions +
                           ", representing $1,234,567.89/month ($0.12/year) in recoverable spend." +
                           c.middle + " The scan covered AWS resources using the 'quick' profile."),
              std::string::npos)
        << opening;
  }
}

// A mid-size scan: every section filled, compared in full with the checked-in text.
TEST(Narrative, FullTextOfAMidSizeScan) {
  ScanEnvelope e = envelope_of({
      {.category = "orphaned",
       .rule_id = "AWS-EBS-001",
       .waste = 120.0,
       .priority = "P1",
       .ownership = "UNOWNED",
       .type = "ebs_volume"},
      {.category = "orphaned",
       .rule_id = "AWS-EIP-001",
       .waste = 3.6,
       .priority = "P3",
       .ownership = "OWNED",
       .type = "elastic_ip"},
      {.category = "idle",
       .rule_id = "AWS-NGW-001",
       .waste = 32.85,
       .priority = "P2",
       .ownership = "OWNED",
       .drift = "RECURRING",
       .pricing = "cur-amortized",
       .type = "nat_gateway"},
      {.category = "overprovisioned",
       .rule_id = "AWS-EC2-002",
       .waste = 2400.0,
       .priority = "P1",
       .confidence = "MEDIUM",
       .drift = "NEW",
       .type = "ec2_instance"},
      {.category = "commitment_mismatch",
       .rule_id = "AWS-SP-002",
       .waste = 410.25,
       .priority = "P2",
       .type = "savings_plan"},
      {.category = "schedule_blindness",
       .rule_id = "AWS-EC2-003",
       .waste = 88.0,
       .confidence = "LOW",
       .type = "ec2_instance"},
  });
  e.regions = {"us-east-1", "eu-west-1"};
  e.scan_profile = "deep";
  // Kept in step with the specs by hand: 120 + 3.6 + 32.85 + 2400 + 410.25 + 88 = 3054.70, and
  // twelve times that is 36,656.40. The two account summaries below add up to the same waste and
  // to the six findings. After changing a spec, update these figures and the expected text file
  // together.
  e.total_monthly_waste_usd = 3054.7;
  e.total_annual_waste_usd = 36656.4;
  e.spend_context_pct = 7.25;
  e.account_summaries = std::vector<AccountSummary>{summary("111111111111", 600.0, 4),
                                                    summary("222222222222", 2454.7, 2)};
  // The path is joined to the source directory at compile time, so the test does not depend on the
  // directory it is started from.
  const auto expected =
      base::read_file(TALLYMERE_SOURCE_DIR "/src/tallymere/output/testdata/narrative_full.txt");
  // Has to stop the test, since the next check dereferences the result.
  ASSERT_TRUE(expected);
  EXPECT_EQ(generate_narrative(e).full_text(), *expected);
}

TEST(Narrative, FullTextLeavesOutAnEmptyAccountBreakdown) {
  // The fields are filled in declaration order, so reordering ExecutiveNarrative would shift these
  // values. The account breakdown is present but empty, and full_text must treat that like null.
  // The empty recommendation list keeps its heading, which is why three line breaks stand before
  // "Note".
  ExecutiveNarrative n{"H", "O", "", "C", "T", "M", {}, "P"};
  EXPECT_EQ(n.full_text(),
            "H\n\nO\n\nCategory Breakdown\nC\n\nTop Finding\nT\n\nMaturity Assessment\nM\n\n"
            "Recommendations\n\n\nNote\nP");
  n.account_breakdown = "A";
  n.recommendations = {"x", "y"};
  EXPECT_EQ(n.full_text(),
            "H\n\nO\n\nAccount Breakdown\nA\n\nCategory Breakdown\nC\n\nTop Finding\nT\n\n"
            "Maturity Assessment\nM\n\nRecommendations\n  1. x\n  2. y\n\nNote\nP");
  // Equality covers every field, the optional one included: a breakdown of "A" differs from null
  // even when the other seven fields agree.
  EXPECT_EQ(n, (ExecutiveNarrative{"H", "O", "A", "C", "T", "M", {"x", "y"}, "P"}));
  EXPECT_NE(n, (ExecutiveNarrative{"H", "O", std::nullopt, "C", "T", "M", {"x", "y"}, "P"}));
}

TEST(Narrative, MoneyText) {
  EXPECT_EQ(_fmt_usd(1234.5), "$1,234.50");
  EXPECT_EQ(_fmt_usd(-12.5), "$-12.50");
  // Ends in an exact half cent, so the tie goes to the even digit, .12. The sign stands after the
  // dollar sign, and the commas count digits only.
  EXPECT_EQ(_fmt_usd(-1234567.125), "$-1,234,567.12");
  EXPECT_EQ(_fmt_usd(0.005), "$0.01");  // 0.005 lies just above a half cent
  EXPECT_EQ(_fmt_usd(2.675), "$2.67");  // and 2.675 just below
}

int score_of(const std::vector<MaturitySignal>& signals, const std::string& name) {
  for (const auto& s : signals)
    if (s.name == name) return s.score;
  // Lies outside the grades 0 to 2, so a signal that was left out cannot be mistaken for one
  // graded Crawl.
  return -1;  // not built
}

TEST(Maturity, SignalScoresAtTheirBoundaries) {
  struct Case {
    const char* signal;
    Counts categories;
    Counts priorities;
    std::optional<Counts> ownership;
    std::optional<Counts> drift;
    // A fraction from 0 to 1, passed as top_3_waste_pct despite that name: 0.8 means 80%.
    double share;
    int score;  // -1: signal left out
    // Placed last with a default, so most cases read as tenths; the 15% and 14% cases need a total
    // of 100.
    long long total = 10;
  };
  // One category that is not "orphaned", used where the category counts are not what the case
  // tests.
  const Counts one{{"idle", 10}};
  // Cases sit on both sides of a grade change. For concentration, exactly 0.8 and exactly 0.5 are
  // both Walk. Ownership coverage divides OWNED by the total less UNKNOWN: 3 owned of 10 is 30%
  // and scores 1, although no other owner state is listed, and 4 owned with 5 unknown is 4 / (10 -
  // 5) = 80% and scores 2. With all 10 unknown the divisor would be zero, so the signal is left
  // out. Drift counts that are all zero are left out too, while some drift with none of it
  // recurring scores 2.
  const Case cases[] = {
      {"Waste Concentration", one, {}, {}, {}, 0.8000001, 0},
      {"Waste Concentration", one, {}, {}, {}, 0.8, 1},
      {"Waste Concentration", one, {}, {}, {}, 0.5, 1},
      {"Waste Concentration", one, {}, {}, {}, 0.4999, 2},
      {"Orphaned Ratio", {{"orphaned", 5}}, {}, {}, {}, 0, 0},
      {"Orphaned Ratio", {{"orphaned", 4}}, {}, {}, {}, 0, 1},
      {"Orphaned Ratio", {{"orphaned", 15}}, {}, {}, {}, 0, 1, 100},
      {"Orphaned Ratio", {{"orphaned", 14}}, {}, {}, {}, 0, 2, 100},
      {"P1 Ratio", one, {{"P1", 4}}, {}, {}, 0, 0},
      {"P1 Ratio", one, {{"P2", 9}, {"P1", 3}}, {}, {}, 0, 1},
      {"P1 Ratio", one, {{"P1", 1}}, {}, {}, 0, 1},
      {"P1 Ratio", one, {{"P2", 9}}, {}, {}, 0, 2},
      {"Category Breadth",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}},
       {},
       {},
       {},
       0,
       0},
      {"Category Breadth",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}},
       {},
       {},
       {},
       0,
       0},
      {"Category Breadth", {{"a", 1}, {"b", 1}, {"c", 1}}, {}, {}, {}, 0, 1},
      {"Category Breadth", {{"a", 1}, {"b", 1}}, {}, {}, {}, 0, 2},
      // Ownership: more coverage is better.
      {"Ownership Coverage", one, {}, Counts{{"OWNED", 2}, {"UNOWNED", 8}}, {}, 0, 0},
      {"Ownership Coverage", one, {}, Counts{{"OWNED", 3}}, {}, 0, 1},
      {"Ownership Coverage", one, {}, Counts{{"OWNED", 7}}, {}, 0, 1},
      {"Ownership Coverage", one, {}, Counts{{"OWNED", 8}}, {}, 0, 2},
      {"Ownership Coverage", one, {}, Counts{{"UNKNOWN", 5}, {"OWNED", 4}}, {}, 0, 2},
      {"Ownership Coverage", one, {}, Counts{{"UNKNOWN", 10}}, {}, 0, -1},
      {"Ownership Coverage", one, {}, std::nullopt, {}, 0, -1},
      {"Recurring Drift", one, {}, {}, Counts{{"RECURRING", 4}, {"NEW", 6}}, 0, 0},
      {"Recurring Drift", one, {}, {}, Counts{{"NEW", 7}, {"RECURRING", 3}}, 0, 1},
      {"Recurring Drift", one, {}, {}, Counts{{"RECURRING", 1}, {"NEW", 9}}, 0, 1},
      {"Recurring Drift", one, {}, {}, Counts{{"NEW", 2}}, 0, 2},
      {"Recurring Drift", one, {}, {}, Counts{{"NEW", 0}}, 0, -1},
      {"Recurring Drift", one, {}, {}, std::nullopt, 0, -1},
  };
  for (const Case& c : cases) {
    const auto signals =
        maturity_signals(c.categories, c.total, c.priorities, c.ownership, c.drift, c.share);
    EXPECT_EQ(score_of(signals, c.signal), c.score) << c.signal << " scoring " << c.score;
  }
}

TEST(Maturity, LevelAndKeyIndicators) {
  struct Case {
    const char* name;
    Counts categories;
    Counts priorities;
    std::optional<Counts> ownership;
    double share;
    std::string level;
    std::string indicators;
  };
  // Against the fixed total of 10 this gives an orphaned ratio of 20% and a breadth of three
  // categories, each scoring 1.
  const Counts three{{"orphaned", 2}, {"idle", 4}, {"modernization", 4}};
  // The level is the plain average of the signals built. In the first case concentration scores 0
  // and the other four score 1, so 4 / 5 = 0.8 is Walk; without ownership it is 3 / 4 = 0.75,
  // which is Crawl. At the upper end 7 / 5 = 1.4 is still Walk and 6 / 4 = 1.5 is Run. The three
  // lowest-scoring signals become the key indicators, ties going by signal name: "Category
  // Breadth", "Orphaned Ratio", "Ownership Coverage", "P1 Ratio", "Waste Concentration".
  const Case cases[] = {
      {"average 0.8",
       three,
       {{"P1", 2}},
       Counts{{"OWNED", 5}},
       0.9,
       "Walk",
       "top 3 findings account for 90% of total waste; waste detected across 3 of 6 categories; "
       "orphaned resources are 20% of findings"},
      {"average 1.4",
       three,
       {},
       Counts{{"OWNED", 5}},
       0.1,
       "Walk",
       "waste detected across 3 of 6 categories; orphaned resources are 20% of findings; 50% of "
       "resources with known ownership are tagged as OWNED"},
      {"average 0.75",
       three,
       {{"P1", 2}},
       std::nullopt,
       0.9,
       "Crawl",
       "top 3 findings account for 90% of total waste; waste detected across 3 of 6 categories; "
       "orphaned resources are 20% of findings"},
      {"average 1.5",
       {{"orphaned", 2}},
       {},
       std::nullopt,
       0.6,
       "Run",
       "orphaned resources are 20% of findings; top 3 findings account for 60% of total waste; "
       "waste detected across 1 of 6 categories"},
      {"all Run: ties by name",
       {{"idle", 10}},
       {},
       std::nullopt,
       0.1,
       "Run",
       "waste detected across 1 of 6 categories; orphaned resources are 0% of findings; "
       "P1-priority findings are 0% of total"},
  };
  // A flat list of pairs, level word then paragraph start; the loop below relies on that by
  // stepping two at a time.
  const char* headings[] = {
      "Crawl",
      "Maturity Level: Crawl (Reactive)\n\nYour cloud environment "
      "shows a reactive cost management posture. Key indicators: ",
      "Walk",
      "Maturity Level: Walk (Informed)\n\nYour organisation has "
      "foundational cost awareness but inconsistent execution. Key indicators: ",
      "Run",
      "Maturity Level: Run (Optimised)\n\nYour cloud operations show "
      "mature cost practices. Key indicators: "};
  for (const Case& c : cases) {
    const auto [level, text] =
        _assess_maturity(c.categories, 10, c.priorities, c.ownership, std::nullopt, c.share);
    EXPECT_EQ(level, c.level) << c.name;
    std::string heading;
    for (int i = 0; i < 6; i += 2)
      if (level == headings[i]) heading = headings[i + 1];
    // The full stop straight after the indicators matters: it fails the check if a fourth
    // indicator is added.
    EXPECT_TRUE(text.starts_with(heading + c.indicators + ".\n\nAt the " + level + " stage"))
        << c.name << "\n"
        << text;
  }
  // Compares one whole paragraph, including the advice that the prefix check above does not reach.
  // The signals score 1, 1, 2 and 1, and 5 / 4 = 1.25 is Walk.
  EXPECT_EQ(_assess_maturity(three, 10, {}, std::nullopt, std::nullopt, 0.6).second,
            "Maturity Level: Walk (Informed)\n\nYour organisation has foundational cost awareness "
            "but inconsistent execution. Key indicators: waste detected across 3 of 6 categories; "
            "orphaned resources are 20% of findings; top 3 findings account for 60% of total "
            "waste.\n\nAt "
            "the Walk stage, the priority is moving from ad-hoc optimization to repeatable "
            "processes. Implement tagging governance (target >80% of spend tagged), establish "
            "regular cost review cadences with engineering teams, and begin systematic commitment "
            "discount planning. Right-size first, then commit — purchasing Savings Plans or "
            "Reserved Instances on oversized workloads locks in waste.");
  // A total of zero has to be answered before the signals are built, because they divide by it;
  // the nine P1 findings in the counts do not change the result.
  EXPECT_EQ(_assess_maturity(three, 0, {{"P1", 9}}).first, "Run");
  // Index 0 relies on concentration being the first signal built. 62.5% is an exact tie and rounds
  // to the even 62.
  EXPECT_EQ(maturity_signals({{"orphaned", 5}}, 8, {}, {}, {}, 0.625)[0].detail,
            "top 3 findings account for 62% of total waste");
}

TEST(Recommendations, EveryRecommendingCategoryCutAtFive) {
  std::vector<FindingSpec> specs;
  // Volume and ip tie at two and snapshot and ami at one. Only three types are named and ties keep
  // first-seen order, so ami is the one dropped.
  for (const char* type : {"volume", "ip", "ip", "volume", "snapshot", "ami"})
    specs.push_back({.category = "orphaned", .type = type});
  specs.push_back({.category = "idle", .type = "nat"});
  for (const char* confidence : {"HIGH", "MEDIUM", "HIGH"})
    specs.push_back({.category = "overprovisioned", .confidence = confidence});
  // Rules ending in 001 count as underutilised commitments and AWS-SP-002 as a coverage gap.
  // AWS-RI-009 is neither, so the text names 2 and 1 although the category has 4 findings.
  for (const char* rule : {"AWS-SP-001", "AWS-RI-001", "AWS-SP-002", "AWS-RI-009"})
    specs.push_back({.category = "commitment_mismatch", .rule_id = rule});
  specs.push_back({.category = "schedule_blindness"});
  // The counts repeat what the specs contain, because the function takes both: the totals in the
  // texts come from these maps, while types, confidences and rules come from the findings.
  const Counts counts{{"orphaned", 6},
                      {"idle", 1},
                      {"overprovisioned", 3},
                      {"commitment_mismatch", 4},
                      {"schedule_blindness", 1}};
  // "schedule_blindness" is left out on purpose: a category without a waste entry is still
  // recommended, at $0.00/mo.
  const Amounts waste{{"orphaned", 1234.5},
                      {"idle", 10.0},
                      {"overprovisioned", 99.99},
                      {"commitment_mismatch", 500.0}};
  // Five categories already fill the list, so the governance text that "Crawl" would add falls to
  // the limit of five.
  const auto recommendations =
      _build_recommendations(counts, waste, "Crawl", envelope_of(specs).findings, 1e6);
  EXPECT_EQ(recommendations,
            (std::vector<std::string>{
                "Quick Win — Clean up 6 orphaned resources (2 volume, 2 ip, 1 snapshot) to "
                "recover $1,234.50/mo ($14,814.00/yr). These carry zero performance risk and can "
                "be executed immediately.",
                "Terminate or repurpose 1 idle resources (1 nat) wasting $10.00/mo. Validate with "
                "resource owners before action — idle does not always mean unused (disaster "
                "recovery, seasonal workloads).",
                "Right-size 3 overprovisioned resources to save $99.99/mo. 2 of these are "
                "HIGH-confidence findings based on CloudWatch metrics analysis. Important: "
                "complete right-sizing before purchasing or modifying commitment discounts to "
                "avoid locking in oversized capacity.",
                "Address 2 underutilised commitments (Savings Plans or Reserved Instances not "
                "fully consumed) and 1 coverage gap (on-demand spend that could be covered by "
                "commitments), representing $500.00/mo in commitment-related waste. Target >80% "
                "utilisation on existing commitments and 70-80% coverage of steady-state "
                "workloads. Review commitment portfolios quarterly.",
                "Implement scheduling for 1 always-on resource to save $0.00/mo. Apply start/stop "
                "automation for non-production workloads (dev, staging, analytics) — shutting "
                "down outside business hours saves ~65% of compute cost. Use tags (e.g., "
                "Schedule=business-hours) to manage at scale."}));
}

TEST(Recommendations, PracticeAndFallbackTexts) {
  const std::string governance =
      "Governance — Establish foundational FinOps practices: implement a tagging policy "
      "(minimum: team, environment, cost-centre), set up weekly cost review cadences, and "
      "configure anomaly alerts. These do not reduce cost directly but are prerequisites for "
      "sustainable optimization.";
  const std::string process =
      "Process — Move from ad-hoc to systematic: automate tagging compliance checks, implement "
      "showback dashboards per team, and schedule quarterly commitment reviews. Consider FinOps "
      "team formation or a designated FinOps practitioner.";
  struct Case {
    const char* name;
    std::vector<FindingSpec> findings;
    Counts counts;
    std::string level;
    double annual;
    std::vector<std::string> expected;  // prefixes, in order
  };
  // The process text needs Walk and strictly more than $10,000 a year, so 10000.00 falls through
  // to the monitoring text. Modernization is present but has no recommendation text, which also
  // leads to the fallback. When none of the commitment findings is an underutilisation or a gap, a
  // general sentence with the category count is used instead. In the last case
  // "schedule_blindness" has a count but no finding, which shows that its number is taken from the
  // counts.
  const Case cases[] = {
      {"Crawl adds governance", {}, {}, "Crawl", 0, {governance}},
      {"Walk at 10000.00 adds nothing", {}, {}, "Walk", 10000.0, {kMonitoring}},
      {"Walk at 10000.01 adds process", {}, {}, "Walk", 10000.01, {process}},
      {"Run adds nothing", {}, {}, "Run", 1e9, {kMonitoring}},
      {"modernization never recommends",
       {{.category = "modernization"}},
       {{"modernization", 1}},
       "Run",
       0,
       {kMonitoring}},
      {"commitments of other rules",
       {{.category = "commitment_mismatch", .rule_id = "AWS-RI-009"},
        {.category = "commitment_mismatch", .rule_id = "AWS-RI-009"}},
       {{"commitment_mismatch", 2}},
       "Run",
       0,
       {"Address 2 commitment issues, representing $0.00/mo in commitment-related waste."}},
      {"plurals above one",
       {{.category = "commitment_mismatch", .rule_id = "AWS-SP-002"},
        {.category = "commitment_mismatch", .rule_id = "AWS-SP-002"},
        {.category = "commitment_mismatch", .rule_id = "AWS-SP-001"}},
       {{"commitment_mismatch", 3}, {"schedule_blindness", 2}},
       "Walk",
       1,
       {"Address 1 underutilised commitment (Savings Plans or Reserved Instances not fully "
        "consumed) and 2 coverage gaps (on-demand",
        "Implement scheduling for 2 always-on resources to save"}},
  };
  for (const Case& c : cases) {
    const auto got =
        _build_recommendations(c.counts, {}, c.level, envelope_of(c.findings).findings, c.annual);
    // Stops before the loop, which indexes the expected list by the size of the result. It also
    // catches surplus recommendations, which prefix checks alone would not report.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i].starts_with(c.expected[i])) << c.name << ": " << got[i];
  }
}

}  // namespace
}  // namespace tallymere::output
