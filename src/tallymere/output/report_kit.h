// What the documents share: the scan's account list, the partial-scan notice, money with
// thousands groups, and the HTML templates (where they are, and how a render context fills one).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/output/manifest.h"
#include "tallymere/output/narrative.h"

namespace tallymere::output {

// The accounts a document names: the "account_id" of every account summary that has a
// non-empty one, in order and with repeats; when that gives none, the distinct non-empty
// account identifiers of the findings in order of first appearance.
std::vector<std::string> account_list(const ScanEnvelope& envelope);

// The six values both HTML pages start with: tenant_id, provider, scan_profile, regions,
// scanned_at (each as the envelope holds it) and manifest_hash (its integrity checksum).
Json scan_scope(const ScanEnvelope& envelope);

// Counts and sums over a scan's findings, keys in order of first appearance.
struct FindingTally {
  Counts category_counts;    // findings per category value text
  Amounts category_waste;    // their monthly waste, a missing amount counting 0
  Counts priority_counts;    // findings per non-empty priority label
  long long quick_wins = 0;  // findings that core::is_quick_win accepts
};
FindingTally tally_findings(const core::FindingList& findings);

// The notice every document of a partial scan shows: "Partial scan: N failed rule run(s), M
// failed account(s). Findings may be missing."; nothing when no rule run and no account failed.
std::optional<std::string> partial_scan_notice(const ScanEnvelope& envelope);

// How a document prints an amount: `money` of it, or "N/A" when it is unknown, so that an
// unknown amount never reads as a real zero.
template <typename Money>
std::string amount_or_na(const std::optional<double>& amount, Money money) {
  return amount ? money(*amount) : "N/A";
}

// The counts as a JSON object in their order.
Json counts_json(const Counts& counts);

// The text under `key` of a map read by a document (an account summary, a coverage row):
// LookupError naming `what` and the key when it is missing, TypeError when it is no text.
std::string map_text(const Json& map, const std::string& key, std::string_view what);

// Fixed-point text with `decimals` digits, commas between thousands, ties to even, a minus
// sign kept on a negative value that rounds to zero: 1234567.891 with 2 gives
// "1,234,567.89", 1234.5 with 0 gives "1,234", -0.4 gives "-0".
std::string commafy(double value, int decimals = 0);

// The folder "templates" beside the modules, which holds the HTML templates.
extern const std::string TEMPLATES_DIR;

// Renders the template text with the context. Every value is HTML-escaped; objects and lists
// become sections, true shows a section and false, null, an empty text or an empty list hides
// it, numbers print as JSON writes them (0 shows a section). The sections "commafy", "commafy1" and
// "commafy2" print the number their content renders to through commafy with 0, 1 or 2 decimals, and
// fail on anything else. Throws ValueError for a template the engine cannot parse or render.
std::string render_mustache(const std::string& template_text, Json context);

// Renders the file `name` of the folder `dir`; IoError naming both when it cannot be read.
std::string render_template(const std::string& dir, const std::string& name, Json context);

}  // namespace tallymere::output
