// The executive report's HTML page: its render context, and the page as html5lib and
// headless chromium read it.
#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/output/board_pdf.h"
#include "tallymere/output/testing_findings.h"
#include "tallymere/output/testing_pages.h"
#include "tests/support/document_readers.h"

namespace tallymere::output::board_pdf {
namespace {

using testing_support::envelope_of;
using testing_support::FindingSpec;

// Written into the page unescaped, this would add an image, close a script element and open a bold
// one, so each of the three leaves a trace that can be searched for.
const char* const kHostile = "<img src=x onerror=alert(1)></script><b>";

// The keys come back in the order the object holds them, so comparing the result with a list
// checks both the names and their sequence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(ExecutiveHtmlContext, HoldsItsValuesInOrder) {
  const ScanEnvelope envelope = envelope_of({});
  const Json context = executive_html_context(envelope, generate_narrative(envelope));
  // The whole list is compared, so a value added to the context, dropped from it or moved within
  // it fails here until this list follows.
  EXPECT_EQ(keys_of(context),
            (std::vector<std::string>{
                "tenant_id", "provider", "scan_profile", "regions", "scanned_at", "manifest_hash",
                "finding_count", "monthly_waste", "annual_waste", "category_count",
                "priority_counts", "quick_wins", "spend_context_pct", "category_rows", "hit_list",
                "narrative", "accounts", "partial_scan_notice"}));
  // Without findings everything counted is zero or empty.
  EXPECT_EQ(context["finding_count"], 0);
  EXPECT_EQ(context["category_count"], 0);
  EXPECT_EQ(context["quick_wins"], 0);
  // An empty object and an empty array are distinct from null in this comparison, so the template
  // is sure to get a container to walk through.
  EXPECT_EQ(context["priority_counts"], Json::object());
  EXPECT_EQ(context["category_rows"], Json::array());
  EXPECT_EQ(context["hit_list"], Json::array());
  EXPECT_TRUE(context["spend_context_pct"].is_null());
  EXPECT_TRUE(context["partial_scan_notice"].is_null());  // a complete scan
}

// Rows are ordered by how many findings a category has, not by its waste. In the second case idle
// and orphaned both have two, and idle, met first in the scan, stays ahead although orphaned
// wastes 130 against 50.
TEST(ExecutiveHtmlContext, CategoryRowsByCountWithShareOfTheTotal) {
  struct Case {
    double total;
    std::vector<FindingSpec> findings;
    Json rows;  // label, count, pct, color of each row
  };
  const Case cases[] = {
      {0.0,  // no total: the share is taken of 1
       {{.category = "idle", .waste = 2.5}},
       {{"Idle Resources", 1, 250.0, "#F39C12"}}},
      {200.0,
       {{.category = "idle", .waste = 50.0},
        {.category = "orphaned", .waste = 100.0},
        {.category = "idle", .waste = std::nullopt},
        {.category = "orphaned", .waste = 30.0},
        {.category = "modernization", .waste = 20.0}},
       {{"Idle Resources", 2, 25.0, "#F39C12"},
        {"Orphaned Resources", 2, 65.0, "#E74C3C"},
        {"Modernization Opportunities", 1, 10.0, "#95A5A6"}}},
      {10.0, {{.category = "cost_spike", .waste = 1.0}}, {{"Cost Spike", 1, 10.0, "#95A5A6"}}},
  };
  for (const Case& c : cases) {
    ScanEnvelope envelope = envelope_of(c.findings);
    // Set after the envelope is built, so the share is measured against this figure and not
    // against the findings' sum: orphaned's 100 + 30 of 200 gives 65 percent. The idle finding of
    // unknown amount adds to the count but not to the waste.
    envelope.total_monthly_waste_usd = c.total;
    const Json rows =
        executive_html_context(envelope, generate_narrative(envelope))["category_rows"];
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The four values are packed into an array because the expected rows are written as arrays;
      // comparing whole arrays checks text and numbers in one step.
      EXPECT_EQ(Json::array({rows[i]["label"], rows[i]["count"], rows[i]["pct"], rows[i]["color"]}),
                c.rows[i]);
      EXPECT_EQ(keys_of(rows[i]), (std::vector<std::string>{"label", "count", "monthly_waste",
                                                            "annual_waste", "pct", "color"}));
      EXPECT_DOUBLE_EQ(rows[i]["annual_waste"].get<double>(),
                       rows[i]["monthly_waste"].get<double>() * 12);
    }
  }
}

