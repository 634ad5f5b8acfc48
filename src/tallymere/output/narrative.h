// The rule-based executive narrative of a scan: headline, opening, account and category
// breakdowns, top finding, Crawl/Walk/Run maturity grading, recommendations, pricing caveat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymere/output/manifest.h"

namespace tallymere::output {

// The eight sections of an executive narrative, in order. Built by generate_narrative or
// from a language model's reply; read by the reports.
struct ExecutiveNarrative {
  std::string headline;
  std::string opening;
  std::optional<std::string> account_breakdown;  // null below two account summaries
  std::string category_breakdown;
  std::string top_finding;
  std::string maturity_assessment;
  std::vector<std::string> recommendations;
  std::string pricing_caveat;

  bool operator==(const ExecutiveNarrative&) const = default;
  // The whole narrative as one text: headline, opening, the sections under their headings,
  // the numbered recommendations and the caveat under "Note", with no trailing line break.
  std::string full_text() const;
  // The eight fields by name, in order (account_breakdown null when absent).
  Json to_dict() const;
};

// Composes the narrative of a finished scan from its findings and totals. Reads only;
// the same envelope always gives the same text. Catches nothing: a malformed account
// summary fails with LookupError (missing key) or TypeError (waste that is not a number).
ExecutiveNarrative generate_narrative(const ScanEnvelope& envelope);

// A map from text that keeps its keys in the order they were first added.
template <typename V>
class FirstSeenMap {
 public:
  FirstSeenMap() = default;
  FirstSeenMap(std::initializer_list<std::pair<std::string, V>> entries) {
    for (const auto& [key, value] : entries) add(key, value);
  }
  // Adds `amount` to the key's value, creating it at `amount` when new.
  void add(std::string_view key, V amount) {
    for (auto& entry : entries_)
      if (entry.first == key) {
        entry.second += amount;
        return;
      }
    entries_.emplace_back(std::string(key), amount);
  }
  V get(std::string_view key, V fallback = V{}) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return entry.second;
    return fallback;
  }
  bool contains(std::string_view key) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return true;
    return false;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
};

using Counts = FirstSeenMap<long long>;
using Amounts = FirstSeenMap<double>;

// One graded maturity observation: 0 reads as Crawl, 1 as Walk, 2 as Run.
struct MaturitySignal {
  std::string name;  // "Waste Concentration", "Orphaned Ratio", ...
  int score;
  std::string detail;  // "orphaned resources are 62% of findings"
};

// The signals _assess_maturity averages, in the order they are built: the four that always
// apply, then ownership coverage (ownership counts given, some ownership known) and
// recurring drift (drift counts given and not all zero). `total_findings` must be above 0.
std::vector<MaturitySignal> maturity_signals(const Counts& category_counts,
                                             long long total_findings,
                                             const Counts& priority_counts,
                                             const std::optional<Counts>& ownership_counts,
                                             const std::optional<Counts>& drift_counts,
                                             std::optional<double> top_3_waste_pct);

// Grades the scan on the Crawl/Walk/Run scale from up to six signals (waste concentration,
// orphaned ratio, P1 ratio, category breadth, and ownership coverage and recurring drift
// when their counts are given and non-trivial). Returns the level word ("Crawl", "Walk" or
// "Run") and the assessment paragraph; ("Run", the no-findings text) when there are none.
std::pair<std::string, std::string> _assess_maturity(
    const Counts& category_counts, long long total_findings, const Counts& priority_counts,
    const std::optional<Counts>& ownership_counts = std::nullopt,
    const std::optional<Counts>& drift_counts = std::nullopt,
    std::optional<double> top_3_waste_pct = std::nullopt);

// Up to five recommendation texts: one per recommending category present, a practice text
// for Crawl (or Walk above $10,000 a year), the monitoring text when nothing else applies.
std::vector<std::string> _build_recommendations(const Counts& category_counts,
                                                const Amounts& category_waste,
                                                const std::string& maturity_level,
                                                const core::FindingList& findings,
                                                double annual_waste);

// A finding's monthly waste; null counts as 0.0.
double finding_waste(const core::Finding& finding);

// An account summary's "monthly_waste_usd"; 0.0 when missing, TypeError when not a number.
double summary_waste(const AccountSummary& summary);

// "$1,234.50": two decimals, ties to even, commas between thousands, "$-12.50" below zero.
std::string _fmt_usd(double amount);

// The value text of the finding's category ("orphaned"), or the text it holds.
std::string _category_val(const core::Finding& finding);

// Vocabulary of the six categories, keyed by category value text.
extern const std::vector<std::pair<std::string, std::string>> CATEGORY_LABELS;
extern const std::vector<std::pair<std::string, std::string>> CATEGORY_TO_FINOPS_CAPABILITY;
extern const std::vector<std::pair<std::string, std::string>> CATEGORY_CONTEXT;

// The entry of `key` in one of the tables above, or nullopt.
std::optional<std::string> table_entry(
    const std::vector<std::pair<std::string, std::string>>& table, std::string_view key);

// The keys of `counts`, largest count first; equal counts keep their first-seen order.
std::vector<std::pair<std::string, long long>> by_count(const Counts& counts);

// "cost_spike" -> "Cost Spike": underscores as blanks, each word capitalised (a letter at the
// start or after a non-letter upper case, every other letter lower case).
std::string title_case(std::string text);

// A category's heading in reports: its CATEGORY_LABELS entry, else the text with "_" as
// blanks and each word capitalised ("cost_spike" -> "Cost Spike").
std::string category_label(std::string_view category);

}  // namespace tallymere::output
