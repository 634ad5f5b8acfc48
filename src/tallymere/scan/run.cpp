/*
 * Runs a scan from credentials check to stored result. run_scan() picks a single-account scan or
 * an organization sweep, and both fill the same ScanOutcome, whose finding list the later steps
 * change in place. That list is then copied into the envelope, which is written out and kept.
 * Errors before the follow-up steps, such as bad credentials, end the run; those recorded
 * afterwards make it partial. One clock reading, taken at the start, dates the whole scan.
 */
#include "tallymere/scan/run.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "tallymere/base/datetime.h"
#include "tallymere/base/log.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/rule_core.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/output/triage.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/spend_api.h"

namespace tallymere::scan {
namespace {

namespace aws = providers::aws;
// Under the name `tallymere scan` has always logged with.
const base::Logger logger("tallymere.cli.scan");

// "rule×region steps done" on standard error, only when it is a terminal.
class ProgressDisplay {
 public:
  // The total is empty for an organization sweep, where the number of steps is not known
  // beforehand; the display then shows "[7]" instead of "[7/26]".
  explicit ProgressDisplay(std::optional<std::size_t> total)
      : total_(total), enabled_(isatty(2) != 0) {}
  ~ProgressDisplay() {
    if (enabled_) base::show_stderr_status("");
  }
  void step(const std::string& rule_id, const std::string& region) {
    if (!enabled_) return;
    // Counting and drawing share the lock, so calls from several threads cannot show their counts
    // out of order.
    std::lock_guard lock(mutex_);
    ++done_;
    std::string count = std::to_string(done_) + (total_ ? "/" + std::to_string(*total_) : "");
    base::show_stderr_status("[" + count + "] " + rule_id + " in " + region);
  }

