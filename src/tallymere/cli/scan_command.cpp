#include "tallymere/cli/scan_command.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/log.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/cost_data_steps.h"
#include "tallymere/cli/failed_steps.h"
#include "tallymere/cli/scan_keeping.h"
#include "tallymere/core/preview.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/iam/permission_template.h"
#include "tallymere/output/formatters.h"
#include "tallymere/output/triage.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/org_sweep.h"
#include "tallymere/providers/aws/spend_api.h"
#include "tallymere/providers/aws/wire/wire_session.h"
#include "tallymere/rules/registry.h"

namespace tallymere::cli {
namespace {

namespace aws = providers::aws;
const base::Logger logger("tallymere.cli.scan");

// Bad input: reported with the usage exit status, before any AWS call.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

// "rule×region steps done" on standard error, only when it is a terminal.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(std::optional<std::size_t> total)
      : total_(total), enabled_(isatty(2) != 0) {}
  ~ProgressDisplay() {
    if (enabled_) base::show_stderr_status("");
  }
  void step(const std::string& rule_id, const std::string& region) {
    if (!enabled_) return;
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

std::vector<aws::RulePtr> select_rules(const ScanSettings& settings) {
  std::vector<aws::RulePtr> selected;
  try {
    if (settings.rules.empty())
      selected = rules::resolve_rules();
    else
      selected = rules::resolve_rules(settings.rules);
  } catch (const LookupError& e) {
    throw UsageError(e.what());
  }
  if (settings.exclude_rules.empty()) return selected;
  const auto installed = rules::resolve_rules();
  for (const auto& id : settings.exclude_rules)
    if (std::none_of(installed.begin(), installed.end(),
                     [&](const auto& r) { return r->rule_id() == id; }))
      throw UsageError("Unknown rule identifier in --exclude-rules: " + id);
  std::erase_if(selected, [&](const aws::RulePtr& rule) {
    return std::find(settings.exclude_rules.begin(), settings.exclude_rules.end(),
                     rule->rule_id()) != settings.exclude_rules.end();
  });
  return selected;
}

std::optional<CurTable> cur_table_of(const ScanSettings& settings) {
  if (!settings.cur_table) return std::nullopt;
  return CurTable{*settings.cur_database, *settings.cur_table, settings.cur_output_location,
                  settings.cur_region.value_or("us-east-1")};
}

NativeSources native_sources_of(const ScanSettings& settings) {
  return {settings.compute_optimizer, settings.cost_optimization_hub,
          settings.hub_max_results.value_or(1000)};
}

void check_cost_data_settings(const ScanSettings& settings) {
  if (settings.cur_database.has_value() != settings.cur_table.has_value())
    throw UsageError("--cur-database and --cur-table go together: name both or neither");
  if (!settings.cur_table && (settings.cur_output_location || settings.cur_region))
    throw UsageError("--cur-output-location and --cur-region need --cur-database and --cur-table");
  if (settings.cur_region) check_region_names({*settings.cur_region});
  if (const auto table = cur_table_of(settings)) {
    try {
      check_cur_table(*table);
    } catch (const ValueError& e) {
      throw UsageError(e.what());
    }
  }
  if (settings.hub_max_results && !settings.cost_optimization_hub)
    throw UsageError("--hub-max-results needs --cost-optimization-hub");
  if (settings.hub_max_results && *settings.hub_max_results < 1)
    throw UsageError("--hub-max-results must be 1 or more");
}

KeepTargets keep_targets_of(const ScanSettings& settings) {
  return {settings.db, settings.s3_store ? settings.s3_store_bucket : std::nullopt};
}

void check_keep_targets(const ScanSettings& settings) {
  if (settings.s3_store && !settings.s3_store_bucket)
    throw UsageError("--s3-store needs --s3-store-bucket NAME");
  if (settings.s3_store_bucket && !settings.s3_store)
    throw UsageError("--s3-store-bucket needs --s3-store");
  try {
    if (settings.db) check_db_path(*settings.db, DbUse::keep);
    if (settings.s3_store_bucket) check_bucket_name(*settings.s3_store_bucket);
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
}

// A role name as IAM takes it, after an optional path ("scanners/TallyMereReadOnly").
bool is_role_reference(const std::string& role) {
  const auto path = base::split(role, '/');
  return std::all_of(
             path.begin(), path.end() - 1,
             [](const std::string& part) { return !part.empty() && iam::is_role_name(part); }) &&
         iam::is_role_name(path.back());
}

// The options of an organisation scan, which go to STS: only with --org, and in the forms
// `iam-policy` takes for the same names.
void check_org_settings(const ScanSettings& settings) {
  if (!settings.org) {
    const std::pair<bool, const char*> org_options[] = {
        {settings.role_name.has_value(), "--role-name"},
        {settings.external_id.has_value(), "--external-id"},
        {!settings.exclude_accounts.empty(), "--exclude-account"},
        {settings.max_workers.has_value(), "--max-workers"}};
    for (const auto& [given, option] : org_options)
      if (given) throw UsageError(std::string(option) + " needs --org");
    return;
  }
  if (settings.dry_run)
    throw UsageError(
        "A dry run of --org cannot count the Organization's accounts without calling AWS: plan "
        "it with tallymere plan --region R --accounts N");
  if (settings.role_name && !is_role_reference(*settings.role_name))
    throw UsageError("Not a role name: '" + *settings.role_name +
                     "' (1 to 64 letters, digits or characters of \"+=,.@_-\", after an "
                     "optional path such as scanners/)");
  for (const auto& account : settings.exclude_accounts)
    if (!iam::is_account_id(account))
      throw UsageError("Not an account id in --exclude-account: '" + account + "' (12 digits)");
  if (settings.max_workers && *settings.max_workers < 1)
    throw UsageError("--max-workers must be 1 or more");
  if (settings.external_id && settings.external_id->empty())
    report_warning("--external-id is empty: member roles are assumed without an external ID");
}

void check_settings(const ScanSettings& settings) {
  check_region_names(settings.regions);
  check_tenant_id(settings.tenant);
  if (!(settings.discount >= 0.0 && settings.discount < 1.0))
    throw UsageError("--discount must be a fraction from 0 up to (not including) 1, such as 0.15");
  if (settings.lookback_days && *settings.lookback_days < 1)
    throw UsageError("--lookback-days must be 1 or more");
  check_org_settings(settings);
  if (settings.org && settings.skip_empty_regions)
    throw UsageError(
        "--skip-empty-regions works on single-account scans only; leave it out with --org");
  if (settings.output) check_output_path(*settings.output);
  check_cost_data_settings(settings);
  check_keep_targets(settings);
}

core::ScanOptions scan_options(const ScanSettings& settings, const base::DateTime& scan_time) {
  core::ScanOptions options;
  options.scan_time = scan_time;
  if (settings.lookback_days) options.extras["lookback_days"] = *settings.lookback_days;
  if (settings.thresholds_file)
    options.extras["thresholds"] = read_thresholds(*settings.thresholds_file);
  return options;
}

// STS GetCallerIdentity needs no permission: when it fails, the credentials are the problem,
// and the scan stops with that error instead of a failure per rule.
std::string caller_account(const aws::SafeSession& session) {
  Json identity = session.client("sts")->call("get_caller_identity");
  return identity.at("Account").get<std::string>();
}

ScanOutcome scan_account(const ScanSettings& settings, const aws::SafeSession& session,
                         const std::vector<aws::RulePtr>& rules,
                         const pricing::CostEstimator* estimator,
                         const exemptions::ExemptionChecker* checker, core::ScanOptions options) {
  aws::AWSScanner scanner(session, rules, estimator, checker, settings.tenant);
  std::vector<std::string> regions =
      settings.regions.empty() ? scanner.discover_regions() : settings.regions;
  if (settings.skip_empty_regions) regions = scanner.regions_with_resources(regions);
  std::size_t global =
      std::count_if(rules.begin(), rules.end(), [](const auto& r) { return r->is_global(); });
  ProgressDisplay progress(global + regions.size() * (rules.size() - global));
  auto result = scanner.scan_with_status(
      regions,
      [&](const std::string& rule, const std::string& region) { progress.step(rule, region); },
      options);
  return {std::move(result.findings),
          std::move(result.failed_rules),
          std::move(regions),
          std::nullopt,
          {}};
}

ScanOutcome scan_organization(const ScanSettings& settings, const aws::SafeSession& session,
                              const std::vector<aws::RulePtr>& rules,
                              const pricing::CostEstimator* estimator,
                              const exemptions::ExemptionChecker* checker,
                              const core::ScanOptions& options) {
  aws::MultiAccountScanner::Options sweep_options;
  sweep_options.cost_estimator = estimator;
  sweep_options.exemption_checker = checker;
  sweep_options.tenant_id = settings.tenant;
  sweep_options.exclude_accounts = settings.exclude_accounts;
  sweep_options.external_id = settings.external_id;
  sweep_options.max_workers = settings.max_workers.value_or(5);
  sweep_options.console = &err_console();
  aws::MultiAccountScanner sweep(session, settings.role_name.value_or(iam::DEFAULT_ROLE_NAME),
                                 rules, sweep_options);
  ProgressDisplay progress(std::nullopt);
  std::optional<std::vector<std::string>> regions;
  if (!settings.regions.empty()) regions = settings.regions;
  auto result = sweep.scan(
      regions,
      [&](const std::string& rule, const std::string& region) { progress.step(rule, region); },
      options);

  ScanOutcome outcome{std::move(result.findings), std::move(result.failed_rules), settings.regions,
                      std::vector<output::AccountSummary>{}, std::move(result.failed_accounts)};
  for (const auto& account : result.account_results)
    outcome.account_summaries->push_back({{"account_id", account.account_id},
                                          {"account_name", account.account_name},
                                          {"finding_count", account.finding_count},
                                          {"monthly_waste_usd", account.monthly_waste_usd}});
  if (outcome.regions.empty()) {
    // Each account found its own regions: list the ones the scan reached.
    std::set<std::string> seen;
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
  if (!monthly_spend || *monthly_spend <= 0) return std::nullopt;
  return base::round_to(monthly_waste / *monthly_spend * 100.0, 1);
}

// The last 30 days' spend from Cost Explorer, scaled to a 30.44-day month.
std::optional<double> cost_explorer_spend(const aws::SafeSession& session) {
  try {
    aws::CostExplorerClient ce(session);
    auto [start, end] = aws::CostExplorerClient::make_date_range(30);
    return ce.get_total_monthly_spend(start, end) / 30.0 * 30.44;
  } catch (const std::exception& e) {
    logger.warning("Could not read the account's spend from Cost Explorer: %s", e.what());
    return std::nullopt;
  }
}

output::ScanEnvelope build_envelope(const ScanSettings& settings, ScanOutcome& outcome,
                                    const base::DateTime& scan_time) {
  output::ScanEnvelope envelope;
  envelope.tenant_id = settings.tenant;
  envelope.regions = outcome.regions;
  envelope.scan_profile = settings.scan_profile;
  envelope.scanned_at = scan_time.isoformat();
  envelope.discount_factor = 1.0 - settings.discount;
  envelope.findings = outcome.findings;
  for (const auto& failure : outcome.failed_rules)
    envelope.failed_rules.push_back(failure.to_dict());
  envelope.account_summaries = outcome.account_summaries;
  if (settings.org) {
    envelope.failed_accounts = Json::array();
    for (const auto& a : outcome.failed_accounts)
      envelope.failed_accounts->push_back(
          {{"account_id", a.account_id}, {"account_name", a.account_name}, {"error", a.error}});
  }
  output::summarise_findings(envelope);
  return envelope;
}

// "Rule R failed in REGION: error", the error's further lines (the permission hint) indented
// below it, so no text of the error can print as a line of its own.
void print_rule_failure(const aws::RuleFailure& failure) {
  const auto lines = base::split(failure.error, '\n');
  err_console().print("[warning]Rule " + base::escape_markup(failure.rule_id) + " failed in " +
                      base::escape_markup(failure.region) + ":[/warning] " +
                      base::escape_markup(lines.front()));
  for (std::size_t i = 1; i < lines.size(); ++i)
    err_console().print("  " + base::escape_markup(base::trim(lines[i])));
}

// "N things", the noun in the singular for one.
std::string count_of(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The line that ends a scan on a terminal: what it found, what failed and where the output
// went.
std::string scan_summary(const ScanSettings& settings, const output::ScanEnvelope& envelope,
                         const ScanOutcome& outcome, const FailedSteps& failed, bool partial) {
  std::string line =
      partial ? "[warning]Scan partial:[/warning] " : "[success]Scan complete:[/success] ";
  line += count_of(envelope.findings.size(), "finding") + ", $" +
          base::grouped(envelope.total_monthly_waste_usd, 2) + "/month of waste, " +
          count_of(outcome.failed_rules.size(), "failed rule run");
  if (settings.org) line += ", " + count_of(outcome.failed_accounts.size(), "failed account");
  if (failed.any())
    line += ", " + count_of(failed.failures().size(), "failed step") + " after the scan";
  return line + "; " + base::ascii_upper(settings.format) + " " +
         base::escape_markup(output_place(settings.output));
}

int scan(const ScanSettings& settings, const std::vector<aws::RulePtr>& rules) {
  const base::DateTime scan_time = base::DateTime::now_utc();
  core::ScanOptions options = scan_options(settings, scan_time);
  aws::SafeSession session(aws::wire::make_session(settings.profile));
  const std::string account = caller_account(session);
  const auto estimator = pricing::CostEstimator::with_default_snapshot(settings.discount);
  if (const auto& snapshot = estimator->snapshot()) snapshot->warn_if_stale(scan_time);
  const exemptions::ExemptionChecker checker(settings.exempt_tag);

  ScanOutcome outcome;
  if (settings.org) {
    outcome = scan_organization(settings, session, rules, estimator.get(), &checker, options);
  } else {
    options.account_id = account;
    outcome = scan_account(settings, session, rules, estimator.get(), &checker, options);
  }
  // After the scan, in this order: the steps that finish the findings (proposals, AWS's own
  // recommendations merged in, actual costs from the CUR), then the ranking of the finished
  // findings (priority from their final amounts, drift against the store's previous scan,
  // read before this scan is stored), the envelope, the output, then the steps that keep the
  // finished scan. Every step the user asked for runs through `failed`: one that fails leaves
  // the output written, is named at the end and makes the status partial.
  FailedSteps failed;
  if (settings.remediation) add_remediations(outcome.findings, rules);
  add_native_findings(native_sources_of(settings), session, settings.tenant, outcome.regions,
                      outcome.findings, failed);
  std::optional<double> monthly_spend;
  if (const auto table = cur_table_of(settings))
    monthly_spend = enrich_with_cur(*table, session, settings.lookback_days.value_or(30),
                                    settings.spend_context, outcome.findings, failed);
  else if (settings.spend_context)
    monthly_spend = cost_explorer_spend(session);
  output::assign_priority(outcome.findings);
  if (settings.db) mark_drift_from_store(*settings.db, settings.tenant, outcome.findings, failed);
  output::ScanEnvelope envelope = build_envelope(settings, outcome, scan_time);
  if (settings.spend_context)
    envelope.spend_context_pct = spend_share(envelope.total_monthly_waste_usd, monthly_spend);
  write_output(settings.output, output::get_formatter(settings.format)->format(envelope));
  keep_scan(keep_targets_of(settings), session, envelope, scan_time, failed);

  for (const auto& failure : outcome.failed_rules) print_rule_failure(failure);
  failed.print(err_console());
  const bool partial =
      !outcome.failed_rules.empty() || !outcome.failed_accounts.empty() || failed.any();
  tell_terminal(scan_summary(settings, envelope, outcome, failed, partial));
  return partial ? kExitPartial : kExitOk;
}

// A setting no rule reads is most likely misspelt: the scan goes on, and says so once.
void warn_unread_thresholds(const std::string& path) {
  for (const auto& unread : rules::unread_thresholds(read_thresholds(path)))
    err_console().print("[warning]Warning:[/warning] " + base::escape_markup(path + ": " + unread));
}

}  // namespace

void write_output(const std::optional<std::string>& path, const std::string& text) {
  if (!path) {
    print_out(text);
    return;
  }
  base::write_file_atomically(*path, text);
}

void check_region_names(const std::vector<std::string>& regions) {
  static const std::regex region_name("[a-z]{2}(-[a-z]+)+-[0-9]+");
  for (const auto& region : regions)
    if (!std::regex_match(region, region_name))
      throw UsageError("Not a region name: '" + region + "' (expected a name such as us-east-1)");
}

void check_tenant_id(const std::string& tenant) {
  try {
    core::require_tenant_id(tenant);
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
}

void check_output_path(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  if (fs::is_directory(target, ec))
    throw UsageError("Cannot write the output to " + path + ": it is a directory");
  const bool exists = fs::exists(target, ec);
  if (exists && access(path.c_str(), W_OK) != 0)
    throw UsageError("Cannot write the output to " + path + ": permission denied");
  if (exists && !fs::is_regular_file(target, ec)) return;  // a device or pipe, written directly
  // A report is written beside its final name and renamed into place: the folder must take it.
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec))
    throw UsageError("Cannot write the output to " + path + ": no folder " + folder.string());
  if (access(folder.c_str(), W_OK) != 0)
    throw UsageError("Cannot write the output to " + path + ": the folder is not writable");
}

Json read_thresholds(const std::string& path) {
  const auto text = base::read_file(path);
  if (!text) throw UsageError("Cannot read the thresholds file " + path);
  Json thresholds;
  try {
    thresholds = base::parse_json(*text);
  } catch (const std::exception& e) {
    throw UsageError("The thresholds file " + path + " is not valid JSON: " + e.what());
  }
  if (!thresholds.is_object())
    throw UsageError("The thresholds file " + path +
                     " must hold an object keyed by rule identifier");
  for (const auto& [rule_id, values] : thresholds.items())
    if (!values.is_object())
      throw UsageError("The thresholds of " + rule_id + " in " + path +
                       " must be an object of settings");
  return thresholds;
}

int run_scan(const ScanSettings& given) {
  ScanSettings settings = given;
  // A region named twice is scanned once: its findings would otherwise count twice.
  settings.regions.clear();
  for (const auto& region : given.regions)
    if (std::find(settings.regions.begin(), settings.regions.end(), region) ==
        settings.regions.end())
      settings.regions.push_back(region);
  std::vector<aws::RulePtr> rules;
  try {
    check_settings(settings);
    rules = select_rules(settings);
    if (settings.thresholds_file) warn_unread_thresholds(*settings.thresholds_file);
  } catch (const UsageError& e) {
    report_error(e.what());
    return kExitUsage;
  }
  if (settings.dry_run) {
    if (settings.regions.empty()) {
      report_error(needs_named_regions("A dry run"));
      return kExitUsage;
    }
    if (base::ascii_lower(settings.format) != "json")
      report_warning("--format " + settings.format +
                     " is ignored: a dry run prints its plan as JSON");
    const std::string plan =
        core::preview_plan_json(rules, settings.regions, {}, settings.scan_profile);
    try {
      write_output(settings.output, plan + "\n");
    } catch (const std::exception& e) {
      report_error(e.what());
      return kExitFailed;
    }
    return kExitOk;
  }
  try {
    return scan(settings, rules);
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

void add_scan_command(CLI::App& app) {
  auto settings = std::make_shared<ScanSettings>();
  auto* cmd = app.add_subcommand("scan", "Scan an account (or an Organization) for cost waste");
  cmd->footer(
      "Exit status: 0 complete, 1 failed (nothing written), 2 bad usage, 3 partial (some rules, "
      "accounts or asked-for steps after the scan failed; the output is written and names "
      "them).");
  cmd->add_option("--profile", settings->profile,
                  "AWS profile of the shared config and credentials files");
  cmd->add_option("--region", settings->regions,
                  "Regions to scan (comma-separated or repeated; default: every enabled region)")
      ->delimiter(',');
  cmd->add_flag("--skip-empty-regions", settings->skip_empty_regions,
                "Skip regions where the tagging API lists no resource (untagged resources are not "
                "seen by this probe)");
  cmd->add_option("--rules", settings->rules,
                  "Rule identifiers to run (comma-separated; default: all)")
      ->delimiter(',');
  cmd->add_option("--exclude-rules", settings->exclude_rules,
                  "Rule identifiers to leave out (comma-separated)")
      ->delimiter(',');
  cmd->add_option("--lookback-days", settings->lookback_days,
                  "Days of metrics and costs the rules look back over");
  cmd->add_option("--thresholds", settings->thresholds_file,
                  "JSON file of per-rule settings (tallymere rules lists them): {\"AWS-EC2-001\": "
                  "{\"idle_days\": 14}}");
  cmd->add_option("--discount", settings->discount,
                  "Your discount off AWS list prices, as a fraction (0.15 = 15%)")
      ->capture_default_str();
  cmd->add_option("--exempt-tag", settings->exempt_tag,
                  "Tag whose ISO date exempts a resource until then")
      ->capture_default_str();
  cmd->add_option("--tenant", settings->tenant, "Tenant the findings belong to")
      ->capture_default_str();
  cmd->add_flag("--org", settings->org, "Scan every active account of the AWS Organization");
  cmd->add_option("--role-name", settings->role_name,
                  "Role assumed in member accounts (--org; default TallyMereReadOnly)");
  cmd->add_option("--external-id", settings->external_id,
                  "External ID sent when assuming member roles (--org)");
  cmd->add_option("--exclude-account", settings->exclude_accounts,
                  "Account ids to leave out (--org; comma-separated or repeated)")
      ->delimiter(',');
  cmd->add_option("--max-workers", settings->max_workers,
                  "Accounts scanned at once (--org; default 5)");
  cmd->add_option("--format", settings->format, "Output format")
      ->check(CLI::IsMember({"json", "csv", "ndjson"}, CLI::ignore_case))
      ->capture_default_str();
  add_output_option(cmd, settings->output);
  cmd->add_option("--scan-profile", settings->scan_profile,
                  "Name of the scan profile recorded in the output and the plan")
      ->check(CLI::IsMember({"quick", "deep", "audit"}))
      ->capture_default_str();
  cmd->add_flag("--dry-run", settings->dry_run,
                "Print the AWS calls the scan would make, and make none");
  cmd->add_flag("--remediation", settings->remediation,
                "Attach a proposed fix to every finding (never run)");
  cmd->add_flag("--spend-context", settings->spend_context,
                "Also read the last 30 days' spend from Cost Explorer (one billable request)");
  cmd->add_option("--cur-database", settings->cur_database,
                  "Athena database of the Cost and Usage Report table (with --cur-table)");
  cmd->add_option("--cur-table", settings->cur_table,
                  "Cost and Usage Report table: price idle and orphaned findings at their actual "
                  "cost");
  cmd->add_option("--cur-output-location", settings->cur_output_location,
                  "S3 location for Athena's query results (s3://bucket/prefix/); default: the "
                  "workgroup's");
  cmd->add_option("--cur-region", settings->cur_region,
                  "Region of the Athena database (default us-east-1)");
  cmd->add_flag("--compute-optimizer", settings->compute_optimizer,
                "Add AWS Compute Optimizer's rightsizing recommendations in the scanned regions");
  cmd->add_flag("--cost-optimization-hub", settings->cost_optimization_hub,
                "Add AWS Cost Optimization Hub's recommendations");
  cmd->add_option("--hub-max-results", settings->hub_max_results,
                  "Stop reading Cost Optimization Hub after this many recommendations (default "
                  "1000)");
  cmd->add_option("--db", settings->db,
                  "SQLite findings store to keep the scan in (created when missing; see "
                  "'tallymere store')");
  cmd->add_flag("--s3-store", settings->s3_store,
                "Archive the scan in S3 under its tenant (see 'tallymere archive')");
  cmd->add_option("--s3-store-bucket", settings->s3_store_bucket,
                  "Bucket of the S3 archive (with --s3-store)");
  cmd->callback([settings] {
    if (int status = run_scan(*settings); status != kExitOk) throw CommandExit{status};
  });
}

}  // namespace tallymere::cli
