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

// Every finding's entry, by priority and then by waste, highest first.
Json finding_entries(const core::FindingList& findings) {
  std::vector<const core::Finding*> order;
  for (const auto& finding : findings) order.push_back(finding.get());
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    const int rank_a = priority_rank(a->priority_label.value_or(""));
    const int rank_b = priority_rank(b->priority_label.value_or(""));
    if (rank_a != rank_b) return rank_a < rank_b;
    return finding_waste(*a) > finding_waste(*b);
  });
  Json entries = Json::array();
  for (const auto* finding : order) entries.push_back(finding_entry(*finding));
  return entries;
}

Json category_breakdown(const FindingTally& tally) {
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
                                         const std::vector<CoverageRow>& coverage_rules) {
  const core::FindingList& findings = envelope.findings;
  const FindingTally tally = tally_findings(findings);
  Counts confidences;
  for (const auto& finding : findings) confidences.add(finding->confidence.value(), 1);
  Json categories = Json::array();
  for (const auto& row : coverage_rules) {
    const std::string label = map_text(row, "category_label", "coverage row");
    if (std::find(categories.begin(), categories.end(), label) == categories.end())
      categories.push_back(label);
  }
  return {
      {"tenant_id", envelope.tenant_id},
      {"provider", envelope.provider},
      {"scan_profile", envelope.scan_profile},
      {"regions", envelope.regions},
      {"scanned_at", envelope.scanned_at},
      {"manifest_hash", envelope.integrity_checksum},
      {"finding_count", envelope.finding_count},
      {"total_monthly_waste_usd", envelope.total_monthly_waste_usd},
      {"total_annual_waste_usd", envelope.total_annual_waste_usd},
      {"pricing_basis", envelope.pricing_basis},
      {"discount_factor",
       envelope.discount_factor ? Json(*envelope.discount_factor) : Json(nullptr)},
      {"counts_by_confidence", counts_json(confidences)},
      {"category_breakdown", category_breakdown(tally)},
      {"top_finding", top_finding(findings)},
      {"findings", finding_entries(findings)},
      {"accounts", account_list(envelope)},
      {"coverage_rules", coverage_rules},
      {"coverage_categories", categories},
      {"priority_counts", counts_json(tally.priority_counts)},
      {"quick_wins", tally.quick_wins},
      {"narrative", generate_narrative(envelope).to_dict()},
  };
}

std::string HtmlReportGenerator::render(const Json& context) const {
  return render_template(templates_dir_, "report.html.mustache", context);
}

std::string HtmlReportGenerator::generate(const ScanEnvelope& envelope) const {
  return render(render_context(envelope, get_rule_coverage_data()));
}

}  // namespace tallymere::output
