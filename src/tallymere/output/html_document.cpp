/*
 * Turns a scan envelope into the values of the report template and renders them to a page.
 * generate joins the two halves: render_context, static and free of any template, gathers scope,
 * totals, ranked findings, coverage and narrative into one ordered Json object, and render hands
 * that object to the mustache template. The totals come from the envelope as it stands, while
 * tallies and rankings are worked out here from its findings, so the envelope must be summarised
 * beforehand. The helpers build the sections that need sorting or defaults.
 */
#include "tallymere/output/html_document.h"

#include <algorithm>

#include "tallymere/output/explanation.h"
#include "tallymere/output/narrative.h"

namespace tallymere::output {
namespace {

// "P1" first; no label, or any other label, after "P4".
int priority_rank(const std::string& label) {
  static const char* const kOrder[] = {"P1", "P2", "P3", "P4"};
  for (int rank = 0; rank < 4; ++rank)
    if (label == kOrder[rank]) return rank;
  return 4;
}

// Without a remediation the texts and rollback steps are empty and reversible is true, so the
// template finds the same keys in every entry. An unknown waste stays null here, which keeps it
// distinct from a waste of 0.
Json finding_entry(const core::Finding& finding) {
  const auto& remediation = finding.remediation;
  Json rollback = Json::array();
  if (remediation)
    for (const auto& step : remediation->rollback_steps) rollback.push_back(step);
  const auto& waste = finding.estimated_monthly_waste_usd;
  return {{"resource_id", finding.resource_id},
          {"resource_type", finding.resource_type},
          {"rule_id", finding.rule_id},
          {"region", finding.region},
          {"confidence", finding.confidence.value()},
          {"impact_scope", finding.impact_scope.value()},
          {"estimated_monthly_waste_usd", waste ? Json(*waste) : Json(nullptr)},
          {"category", finding.category.value()},
          {"priority_label", finding.priority_label.value_or("")},
          {"explanation", remediation ? build_remediation_explanation(finding, remediation) : ""},
          {"risk_summary", remediation ? remediation->risk_summary : ""},
          {"reversible", remediation ? remediation->reversible : true},
          {"rollback_steps", rollback}};
}

// Every finding's entry, by priority and then by waste, highest first. The entries are made in
// the scan's order and then ranked on copies of the keys, which reads a large scan's findings
// front to back.
Json finding_entries(const core::FindingList& findings) {
  struct Key {
    int rank;
    double waste;
    std::size_t index;
  };
  // keys[i] and made[i] start out describing the same finding; after the sort only index links a
  // key to its entry.
  std::vector<Key> keys;
  std::vector<Json> made;
  keys.reserve(findings.size());
  made.reserve(findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const core::Finding& finding = *findings[i];
    keys.push_back({priority_rank(finding.priority_label.value_or("")), finding_waste(finding), i});
    made.push_back(finding_entry(finding));
  }
  // Rank decides first: a P2 finding wasting 1.0 comes before an unlabelled one wasting 99.0.
  // Findings equal in both keep their scan order, because the sort is stable.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.waste > b.waste;
  });
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(findings.size());
  // Each index occurs exactly once in keys, so no entry is moved from twice.
  for (const Key& key : keys) entries.push_back(std::move(made[key.index]));
  return entries;
}

Json category_breakdown(const FindingTally& tally) {
  // Copied into a vector because the sort must not disturb the tally. Categories of equal waste
  // keep the order in which the tally lists them.
  std::vector<std::pair<std::string, double>> order(tally.category_waste.begin(),
                                                    tally.category_waste.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json rows = Json::array();
  for (const auto& [category, monthly] : order)
    rows.push_back({{"key", category},
                    {"label", category_label(category)},
                    {"count", tally.category_counts.get(category)},
                    {"monthly_waste", monthly},
                    {"annual_waste", monthly * 12}});
  return rows;
}

// The strict comparison keeps the earlier of two equal findings. The first finding is taken
// whatever its waste, so the result is null only for an empty list.
Json top_finding(const core::FindingList& findings) {
  const core::Finding* top = nullptr;
  for (const auto& finding : findings)
    if (top == nullptr || finding_waste(*finding) > finding_waste(*top)) top = finding.get();
  if (top == nullptr) return nullptr;
  return {{"resource_id", top->resource_id},
          {"rule_id", top->rule_id},
          {"category", top->category.value()},
          {"estimated_monthly_waste_usd", finding_waste(*top)}};
}

}  // namespace

HtmlReportGenerator::HtmlReportGenerator(std::string templates_dir)
    : templates_dir_(std::move(templates_dir)) {}

Json HtmlReportGenerator::render_context(const ScanEnvelope& envelope,
                                         const std::vector<CoverageRow>& coverage) {
  const core::FindingList& findings = envelope.findings;
  // Failed rules are removed before the categories are collected, so a category whose rules all
  // failed disappears from both lists.
  std::vector<CoverageRow> coverage_rules = without_failed_rules(coverage, envelope.failed_rules);
  const FindingTally tally = tally_findings(findings);
  Counts confidences;
  for (const auto& finding : findings) confidences.add(finding->confidence.value(), 1);
  Json categories = Json::array();
  for (const auto& row : coverage_rules) {
    // A row without category_label makes map_text throw, and no context is returned.
    const std::string label = map_text(row, "category_label", "coverage row");
    // The linear search keeps labels unique in the order they are first met, which a set would
    // not.
    if (std::find(categories.begin(), categories.end(), label) == categories.end())
      categories.push_back(label);
  }
  Json context = scan_scope(envelope);  // filled in order; the large lists are moved in, not copied
  context["finding_count"] = envelope.finding_count;
  context["total_monthly_waste_usd"] = envelope.total_monthly_waste_usd;
  context["total_annual_waste_usd"] = envelope.total_annual_waste_usd;
  context["pricing_basis"] = envelope.pricing_basis;
  context["discount_factor"] =
      envelope.discount_factor ? Json(*envelope.discount_factor) : Json(nullptr);
  context["counts_by_confidence"] = counts_json(confidences);
  context["category_breakdown"] = category_breakdown(tally);
  context["top_finding"] = top_finding(findings);
  context["findings"] = finding_entries(findings);
  context["accounts"] = account_list(envelope);
  // Moved only now, after the loop above has read the rows for their categories.
  context["coverage_rules"] = std::move(coverage_rules);
  context["coverage_categories"] = std::move(categories);
  context["priority_counts"] = counts_json(tally.priority_counts);
  context["quick_wins"] = tally.quick_wins;
  context["narrative"] = generate_narrative(envelope).to_dict();
  const auto notice = partial_scan_notice(envelope);
  context["partial_scan_notice"] = notice ? Json(*notice) : Json(nullptr);
  return context;
}

// Takes the context by value, so a caller with a temporary, such as generate, passes the large
// finding list on without a copy.
std::string HtmlReportGenerator::render(Json context) const {
  return render_template(templates_dir_, "report.html.mustache", std::move(context));
}

std::string HtmlReportGenerator::generate(const ScanEnvelope& envelope) const {
  return render(render_context(envelope, get_rule_coverage_data()));
}

}  // namespace tallymere::output
