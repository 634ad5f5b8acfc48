// Test helper: how each HTML page of a scan must read in a browser.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tallymere/output/testing_findings.h"
#include "tests/support/document_readers.h"

namespace tallymere::output::testing_support {

// The page a test checks, rendered from a scan.
using PageOf = std::function<std::string(const ScanEnvelope&)>;

// A complete scan's page has no partial-scan notice; a partial scan's page shows it between its
// header and its first section.
inline void expect_partial_notice_under_the_header(const PageOf& page_of) {
  ScanEnvelope envelope = envelope_of({{.waste = 5.0}});
  EXPECT_EQ(page_of(envelope).find("Partial scan"), std::string::npos);

  envelope.failed_rules = Json::array({{{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}},
                                       {{"rule_id", "AWS-EBS-001"}, {"region", "us-east-1"}}});
  envelope.failed_accounts = Json::array({{{"account_id", "222233334444"}}});
  const std::string dom = tallymere::testing_support::chromium_render(page_of(envelope)).dom;
  const auto notice = dom.find(
      "<p class=\"partial-scan\" role=\"alert\">Partial scan: 2 failed rule run(s), 1 failed "
      "account(s). Findings may be missing.</p>");
  ASSERT_NE(notice, std::string::npos) << dom;
  EXPECT_LT(dom.find("</header>"), notice);
  EXPECT_LT(notice, dom.find("<main>"));
}

// In windows of 800 and 1400 pixels, the page of a scan of long texts wraps no short word of a
// table cell, no rule identifier of a cell of its own and no category value, lets no cell's
// text run into the next and has nothing to scroll sideways (a table may scroll in its own box).
inline void expect_layout_holds_at_800_and_1400_pixels(const PageOf& page_of) {
  const std::string html = page_of(wide_texts_envelope());
  for (const int width : {800, 1400}) {
    const auto page = tallymere::testing_support::chromium_render(html, width);
    EXPECT_EQ(page.broken_words, std::vector<std::string>{}) << width;
    EXPECT_EQ(page.wrapped_values, std::vector<std::string>{}) << width;
    EXPECT_EQ(page.overflowing_cells, std::vector<std::string>{}) << width;
    EXPECT_TRUE(page.fits_width) << width;
  }
}

}  // namespace tallymere::output::testing_support