 private:
  std::optional<std::size_t> total_;
  bool enabled_;
  std::mutex mutex_;
  std::size_t done_ = 0;
};

// What either kind of scan hands to the envelope.
struct ScanOutcome {
  core::FindingList findings;
  std::vector<aws::RuleFailure> failed_rules;
  std::vector<std::string> regions;
  std::optional<std::vector<output::AccountSummary>> account_summaries;
  std::vector<aws::FailedAccount> failed_accounts;
};

core::ScanOptions scan_options(const ScanRequest& request, const base::DateTime& scan_time) {
  core::ScanOptions options;
  options.scan_time = scan_time;
  // A key is added only when the request sets the value, so its absence means "not asked for".
  if (request.lookback_days) options.extras["lookback_days"] = *request.lookback_days;
  if (request.thresholds) options.extras["thresholds"] = *request.thresholds;
  return options;
}

// STS GetCallerIdentity needs no permission: when it fails, the credentials are the problem,
// and the scan stops with that error instead of a failure per rule.
std::string caller_account(const aws::SafeSession& session) {
  Json identity = session.client("sts")->call("get_caller_identity");
  return identity.at("Account").get<std::string>();
}

ScanOutcome scan_account(const ScanRequest& request, const aws::SafeSession& session,
                         const std::vector<aws::RulePtr>& rules,
                         const pricing::CostEstimator* estimator,
                         const exemptions::ExemptionChecker* checker, core::ScanOptions options) {
  aws::AWSScanner scanner(session, rules, estimator, checker, request.tenant);
  std::vector<std::string> regions =
      request.regions.empty() ? scanner.discover_regions() : request.regions;
  // Narrowed before the total is computed and the scan starts, so skipped regions count in
  // neither.
  if (request.skip_empty_regions) regions = scanner.regions_with_resources(regions);
  std::size_t global =
      std::count_if(rules.begin(), rules.end(), [](const auto& r) { return r->is_global(); });
  // Global rules count once and the others once per region: 10 rules, 2 of them global, over 3
  // regions give 2 + 3 * 8 = 26 steps.
  ProgressDisplay progress(global + regions.size() * (rules.size() - global));
  auto result = scanner.scan_with_status(
      regions,
      [&](const std::string& rule, const std::string& region) { progress.step(rule, region); },
      options);
  // `regions` is the list really scanned, after discovery and narrowing, and the CUR and ingestion
  // steps work from this outcome. The empty summaries mark a single-account scan.
  return {std::move(result.findings),
          std::move(result.failed_rules),
          std::move(regions),
          std::nullopt,
          {}};
}

ScanOutcome scan_organization(const ScanRequest& request, const aws::SafeSession& session,
                              const std::vector<aws::RulePtr>& rules,
                              const pricing::CostEstimator* estimator,
                              const exemptions::ExemptionChecker* checker,
                              const core::ScanOptions& options, base::Console& console) {
  const OrgSweep& org = *request.org;
  aws::MultiAccountScanner::Options sweep_options;
  sweep_options.cost_estimator = estimator;
  sweep_options.exemption_checker = checker;
  sweep_options.tenant_id = request.tenant;
  sweep_options.exclude_accounts = org.exclude_accounts;
  sweep_options.external_id = org.external_id;
  sweep_options.max_workers = org.max_workers;
  sweep_options.console = &console;
  aws::MultiAccountScanner sweep(session, org.role_name, rules, sweep_options);
  ProgressDisplay progress(std::nullopt);
  // Left empty when the request names no regions, which lets each account find its own.
  std::optional<std::vector<std::string>> regions;
  if (!request.regions.empty()) regions = request.regions;
  auto result = sweep.scan(
      regions,
      [&](const std::string& rule, const std::string& region) { progress.step(rule, region); },
      options);

  // The summaries start as an empty list rather than nullopt, because the loop below dereferences
  // them; a sweep without accounts thus still yields a list.
  ScanOutcome outcome{std::move(result.findings), std::move(result.failed_rules), request.regions,
                      std::vector<output::AccountSummary>{}, std::move(result.failed_accounts)};
  for (const auto& account : result.account_results)
    outcome.account_summaries->push_back({{"account_id", account.account_id},
                                          {"account_name", account.account_name},
                                          {"finding_count", account.finding_count},
                                          {"monthly_waste_usd", account.monthly_waste_usd}});
  if (outcome.regions.empty()) {
    // Each account found its own regions: list the ones the scan reached.
    std::set<std::string> seen;
    // The set drops duplicates and sorts the names, so the list does not depend on the order in
    // which accounts finished.
    for (const auto& f : outcome.findings) seen.insert(f->region);
    for (const auto& f : outcome.failed_rules) seen.insert(f.region);
    outcome.regions.assign(seen.begin(), seen.end());
  }
  return outcome;
}

// Asks each finding's rule for a proposal where the finding has none.
void add_remediations(core::FindingList& findings, const std::vector<aws::RulePtr>& rules) {
  std::map<std::string, const core::BaseRule*> by_id;
  for (const auto& rule : rules) by_id[rule->rule_id()] = rule.get();
  for (auto& finding : findings) {
    auto rule = by_id.find(finding->rule_id);
    // A proposal already present is kept. The second test guards the use of rule->second below, as
    // a finding may carry an id that none of these rules has.
    if (finding->remediation || rule == by_id.end()) continue;
    try {
      finding->remediation =
          core::stamp_proposal_headers(rule->second->generate_remediation(*finding));
    } catch (const std::exception& e) {
      logger.warning("No remediation for %s (%s): %s", finding->resource_id, finding->rule_id,
                     e.what());
    }
  }
}

// Waste as a share of the monthly spend, to one decimal; none without spend.
std::optional<double> spend_share(double monthly_waste, std::optional<double> monthly_spend) {
  // Zero spend would divide by zero and a negative total would give a senseless share. Otherwise
  // waste of 250 against spend of 2000 gives 12.5.
  if (!monthly_spend || *monthly_spend <= 0) return std::nullopt;
  return base::round_to(monthly_waste / *monthly_spend * 100.0, 1);
}

// The last 30 days' spend from Cost Explorer, scaled to a 30.44-day month.
std::optional<double> cost_explorer_spend(const aws::SafeSession& session) {
  try {
    aws::CostExplorerClient ce(session);
    auto [start, end] = aws::CostExplorerClient::make_date_range(30);
    // A 30-day total of 3000 becomes 3000 / 30 * 30.44 = 3044, so that it compares with monthly
    // waste.
    return ce.get_total_monthly_spend(start, end) / 30.0 * 30.44;
  } catch (const std::exception& e) {
    logger.warning("Could not read the account's spend from Cost Explorer: %s", e.what());
    return std::nullopt;
  }
}

output::ScanEnvelope build_envelope(const ScanRequest& request, ScanOutcome& outcome,
                                    const base::DateTime& scan_time) {
  output::ScanEnvelope envelope;
  envelope.tenant_id = request.tenant;
  envelope.regions = outcome.regions;
  envelope.scan_profile = request.scan_profile;
  envelope.scanned_at = scan_time.isoformat();
  // The share of the price still paid: a discount of 0.2 gives 0.8.
  envelope.discount_factor = 1.0 - request.discount;
  envelope.findings = outcome.findings;
  for (const auto& failure : outcome.failed_rules)
    envelope.failed_rules.push_back(failure.to_dict());
  envelope.account_summaries = outcome.account_summaries;
  if (request.org) {
    // Set to an array for every organization sweep, even an empty one, and left unset for a single
    // account.
    envelope.failed_accounts = Json::array();
    for (const auto& a : outcome.failed_accounts)
      envelope.failed_accounts->push_back(
          {{"account_id", a.account_id}, {"account_name", a.account_name}, {"error", a.error}});
  }
  // Needs the findings in the envelope first; run_scan() reads the monthly waste total after this
  // returns.
  output::summarise_findings(envelope);
  return envelope;
}

}  // namespace

bool ScanRun::partial() const {
  // The findings play no part: a scan that finds waste but has no failures is complete.
  return !failed_rules.empty() || !failed_accounts.empty() || !failed_steps.empty();
}

ScanRun run_scan(const ScanRequest& request, const aws::SafeSession& session,
                 const std::vector<aws::RulePtr>& rules, const WriteOutput& write_output,
                 base::Console& console) {
  const base::DateTime scan_time = base::DateTime::now_utc();
  core::ScanOptions options = scan_options(request, scan_time);
  // Called for a sweep too, where the account id goes unused, because it stops the run early on
  // bad credentials.
  const std::string account = caller_account(session);
  const auto estimator = pricing::CostEstimator::with_default_snapshot(request.discount);
  if (const auto& snapshot = estimator->snapshot()) snapshot->warn_if_stale(scan_time);
  const exemptions::ExemptionChecker checker(request.exempt_tag);

  ScanOutcome outcome;
  if (request.org) {
    outcome =
        scan_organization(request, session, rules, estimator.get(), &checker, options, console);
  } else {
    // Only set here; in a sweep the options span many accounts, so no single id fits.
    options.account_id = account;
    outcome = scan_account(request, session, rules, estimator.get(), &checker, options);
  }
  // After the scan, in this order: the steps that finish the findings (proposals, AWS's own
  // recommendations merged in, actual costs from the CUR), then the ranking of the finished
  // findings (priority from their final amounts, drift against the store's previous scan,
  // read before this scan is stored), the envelope, the output, then the steps that keep the
  // finished scan. Every step the user asked for runs through `failed`: one that fails leaves
  // the output written and the scan partial.
  FailedSteps failed;
  // Comes before the merge, so the rules are asked only about their own findings.
  if (request.remediation) add_remediations(outcome.findings, rules);
  add_native_findings(request.native, session, request.tenant, outcome.regions, outcome.findings,
                      failed);
  std::optional<double> monthly_spend;
  // When a CUR is given, Cost Explorer is not consulted, even if the CUR yields no spend; the
  // percentage is then left out.
  if (request.cur)
    monthly_spend = enrich_with_cur(*request.cur, session, request.lookback_days.value_or(30),
                                    request.spend_context, outcome.findings, failed);
  else if (request.spend_context)
    monthly_spend = cost_explorer_spend(session);
  output::assign_priority(outcome.findings);
  if (request.keep.db)
    mark_drift_from_store(*request.keep.db, request.tenant, outcome.findings, failed);
  // Copies the finding list and computes the summary, so changes to amounts or to the list must
  // come before this.
  output::ScanEnvelope envelope = build_envelope(request, outcome, scan_time);
  if (request.spend_context)
    envelope.spend_context_pct = spend_share(envelope.total_monthly_waste_usd, monthly_spend);
  // If this throws, the error leaves run_scan() and the scan is not stored, so it cannot become
  // the baseline for the next drift.
  write_output(envelope);
  keep_scan(request.keep, session, envelope, scan_time, failed, console);
  // The failures are read after keep_scan(), so a failed store or archive also makes the run
  // partial.
  return {std::move(envelope), std::move(outcome.failed_rules), std::move(outcome.failed_accounts),
          failed.failures()};
}

}  // namespace tallymere::scan
