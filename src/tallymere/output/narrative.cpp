/*
 * Turns a summarised scan envelope into the prose of an executive report, which can then be
 * rendered as plain text or as JSON. The findings are first tallied by category, priority,
 * ownership and drift, and the section builders work from those tallies. The maturity verdict is
 * reached before the recommendations because its level decides whether governance or process
 * advice is added. Headline and opening take their totals from the envelope, while category
 * amounts are added up from the findings, so the envelope must be summarised beforehand for the
 * two to agree.
 */
#include "tallymere/output/narrative.h"

#include <algorithm>
#include <cctype>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::output {

// Kept as ordered pairs and searched from the front by table_entry. A category without a row still
// gets a readable label, made from its key by category_label.
const std::vector<std::pair<std::string, std::string>> CATEGORY_LABELS = {
    {"orphaned", "Orphaned Resources"},
    {"idle", "Idle Resources"},
    {"overprovisioned", "Overprovisioned Resources"},
    {"commitment_mismatch", "Commitment Mismatches"},
    {"schedule_blindness", "Schedule-Blind Resources"},
    {"modernization", "Modernization Opportunities"},
};

// Shown in square brackets after the label in the category breakdown. A category without a row is
// printed without the brackets.
const std::vector<std::pair<std::string, std::string>> CATEGORY_TO_FINOPS_CAPABILITY = {
    {"orphaned", "Workload Optimization — Resource Lifecycle Management"},
    {"idle", "Workload Optimization — Utilization Management"},
    {"overprovisioned", "Rightsizing & Optimization"},
    {"commitment_mismatch", "Rate Optimization — Commitment Discounts"},
    {"schedule_blindness", "Workload Optimization — Scheduling & Automation"},
    {"modernization", "Rightsizing & Optimization — Generation Upgrades"},
};

// Background paragraphs for the category breakdown, which prints one only when the category is
// large enough in money or in number of findings.
const std::vector<std::pair<std::string, std::string>> CATEGORY_CONTEXT = {
    {"orphaned",
     "Orphaned resources — unattached volumes, unused elastic IPs, stale snapshots, and abandoned "
     "AMIs — represent pure waste with zero business value. These are the lowest-risk, "
     "highest-certainty savings: deleting them carries no performance impact. In FinOps maturity "
     "terms, persistent orphaned resources indicate a gap in Resource Lifecycle Management, "
     "typically a Crawl-stage indicator."},
    {"idle",
     "Idle resources are provisioned but delivering no meaningful work — stopped instances still "
     "incurring storage charges, log groups with no ingestion, or load balancers with zero "
     "traffic. These signal a gap between provisioning and demand management. Addressing idle "
     "resources is a Walk-stage FinOps activity that requires monitoring integration and clear "
     "ownership accountability."},
    {"overprovisioned",
     "Overprovisioned resources are running larger than their workload demands — instances with "
     "single-digit CPU utilisation, volumes on expensive storage tiers with low IOPS, or databases "
     "far exceeding their throughput needs. Right-sizing is a core FinOps optimisation "
     "capability. Effective right-sizing requires CloudWatch metrics analysis over a "
     "representative period (typically 14-30 days) and should always precede commitment "
     "purchases."},
    {"commitment_mismatch",
     "Commitment mismatches occur when Savings Plans or Reserved Instances are either "
     "underutilised (paying for unused capacity) or have insufficient coverage (leaving on-demand "
     "spend unprotected). The FinOps Foundation recommends targeting >80% utilisation on existing "
     "commitments and 70-80% coverage of steady-state workloads. Important: always right-size "
     "first, then commit — committing to oversized resources locks in waste for 1-3 years."},
    {"schedule_blindness",
     "Schedule-blind resources run 24/7 when their workload is only active during business "
     "hours. This is common in development, staging, and analytics environments where no one has "
     "implemented start/stop automation. Scheduling is one of the highest-ROI FinOps quick wins: "
     "shutting down a non-production instance outside business hours (12h/day, weekdays only) "
     "saves approximately 65% of its compute cost."},
    {"modernization",
     "Modernization opportunities arise when resources use older-generation instance families or "
     "node types that offer worse price-performance than current alternatives. AWS regularly "
     "releases new instance generations (e.g., m4 to m6i, r5 to r7g) that deliver 20-40% better "
     "price-performance. Graviton (ARM) instances offer an additional ~20% savings for compatible "
     "workloads. Upgrading is a Walk/Run-stage FinOps activity: the resource is correctly sized "
     "but the wrong vintage."},
};

