// `tallymere scan`: reads and checks the options of a scan of one account or a whole
// Organization, runs it (tallymere/scan/run.h), writes the findings as JSON, CSV or NDJSON and
// names what failed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/base/text_sink.h"

namespace tallymere::cli {

// Exit status of a scan whose rules or accounts partly failed; its output is still written.
inline constexpr int kExitPartial = 3;

// What the command line asks of a scan.
struct ScanSettings {
  std::optional<std::string> profile;
  std::vector<std::string> regions;  // empty: every enabled region
  bool skip_empty_regions = false;
  std::vector<std::string> rules;  // empty: every installed rule
  std::vector<std::string> exclude_rules;
  std::optional<int> lookback_days;
  std::optional<std::string> thresholds_file;
  double discount = 0.0;
  std::string exempt_tag = "tallymere:exempt";
  std::string tenant = "default";
  bool org = false;
  // The organisation scan's options; absent when not given (each needs --org).
  std::optional<std::string> role_name;  // default TallyMereReadOnly
  std::optional<std::string> external_id;
  std::vector<std::string> exclude_accounts;
  std::optional<int> max_workers;  // default 5
  std::string format = "json";
  std::optional<std::string> output;  // standard output when absent
  bool dry_run = false;
  bool remediation = false;
  bool spend_context = false;
  std::string scan_profile = "quick";  // quick, deep or audit: named in the envelope and the plan
  // Cost data after the rules: the Cost and Usage Report through Athena, AWS's own
  // recommendations.
  std::optional<std::string> cur_database;
  std::optional<std::string> cur_table;
  std::optional<std::string> cur_output_location;
  std::optional<std::string> cur_region;  // default us-east-1
  bool compute_optimizer = false;
  bool cost_optimization_hub = false;
  std::optional<long long> hub_max_results;  // default 1000
  // Where the finished scan is kept after the output: a SQLite findings store, the S3 archive.
  std::optional<std::string> db;
  bool s3_store = false;
  std::optional<std::string> s3_store_bucket;
};

// Adds the subcommand to the application.
void add_scan_command(CLI::App& app);

// Checks of the settings made before any AWS call; each throws ValueError with the message
// the user sees (for a tenant, the archive's and the store's own refusal).
void check_region_names(const std::vector<std::string>& regions);
void check_tenant_id(const std::string& tenant);
void check_output_path(const std::string& path);
// What a command does with a findings store file.
enum class DbUse {
  keep,    // scan --db: created when missing, written
  read,    // must exist and be readable
  change,  // must exist, written
};
// A file to write must be a writable file in a writable folder (SQLite writes its journal
// beside it).
void check_db_path(const std::string& path, DbUse use);
void check_bucket_name(const std::string& bucket);
// Writes a command's output as `write` gives it, a piece at a time: to standard output
// (ending in a line feed) when no path is given, else into the file, which is replaced whole
// once the last piece is written (base::FileReplacement).
void write_output(const std::optional<std::string>& path,
                  const std::function<void(base::TextSink&)>& write);
// The same for an output held whole.
void write_output(const std::optional<std::string>& path, const std::string& text);
// The per-rule thresholds of a JSON file: an object of objects keyed by rule identifier.
Json read_thresholds(const std::string& path);

// Runs the scan (or prints the plan of a dry run) and returns the exit status.
int run_scan(const ScanSettings& settings);

}  // namespace tallymere::cli
