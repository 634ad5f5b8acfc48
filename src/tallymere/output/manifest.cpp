#include "tallymere/output/manifest.h"

#include "tallymere/base/ids.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::output {
namespace {

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json findings_as_json(const core::FindingList& findings) {
  Json list = Json::array();
  for (const auto& finding : findings) list.push_back(finding->to_dict());
  return list;
}

}  // namespace

Json ScanEnvelope::to_dict() const {
  Json summaries = nullptr;
  if (account_summaries) summaries = Json(*account_summaries);
  return {{"tenant_id", tenant_id},
          {"provider", provider},
          {"regions", regions},
          {"scan_profile", scan_profile},
          {"scanned_at", scanned_at},
          {"integrity_checksum", integrity_checksum},
          {"finding_count", finding_count},
          {"total_monthly_waste_usd", total_monthly_waste_usd},
          {"total_annual_waste_usd", total_annual_waste_usd},
          {"pricing_basis", pricing_basis},
          {"discount_factor", optional_number(discount_factor)},
          {"spend_context_pct", optional_number(spend_context_pct)},
          {"account_summaries", summaries},
          {"failed_rules", failed_rules},
          {"failed_accounts", failed_accounts ? *failed_accounts : Json(nullptr)},
          {"findings", findings_as_json(findings)}};
}

void summarise_findings(ScanEnvelope& envelope) {
  double total = 0.0;
  for (const auto& finding : envelope.findings)
    total += finding->estimated_monthly_waste_usd.value_or(0.0);
  envelope.finding_count = static_cast<long long>(envelope.findings.size());
  envelope.total_monthly_waste_usd = base::round_to(total, 2);
  // From the stated monthly figure, so a reader always finds annual = 12 x monthly.
  envelope.total_annual_waste_usd = base::round_to(envelope.total_monthly_waste_usd * 12, 2);
  envelope.pricing_basis = pricing_basis_of(envelope.findings);
  envelope.integrity_checksum = integrity_checksum_of(envelope.findings);
}

std::string pricing_basis_of(const core::FindingList& findings) {
  if (findings.empty()) return "on-demand";
  for (const auto& finding : findings)
    if (finding->pricing_basis != findings.front()->pricing_basis) return "mixed";
  return findings.front()->pricing_basis;
}

std::string integrity_checksum_of(const core::FindingList& findings) {
  return "sha256:" + base::sha256_hex(base::dump_json_line(findings_as_json(findings), true));
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