namespace {

// The three maturity levels' assessment texts: heading, opening sentence, closing paragraph.
struct LevelText {
  // Also the value handed on to _build_recommendations, which compares it with "Crawl" and "Walk".
  // Renaming a level here without changing it there would silently drop that advice.
  const char* level;
  const char* heading;
  // Ends with a colon and a space, because the indicators are appended to it directly.
  const char* opening;
  const char* closing;
};

// _assess_maturity picks a row by position, so the order from worst to best must stay as it is.
const LevelText kLevels[] = {
    {"Crawl", "Maturity Level: Crawl (Reactive)",
     "Your cloud environment shows a reactive cost management posture. Key indicators: ",
     "At the Crawl stage, the priority is establishing visibility and accountability. The FinOps "
     "Foundation recommends focusing on cost allocation (target >50% of spend allocated to "
     "teams/projects), basic anomaly detection, and regular cost review cadences before pursuing "
     "optimization. Quick wins — orphaned resource cleanup and obvious right-sizing — can fund the "
     "governance investment."},
    {"Walk", "Maturity Level: Walk (Informed)",
     "Your organisation has foundational cost awareness but inconsistent execution. Key "
     "indicators: ",
     "At the Walk stage, the priority is moving from ad-hoc optimization to repeatable processes. "
     "Implement tagging governance (target >80% of spend tagged), establish regular cost review "
     "cadences with engineering teams, and begin systematic commitment discount planning. "
     "Right-size first, then commit — purchasing Savings Plans or Reserved Instances on oversized "
     "workloads locks in waste."},
    {"Run", "Maturity Level: Run (Optimised)",
     "Your cloud operations show mature cost practices. Key indicators: ",
     "At the Run stage, findings represent refinement opportunities rather than fundamental gaps. "
     "Focus on automation — policy-driven guardrails, automated scheduling, and continuous "
     "right-sizing — to sustain efficiency as your environment evolves. Consider advancing to "
     "unit economics (cost per transaction, per user, per pipeline run) to connect cloud spend to "
     "business value."},
};

// The complete assessment for a scan without findings, heading included, since no level row is
// used in that case.
const char* const kNoFindingsAssessment =
    "Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment shows "
    "strong governance and cost management practices.";

const char* const kGovernanceText =
    "Governance — Establish foundational FinOps practices: implement a tagging policy (minimum: "
    "team, environment, cost-centre), set up weekly cost review cadences, and configure anomaly "
    "alerts. These do not reduce cost directly but are prerequisites for sustainable "
    "optimization.";
const char* const kProcessText =
    "Process — Move from ad-hoc to systematic: automate tagging compliance checks, implement "
    "showback dashboards per team, and schedule quarterly commitment reviews. Consider FinOps "
    "team formation or a designated FinOps practitioner.";
// Used only when no other recommendation applies, so the list is never empty.
const char* const kMonitoringText =
    "Continue monitoring cloud resources with regular TallyMere scans to maintain visibility and "
    "catch waste early.";

// Stands when no finding has the basis "cur-amortized", which includes a scan without findings.
const char* const kAllOnDemandCaveat =
    "Cost estimates use public on-demand pricing and do not reflect commitment discounts, "
    "negotiated rates, or Enterprise Discount Programs. Actual savings may be lower. We recommend "
    "validating the top findings against your billing data before acting.";

// Adds "s" only above one, so a count of 0 would read as singular; the callers here pass counts of
// at least 1. The word must form its plural with a plain "s".
std::string plural(long long count, const char* word) {
  return std::to_string(count) + " " + word + (count > 1 ? "s" : "");
}

// A value of an account summary in its text form: text as it is, numbers without a point
// when whole.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : base::number_text(value);
}

