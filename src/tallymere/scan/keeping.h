// Where a scan is kept once its output is written: the SQLite findings store (--db FILE) and
// the S3 scan archive (--s3-store --s3-store-bucket NAME); and the drift the store's previous
// scan gives the findings before that.
#pragma once

#include <optional>
#include <string>

#include "tallymere/base/console.h"
#include "tallymere/base/datetime.h"
#include "tallymere/output/manifest.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/scan/failed_steps.h"

namespace tallymere::scan {

struct KeepTargets {
  std::optional<std::string> db;              // a findings store file
  std::optional<std::string> archive_bucket;  // an S3 bucket
};

// Marks each finding NEW or RECURRING against the tenant's newest scan in the findings store
// (a store file not there yet has none: all NEW). A store that cannot be read is a failed
// step of `failed`, and drift stays unassessed.
void mark_drift_from_store(const std::string& db, const std::string& tenant_id,
                           const core::FindingList& findings, FailedSteps& failed);

// Stores the envelope in the findings store, then archives its map under its tenant, stamped
// with the scan time; each is a step of `failed`, and each prints on `console` where the scan
// went.
void keep_scan(const KeepTargets& targets, const providers::aws::SafeSession& session,
               const output::ScanEnvelope& envelope, const base::DateTime& scan_time,
               FailedSteps& failed, base::Console& console);

}  // namespace tallymere::scan
