// FindingsStore: scans and their findings kept per tenant in one SQLite database, with
// filtered listings, waste summaries and deletion. Synchronous: one connection whose
// statements run on the caller's thread in call order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/core/schemas.h"
#include "tallymere/output/manifest.h"
#include "tallymere/store/sqlite.h"

namespace tallymere::store {

// The tables `scans` and `findings` and their nine indexes, each created only when absent.
// The findings table's last two columns, priority_score and priority_label, come from the
// migrations of init_db.
extern const char* const _SCHEMA_SQL;

// Conditions of a findings listing or summary: a text field that is null or empty sets none.
struct FindingFilter {
  std::optional<std::string> category;
  std::optional<std::string> confidence;
  std::optional<std::string> region;
  std::optional<std::string> rule_id;
  std::optional<std::string> drift_status;
  std::optional<std::string> impact_scope;
  std::optional<std::string> resource_type;
  std::optional<std::string> scan_id;
  long long limit = 100;  // bound as it stands: a negative limit sets no bound
  long long offset = 0;

  bool operator==(const FindingFilter&) const = default;
};

class FindingsStore {
 public:
  // Two writers of one file wait up to this long for each other instead of failing.
  static constexpr int kBusyTimeoutMs = 5000;
  // The text of the error of every use while the store is not open.
  static constexpr const char* kNotOpen = "FindingsStore not initialised. Call init_db() first.";

  // Nothing is opened yet. ":memory:" is a private in-memory database.
  explicit FindingsStore(std::string db_path = ":memory:");
  ~FindingsStore();
  FindingsStore(const FindingsStore&) = delete;
  FindingsStore& operator=(const FindingsStore&) = delete;

  const std::string& _db_path() const { return db_path_; }

  // Opens the connection, creates the schema and adds the migration columns where missing.
  // A connection error leaves the store not open; a later error leaves it open (close it).
  // RuntimeError when the store is open already.
  void init_db();
  // Closes the connection when one is open; an error closing it leaves it open.
  void close();
  // The open connection; RuntimeError kNotOpen when the store is not open.
  Connection& db() const;

  // Stores the scan row and every finding under a new scan identifier, all or nothing.
  // ValueError, before anything is written, for a tenant that is not a tenant identifier, a
  // finding of another tenant, or a non-finite number (named by its key).
  std::string store_scan(const output::ScanEnvelope& envelope);

  // The tenant's findings that match the filter (default: the 100 newest), newest first;
  // ties in scanned_at keep the order they were stored in, so pages never overlap.
  core::FindingList list_findings(const std::string& tenant_id,
                                  const std::optional<FindingFilter>& filters = std::nullopt);
  // The finding_hash of every finding of the tenant's scan, in stored order; nothing else of
  // the rows is read or decoded.
  std::vector<std::string> list_finding_hashes(const std::string& tenant_id,
                                               const std::string& scan_id);
  // The tenant's finding with this identifier, or null.
  core::FindingPtr get_finding(const std::string& tenant_id, const std::string& finding_id);
  // "on-demand" without findings, the one basis every finding of the tenant shares, else
  // "mixed"; over every scan of the tenant.
  std::string _derive_pricing_basis(const std::string& tenant_id);
  // Totals and groupings of the tenant's findings (filtered by category, confidence, region,
  // rule_id and scan_id only): the 13 keys of a waste summary.
  Json summarize_waste(const std::string& tenant_id,
                       const std::optional<FindingFilter>& filters = std::nullopt);
  // The tenant's scans, newest first: the eleven columns from scan_id to discount_factor,
  // regions as a list.
  Json list_scans(const std::string& tenant_id);
  // Deletes the tenant's scan and its findings, all or nothing; true when the scan row
  // existed.
  bool delete_scan(const std::string& tenant_id, const std::string& scan_id);

  // A findings row (SELECT * FROM findings) as a Finding. A stored JSON text that does not
  // decode is a ValueError naming the finding and the column.
  static core::Finding _row_to_finding(const Row& row);

 private:
  void _run_migrations();
  void _insert_finding(const std::string& scan_id, const core::Finding& finding);

  std::string db_path_;
  std::unique_ptr<Connection> db_;
};

}  // namespace tallymere::store
