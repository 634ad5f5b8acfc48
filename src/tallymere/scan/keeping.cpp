/*
 * Connects a scan with its stores: drift is read from the SQLite store before the scan is saved,
 * then the finished envelope goes to that store and to S3. Each piece of work is its own
 * FailedSteps step, so a failing store does not keep the archive from being written.
 * mark_drift_from_store() must run before keep_scan(), or the scan would be compared with itself.
 */
#include "tallymere/scan/keeping.h"

#include <filesystem>

#include "tallymere/base/console.h"
#include "tallymere/output/triage.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/store/database.h"
#include "tallymere/store/scan_archive.h"

namespace tallymere::scan {

void mark_drift_from_store(const std::string& db, const std::string& tenant_id,
                           const core::FindingList& findings, FailedSteps& failed) {
  failed.run("Drift from the findings store", {}, [&] {
    std::unordered_set<std::string> previous;
    if (std::filesystem::exists(db)) {
      store::FindingsStore findings_store(db);
      findings_store.init_db();
      previous = output::previous_scan_hashes(findings_store, tenant_id);
      findings_store.close();
    }
    // Inside the step on purpose: if reading the store throws, this is skipped, and findings are
    // not all marked NEW against an empty set.
    output::mark_drift(findings, previous);
  });
}

void keep_scan(const KeepTargets& targets, const providers::aws::SafeSession& session,
               const output::ScanEnvelope& envelope, const base::DateTime& scan_time,
               FailedSteps& failed, base::Console& console) {
  if (targets.db)
    failed.run("Findings store", {}, [&] {
      store::FindingsStore findings_store(*targets.db);
      findings_store.init_db();
      const std::string scan_id = findings_store.store_scan(envelope);
      findings_store.close();
      // Printed after the store is closed, so an error in any earlier call leaves no success
      // message.
      console.print("[info]Stored scan " + base::escape_markup(scan_id) + " in " +
                    base::escape_markup(*targets.db) + "[/info]");
    });
  if (targets.archive_bucket)
    failed.run("S3 archive", providers::aws::SCAN_ARCHIVE_PERMISSIONS, [&] {
      store::S3ScanStore archive(session, *targets.archive_bucket);
      const std::string key = archive.save(envelope, scan_time.compact_utc());
      console.print("[info]Archived scan to s3://" +
                    base::escape_markup(*targets.archive_bucket + "/" + key) + "[/info]");
    });
}

}  // namespace tallymere::scan