// Returns a reference into the summary, which must therefore outlive its use. Only a missing key
// throws; a value of the wrong kind is passed on to the caller.
const Json& required_key(const Json& summary, const char* key) {
  auto it = summary.find(key);
  if (it == summary.end()) throw LookupError(std::string("account summary has no '") + key + "'");
  return *it;
}

// Writes one line per category, the most frequent first, some with an indented paragraph below.
// Both tallies must use the same category keys, as the amount is looked up by the key found in the
// counts. An unlisted category "foo_bar" with one finding starts as "  - Foo Bar: 1 finding", and
// no categories give an empty string.
std::string category_breakdown(const Counts& counts, const Amounts& waste) {
  std::vector<std::string> lines;
  for (const auto& [category, count] : by_count(counts)) {
    const double amount = waste.get(category);
    const std::string label = category_label(category);
    const std::string capability =
        table_entry(CATEGORY_TO_FINOPS_CAPABILITY, category).value_or("");
    lines.push_back("  - " + label + (capability.empty() ? "" : " [" + capability + "]") + ": " +
                    std::to_string(count) + " finding" + (count == 1 ? "" : "s") + " (" +
                    _fmt_usd(amount) + "/mo)");
    const auto context = table_entry(CATEGORY_CONTEXT, category);
    // A single finding needs more than 50 a month to earn the paragraph: exactly 50 does not,
    // 50.01 does. Two findings are enough whatever they cost.
    if (context && (amount > 50 || count >= 2)) lines.push_back("    " + *context);
  }
  return base::join(lines, "\n");
}

// The finding with the largest waste, the earliest among equals; null without findings.
const core::Finding* top_finding_of(const core::FindingList& findings) {
  // The strict comparison below is what keeps the earliest of equal findings. Missing estimates
  // count as zero, so a scan without prices still names its first finding. The list keeps
  // ownership, so the pointer is good only while the list lives.
  const core::Finding* top = nullptr;
  for (const auto& finding : findings)
    if (top == nullptr || finding_waste(*finding) > finding_waste(*top)) top = finding.get();
  return top;
}

// The label is put in lower case because it stands in mid-sentence. The yearly figure is 12 times
// the unrounded amount: 10.004 reads as $10.00 a month but $120.05 a year.
std::string top_finding_text(const core::Finding* top) {
  if (top == nullptr) return "No findings detected in this scan.";
  const std::string category = _category_val(*top);
  const std::string label = table_entry(CATEGORY_LABELS, category).value_or(category);
  const double waste = finding_waste(*top);
  // An empty priority label is treated like an absent one, so no stray comma follows the
  // confidence.
  const std::string suffix =
      top->priority_label && !top->priority_label->empty() ? ", " + *top->priority_label : "";
  return "The highest-impact finding is a " + base::ascii_lower(label) + " issue (" + top->rule_id +
         "), contributing " + _fmt_usd(waste) + "/month (" + _fmt_usd(waste * 12) +
         "/year) in estimated waste. Confidence: " + top->confidence.value() + suffix + ".";
}

// Share of the total waste carried by the three largest findings, as a fraction.
double top_three_share(const core::FindingList& findings) {
  std::vector<double> wastes;
  double total = 0.0;
  for (const auto& finding : findings) {
    wastes.push_back(finding_waste(*finding));
    total += wastes.back();
  }
  // Written as a negated comparison so that a NaN total is turned away along with zero and
  // negative ones. This avoids a bad division, and it also keeps NaN out of the sort below, which
  // needs a proper order.
  if (!(total > 0) || wastes.empty()) return 0.0;
  std::sort(wastes.begin(), wastes.end(), std::greater<>());
  double top = 0.0;
  // Wastes of 50, 30, 10 and 10 give 90 / 100 = 0.9. With three findings or fewer the share comes
  // to about 1, which maturity_signals scores as the worst concentration.
  for (std::size_t i = 0; i < wastes.size() && i < 3; ++i) top += wastes[i];
  return top / total;
}

