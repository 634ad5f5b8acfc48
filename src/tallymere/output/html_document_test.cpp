// The HTML report: its render context, and the page as html5lib and headless chromium read it.
#include "tallymere/output/html_document.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/output/explanation.h"
#include "tallymere/output/testing_findings.h"
#include "tallymere/output/testing_pages.h"
#include "tests/support/document_readers.h"

namespace tallymere::output {
namespace {

using testing_support::envelope_of;
using testing_support::FindingSpec;

// Two rows share a category and are not adjacent, so the tests can tell that labels are listed
// once, at their first position.
const std::vector<CoverageRow> kCoverage = {
    {{"rule_id", "AWS-EBS-001"}, {"category_label", "Orphaned Resources"}, {"description", "a"}},
    {{"rule_id", "AWS-NGW-001"}, {"category_label", "Idle Resources"}, {"description", "b"}},
    {{"rule_id", "AWS-EIP-001"}, {"category_label", "Orphaned Resources"}, {"description", "c"}},
};

// Returns the keys in the map's own order. Comparing the result with a vector therefore checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// Goes through the static render_context with the fixed rows above, so these tests depend neither
// on a template nor on the installed rules.
Json context_of(const ScanEnvelope& envelope) {
  return HtmlReportGenerator::render_context(envelope, kCoverage);
}

TEST(HtmlReportContext, AScanWithoutFindingsHasEmptyTallies) {
  ScanEnvelope envelope = envelope_of({});
  // The summary holds an id and no name, so the id itself is what the account list must show.
  envelope.account_summaries = std::vector<AccountSummary>{{{"account_id", "111111111111"}}};
  const Json context = context_of(envelope);
  EXPECT_EQ(keys_of(context), (std::vector<std::string>{"tenant_id",
                                                        "provider",
                                                        "scan_profile",
                                                        "regions",
                                                        "scanned_at",
                                                        "manifest_hash",
                                                        "finding_count",
                                                        "total_monthly_waste_usd",
                                                        "total_annual_waste_usd",
                                                        "pricing_basis",
                                                        "discount_factor",
                                                        "counts_by_confidence",
                                                        "category_breakdown",
                                                        "top_finding",
                                                        "findings",
                                                        "accounts",
                                                        "coverage_rules",
                                                        "coverage_categories",
                                                        "priority_counts",
                                                        "quick_wins",
                                                        "narrative",
                                                        "partial_scan_notice"}));
  // Tallies keyed by name are empty objects while lists are empty arrays; a template or reader may
  // treat the two differently, so the kind is checked too.
  EXPECT_EQ(context["counts_by_confidence"], Json::object());
  EXPECT_EQ(context["category_breakdown"], Json::array());
  EXPECT_TRUE(context["top_finding"].is_null());
  EXPECT_EQ(context["findings"], Json::array());
  EXPECT_EQ(context["priority_counts"], Json::object());
  EXPECT_EQ(context["quick_wins"], 0);
  EXPECT_EQ(context["accounts"], Json::array({"111111111111"}));
  // No rule failed, so all three rows pass through unchanged.
  EXPECT_EQ(context["coverage_rules"], Json(kCoverage));
  EXPECT_EQ(context["coverage_categories"], Json::array({"Orphaned Resources", "Idle Resources"}));
  EXPECT_EQ(context["narrative"], generate_narrative(envelope).to_dict());
  EXPECT_TRUE(context["partial_scan_notice"].is_null());  // a complete scan
}

TEST(HtmlReportContext, CategoriesByWasteAndTheLargestFinding) {
  // Resource ids count from 0 in the order of the specs, so the last one is res-4. The first spec
  // has no waste but must still be counted in its category.
  const ScanEnvelope envelope = envelope_of({{.category = "orphaned", .waste = std::nullopt},
                                             {.category = "idle", .waste = 5.0},
                                             {.category = "some_new_kind", .waste = 5.0},
                                             {.category = "orphaned", .waste = 5.0},
                                             {.category = "idle", .waste = 7.5}});
  const Json context = context_of(envelope);
  // idle adds up to 5.0 + 7.5 = 12.5 a month and 12.5 * 12 = 150.0 a year. orphaned counts 2
  // findings although only one of them adds waste. The unknown kind gets a label made from its
  // key.
  EXPECT_EQ(context["category_breakdown"],
            Json::array({{{"key", "idle"},
                          {"label", "Idle Resources"},
                          {"count", 2},
                          {"monthly_waste", 12.5},
                          {"annual_waste", 150.0}},
                         {{"key", "orphaned"},  // equal waste: met before some_new_kind
                          {"label", "Orphaned Resources"},
                          {"count", 2},
                          {"monthly_waste", 5.0},
                          {"annual_waste", 60.0}},
                         {{"key", "some_new_kind"},
                          {"label", "Some New Kind"},
                          {"count", 1},
                          {"monthly_waste", 5.0},
                          {"annual_waste", 60.0}}}));
  // The single largest finding wins, at 7.5, not the first finding of the largest category, which
  // wastes 5.0.
  EXPECT_EQ(context["top_finding"], (Json{{"resource_id", "res-4"},
                                          {"rule_id", "AWS-EC2-001"},
                                          {"category", "idle"},
                                          {"estimated_monthly_waste_usd", 7.5}}));
  EXPECT_EQ(context["counts_by_confidence"], (Json{{"HIGH", 5}}));
  // A finding without waste keeps null in its entry.
  EXPECT_TRUE(context["findings"][4]["estimated_monthly_waste_usd"].is_null());
}

TEST(HtmlReportContext, FindingsByPriorityThenWaste) {
  // The specs mix the labels out of order, give the highest waste to the finding without a label,
  // and put an unknown waste just ahead of a waste of 0.0 to check the tie.
  ScanEnvelope envelope = envelope_of({{.waste = 1.0, .priority = "P2"},
                                       {.waste = 99.0},
                                       {.waste = 10.0, .priority = "P1"},
                                       {.waste = 2.0, .priority = "P4"},
                                       {.waste = 3.0, .priority = "P3"},
                                       {.waste = 50.0, .priority = "P1"},
                                       {.waste = std::nullopt, .priority = "P1"},
                                       {.waste = 0.0, .priority = "P1"}});
  const Json findings = context_of(envelope)["findings"];
  std::vector<std::string> order;
  // Each entry is reduced to its id and label, so a failure prints the whole ranking in readable
  // form.
  for (const auto& entry : findings)
    order.push_back(entry["resource_id"].get<std::string>() + ":" +
                    entry["priority_label"].get<std::string>());
  // Within P1 the order is 50.0, 10.0, then the unknown waste and 0.0, which rank as equal and
  // keep their scan order. The unlabelled res-1 comes last in spite of its 99.0.
  EXPECT_EQ(order, (std::vector<std::string>{"res-5:P1", "res-2:P1", "res-6:P1", "res-7:P1",
                                             "res-0:P2", "res-4:P3", "res-3:P4", "res-1:"}));
  // Only labelled findings are counted: the values add up to 7 of the 8 findings. The keys stand
  // in the order in which the findings first bring them.
  EXPECT_EQ(context_of(envelope)["priority_counts"],
            (Json{{"P2", 1}, {"P1", 4}, {"P4", 1}, {"P3", 1}}));
}

TEST(HtmlReportContext, EachFindingCarriesItsProposalInPlainWords) {
  ScanEnvelope envelope = envelope_of({{.priority = "P1"}, {.priority = "P3"}});
  // A reference into the envelope's own finding, so the changes below reach the context without
  // rebuilding the envelope.
  auto& proposed = *envelope.findings[0];
  proposed.impact_scope = core::BlastRadiusLevel::LOW;
  proposed.remediation = core::Remediation{
      .rollback_steps = {"Recreate it"}, .reversible = false, .risk_summary = "Data loss"};
  const Json findings = context_of(envelope)["findings"];
  EXPECT_EQ(keys_of(findings[0]),
            (std::vector<std::string>{"resource_id", "resource_type", "rule_id", "region",
                                      "confidence", "impact_scope", "estimated_monthly_waste_usd",
                                      "category", "priority_label", "explanation", "risk_summary",
                                      "reversible", "rollback_steps"}));
  // The expected text comes from the same function that the context uses: this checks that the
  // explanation is passed on, not how it is worded.
  EXPECT_EQ(findings[0]["explanation"],
            build_remediation_explanation(proposed, proposed.remediation));
  EXPECT_EQ(findings[0]["risk_summary"], "Data loss");
  EXPECT_EQ(findings[0]["reversible"], false);
  EXPECT_EQ(findings[0]["rollback_steps"], Json::array({"Recreate it"}));
  // The second finding was given no remediation, so its entry must hold the defaults rather than
  // lack the keys.
  EXPECT_EQ(findings[1]["explanation"], "");  // no proposal
  EXPECT_EQ(findings[1]["reversible"], true);
  EXPECT_EQ(findings[1]["rollback_steps"], Json::array());
  // One of the two counts as a quick win; the first is the one given P1, LOW impact and a
  // proposal.
  EXPECT_EQ(context_of(envelope)["quick_wins"], 1);
}

TEST(HtmlReportContext, CoverageListsOnlyTheRulesThatRan) {
  // Shared by all cases; each pass replaces failed_rules entirely, so nothing carries over from
  // the case before.
  ScanEnvelope envelope = envelope_of({});
  struct Case {
    const char* name;
    Json failed_rules;
    Json rules, categories;
  };
  const Json denied = {{"rule_id", "AWS-NGW-001"}, {"region", "us-east-1"}, {"error", "denied"}};
  // Two failures of one rule remove its single row, and Idle Resources goes with it because no
  // other row has that label. Orphaned Resources would survive the loss of one rule, having two. A
  // failure that names no rule removes nothing.
  const Case cases[] = {
      {"complete", Json::array(), Json(kCoverage),
       Json::array({"Orphaned Resources", "Idle Resources"})},
      {"a rule failed in two regions", Json::array({denied, denied}),
       Json::array({kCoverage[0], kCoverage[2]}), Json::array({"Orphaned Resources"})},
      {"a failure naming no rule", Json::array({{{"region", "us-east-1"}}}), Json(kCoverage),
       Json::array({"Orphaned Resources", "Idle Resources"})},
  };
  for (const Case& c : cases) {
    envelope.failed_rules = c.failed_rules;
    const Json context = context_of(envelope);
    EXPECT_EQ(context["coverage_rules"], c.rules) << c.name;
    EXPECT_EQ(context["coverage_categories"], c.categories) << c.name;
  }
}

TEST(HtmlReportContext, ACoverageRowWithoutItsCategoryFails) {
  // The row has a rule_id but no category_label, and the error must reach the caller instead of
  // being replaced by an empty label.
  EXPECT_THROW(HtmlReportGenerator::render_context(envelope_of({}), {{{"rule_id", "X"}}}),
               LookupError);
}

TEST(HtmlReport, ThePageParsesAndShowsHostileTextAsText) {
  // Twelve alike findings, one of which loses its waste below, leave eleven of 4.25 each: 46.75,
  // the monthly total looked for at the end.
  std::vector<FindingSpec> specs(12, FindingSpec{.waste = 4.25, .priority = "P3"});
  specs[2].waste = std::nullopt;
  ScanEnvelope envelope = envelope_of(specs);
  envelope.findings[0]->resource_id = "<img src=x onerror=alert(1)></script>";
  // Ten thousand letters without a space offer no natural place to break, so the table would grow
  // past the page unless the style forces a break.
  envelope.findings[1]->resource_id = std::string(10000, 'x');
  envelope.findings[3]->remediation = core::Remediation{.risk_summary = "<b>bold</b>"};
  // Run again after the edits so that the envelope's summary values match the findings as they now
  // are.
  summarise_findings(envelope);
  const HtmlReportGenerator generator;
  const std::string html = generator.render(context_of(envelope));

  // An empty string means that html5lib parsed the page without an error.
  EXPECT_EQ(tallymere::testing_support::html5lib_error(html), "");
  // Rendered by a real browser, so the checks below see the elements it actually built from the
  // markup rather than the text of the page.
  const auto page = tallymere::testing_support::chromium_render(html);
  std::size_t rows = 0;
  // Each search starts one character past the last match, so the loop moves on and ends at npos.
  for (auto at = page.dom.find("<tr class=\"finding\">"); at != std::string::npos;
       at = page.dom.find("<tr class=\"finding\">", at + 1))
    ++rows;
  EXPECT_EQ(rows, 12u);
  // Looks for elements in the whole page, so the template must not use any of these three itself,
  // or this check fails.
  for (const char* element : {"<img", "<b>", "<script"})
    EXPECT_EQ(page.dom.find(element), std::string::npos) << element;
  // The same text must be present in escaped form, which rules out that it was merely dropped.
  EXPECT_NE(page.dom.find("&lt;img src=x onerror=alert(1)&gt;&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.dom.find("Risk: &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  EXPECT_TRUE(page.fits_width);  // the long identifier wraps inside its cell
  EXPECT_NE(html.find("<td class=\"num\">N/A</td>"), std::string::npos);  // no waste known
  EXPECT_NE(html.find("<td class=\"num\">$4.25</td>"), std::string::npos);
  EXPECT_NE(html.find("$46.75</div>"), std::string::npos);  // the monthly total
}

TEST(HtmlReport, APartialScanShowsItsNoticeAtTheTopOfThePage) {
  // Uses generate rather than a prepared context, so the default templates and the installed rules
  // take part as well.
  testing_support::expect_partial_notice_under_the_header(
      [](const ScanEnvelope& envelope) { return HtmlReportGenerator().generate(envelope); });
}

TEST(HtmlReport, NoTextWrapsInsideAShortWordOrRunsOverItsCellAt800Or1400Pixels) {
  // A fresh generator for each envelope: the helper chooses the scans and measures the page, and
  // needs only a function from envelope to page.
  testing_support::expect_layout_holds_at_800_and_1400_pixels(
      [](const ScanEnvelope& envelope) { return HtmlReportGenerator().generate(envelope); });
}

TEST(HtmlReport, AMissingTemplateFailsWithoutAPage) {
  // Built outside EXPECT_THROW because the constructor must succeed even with a missing directory;
  // the failure belongs to render, the first to read it.
  const HtmlReportGenerator generator("/nonexistent-templates");
  EXPECT_THROW(generator.render(context_of(envelope_of({}))), IoError);
}

}  // namespace
}  // namespace tallymere::output
