// The executive report as one HTML page.
#include <algorithm>

#include "tallymere/output/board_pdf.h"

namespace tallymere::output::board_pdf {
namespace {

// The hex forms repeat colours of the PDF's palette where it has them: #F39C12 is _WARNING's 243,
// 156, 18 and #E74C3C is _DANGER's 231, 76, 60. A change of one side leaves the two reports in
// different colours.
const std::vector<std::pair<std::string, std::string>> kCategoryHexColours = {
    {"orphaned", "#E74C3C"},           {"idle", "#F39C12"},
    {"overprovisioned", "#3498DB"},    {"commitment_mismatch", "#8E44AD"},
    {"schedule_blindness", "#1ABC9C"},
};
constexpr const char* kOtherCategoryColour = "#95A5A6";

// One row per category in the order by_count gives. The caller must pass a divisor above zero: 50
// a month against a divisor of 200 gives a "pct" of 25.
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

// A category without an entry in CATEGORY_LABELS goes out as its raw value, so a new one still
// shows. A finding without a remediation gets an effort of 0.
Json hit_entry(const core::Finding& finding) {
  const std::string category = _cat_val(finding);
  Json entry = Json::object();
  // The eight keys assigned below then fit without the entry growing, which counts when a large
  // scan makes thousands of these.
  entry.get_ref<Json::object_t&>().reserve(8);
  entry["priority_label"] = shown_priority(finding);
  entry["resource_id"] = finding.resource_id;
  entry["rule_id"] = finding.rule_id;
  entry["category"] = table_entry(CATEGORY_LABELS, category).value_or(category);
  entry["confidence"] = _conf_val(finding);
  entry["impact_scope"] = _blast_val(finding);
  // Null when the amount is unknown, which the page shows as "N/A" rather than as $0.00.
  const auto& waste = finding.estimated_monthly_waste_usd;
  entry["monthly_waste"] = waste ? Json(*waste) : Json(nullptr);
  entry["effort_minutes"] = finding.remediation ? finding.remediation->estimated_effort_minutes : 0;
  return entry;
}

// Every finding's entry by priority score. The entries are made in the scan's order and then
// ranked, which reads a large scan's findings front to back instead of in score order.
Json hit_list(const core::FindingList& findings) {
  std::vector<Json> made;
  made.reserve(findings.size());
  for (const auto& finding : findings) made.push_back(hit_entry(*finding));
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(findings.size());
  // Moving is sound because priority_order gives each position once; a repeated index would push
  // an entry whose content has already been moved away.
  for (std::size_t index : priority_order(findings)) entries.push_back(std::move(made[index]));
  return entries;
}

}  // namespace

Json executive_html_context(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  // With a total of zero the shares are taken of 1, which avoids a division by zero: 2.5 a month
  // then shows as 250 percent.
  const double divisor =
      envelope.total_monthly_waste_usd > 0 ? envelope.total_monthly_waste_usd : 1.0;
  const FindingTally tally = tally_findings(envelope.findings);
  // The scope has to come first: its six keys, "tenant_id" to "manifest_hash", open the page's
  // values, and keys keep the order in which they are added.
  Json context = scan_scope(envelope);  // filled in order; the hit list is moved in, not copied
  context["finding_count"] = envelope.findings.size();
  context["monthly_waste"] = envelope.total_monthly_waste_usd;
  context["annual_waste"] = envelope.total_annual_waste_usd;
  context["category_count"] = tally.category_counts.size();
  context["priority_counts"] = counts_json(tally.priority_counts);
  context["quick_wins"] = tally.quick_wins;
  context["spend_context_pct"] =
      envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json(nullptr);
  context["category_rows"] = category_rows(tally, divisor);
  context["hit_list"] = hit_list(envelope.findings);
  context["narrative"] = narrative.to_dict();
  context["accounts"] = account_list(envelope);
  const auto notice = partial_scan_notice(envelope);
  context["partial_scan_notice"] = notice ? Json(*notice) : Json(nullptr);
  return context;
}

std::string generate_executive_html(const ScanEnvelope& envelope,
                                    const std::optional<ExecutiveNarrative>& narrative,
                                    const std::string& templates_dir) {
  // A given narrative is used unchanged, even when its fields are blank; the rule-based one is
  // made only when the optional is empty.
  const ExecutiveNarrative text = narrative ? *narrative : generate_narrative(envelope);
  return render_template(templates_dir, "executive_report.html.mustache",
                         executive_html_context(envelope, text));
}

}  // namespace tallymere::output::board_pdf