TEST(ExecutiveHtmlContext, HitListRanksEveryFindingByScore) {
  ScanEnvelope envelope = envelope_of({{.category = "idle", .priority = "P2"},
                                       {.category = "cost_spike", .waste = std::nullopt},
                                       {.category = "orphaned", .priority = "P1"},
                                       {.category = "idle", .priority = "P3"}});
  const std::optional<double> scores[] = {40.0, std::nullopt, -5.0, 0.0};
  // The scores are chosen so that plain order and score order differ: 40, none, -5 and 0. Taking
  // the missing one as 0 ties res-1 with res-3, and res-2 falls behind both.
  for (std::size_t i = 0; i < 4; ++i) envelope.findings[i]->priority_score = scores[i];
  envelope.findings[0]->remediation = core::Remediation{.estimated_effort_minutes = 45};
  const Json context = executive_html_context(envelope, generate_narrative(envelope));
  std::vector<std::string> order;
  for (const auto& entry : context["hit_list"]) order.push_back(entry["resource_id"]);
  // A missing score counts 0 and keeps the scan's order among equals; negative comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"res-0", "res-1", "res-3", "res-2"}));
  // The second entry is res-1, the finding left without label, amount, score or remediation, so
  // comparing it whole pins the fallback for each of them. Its category has no heading in the
  // label table and stays "cost_spike".
  const Json& unlabelled = context["hit_list"][1];
  EXPECT_EQ(unlabelled, (Json{{"priority_label", "P4"},
                              {"resource_id", "res-1"},
                              {"rule_id", "AWS-EC2-001"},
                              {"category", "cost_spike"},
                              {"confidence", "HIGH"},
                              {"impact_scope", ""},
                              {"monthly_waste", nullptr},  // unknown, not zero
                              {"effort_minutes", 0}}));
  EXPECT_EQ(context["hit_list"][0]["effort_minutes"], 45);
  EXPECT_EQ(context["hit_list"][0]["category"], "Idle Resources");
  // The unlabelled finding is shown as P4 but counted under no priority.
  EXPECT_EQ(context["priority_counts"], (Json{{"P2", 1}, {"P1", 1}, {"P3", 1}}));
}

// The headline and the single recommendation are texts that the rule-based narrative would not
// produce, so a regenerated one could not pass unnoticed.
TEST(ExecutiveHtmlContext, AGivenNarrativeIsUsedAsItIs) {
  const ScanEnvelope envelope = envelope_of({{.waste = 3.0}});
  ExecutiveNarrative narrative;
  narrative.headline = "Written elsewhere";
  narrative.recommendations = {"one"};
  EXPECT_EQ(executive_html_context(envelope, narrative)["narrative"], narrative.to_dict());
}