// The number of findings is counted from the list, while the money comes from the envelope's
// stated totals. The optional sentences carry their own leading space, so leaving one out does not
// leave a double space.
std::string opening_text(const ScanEnvelope& envelope, std::size_t categories,
                         const Counts& priority_counts) {
  std::string spend;
  if (envelope.spend_context_pct)
    spend = " This represents approximately " + base::fixed(*envelope.spend_context_pct, 1) +
            "% of total cloud spend.";
  std::string urgent;
  const long long p1 = priority_counts.get("P1"), p2 = priority_counts.get("P2");
  if (p1 + p2 > 0) {
    std::vector<std::string> parts;
    // A zero count is left out, so the text reads "2 critical (P1)" alone or "2 critical (P1) and
    // 3 high-priority (P2)". Other priority labels are not mentioned.
    if (p1 != 0) parts.push_back(std::to_string(p1) + " critical (P1)");
    if (p2 != 0) parts.push_back(std::to_string(p2) + " high-priority (P2)");
    urgent = " Of these, " + base::join(parts, " and ") + " require near-term action.";
  }
  return "TallyMere identified " + std::to_string(envelope.findings.size()) +
         " cloud waste findings across " + std::to_string(categories) + " categories in " +
         base::join(envelope.regions, ", ") + ", representing " +
         _fmt_usd(envelope.total_monthly_waste_usd) + "/month (" +
         _fmt_usd(envelope.total_annual_waste_usd) + "/year) in recoverable spend." + spend +
         urgent + " The scan covered " + base::ascii_upper(envelope.provider) +
         " resources using the '" + envelope.scan_profile + "' profile.";
}

std::string pricing_caveat(const core::FindingList& findings) {
  const long long total = static_cast<long long>(findings.size());
  const long long actual = std::count_if(findings.begin(), findings.end(), [](const auto& f) {
    return f->pricing_basis == "cur-amortized";
  });
  // The test for a positive total matters because an empty list has 0 == 0 and would otherwise
  // lose its caveat. If 3 of 10 findings have actual costs, the next branch speaks of 7 of 10 and
  // the remaining 3.
  if (actual == total && total > 0) return "";
  if (actual > 0)
    return "Cost estimates for " + std::to_string(total - actual) + " of " + std::to_string(total) +
           " findings use public on-demand pricing. The remaining " + std::to_string(actual) +
           " findings reflect actual amortized costs from your Cost and Usage Report. On-demand "
           "estimates do not reflect commitment discounts, negotiated rates, or Enterprise "
           "Discount Programs — actual savings may differ.";
  return kAllOnDemandCaveat;
}

std::optional<std::string> account_breakdown(
    const std::optional<std::vector<AccountSummary>>& summaries) {
  // With a single account the split would only repeat the totals, so the section starts at two.
  if (!summaries || summaries->size() < 2) return std::nullopt;
  // Holds each amount beside a pointer to its summary, so sorting moves no JSON and the amount is
  // read once. The pointers stay good because the summaries are not changed here.
  std::vector<std::pair<double, const Json*>> ordered;
  for (const auto& summary : *summaries) ordered.emplace_back(summary_waste(summary), &summary);
  // The stable sort keeps accounts with equal waste in the order they were given, which makes the
  // text repeatable.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text = "Findings span " + std::to_string(ordered.size()) + " AWS accounts:";
  for (const auto& [waste, summary] : ordered) {
    auto name = summary->find("account_name");
    text += "\n  - Account " + text_form(required_key(*summary, "account_id")) + " (" +
            (name == summary->end() ? "" : text_form(*name)) +
            "): " + text_form(required_key(*summary, "finding_count")) + " findings (" +
            _fmt_usd(waste) + "/mo)";
  }
  return text;
}

// Scores a ratio where more is worse: 0 above `crawl_above`, 1 from `walk_from`, else 2.
int score_high_is_bad(double value, double crawl_above, double walk_from) {
  // Only the upper bound is strict. With bounds 0.8 and 0.5, a value of 0.81 scores 0, both 0.8
  // and 0.5 score 1, and 0.49 scores 2.
  return value > crawl_above ? 0 : value >= walk_from ? 1 : 2;
}

// A fraction as a whole percentage, halves to the even number ("62").
std::string whole_percent(double ratio) { return base::fixed(ratio * 100.0, 0); }

