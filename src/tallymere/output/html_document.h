// The HTML report of a scan: one self-contained page with the totals, the narrative, the
// categories, every finding with its proposed fix explained, and the rules that ran.
#pragma once

#include <string>
#include <vector>

#include "tallymere/output/coverage.h"
#include "tallymere/output/manifest.h"
#include "tallymere/output/report_kit.h"

namespace tallymere::output {

class HtmlReportGenerator {
 public:
  // Renders "report.html.mustache" of `templates_dir`; reads nothing yet.
  explicit HtmlReportGenerator(std::string templates_dir = TEMPLATES_DIR);

  // The report of this scan, with the rule-based narrative and the installed rules.
  std::string generate(const ScanEnvelope& envelope) const;

  // The values the template reads, in order, with these detection rules less those whose runs
  // failed: the scan's 21, then "partial_scan_notice" (the notice of a scan with failed rule
  // runs or accounts, else null).
  static Json render_context(const ScanEnvelope& envelope,
                             const std::vector<CoverageRow>& coverage);
  // The page for a context.
  std::string render(Json context) const;

 private:
  std::string templates_dir_;
};

}  // namespace tallymere::output
