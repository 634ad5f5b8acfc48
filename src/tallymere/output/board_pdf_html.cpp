// The executive report as one HTML page.
#include <algorithm>

#include "tallymere/output/board_pdf.h"

namespace tallymere::output::board_pdf {
namespace {

const std::vector<std::pair<std::string, std::string>> kCategoryHexColours = {
    {"orphaned", "#E74C3C"},           {"idle", "#F39C12"},
    {"overprovisioned", "#3498DB"},    {"commitment_mismatch", "#8E44AD"},
    {"schedule_blindness", "#1ABC9C"},
};
constexpr const char* kOtherCategoryColour = "#95A5A6";

Json category_rows(const FindingTally& tally, double divisor) {
  Json rows = Json::array();
  for (const auto& [category, count] : by_count(tally.category_counts)) {
    const double monthly = tally.category_waste.get(category);
    rows.push_back(
        {{"label", category_label(category)},
         {"count", count},
         {"monthly_waste", monthly},
         {"annual_waste", monthly * 12},
         {"pct", monthly / divisor * 100},
         {"color", table_entry(kCategoryHexColours, category).value_or(kOtherCategoryColour)}});
  }
  return rows;
}

Json hit_list(const core::FindingList& findings) {
  Json entries = Json::array();
  for (const auto& finding : by_priority_score(findings)) {
    const std::string category = _cat_val(*finding);
    entries.push_back(
        {{"priority_label", shown_priority(*finding)},
         {"resource_id", finding->resource_id},
         {"rule_id", finding->rule_id},
         {"category", table_entry(CATEGORY_LABELS, category).value_or(category)},
         {"confidence", _conf_val(*finding)},
         {"impact_scope", _blast_val(*finding)},
         {"monthly_waste", finding_waste(*finding)},
         {"effort_minutes",
          finding->remediation ? finding->remediation->estimated_effort_minutes : 0}});
  }
  return entries;
}

}  // namespace

Json executive_html_context(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  const double divisor =
      envelope.total_monthly_waste_usd > 0 ? envelope.total_monthly_waste_usd : 1.0;
  const FindingTally tally = tally_findings(envelope.findings);
  return {{"tenant_id", envelope.tenant_id},
          {"provider", envelope.provider},
          {"scan_profile", envelope.scan_profile},
          {"regions", envelope.regions},
          {"scanned_at", envelope.scanned_at},
          {"manifest_hash", envelope.integrity_checksum},
          {"finding_count", envelope.findings.size()},
          {"monthly_waste", envelope.total_monthly_waste_usd},
          {"annual_waste", envelope.total_annual_waste_usd},
          {"category_count", tally.category_counts.size()},
          {"priority_counts", counts_json(tally.priority_counts)},
          {"quick_wins", tally.quick_wins},
          {"spend_context_pct",
           envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json(nullptr)},
          {"category_rows", category_rows(tally, divisor)},
          {"hit_list", hit_list(envelope.findings)},
          {"narrative", narrative.to_dict()},
          {"accounts", account_list(envelope)}};
}

std::string generate_executive_html(const ScanEnvelope& envelope,
                                    const std::optional<ExecutiveNarrative>& narrative,
                                    const std::string& templates_dir) {
  const ExecutiveNarrative text = narrative ? *narrative : generate_narrative(envelope);
  return render_template(templates_dir, "executive_report.html.mustache",
                         executive_html_context(envelope, text));
}

}  // namespace tallymere::output::board_pdf
