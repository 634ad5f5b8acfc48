// `tallymere archive list|tenants|load|latest|link|delete --bucket NAME [--tenant T]`: the scans
// of the S3 scan archive (tallymere scan --s3-store).
#include <memory>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/providers/aws/wire/wire_session.h"
#include "tallymere/store/scan_archive.h"

namespace tallymere::cli {
namespace {

// What the command line sets. All the subcommands bind their options to one shared object, which
// works because exactly one subcommand runs; the initial values are the defaults that the help
// shows.
struct ArchiveSettings {
  std::string bucket;
  std::optional<std::string> tenant;  // list: every tenant when absent; others: "default"
  std::optional<std::string> profile;
  std::string key;  // load, link, delete
  int expires_in = 3600;
  long long limit = 50;

  std::string tenant_or_default() const { return tenant.value_or("default"); }
};

// One subcommand on the archive; `checks` run before any AWS call.
struct ArchiveAction {
  // May be null when there is nothing more to check; refuses the settings by throwing ValueError.
  std::function<void(const ArchiveSettings&)> checks;
  // Returns the exit status; a failure may also be thrown, and run_archive reports it.
  std::function<int(store::S3ScanStore&, const ArchiveSettings&)> run;
};

// Runs an action in two stages that differ in exit status. A ValueError from the checks is bad
// usage, status 2, and no session has been made by then. Any standard exception after that, from
// making the session to the action itself, is a failure, status 1.
int run_archive(const ArchiveSettings& settings, const ArchiveAction& action) {
  try {
    check_bucket_name(settings.bucket);
    // An absent tenant is left absent here, because list gives that a meaning of its own.
    if (settings.tenant) check_tenant_id(*settings.tenant);
    // Calling an empty std::function would throw, and several actions have no checks.
    if (action.checks) action.checks(settings);
  } catch (const ValueError& e) {
    report_error(e.what());
    return kExitUsage;
  }
  try {
    providers::aws::SafeSession session(providers::aws::wire::make_session(settings.profile));
    // Declared after the session, so it is destroyed before it.
    store::S3ScanStore archive(session, settings.bucket);
    return action.run(archive, settings);
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

void print_json(const Json& value) {
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  print_out(base::dump_json(value, style));
}

// An unknown modification time is written as null, so each record has the same five keys.
Json record_json(const store::ScanRecord& record) {
  return {{"tenant_id", record.tenant_id},
          {"timestamp", record.timestamp},
          {"s3_key", record.s3_key},
          {"size_bytes", record.size_bytes},
          {"last_modified",
           record.last_modified ? Json(record.last_modified->isoformat()) : Json(nullptr)}};
}

// Checks the key against the same tenant that the action will use later. `allow_latest` is true
// for load alone; link and delete take no latest.json.
void check_key(const ArchiveSettings& s, bool allow_latest) {
  store::validate_scan_key(s.key, s.tenant_or_default(), allow_latest);
}

const ArchiveAction kList{nullptr, [](store::S3ScanStore& archive, const ArchiveSettings& s) {
                            Json records = Json::array();
                            // Passes the tenant as it was given, not tenant_or_default(), so that
                            // leaving out --tenant lists every tenant.
                            for (const auto& r : archive.list_scans(s.tenant, s.limit))
                              records.push_back(record_json(r));
                            print_json(records);
                            return kExitOk;
                          }};

const ArchiveAction kTenants{nullptr, [](store::S3ScanStore& archive, const ArchiveSettings&) {
                               print_json(archive.list_tenants());
                               return kExitOk;
                             }};

// Prints the scan stored under the key, and names it on a terminal.
int print_scan(store::S3ScanStore& archive, const ArchiveSettings& s, const std::string& key) {
  // Loads before anything is printed: when the load throws, standard output stays empty and
  // run_archive reports the error.
  print_json(archive.load(key, s.tenant_or_default()));
  // The bucket and key are escaped because this line is read as markup, unlike the JSON above.
  tell_terminal("[info]Printed s3://" + base::escape_markup(s.bucket + "/" + key) + "[/info]");
  return kExitOk;
}

const ArchiveAction kLoad{[](const ArchiveSettings& s) { check_key(s, true); },
                          [](store::S3ScanStore& archive, const ArchiveSettings& s) {
                            return print_scan(archive, s, s.key);
                          }};

const ArchiveAction kLatest{
    nullptr, [](store::S3ScanStore& archive, const ArchiveSettings& s) {
      // Scans are listed newest first, so a limit of 1 is enough to get the newest one.
      const auto newest = archive.list_scans(s.tenant_or_default(), 1);
      // Must come before front(), which is undefined on an empty list.
      if (newest.empty()) {
        report_error("No scans archived for tenant " + s.tenant_or_default() + " in " + s.bucket);
        return kExitFailed;
      }
      // This key comes from the listing and not from the user, so kLatest has no key check.
      return print_scan(archive, s, newest.front().s3_key);
    }};

const ArchiveAction kLink{
    [](const ArchiveSettings& s) {
      check_key(s, false);
      // Both ends are allowed: 1 passes, while 0 is refused as bad usage before any AWS call.
      if (s.expires_in < 1 || s.expires_in > store::kMaxLinkSeconds)
        throw ValueError("--expires-in must be 1 to " + std::to_string(store::kMaxLinkSeconds) +
                         " seconds (a week)");
    },
    [](store::S3ScanStore& archive, const ArchiveSettings& s) {
      const std::string tenant = s.tenant_or_default();
      // Both links are made before anything is printed, so a failure in either prints no partial
      // result.
      print_json({{"s3_key", s.key},
                  {"expires_in", s.expires_in},
                  {"presigned_url", archive.get_presigned_url(s.key, s.expires_in, tenant)},
                  {"dashboard_url", archive.get_dashboard_url(s.key, s.expires_in, tenant)}});
      return kExitOk;
    }};

const ArchiveAction kDelete{[](const ArchiveSettings& s) { check_key(s, false); },
                            [](store::S3ScanStore& archive, const ArchiveSettings& s) {
                              archive.delete_scan(s.key, s.tenant_or_default());
                              // Reached only when delete_scan has not thrown. print_out never
                              // reads markup, so the names go in unescaped.
                              print_out("Deleted s3://" + s.bucket + "/" + s.key);
                              return kExitOk;
                            }};

// Adds one subcommand with the options they share. The callback keeps a reference to `action`, so
// it must outlive the parsing, as the constants above do; a temporary would leave the reference
// dangling. The callback also holds a share of `settings`, which keeps the variables bound to the
// options alive.
CLI::App* add_action(CLI::App* parent, const std::string& name, const std::string& description,
                     const std::shared_ptr<ArchiveSettings>& settings, const ArchiveAction& action,
                     const std::string& tenant_help) {
  auto* cmd = parent->add_subcommand(name, description);
  cmd->add_option("--bucket", settings->bucket, "The archive's S3 bucket")->required();
  // An empty help text means that the subcommand takes no --tenant, as for tenants.
  if (!tenant_help.empty()) cmd->add_option("--tenant", settings->tenant, tenant_help);
  cmd->add_option("--profile", settings->profile,
                  "AWS profile of the shared config and credentials files");
  cmd->callback([settings, &action] {
    // A callback returns no value, so a status other than 0 leaves as an exception.
    if (int status = run_archive(*settings, action); status != kExitOk) throw CommandExit{status};
  });
  return cmd;
}

// The name has no leading dashes, which makes the key a positional argument.
void add_key(CLI::App* cmd, const std::shared_ptr<ArchiveSettings>& settings) {
  cmd->add_option("s3_key", settings->key, "Key of the scan: scans/<tenant>/<timestamp>.json")
      ->required();
}

}  // namespace

void add_archive_command(CLI::App& app) {
  auto settings = std::make_shared<ArchiveSettings>();
  auto* archive = app.add_subcommand(
      "archive", "Read, link and delete the scans of the S3 archive (tallymere scan --s3-store)");
  // Exactly one subcommand must be given; `tallymere archive` alone is a usage error.
  archive->require_subcommand(1);
  archive->footer("Exit status: 0 done, 1 failed, 2 bad usage.");
  const std::string one_tenant = "Tenant of the scan (default: default)";

  auto* list = add_action(archive, "list", "Archived scans, newest first, as JSON", settings, kList,
                          "Only this tenant's scans (default: every tenant)");
  // capture_default_str() puts the variable's present value, 50, in the help, so the default has
  // to be set before this call.
  list->add_option("--limit", settings->limit, "At most this many scans")->capture_default_str();
  add_action(archive, "tenants", "The tenants that have archived scans", settings, kTenants, "");
  add_key(add_action(archive, "load", "One archived scan (a scan file or latest.json)", settings,
                     kLoad, one_tenant),
          settings);
  add_action(archive, "latest", "The tenant's newest archived scan", settings, kLatest, one_tenant);
  auto* link = add_action(archive, "link",
                          "A pre-signed link to a scan and the dashboard link that opens it",
                          settings, kLink, one_tenant);
  add_key(link, settings);
  link->add_option("--expires-in", settings->expires_in, "Seconds the links work, up to 604800")
      ->capture_default_str();
  add_key(add_action(archive, "delete",
                     "Delete an archived scan (latest.json moves to the newest scan left)",
                     settings, kDelete, one_tenant),
          settings);
}

}  // namespace tallymere::cli