// "4 EBS Volume, 1 Elastic IP": the three most frequent resource types of a category.
std::string type_list(const core::FindingList& findings, std::string_view category) {
  Counts types;
  for (const auto& finding : findings)
    if (_category_val(*finding) == category) types.add(finding->resource_type, 1);
  std::vector<std::string> parts;
  for (const auto& [type, count] : by_count(types)) {
    // Further types are dropped without a remark, so the numbers listed can add up to less than
    // the category total given in the same sentence.
    if (parts.size() == 3) break;
    parts.push_back(std::to_string(count) + " " + type);
  }
  return base::join(parts, ", ");
}

// Sorts the commitment findings by rule id into underused commitments and coverage gaps. Two
// findings of AWS-SP-001 and one of AWS-SP-002 give "2 underutilised commitments" and "1 coverage
// gap", each with its explanation. The count passed in is used only when none of the three rule
// ids occurs.
std::string commitment_detail(const core::FindingList& findings, long long count) {
  long long underused = 0, gaps = 0;
  for (const auto& finding : findings) {
    if (_category_val(*finding) != "commitment_mismatch") continue;
    if (finding->rule_id == "AWS-SP-001" || finding->rule_id == "AWS-RI-001") ++underused;
    if (finding->rule_id == "AWS-SP-002") ++gaps;
  }
  std::vector<std::string> parts;
  if (underused > 0)
    parts.push_back(plural(underused, "underutilised commitment") +
                    " (Savings Plans or Reserved Instances not fully consumed)");
  if (gaps > 0)
    parts.push_back(plural(gaps, "coverage gap") +
                    " (on-demand spend that could be covered by commitments)");
  if (parts.empty()) return std::to_string(count) + " commitment issues";
  return base::join(parts, " and ");
}

}  // namespace

