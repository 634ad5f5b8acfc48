/*
 * Checks the number format, the account list, the partial-scan notice and template rendering
 * through the public functions of report_kit.h. The first three run tables of cases, with the
 * case's value or name printed on failure. The rendering tests use small inline templates, and the
 * last test scans the real template files in the source tree.
 */
#include "tallymere/output/report_kit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/output/testing_findings.h"

namespace tallymere::output {
namespace {

using testing_support::envelope_of;

TEST(Commafy, GroupsThousandsAndRoundsHalfToEven) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  };
  // 1234.5 and 1235.5 are exact in binary and so are true ties: one goes down to 1,234 and the
  // other up to 1,236, both even. Likewise -1234567.25 with one digit ends in .2.
  const Case cases[] = {
      {1234567.891, 2, "1,234,567.89"},
      {1234, 2, "1,234.00"},
      {999, 0, "999"},
      {1234.5, 0, "1,234"},
      {1235.5, 0, "1,236"},
      {-0.4, 0, "-0"},
      {-1234567.25, 1, "-1,234,567.2"},
      {0, 0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(commafy(c.value, c.decimals), c.text) << c.value;
}

TEST(AccountList, SummariesFirstWithRepeatsThenTheFindingsAccounts) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> summaries;  // "" leaves the identifier empty
    std::vector<std::string> finding_accounts;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"summaries keep repeats", std::vector<std::string>{"A", "", "A"}, {"C"}, {"A", "A"}},
      {"no summaries", std::nullopt, {"B", "A", "B", ""}, {"B", "A"}},
      {"no summary names an account", std::vector<std::string>{"", ""}, {"B"}, {"B"}},
      {"nothing named", std::vector<std::string>{}, {"", ""}, {}},
  };
  for (const Case& c : cases) {
    // One default finding is made per listed account, and the loop below then overwrites its
    // identifier.
    ScanEnvelope envelope =
        envelope_of(std::vector<testing_support::FindingSpec>(c.finding_accounts.size()));
    for (std::size_t i = 0; i < c.finding_accounts.size(); ++i)
      envelope.findings[i]->account_id = c.finding_accounts[i];
    if (c.summaries) {
      // The list is made present even when it gets no entries, so "nothing named" tests an empty
      // list and "no summaries" an absent one.
      envelope.account_summaries.emplace();
      // An empty id produces a summary without the "account_id" key, not one with an empty value.
      for (const auto& id : *c.summaries)
        envelope.account_summaries->push_back(id.empty() ? Json{{"account_name", "x"}}
                                                         : Json{{"account_id", id}});
    }
    EXPECT_EQ(account_list(envelope), c.expected) << c.name;
  }
}

TEST(PartialScanNotice, CountsFailedRuleRunsAndAccountsAndIsAbsentForACompleteScan) {
  struct Case {
    const char* name;
    int failed_rules;
    std::optional<int> failed_accounts;  // nullopt: a single-account scan
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"complete single-account scan", 0, std::nullopt, std::nullopt},
      {"complete organisation scan", 0, 0, std::nullopt},
      {"two failed rule runs", 2, std::nullopt,
       "Partial scan: 2 failed rule run(s), 0 failed account(s). Findings may be missing."},
      {"one failed account", 0, 1,
       "Partial scan: 0 failed rule run(s), 1 failed account(s). Findings may be missing."},
      {"both", 12, 3,
       "Partial scan: 12 failed rule run(s), 3 failed account(s). Findings may be missing."},
  };
  for (const Case& c : cases) {
    ScanEnvelope envelope;
    for (int i = 0; i < c.failed_rules; ++i)
      envelope.failed_rules.push_back({{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}});
    if (c.failed_accounts) {
      // Set even for a count of 0, so the complete organisation scan has an empty array where the
      // single-account scan has nothing.
      envelope.failed_accounts = Json::array();
      for (int i = 0; i < *c.failed_accounts; ++i)
        envelope.failed_accounts->push_back({{"account_id", "111122223333"}});
    }
    EXPECT_EQ(partial_scan_notice(envelope), c.notice) << c.name;
  }
}

TEST(RenderMustache, EscapesEveryValueAndShowsSectionsByTruth) {
  // A braced list becomes an object only if each element is a pair starting with a text, so "map"
  // is an object while "items" is an array of two texts.
  const Json context = {
      {"name", "<img src=x onerror=alert(1)> & \"q\" 'a'"},
      {"count", 3},
      {"pct", 250.0},
      {"shown", true},
      {"hidden", false},
      {"none", nullptr},
      {"empty", ""},
      {"zero", 0.0},
      {"items", {"a<b", "c"}},
      {"map", {{"P1", 2}}},
  };
  const std::string text = render_mustache(
      "{{name}}|{{count}}|{{pct}}|{{#shown}}S{{/shown}}{{#hidden}}H{{/hidden}}"
      "{{^none}}N{{/none}}{{^empty}}E{{/empty}}{{#zero}}Z{{zero}}{{/zero}}|"
      "{{#items}}[{{.}}]{{/items}}|{{map.P1}}{{^map.P2}}0{{/map.P2}}",
      context);
  // In "SNEZ0.0", S comes from the true value, N and E from the inverted sections of null and the
  // empty text, and Z0.0 from a zero that still shows its section. The closing "20" is P1's 2
  // followed by the 0 printed because P2 is missing.
  EXPECT_EQ(text,
            "&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot; &apos;a&apos;|3|250.0|SNEZ0.0|"
            "[a&lt;b][c]|20");
}

TEST(RenderMustache, CommafyFormatsNumbersAndRefusesAnythingElse) {
  // The context is copied into each call, so it can be reused although rendering consumes its
  // copy.
  const Json context = {{"big", 1234567.891}, {"whole", 1234}, {"text", "12x"}};
  EXPECT_EQ(render_mustache("{{#commafy2}}{{big}}{{/commafy2}} {{#commafy}}{{big}}{{/commafy}} "
                            "{{#commafy1}}{{whole}}{{/commafy1}}",
                            context),
            "1,234,567.89 1,234,568 1,234.0");
  EXPECT_THROW(render_mustache("{{#commafy}}{{text}}{{/commafy}}", context), ValueError);
  // A missing name renders to nothing, and an empty text is no number. The unclosed section below
  // fails earlier, when the template is parsed.
  EXPECT_THROW(render_mustache("{{#commafy}}{{missing}}{{/commafy}}", context), ValueError);
  EXPECT_THROW(render_mustache("{{#open}} never closed", context), ValueError);
}

TEST(RenderTemplate, AMissingTemplateNamesItsFile) {
  try {
    render_template("/nonexistent-templates", "report.html.mustache", Json::object());
    // Reached only when nothing was thrown; an exception of another type leaves the try block and
    // fails the test as well.
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-templates/report.html.mustache"),
              std::string::npos);
  }
}

TEST(Templates, NoTemplatePrintsAValueUnescaped) {
  int templates = 0;
  for (const auto& file : std::filesystem::directory_iterator(TALLYMERE_SOURCE_DIR
                                                              "/src/tallymere/output/templates")) {
    const std::string text = *base::read_file(file.path().string());
    ++templates;
    // The first two openings are Mustache's unescaped tags. The third changes the delimiters,
    // after which an unescaped tag could be spelled in a way this search would not find.
    for (const char* unescaped : {"{{{", "{{&", "{{="})
      EXPECT_EQ(text.find(unescaped), std::string::npos) << file.path() << " uses " << unescaped;
  }
  // Without this count an empty folder would pass, as the loop would have nothing to check.
  EXPECT_GT(templates, 0);
}

}  // namespace
}  // namespace tallymere::output