TEST(ExecutiveHtml, ThePageParsesAndShowsHostileTextAsText) {
  // Thirty findings exceed the 25 that the PDF's queue shows, which lets the row count below tell
  // a capped list from a full one.
  std::vector<FindingSpec> specs(30, FindingSpec{.waste = 12.5, .priority = "P2"});
  ScanEnvelope envelope = envelope_of(specs);
  envelope.tenant_id = "acme";
  envelope.findings[3]->resource_id = kHostile;
  // A single unbroken word of this length would stretch the table far past the window unless the
  // cell may break it anywhere.
  envelope.findings[4]->resource_id = std::string(10000, 'x');
  // The totals must be worked out before the narrative and the page are made from them: 30
  // findings of 12.50 make 375.00 a month and 4,500 a year.
  summarise_findings(envelope);
  ExecutiveNarrative narrative = generate_narrative(envelope);
  narrative.opening = kHostile;
  narrative.recommendations.push_back(kHostile);
  const std::string html = generate_executive_html(envelope, narrative);

  EXPECT_EQ(tallymere::testing_support::html5lib_error(html), "");
  const auto page = tallymere::testing_support::chromium_render(html);
  std::size_t rows = 0;
  // Each search restarts one character after the last hit, so a row is not found twice and the
  // loop ends when no row is left.
  for (auto at = page.dom.find("<tr class=\"finding\">"); at != std::string::npos;
       at = page.dom.find("<tr class=\"finding\">", at + 1))
    ++rows;
  EXPECT_EQ(rows, 30u);  // every finding, no cap
  // These three searches rely on the template itself using no image, bold or script element;
  // adding one there breaks them even when the escaping works.
  EXPECT_EQ(page.dom.find("<img"), std::string::npos);
  EXPECT_EQ(page.dom.find("<b>"), std::string::npos);
  EXPECT_EQ(page.dom.find("<script"), std::string::npos);
  // The absence of tags would also hold if the text had been dropped, so this makes sure that it
  // is there, with its angle brackets as entities.
  EXPECT_NE(page.dom.find("&lt;img src=x onerror=alert(1)&gt;&lt;/script&gt;&lt;b&gt;"),
            std::string::npos);
  EXPECT_TRUE(page.fits_width);  // the long identifier wraps inside its cell
  EXPECT_NE(html.find("~$375.00 / month"), std::string::npos);
  EXPECT_NE(html.find("~$4,500</div>"), std::string::npos);
}

TEST(ExecutiveHtml, AnUnknownAmountShowsAsNotAvailableAndAZeroAsZero) {
  const std::string html = generate_executive_html(
      envelope_of({{.waste = std::nullopt, .priority = "P1"}, {.waste = 0.0, .priority = "P2"}}));
  // The waste cell of each finding's row in the hit list.
  const auto waste_of = [&html](const std::string& resource) {
    // The identifier's cell locates the row, and the first numeric cell after it is taken as the
    // waste. Another numeric column placed between the two would be read instead.
    const auto row = html.find("<td class=\"id\">" + resource + "</td>");
    const auto cell = html.find("<td class=\"num\">", row);
    return html.substr(cell, html.find("</td>", cell) - cell);
  };
  EXPECT_EQ(waste_of("res-0"), "<td class=\"num\">N/A");
  EXPECT_EQ(waste_of("res-1"), "<td class=\"num\">~$0.00");
}

TEST(ExecutiveHtml, APartialScanShowsItsNoticeAtTheTopOfThePage) {
  // The lambda is needed because a function's default arguments are not part of its type: passed
  // directly, generate_executive_html would still require the narrative and the directory.
  testing_support::expect_partial_notice_under_the_header(
      [](const ScanEnvelope& envelope) { return generate_executive_html(envelope); });
}

TEST(ExecutiveHtml, NoTextWrapsInsideAShortWordOrRunsOverItsCellAt800Or1400Pixels) {
  testing_support::expect_layout_holds_at_800_and_1400_pixels(
      [](const ScanEnvelope& envelope) { return generate_executive_html(envelope); });
}

TEST(ExecutiveHtml, AMissingTemplateFailsWithoutAPage) {
  // The scan is empty and valid, so the directory is the one thing that can fail, and the caller
  // gets an exception instead of an empty string.
  EXPECT_THROW(generate_executive_html(envelope_of({}), std::nullopt, "/nonexistent-templates"),
               IoError);
}

}  // namespace
}  // namespace tallymere::output::board_pdf