// Exact, case-sensitive search that returns a copy of the first match. Absence is reported as
// nullopt, which lets each caller choose its own fallback.
std::optional<std::string> table_entry(
    const std::vector<std::pair<std::string, std::string>>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Equal counts keep the order in which Counts iterates, thanks to the stable sort. The breakdown
// and the type lists both depend on this for repeatable text.
std::vector<std::pair<std::string, long long>> by_count(const Counts& counts) {
  std::vector<std::pair<std::string, long long>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// Starts a new word after anything that is not an ASCII letter, digits included: "s3_bucket"
// becomes "S3 Bucket" and "ebs2vol" becomes "Ebs2Vol". Other bytes pass through unchanged, so
// UTF-8 text is not damaged.
std::string title_case(std::string text) {
  bool after_letter = false;
  for (char& c : text) {
    if (c == '_') c = ' ';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The range test above lets only ASCII letters reach these calls. A negative char passed to
    // them would be undefined behaviour.
    if (letter) c = static_cast<char>(after_letter ? std::tolower(c) : std::toupper(c));
    after_letter = letter;
  }
  return text;
}

std::string category_label(std::string_view category) {
  return table_entry(CATEGORY_LABELS, category).value_or(title_case(std::string(category)));
}

// Treats a missing estimate as zero, so unpriced findings can be summed and ranked with the
// others.
double finding_waste(const core::Finding& finding) {
  return finding.estimated_monthly_waste_usd.value_or(0.0);
}

// A missing amount counts as zero, but one that is present must be a number: a null or a text
// throws TypeError.
double summary_waste(const AccountSummary& summary) {
  auto it = summary.find("monthly_waste_usd");
  if (it == summary.end()) return 0.0;
  if (!it->is_number())
    throw TypeError(std::string("account summary 'monthly_waste_usd' must be a number, got ") +
                    it->type_name());
  return it->get<double>();
}

std::string _fmt_usd(double amount) { return "$" + base::grouped(amount, 2); }

std::string _category_val(const core::Finding& finding) { return finding.category.value(); }

// Scores four signals in every case and two more when their data is there, each from 0 for the
// worst to 2 for the best. The total must be above zero because it is a divisor; _assess_maturity
// returns early for an empty scan.
std::vector<MaturitySignal> maturity_signals(const Counts& category_counts, long long total,
                                             const Counts& priority_counts,
                                             const std::optional<Counts>& ownership_counts,
                                             const std::optional<Counts>& drift_counts,
                                             std::optional<double> top_3_waste_pct) {
  // A share that was not supplied counts as zero and so scores 2.
  const double share = top_3_waste_pct.value_or(0.0);
  // With 4 orphaned findings of 10 the ratio is 0.4, which is not above the bound and scores 1;
  // with 5 it scores 0.
  const double orphaned = static_cast<double>(category_counts.get("orphaned")) / total;
  const double p1 = static_cast<double>(priority_counts.get("P1")) / total;
  // Counts the distinct keys in the tally, so a category must be entered only when it has a
  // finding.
  const long long breadth = static_cast<long long>(category_counts.size());
  std::vector<MaturitySignal> signals = {
      {"Waste Concentration", score_high_is_bad(share, 0.8, 0.5),
       "top 3 findings account for " + whole_percent(share) + "% of total waste"},
      {"Orphaned Ratio", score_high_is_bad(orphaned, 0.4, 0.15),
       "orphaned resources are " + whole_percent(orphaned) + "% of findings"},
      {"P1 Ratio", score_high_is_bad(p1, 0.3, 0.1),
       "P1-priority findings are " + whole_percent(p1) + "% of total"},
      {"Category Breadth",
       breadth >= 6   ? 0
       : breadth >= 3 ? 1
                      : 2,
       "waste detected across " + std::to_string(breadth) + " of 6 categories"},
  };
  if (ownership_counts) {
    // Findings of unknown ownership are taken out of the divisor. With 10 findings, 4 UNKNOWN and
    // 3 OWNED, coverage is 3 / 6 = 0.5 and scores 1. If all are unknown the signal is left out,
    // which avoids dividing by zero and keeps it from weighing on the average.
    const long long known = total - ownership_counts->get("UNKNOWN");
    if (known > 0) {
      const double owned = static_cast<double>(ownership_counts->get("OWNED")) / known;
      // More coverage is better: low coverage is the Crawl side.
      signals.push_back(
          {"Ownership Coverage",
           owned < 0.3    ? 0
           : owned <= 0.7 ? 1
                          : 2,
           whole_percent(owned) + "% of resources with known ownership are tagged as OWNED"});
    }
  }
  if (drift_counts) {
    // The divisor is the number of findings with a drift status, not the scan total. Two RECURRING
    // among 8 of them give 0.25 and a score of 1, however many findings have no status.
    long long drifting = 0;
    for (const auto& entry : *drift_counts) drifting += entry.second;
    if (drifting > 0) {
      const double recurring = static_cast<double>(drift_counts->get("RECURRING")) / drifting;
      signals.push_back({"Recurring Drift", score_high_is_bad(recurring, 0.3, 0.1),
                         whole_percent(recurring) + "% of drift findings are recurring"});
    }
  }
  return signals;
}

// Averages the signal scores into a level and builds its text around the weakest signals. Returns
// the level name for choosing recommendations, and the finished text for the report.
std::pair<std::string, std::string> _assess_maturity(const Counts& category_counts,
                                                     long long total_findings,
                                                     const Counts& priority_counts,
                                                     const std::optional<Counts>& ownership_counts,
                                                     const std::optional<Counts>& drift_counts,
                                                     std::optional<double> top_3_waste_pct) {
  if (total_findings == 0) return {"Run", kNoFindingsAssessment};
  std::vector<MaturitySignal> signals =
      maturity_signals(category_counts, total_findings, priority_counts, ownership_counts,
                       drift_counts, top_3_waste_pct);
  double sum = 0.0;
  for (const auto& signal : signals) sum += signal.score;
  // Divides by the signals actually present, so missing ownership or drift data does not lower the
  // result.
  const double average = sum / static_cast<double>(signals.size());
  // The middle level includes both bounds. Scores of 0, 1, 1, 1 and 1 average 0.8 and give Walk,
  // while 0, 0, 1, 1 and 1 average 0.6 and give Crawl.
  const LevelText& level = average < 0.8 ? kLevels[0] : average > 1.4 ? kLevels[2] : kLevels[1];

  // Puts the worst scores first, so the three indicators quoted below are the weakest points even
  // at the Run level. The signal names differ, so breaking ties by name fixes the order although
  // this sort is not stable.
  std::sort(signals.begin(), signals.end(), [](const MaturitySignal& a, const MaturitySignal& b) {
    return a.score != b.score ? a.score < b.score : a.name < b.name;
  });
  std::vector<std::string> indicators;
  for (std::size_t i = 0; i < signals.size() && i < 3; ++i) indicators.push_back(signals[i].detail);
  return {level.level, std::string(level.heading) + "\n\n" + level.opening +
                           base::join(indicators, "; ") + ".\n\n" + level.closing};
}

// Adds advice in a fixed order of categories, not by amount, and then at most one general text
// chosen by maturity level. A category without a branch here, such as modernization, adds nothing
// of its own. The findings are needed next to the tallies for resource types, confidence and rule
// ids.
std::vector<std::string> _build_recommendations(const Counts& category_counts,
                                                const Amounts& category_waste,
                                                const std::string& maturity_level,
                                                const core::FindingList& findings,
                                                double annual_waste) {
  std::vector<std::string> out;
  auto present = [&](const char* category) { return category_counts.contains(category); };
  auto count = [&](const char* category) { return std::to_string(category_counts.get(category)); };
  auto waste = [&](const char* category) { return category_waste.get(category, 0.0); };

  if (present("orphaned"))
    out.push_back("Quick Win — Clean up " + count("orphaned") + " orphaned resources (" +
                  type_list(findings, "orphaned") + ") to recover " + _fmt_usd(waste("orphaned")) +
                  "/mo (" + _fmt_usd(waste("orphaned") * 12) +
                  "/yr). These carry zero performance risk and can be executed immediately.");
  if (present("idle"))
    out.push_back("Terminate or repurpose " + count("idle") + " idle resources (" +
                  type_list(findings, "idle") + ") wasting " + _fmt_usd(waste("idle")) +
                  "/mo. Validate with resource owners before action — idle does not always mean "
                  "unused (disaster recovery, seasonal workloads).");
  if (present("overprovisioned")) {
    // Counts only the HIGH-confidence findings of this category. The number can be 0, and the
    // sentence is printed all the same.
    const auto high = std::count_if(findings.begin(), findings.end(), [](const auto& f) {
      return _category_val(*f) == "overprovisioned" && f->confidence.value() == "HIGH";
    });
    out.push_back("Right-size " + count("overprovisioned") + " overprovisioned resources to save " +
                  _fmt_usd(waste("overprovisioned")) + "/mo. " + std::to_string(high) +
                  " of these are HIGH-confidence findings based on CloudWatch metrics analysis. "
                  "Important: complete right-sizing before purchasing or modifying commitment "
                  "discounts to avoid locking in oversized capacity.");
  }
  if (present("commitment_mismatch"))
    out.push_back("Address " +
                  commitment_detail(findings, category_counts.get("commitment_mismatch")) +
                  ", representing " + _fmt_usd(waste("commitment_mismatch")) +
                  "/mo in commitment-related waste. Target >80% utilisation on existing "
                  "commitments and 70-80% coverage of steady-state workloads. Review commitment "
                  "portfolios quarterly.");
  if (present("schedule_blindness"))
    out.push_back("Implement scheduling for " +
                  plural(category_counts.get("schedule_blindness"), "always-on resource") +
                  " to save " + _fmt_usd(waste("schedule_blindness")) +
                  "/mo. Apply start/stop automation for non-production workloads (dev, staging, "
                  "analytics) — shutting down outside business hours saves ~65% of compute "
                  "cost. Use tags (e.g., Schedule=business-hours) to manage at scale.");
  // Crawl gets its advice whatever the amount, but Walk only when the annual waste is strictly
  // above 10000. Run adds nothing.
  if (maturity_level == "Crawl")
    out.push_back(kGovernanceText);
  else if (maturity_level == "Walk" && annual_waste > 10000.0)
    out.push_back(kProcessText);
  if (out.empty()) out.push_back(kMonitoringText);
  // The general text comes last, so it is the one cut off when all five categories above are
  // present.
  if (out.size() > 5) out.resize(5);
  return out;
}

// Fills the narrative from one envelope without changing it. An empty scan works too: it gets the
// Run assessment, the monitoring advice and an empty category breakdown.
ExecutiveNarrative generate_narrative(const ScanEnvelope& envelope) {
  const core::FindingList& findings = envelope.findings;
  Counts category_counts, priority_counts, ownership_counts, drift_counts;
  Amounts category_waste;
  // Both tallies are filled together, so they hold the same categories even where the waste is
  // zero.
  for (const auto& finding : findings) {
    category_counts.add(_category_val(*finding), 1);
    category_waste.add(_category_val(*finding), finding_waste(*finding));
  }
  // Findings without a label, or with an empty one, are skipped here but still count in the total
  // that the P1 ratio is divided by.
  for (const auto& finding : findings)
    if (finding->priority_label && !finding->priority_label->empty())
      priority_counts.add(*finding->priority_label, 1);
  for (const auto& finding : findings) ownership_counts.add(finding->ownership_signal.value(), 1);
  for (const auto& finding : findings)
    if (finding->drift_status && !finding->drift_status->value().empty())
      drift_counts.add(finding->drift_status->value(), 1);

  const long long total = static_cast<long long>(findings.size());
  // Empty tallies are passed as nullopt so that their signals are left out instead of being
  // scored. The level from this call steers the recommendations further down.
  const auto [level, assessment] = _assess_maturity(
      category_counts, total, priority_counts,
      ownership_counts.empty() ? std::nullopt : std::optional(ownership_counts),
      drift_counts.empty() ? std::nullopt : std::optional(drift_counts), top_three_share(findings));

  ExecutiveNarrative narrative;
  narrative.headline = _fmt_usd(envelope.total_annual_waste_usd) +
                       " Annual Savings Opportunity Identified Across " + std::to_string(total) +
                       " Findings";
  narrative.opening = opening_text(envelope, category_counts.size(), priority_counts);
  // Stays unset for fewer than two accounts, which full_text and to_dict each handle in their own
  // way.
  narrative.account_breakdown = account_breakdown(envelope.account_summaries);
  narrative.category_breakdown = category_breakdown(category_counts, category_waste);
  narrative.top_finding = top_finding_text(top_finding_of(findings));
  narrative.maturity_assessment = assessment;
  narrative.recommendations = _build_recommendations(category_counts, category_waste, level,
                                                     findings, envelope.total_annual_waste_usd);
  narrative.pricing_caveat = pricing_caveat(findings);
  return narrative;
}

// Joins the sections with blank lines in a fixed order. The account section is the only one left
// out when it has no content, and it brings its own trailing blank line so the spacing stays even.
std::string ExecutiveNarrative::full_text() const {
  std::string text = headline + "\n\n" + opening + "\n\n";
  if (account_breakdown && !account_breakdown->empty())
    text += "Account Breakdown\n" + *account_breakdown + "\n\n";
  text += "Category Breakdown\n" + category_breakdown;
  text += "\n\nTop Finding\n" + top_finding;
  text += "\n\nMaturity Assessment\n" + maturity_assessment;
  std::vector<std::string> numbered;
  // The numbers are added only here, starting from 1; the stored recommendations and the JSON form
  // carry none.
  for (std::size_t i = 0; i < recommendations.size(); ++i)
    numbered.push_back("  " + std::to_string(i + 1) + ". " + recommendations[i]);
  text += "\n\nRecommendations\n" + base::join(numbered, "\n");
  text += "\n\nNote\n" + pricing_caveat;
  return text;
}

// Keeps the account_breakdown key with a null when there is none, so the set of keys is the same
// for every narrative. The recommendations stay a list instead of being joined into one text.
Json ExecutiveNarrative::to_dict() const {
  return {{"headline", headline},
          {"opening", opening},
          {"account_breakdown", account_breakdown ? Json(*account_breakdown) : Json(nullptr)},
          {"category_breakdown", category_breakdown},
          {"top_finding", top_finding},
          {"maturity_assessment", maturity_assessment},
          {"recommendations", recommendations},
          {"pricing_caveat", pricing_caveat}};
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
