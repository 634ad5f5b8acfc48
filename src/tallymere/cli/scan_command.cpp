/*
 * Checks the settings of a scan, runs it, and reports what it found and what failed. run_scan
 * removes repeated regions, validates the options and picks the rules; it then either prints a
 * plan for a dry run or builds a request, opens an AWS session and writes the results through a
 * formatter. Bad input is thrown as UsageError and ends with the usage status before a session
 * exists, while later errors give the failed status. The helpers that build the request
 * dereference optional settings, so the checks must come first. The output, path, region and
 * threshold functions are visible to other commands.
 */
#include "tallymere/cli/scan_command.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/core/preview.h"
#include "tallymere/iam/permission_template.h"
#include "tallymere/output/formatters.h"
#include "tallymere/providers/aws/wire/wire_session.h"
#include "tallymere/rules/registry.h"
#include "tallymere/scan/run.h"
#include "tallymere/store/scan_archive.h"

namespace tallymere::cli {
namespace {

namespace aws = providers::aws;

// Bad input: reported with the usage exit status, before any AWS call.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Starts from the named rules, or all of them when none are named, and then takes the excluded
// ones away. An unknown identifier in either list is an error, so a typing mistake cannot quietly
// change what is scanned.
std::vector<aws::RulePtr> select_rules(const ScanSettings& settings) {
  std::vector<aws::RulePtr> selected;
  try {
    if (settings.rules.empty())
      selected = rules::resolve_rules();
    else
      selected = rules::resolve_rules(settings.rules);
  } catch (const LookupError& e) {
    // Rethrown as UsageError because run_scan turns only that type into the usage status at this
    // stage.
    throw UsageError(e.what());
  }
  if (settings.exclude_rules.empty()) return selected;
  // Exclusions are checked against all installed rules, not the selected ones: leaving out a rule
  // that --rules did not pick is accepted and changes nothing, while an identifier no module knows
  // is refused.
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

// Gives nothing when no table is named. When one is, the database is dereferenced without a test,
// so the check that the two options come together must have passed first.
std::optional<scan::CurTable> cur_table_of(const ScanSettings& settings) {
  if (!settings.cur_table) return std::nullopt;
  return scan::CurTable{*settings.cur_database, *settings.cur_table, settings.cur_output_location,
                        settings.cur_region.value_or("us-east-1")};
}

// The limit falls back to 1000 whether or not the hub is switched on; the flag beside it decides
// whether the hub is asked at all.
scan::NativeSources native_sources_of(const ScanSettings& settings) {
  return {settings.compute_optimizer, settings.cost_optimization_hub,
          settings.hub_max_results.value_or(1000)};
}

void check_cur_table(const scan::CurTable& table) {
  static const std::regex plain_name("[A-Za-z0-9_]+");
  static const std::regex s3_uri("s3://[^/\\s]+(/\\S*)?");
  if (table.database.empty()) throw UsageError("--cur-database must not be empty");
  if (!std::regex_match(table.table, plain_name))
    throw UsageError("Not a CUR table name: '" + table.table + "' (letters, digits and '_' only)");
  if (table.output_location && !std::regex_match(*table.output_location, s3_uri))
    throw UsageError(
        "--cur-output-location must be an S3 URI such as s3://bucket/athena-results/, "
        "got '" +
        *table.output_location + "'");
}

void check_cost_data_settings(const ScanSettings& settings) {
  // Unequal has_value results mean exactly one of the two was given. This test must stay ahead of
  // the cur_table_of call below, which reads the database whenever a table is set.
  if (settings.cur_database.has_value() != settings.cur_table.has_value())
    throw UsageError("--cur-database and --cur-table go together: name both or neither");
  if (!settings.cur_table && (settings.cur_output_location || settings.cur_region))
    throw UsageError("--cur-output-location and --cur-region need --cur-database and --cur-table");
  // The region is wrapped in a one-element list to go through the same check as --region.
  if (settings.cur_region) check_region_names({*settings.cur_region});
  if (const auto table = cur_table_of(settings)) check_cur_table(*table);
  // A limit without the hub would have no effect, so it is refused instead of being ignored.
  if (settings.hub_max_results && !settings.cost_optimization_hub)
    throw UsageError("--hub-max-results needs --cost-optimization-hub");
  if (settings.hub_max_results && *settings.hub_max_results < 1)
    throw UsageError("--hub-max-results must be 1 or more");
}

// The bucket is passed on only when --s3-store is set; otherwise the archive target stays empty.
scan::KeepTargets keep_targets_of(const ScanSettings& settings) {
  return {settings.db, settings.s3_store ? settings.s3_store_bucket : std::nullopt};
}

// The archive flag and its bucket are required together, in both directions. The store path is
// checked for keeping a scan, a use that allows the file not to exist yet.
void check_keep_targets(const ScanSettings& settings) {
  if (settings.s3_store && !settings.s3_store_bucket)
    throw UsageError("--s3-store needs --s3-store-bucket NAME");
  if (settings.s3_store_bucket && !settings.s3_store)
    throw UsageError("--s3-store-bucket needs --s3-store");
  if (settings.db) check_db_path(*settings.db, DbUse::keep);
  if (settings.s3_store_bucket) check_bucket_name(*settings.s3_store_bucket);
}

// A role name as IAM takes it, after an optional path ("scanners/TallyMereReadOnly").
bool is_role_reference(const std::string& role) {
  const auto path = base::split(role, '/');
  // The last part is the role name and the parts before it form the path. For
  // "scanners/TallyMereReadOnly", all_of tests "scanners" and the final call tests
  // "TallyMereReadOnly". Without a slash the range before the last part is empty, all_of is true,
  // and only the name counts.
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
    // The first option given, in the order of the table, is the one named in the message. The
    // function then returns, since the checks below apply to organisation scans only.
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
  // An empty external ID is allowed, so this is a warning and the scan goes on. It tells apart
  // "--external-id" with an empty value from the option left out.
  if (settings.external_id && settings.external_id->empty())
    report_warning("--external-id is empty: member roles are assumed without an external ID");
}

// Stops at the first problem, so one message is shown per run. It makes no change to the settings;
// request_of and the helpers it calls rely on these checks having passed.
void check_settings(const ScanSettings& settings) {
  check_region_names(settings.regions);
  check_tenant_id(settings.tenant);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well. 0 and 0.15 pass; 1 does not, as it would bring prices down to nothing.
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

// The scan the settings ask for; the thresholds file is read here (checked before).
scan::ScanRequest request_of(const ScanSettings& settings) {
  scan::ScanRequest request;
  request.regions = settings.regions;
  request.skip_empty_regions = settings.skip_empty_regions;
  request.lookback_days = settings.lookback_days;
  // The file is read again here, after the early check. If it has changed or vanished in between,
  // the error comes from scan_and_report and gives the failed status, not the usage one.
  if (settings.thresholds_file) request.thresholds = read_thresholds(*settings.thresholds_file);
  request.discount = settings.discount;
  request.exempt_tag = settings.exempt_tag;
  request.tenant = settings.tenant;
  request.scan_profile = settings.scan_profile;
  // The organisation part is set only with --org and stays empty for a single account. Its
  // defaults are filled in here: the standard role name and 5 accounts at once.
  if (settings.org)
    request.org =
        scan::OrgSweep{settings.role_name.value_or(iam::DEFAULT_ROLE_NAME), settings.external_id,
                       settings.exclude_accounts, settings.max_workers.value_or(5)};
  request.remediation = settings.remediation;
  request.spend_context = settings.spend_context;
  request.cur = cur_table_of(settings);
  request.native = native_sources_of(settings);
  request.keep = keep_targets_of(settings);
  return request;
}

// "Rule R failed in REGION: error", the error's further lines (the permission hint) indented
// below it, so no text of the error can print as a line of its own.
void print_rule_failure(const aws::RuleFailure& failure) {
  // Only the first line goes on the headline. The rest follow with two spaces in front, after
  // their own surrounding blanks are trimmed.
  const auto lines = base::split(failure.error, '\n');
  err_console().print("[warning]Rule " + base::escape_markup(failure.rule_id) + " failed in " +
                      base::escape_markup(failure.region) + ":[/warning] " +
                      base::escape_markup(lines.front()));
  for (std::size_t i = 1; i < lines.size(); ++i)
    err_console().print("  " + base::escape_markup(base::trim(lines[i])));
}

// "N things", the noun in the singular for one.
std::string count_of(std::size_t n, const std::string& noun) {
  // One takes the bare noun and other numbers add an "s": 1 gives "1 finding", 0 gives "0
  // findings". It suits only nouns with that regular plural.
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The line that ends a scan on a terminal: what it found, what failed and where the output
// went.
std::string scan_summary(const ScanSettings& settings, const scan::ScanRun& run) {
  // The text is console markup, printed by tell_terminal without further escaping, so the user's
  // output path is escaped below. The opening words follow the same partial() test as the exit
  // status.
  std::string line =
      run.partial() ? "[warning]Scan partial:[/warning] " : "[success]Scan complete:[/success] ";
  line += count_of(run.envelope.findings.size(), "finding") + ", $" +
          base::grouped(run.envelope.total_monthly_waste_usd, 2) + "/month of waste, " +
          count_of(run.failed_rules.size(), "failed rule run");
  // Failed accounts are counted for organisation scans even when there are none, while failed
  // steps are mentioned only when there are some.
  if (settings.org) line += ", " + count_of(run.failed_accounts.size(), "failed account");
  if (!run.failed_steps.empty())
    line += ", " + count_of(run.failed_steps.size(), "failed step") + " after the scan";
  return line + "; " + base::ascii_upper(settings.format) + " " +
         base::escape_markup(output_place(settings.output));
}

// Runs the scan, then names what failed and ends with the summary line.
int scan_and_report(const ScanSettings& settings, const std::vector<aws::RulePtr>& rules) {
  // Built before the session, so a thresholds file that can no longer be read stops the run before
  // AWS is involved.
  const scan::ScanRequest request = request_of(settings);
  aws::SafeSession session(aws::wire::make_session(settings.profile));
  // The lambda is the scan's way to deliver results: it receives the envelope and streams it
  // through the chosen formatter to the file or standard output. An exception from it that reaches
  // run_scan's handler gives the failed status.
  const scan::ScanRun run = scan::run_scan(
      request, session, rules,
      [&](const output::ScanEnvelope& envelope) {
        const auto formatter = output::get_formatter(settings.format);
        write_output(settings.output,
                     [&](base::TextSink& out) { formatter->write(envelope, out); });
      },
      err_console());
  // Failures are named after the scan has returned, and the summary comes last. Failure lines go
  // to standard error even when it is redirected; the summary shows on a terminal only.
  for (const auto& failure : run.failed_rules) print_rule_failure(failure);
  scan::print_failed_steps(err_console(), run.failed_steps);
  tell_terminal(scan_summary(settings, run));
  return run.partial() ? kExitPartial : kExitOk;
}

// A setting no rule reads is most likely misspelt: the scan goes on, and says so once.
void warn_unread_thresholds(const std::string& path) {
  for (const auto& unread : rules::unread_thresholds(read_thresholds(path)))
    err_console().print("[warning]Warning:[/warning] " + base::escape_markup(path + ": " + unread));
}

}  // namespace

// The callback writes to a sink without knowing whether it is a file or standard output. On both
// routes a closing call, finish or commit, comes after the writing, so an exception from the
// callback skips it.
void write_output(const std::optional<std::string>& path,
                  const std::function<void(base::TextSink&)>& write) {
  if (!path) {
    base::StandardOutput out;
    write(out);
    out.finish();
    return;
  }
  base::FileReplacement file(*path);
  write(file);
  // Only commit puts the new content in place. If the callback throws, this line is not reached
  // and the output is not put under its final name.
  file.commit();
}

void write_output(const std::optional<std::string>& path, const std::string& text) {
  write_output(path, [&](base::TextSink& out) { out.write(text); });
}

void check_region_names(const std::vector<std::string>& regions) {
  // Two letters, one or more lower-case words, then a number. "us-east-1" and "us-gov-west-1"
  // match; "us-east-1a" fails because of its last letter. The form is checked, not whether the
  // region exists. An empty list passes, which a scan takes as its default regions.
  static const std::regex region_name("[a-z]{2}(-[a-z]+)+-[0-9]+");
  for (const auto& region : regions)
    if (!std::regex_match(region, region_name))
      throw UsageError("Not a region name: '" + region + "' (expected a name such as us-east-1)");
}

// Leaves the rule for tenant names to the core and only changes the error type, so that run_scan
// reports it as bad usage.
void check_tenant_id(const std::string& tenant) {
  try {
    core::require_tenant_id(tenant);
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
}

// Finds out before the scan whether its output can be written, since the results would otherwise
// be lost after the AWS calls. The filesystem calls take an error code, so a path that cannot be
// examined counts as absent instead of throwing.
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

// The use decides what is demanded. Reading needs an existing, readable file; keeping a scan
// accepts a missing file, which will be created; other writing uses need the file to exist. Uses
// that write also need a writable folder.
void check_db_path(const std::string& path, DbUse use) {
  namespace fs = std::filesystem;
  // Throws every time it is called, so the lines after a refusal run only when that test has
  // passed.
  const auto refuse = [&](const std::string& reason) {
    throw UsageError("Cannot use the findings store " + path + ": " + reason);
  };
  if (path.empty()) refuse("no file named");
  const bool writes = use != DbUse::read;
  const fs::path file(path);
  std::error_code ec;
  // A missing file does not throw here; the status simply says it does not exist, and the use then
  // decides whether that is acceptable.
  const auto status = fs::status(file, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) refuse("it is a directory");
    if (!fs::is_regular_file(status)) refuse("it is not a regular file");
    if (access(path.c_str(), writes ? R_OK | W_OK : R_OK) != 0) refuse("permission denied");
  } else if (use != DbUse::keep) {
    refuse("no such file");
  }
  if (!writes) return;
  // SQLite creates its journal files beside the database, so write access to the file alone is not
  // enough: the folder must allow new entries too.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) refuse("no folder " + folder.string());
  if (access(folder.c_str(), W_OK | X_OK) != 0) refuse("the folder is not writable");
}

void check_bucket_name(const std::string& bucket) {
  if (!store::is_bucket_name(bucket))
    throw UsageError("Not a bucket name: '" + bucket +
                     "' (3 to 63 of a-z, 0-9, '.' and '-', starting and ending with a letter or "
                     "digit)");
}

// Returns an object whose values are objects, such as {"AWS-EC2-001": {"idle_days": 14}}. Setting
// names are not checked here: unknown ones draw a warning elsewhere and do not stop the scan.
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
  // A bare value such as {"AWS-EC2-001": 14} is refused here, with the rule named, so code that
  // uses the result can count on a settings object under each identifier.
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
  // Keeps the first mention of a region and the typed order: us-east-1, eu-west-1, us-east-1
  // becomes us-east-1, eu-west-1. The linear search suits a list as short as this.
  for (const auto& region : given.regions)
    if (std::find(settings.regions.begin(), settings.regions.end(), region) ==
        settings.regions.end())
      settings.regions.push_back(region);
  std::vector<aws::RulePtr> rules;
  try {
    // Settings come first, so the rules are looked up only for options that hold together. The
    // threshold warnings follow last, once nothing else can refuse the command line.
    check_settings(settings);
    rules = select_rules(settings);
    if (settings.thresholds_file) warn_unread_thresholds(*settings.thresholds_file);
  } catch (const UsageError& e) {
    report_error(e.what());
    return kExitUsage;
  }
  if (settings.dry_run) {
    // Without --region a real scan discovers the regions through AWS. A dry run makes no calls, so
    // it has to be told them.
    if (settings.regions.empty()) {
      report_error(needs_named_regions("A dry run"));
      return kExitUsage;
    }
    // Compared in lower case because the option accepts other spellings: "--format JSON" must not
    // draw the warning.
    if (base::ascii_lower(settings.format) != "json")
      report_warning("--format " + settings.format +
                     " is ignored: a dry run prints its plan as JSON");
    // The account list is left empty, since finding the account id would need an AWS call. The
    // thresholds, although checked above, are not part of the plan.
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
    // From this point AWS may be called and errors are no longer bad usage: an exception gives
    // status 1, while a scan with some failed parts returns the partial status normally.
    return scan_and_report(settings, rules);
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

void add_scan_command(CLI::App& app) {
  // One settings object is shared by the options and the callback. It must outlive this function,
  // because CLI11 fills it while parsing, after the command has been set up.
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
  // Has no default shown, because the field is optional: left out, it reaches the request empty
  // instead of as a number.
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
  // The case-insensitive check leaves the value as typed, so "CSV" reaches the settings in
  // capitals, and later comparisons must allow for that.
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
  // The default of 1000 is described here but applied in native_sources_of. Keeping the field
  // empty lets the checks notice a limit given without the hub.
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
    // A failed or partial status is thrown, as the callback cannot return it. The partial case
    // also takes this route, after its output has been written.
    if (int status = run_scan(*settings); status != kExitOk) throw CommandExit{status};
  });
}

}  // namespace tallymere::cli
