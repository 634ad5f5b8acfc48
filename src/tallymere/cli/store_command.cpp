// `tallymere store scans|findings|summary|delete-scan --db FILE [--tenant T]`: what a findings
// store keeps, one tenant at a time.
#include <algorithm>
#include <memory>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/output/formatters.h"
#include "tallymere/store/database.h"

namespace tallymere::cli {
namespace {

// One instance is shared by all four subcommands: the option parser writes into it and the chosen
// subcommand's callback reads it afterwards. Exactly one subcommand runs per call, so two of them
// never compete for its values.
struct StoreSettings {
  std::string db;
  std::string tenant = "default";
  store::FindingFilter filter;
  std::string format = "json";
  std::string scan_id;     // delete-scan
  bool all_scans = false;  // summary
};

// Runs one subcommand on the opened store; the answer goes to standard output.
using StoreAction = std::function<int(store::FindingsStore&, const StoreSettings&)>;

// The two stages map to two exit statuses. A ValueError from the path or tenant check gives
// kExitUsage before the store is opened; a standard exception from opening, the action or closing
// gives kExitFailed.
int run_store(const StoreSettings& settings, DbUse use, const StoreAction& action) {
  try {
    check_db_path(settings.db, use);
    check_tenant_id(settings.tenant);
  } catch (const ValueError& e) {
    report_error(e.what());
    return kExitUsage;
  }
  try {
    store::FindingsStore findings_store(settings.db);
    findings_store.init_db();
    const int status = action(findings_store, settings);
    // Closed explicitly within the try, so that an exception from closing is reported as a failure
    // too, even though the action has already printed its answer.
    findings_store.close();
    return status;
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

// The envelope exists only because the CSV formatter takes one, and nothing but its findings is
// filled in. JSON output is a bare array of findings without an envelope, so a listing with no
// match prints an empty array.
int list_findings(store::FindingsStore& db, const StoreSettings& settings) {
  output::ScanEnvelope listed;
  listed.findings = db.list_findings(settings.tenant, settings.filter);
  if (settings.format == "csv") {
    print_out(output::CsvFormatter().format(listed));
    return kExitOk;
  }
  Json findings = Json::array();
  for (const auto& finding : listed.findings) findings.push_back(finding->to_dict());
  print_out(base::dump_json_pretty(findings));
  return kExitOk;
}

// A false result from the store is taken to mean that this tenant has no such scan: it becomes an
// error message and kExitFailed, not a silent success.
int delete_scan(store::FindingsStore& db, const StoreSettings& settings) {
  if (!db.delete_scan(settings.tenant, settings.scan_id)) {
    report_error("No scan " + settings.scan_id + " of tenant " + settings.tenant + " in " +
                 settings.db);
    return kExitFailed;
  }
  print_out("Deleted scan " + settings.scan_id + " and its findings");
  return kExitOk;
}

// The waste of the tenant's newest stored scan, of the one named (--scan-id) or of every one
// (--all-scans): summing several scans counts a resource once per scan. Standard error names
// the scans summarised.
int summarise(store::FindingsStore& db, const StoreSettings& settings) {
  // Worked on as a copy, since the settings are const and the newest scan's identifier may be
  // filled in below.
  store::FindingFilter filter = settings.filter;
  // An empty --scan-id counts as not given, so the newest scan is chosen instead of a search for a
  // scan with an empty name.
  if (filter.scan_id && filter.scan_id->empty()) filter.scan_id.reset();
  const Json scans = db.list_scans(settings.tenant);
  const std::string tenant = "tenant " + base::escape_markup(settings.tenant);
  if (settings.all_scans) {
    err_console().print("[info]Summary of all " + std::to_string(scans.size()) +
                        " stored scan(s) of " + tenant + "[/info]");
  } else if (filter.scan_id) {
    // An unknown identifier only changes the note on standard error; the summary is still computed
    // and printed, and the status stays kExitOk.
    const bool stored = std::any_of(scans.begin(), scans.end(), [&](const Json& scan) {
      return scan["scan_id"] == *filter.scan_id;
    });
    err_console().print("[info]Summary of scan " + base::escape_markup(*filter.scan_id) + " of " +
                        tenant + (stored ? "" : ": no such scan is stored") + "[/info]");
  } else if (scans.empty()) {
    err_console().print("[info]No stored scans of " + tenant + " in " +
                        base::escape_markup(settings.db) + "[/info]");
  } else {
    // Relies on list_scans giving the newest scan first. With scans B (newer) and A stored, B's
    // identifier goes into the filter and A is left out of the totals. With no scans this branch
    // is not reached and the filter stays without an identifier.
    const Json& newest = scans.front();
    filter.scan_id = newest["scan_id"].get<std::string>();
    err_console().print("[info]Summary of the newest of " + std::to_string(scans.size()) +
                        " stored scan(s) of " + tenant + ": " +
                        base::escape_markup(*filter.scan_id) + ", scanned at " +
                        base::escape_markup(newest["scanned_at"].get<std::string>()) +
                        " (--all-scans sums them all)[/info]");
  }
  print_out(base::dump_json_pretty(db.summarize_waste(settings.tenant, filter)));
  return kExitOk;
}

// The filter options that narrow a summary (`all`: also those of a listing).
void add_filter_options(CLI::App* cmd, store::FindingFilter& filter, bool all) {
  // The options keep references to the filter's fields, so the filter must outlive parsing; here
  // it lives in the shared settings.
  cmd->add_option("--category", filter.category, "Only this category (idle, orphaned, ...)");
  cmd->add_option("--confidence", filter.confidence, "Only this confidence (LOW, MEDIUM, HIGH)");
  cmd->add_option("--region", filter.region, "Only this region");
  cmd->add_option("--rule-id", filter.rule_id, "Only this rule");
  cmd->add_option("--scan-id", filter.scan_id, "Only this stored scan");
  if (!all) return;
  cmd->add_option("--drift-status", filter.drift_status, "Only this drift status (NEW, ...)");
  cmd->add_option("--impact-scope", filter.impact_scope, "Only this impact scope (LOW, ...)");
  cmd->add_option("--resource-type", filter.resource_type, "Only this resource type");
  cmd->add_option("--limit", filter.limit, "At most this many findings")->capture_default_str();
  cmd->add_option("--offset", filter.offset, "Skip this many findings first")
      ->capture_default_str();
}

// Registers one subcommand with the options common to all. The callback holds its own shared_ptr
// to the settings, which keeps them and the fields bound to options alive after add_store_command
// returns.
CLI::App* add_action(CLI::App* parent, const std::string& name, const std::string& description,
                     const std::shared_ptr<StoreSettings>& settings, StoreAction action,
                     DbUse use = DbUse::read) {
  auto* cmd = parent->add_subcommand(name, description);
  cmd->add_option("--db", settings->db, "The findings store file")->required();
  cmd->add_option("--tenant", settings->tenant, "Tenant whose scans are read")
      ->capture_default_str();
  cmd->callback([settings, action, use] {
    // A callback returns nothing, so a status other than kExitOk leaves as a CommandExit
    // exception. It is thrown outside run_store, whose catch blocks therefore cannot swallow it.
    if (int status = run_store(*settings, use, action); status != kExitOk)
      throw CommandExit{status};
  });
  return cmd;
}

}  // namespace

void add_store_command(CLI::App& app) {
  auto settings = std::make_shared<StoreSettings>();
  auto* store_cmd = app.add_subcommand(
      "store", "Read what a findings store (tallymere scan --db FILE) keeps, one tenant at a time");
  store_cmd->require_subcommand(1);
  store_cmd->footer("Exit status: 0 done, 1 failed, 2 bad usage.");

  add_action(store_cmd, "scans", "The tenant's stored scans, newest first, as JSON", settings,
             [](store::FindingsStore& db, const StoreSettings& s) {
               print_out(base::dump_json_pretty(db.list_scans(s.tenant)));
               return kExitOk;
             });
  auto* findings = add_action(store_cmd, "findings",
                              "The tenant's findings, newest first (default: the 100 newest)",
                              settings, list_findings);
  add_filter_options(findings, settings->filter, true);
  findings->add_option("--format", settings->format, "Output format")
      ->check(CLI::IsMember({"json", "csv"}))
      ->capture_default_str();
  auto* summary = add_action(store_cmd, "summary",
                             "Waste totals of the tenant's newest stored scan (or of --scan-id, or "
                             "--all-scans), by category and more, as JSON",
                             settings, summarise);
  add_filter_options(summary, settings->filter, false);
  // Must follow add_filter_options: excludes looks up --scan-id by name and throws if that option
  // is not registered yet.
  summary
      ->add_flag("--all-scans", settings->all_scans,
                 "Sum every stored scan of the tenant (a resource counts once per scan)")
      ->excludes("--scan-id");
  auto* remove = add_action(store_cmd, "delete-scan", "Delete a stored scan and its findings",
                            settings, delete_scan, DbUse::change);
  // Positional, and kept apart from the filter's scan_id, which --scan-id fills for findings and
  // summary.
  remove->add_option("scan_id", settings->scan_id, "Identifier of the scan (see 'store scans')")
      ->required();
}

}  // namespace tallymere::cli
