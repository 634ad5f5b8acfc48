// ScanEnvelope: the finished scan that the host hands to stores, formatters and reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/base/text_sink.h"
#include "tallymere/core/schemas.h"

namespace tallymere::output {

// One account of an organisation scan: {account_id, account_name, finding_count,
// monthly_waste_usd}. A saved scan may carry entries whose account_id is empty or missing.
using AccountSummary = Json;

struct ScanEnvelope {
  std::string tenant_id = "default";
  std::string provider = "aws";
  std::vector<std::string> regions;
  std::string scan_profile = "default";
  std::string scanned_at;          // ISO-8601 UTC
  std::string integrity_checksum;  // see integrity_checksum_of
  long long finding_count = 0;
  double total_monthly_waste_usd = 0.0;
  double total_annual_waste_usd = 0.0;
  std::string pricing_basis = "on-demand";
  std::optional<double> discount_factor;
  core::FindingList findings;
  Json failed_rules = Json::array();  // {rule_id, region, error} maps
  std::optional<std::vector<AccountSummary>> account_summaries;
  std::optional<double> spend_context_pct;
  // Organisation scans: the accounts that could not be scanned ({account_id, account_name,
  // error}); absent for a single-account scan.
  std::optional<Json> failed_accounts;

  // The envelope as JSON-ready values, findings through their own to_dict.
  Json to_dict() const;
  // Writes to_dict's map in `style`, byte for byte as base::dump_json would (but for the
  // order of its own keys, which stays to_dict's), a finding at a time: neither the findings'
  // maps nor the text are ever held all at once.
  void write_json(const base::JsonStyle& style, base::TextSink& out) const;
  // Where the first NaN or Infinity of to_dict's map sits, named as base::non_finite_path
  // names it under "envelope" ("envelope.findings[2].evidence.cpu"), looked up a finding at
  // a time; nullopt when every number is finite.
  std::optional<std::string> non_finite_path() const;
  // Reads back what to_dict writes (a saved JSON scan). Throws ValueError naming the first
  // missing or mistyped field ("findings[2]: missing required field 'rule_id'"); totals
  // must be finite numbers. The nullable fields may also be absent.
  static ScanEnvelope from_dict(const Json& map);
};

// Fills the figures derived from the findings: finding_count (the list length), the monthly
// total (absent waste counting 0) rounded to cents, the annual one (12 times that rounded
// monthly total, rounded to cents), the pricing basis and the checksum.
void summarise_findings(ScanEnvelope& envelope);

// The findings' pricing basis: the one they share, "mixed" when they differ, "on-demand"
// without findings.
std::string pricing_basis_of(const core::FindingList& findings);

// "sha256:" and the SHA-256 of the findings' maps written as one sorted-key JSON line, so a
// reader can tell whether the findings were changed after the scan.
std::string integrity_checksum_of(const core::FindingList& findings);

}  // namespace tallymere::output
