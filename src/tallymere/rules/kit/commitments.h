// What the commitment rules share: the Cost Explorer window of a scan, answers whose access
// denial fails the rule, window amounts put per month, advice-only proposals and their
// findings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallymere/providers/aws/spend_api.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

// The days of a scan's Cost Explorer window.
struct CostWindow {
  Json lookback_days{};  // the `lookback_days` option as given (30 when absent)
  std::string start{};   // YYYY-MM-DD
  std::string end{};     // YYYY-MM-DD, today in UTC (the service leaves it out)
  double days = 0;       // whole days from start to end
};

// The window of the scan's `lookback_days` option through
// CostExplorerClient::make_date_range (a fraction is cut off). A value that is no number (an
// explicit null included) is a TypeError, one that leaves less than a whole day a ValueError; both
// name the rule and the option.
CostWindow cost_window(const core::ScanOptions& options, std::string_view rule_id);

// One Cost Explorer report, `read` of a client made in the region. The client answers a
// denied request with an empty result and keeps the denial: it is raised here, so the rule
// fails with the permission hint instead of reporting nothing. Other errors leave as they are.
template <typename Read>
Json cost_explorer_report(providers::aws::SafeSession& session, const std::string& region,
                          Read&& read) {
  providers::aws::CostExplorerClient ce(session, region);
  Json report = read(ce);
  if (ce.denied_error()) throw *ce.denied_error();
  return report;
}

// An amount of the whole window per month of 30.44 days.
double per_month(double window_amount, const CostWindow& window);

// A proposal that is advice only: no script and no Terraform, approval required, the advice
// (comment lines) as `openops`, nothing to roll back, reversible, no execution risk.
core::Remediation advice_only(std::string advice, std::vector<std::string> preconditions,
                              int effort_minutes);

// A finding of a commitment rule: the scan's common fields, the given grade, evidence and
// impact, no tags, ownership UNKNOWN, and the time it is built as scanned_at; the rule's
// own proposal, stamped, attached. The rule sets the waste.
core::FindingPtr commitment_finding(const RegionScan& scan, const std::string& resource_id,
                                    core::Confidence confidence, Json evidence,
                                    core::BlastRadiusLevel impact);

}  // namespace tallymere::rules
