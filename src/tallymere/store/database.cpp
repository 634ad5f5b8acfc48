/*
 * Keeps scans and their findings in a SQLite database and reads them back as findings, listings
 * and waste summaries. A store has to be opened with init_db before use, since the other
 * operations reach the connection through db(), which throws while there is none. Writing turns
 * one envelope into a scans row and its findings rows inside one transaction, with nested values
 * stored as JSON text; reading reverses that in _row_to_finding. The tenant is a condition of
 * every query on stored rows, and the optional filters only narrow it further. Amounts of single
 * findings are stored as they come and rounded only once they have been summed.
 */
#include "tallymere/store/database.h"

#include <cmath>
#include <set>
#include <span>

#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::store {

// Run on every open, so each statement has to tolerate what is there already. IF NOT EXISTS leaves
// an existing table untouched: a column added here reaches new databases only, and older ones need
// an entry in kMigrations. finding_id is unique over the whole table, not per scan, so a second
// row with the same id is refused.
const char* const _SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS scans (
    scan_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    regions TEXT NOT NULL,
    scan_profile TEXT NOT NULL,
    scanned_at TEXT NOT NULL,
    manifest_hash TEXT NOT NULL,
    finding_count INTEGER NOT NULL DEFAULT 0,
    total_monthly_waste_usd REAL NOT NULL DEFAULT 0.0,
    pricing_basis TEXT NOT NULL DEFAULT 'on-demand',
    discount_factor REAL,
    metadata_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_scans_tenant ON scans (tenant_id);
CREATE INDEX IF NOT EXISTS idx_scans_scanned_at ON scans (tenant_id, scanned_at);
CREATE TABLE IF NOT EXISTS findings (
    finding_id TEXT PRIMARY KEY,
    scan_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    cloud TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    category TEXT NOT NULL,
    confidence TEXT NOT NULL,
    impact_scope TEXT NOT NULL,
    drift_status TEXT,
    ownership_signal TEXT NOT NULL DEFAULT 'UNKNOWN',
    estimated_monthly_waste_usd REAL,
    cumulative_waste_usd REAL,
    adjusted_monthly_waste_usd REAL,
    pricing_basis TEXT NOT NULL DEFAULT 'on-demand',
    evidence_json TEXT NOT NULL DEFAULT '{}',
    tags_json TEXT NOT NULL DEFAULT '{}',
    remediation_json TEXT,
    scanned_at TEXT NOT NULL,
    finding_hash TEXT NOT NULL,
    FOREIGN KEY (scan_id) REFERENCES scans(scan_id)
);
CREATE INDEX IF NOT EXISTS idx_findings_tenant ON findings (tenant_id);
CREATE INDEX IF NOT EXISTS idx_findings_scan ON findings (scan_id);
CREATE INDEX IF NOT EXISTS idx_findings_category ON findings (tenant_id, category);
CREATE INDEX IF NOT EXISTS idx_findings_confidence ON findings (tenant_id, confidence);
CREATE INDEX IF NOT EXISTS idx_findings_rule ON findings (tenant_id, rule_id);
CREATE INDEX IF NOT EXISTS idx_findings_region ON findings (tenant_id, region);
CREATE INDEX IF NOT EXISTS idx_findings_drift ON findings (tenant_id, drift_status);
)SQL";

namespace {

const base::Logger logger("tallymere.store.database");

// Run in this order after the schema, which lacks both columns even for a new database. Rows from
// before a column was added hold null in it; a null priority_label is counted as "unscored" in the
// summary.
const char* const kMigrations[] = {
    "ALTER TABLE findings ADD COLUMN priority_score REAL",
    "ALTER TABLE findings ADD COLUMN priority_label TEXT",
};

// The column order fixes the parameter numbers bound in store_scan. metadata_json is not listed,
// so it stays null.
const char* const kInsertScan =
    "INSERT INTO scans (scan_id, tenant_id, provider, regions, scan_profile, scanned_at, "
    "manifest_hash, finding_count, total_monthly_waste_usd, pricing_basis, discount_factor) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The 25 columns match parameters 1 to 25 in _insert_finding; a column added here needs its
// placeholder and its bind at the same position. The last two exist only once the migrations have
// run.
const char* const kInsertFinding =
    "INSERT INTO findings (finding_id, scan_id, tenant_id, cloud, account_id, region, "
    "resource_id, resource_type, rule_id, category, confidence, impact_scope, drift_status, "
    "ownership_signal, estimated_monthly_waste_usd, cumulative_waste_usd, "
    "adjusted_monthly_waste_usd, pricing_basis, evidence_json, tags_json, remediation_json, "
    "scanned_at, finding_hash, priority_score, priority_label) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const char* const kPricingCaveat =
    "Estimates use public on-demand pricing and do not reflect commitment discounts, negotiated "
    "rates, or EDP terms. Actual savings may be lower.";

// The filter fields of a listing, in the order their clauses are added.
struct FilterField {
  // Goes into the SQL text as it is, so it must be a fixed column name and never a caller's value.
  const char* column;
  // A pointer to the member, so that one loop can read whichever filter field a table entry names.
  std::optional<std::string> FindingFilter::*field;
};
const FilterField kListingFields[] = {
    {"category", &FindingFilter::category},
    {"confidence", &FindingFilter::confidence},
    {"region", &FindingFilter::region},
    {"rule_id", &FindingFilter::rule_id},
    {"drift_status", &FindingFilter::drift_status},
    {"impact_scope", &FindingFilter::impact_scope},
    {"resource_type", &FindingFilter::resource_type},
    {"scan_id", &FindingFilter::scan_id},
};
// A summary is narrowed by these only.
const FilterField kSummaryFields[] = {
    {"category", &FindingFilter::category}, {"confidence", &FindingFilter::confidence},
    {"region", &FindingFilter::region},     {"rule_id", &FindingFilter::rule_id},
    {"scan_id", &FindingFilter::scan_id},
};

// "WHERE tenant_id = ?" and a clause for each set field; the values go to `params`.
std::string where_clause(const std::string& tenant_id, const FindingFilter& filter,
                         std::span<const FilterField> fields, Json& params) {
  // The tenant condition is there whatever the filter holds. With region "us-east-1" and an empty
  // category the result is "WHERE tenant_id = ? AND region = ?", and params holds the tenant and
  // then "us-east-1".
  std::string clause = "WHERE tenant_id = ?";
  // Replaces whatever params held, so callers add their own values, such as limit and offset,
  // after this call.
  params = Json::array({tenant_id});
  for (const auto& f : fields) {
    const auto& value = filter.*f.field;
    // An empty string counts as not set, so a filter cannot ask for rows whose column is empty. A
    // field missing from `fields` is ignored: a drift_status does not narrow a summary.
    if (!value || value->empty()) continue;
    // Clause and value are added in the same pass, which keeps the placeholders and params in
    // step.
    clause += std::string(" AND ") + f.column + " = ?";
    params.push_back(*value);
  }
  return clause;
}

// `owner` ("finding <id> ", or empty) and `field` name the value in the error.
double finite(double value, const std::string& owner, const char* field) {
  // SQLite stores a NaN as NULL, so without this check a broken amount would read back as an
  // absent one. Infinity is refused too, as it would swamp every sum it enters.
  if (!std::isfinite(value))
    throw ValueError("Cannot store " + owner + field + ": " + base::real_text(value) +
                     " is not a finite number");
  return value;
}

// An unset amount is allowed and stays unset; only a value that is present is checked.
std::optional<double> finite(const std::optional<double>& value, const std::string& owner,
                             const char* field) {
  if (value) finite(*value, owner, field);
  return value;
}

// One-line ASCII JSON, refusing NaN and Infinity with the key they sit under.
std::string json_text(const Json& value, const std::string& owner, const char* field) {
  // Checked before the text is made, so that the error can name the path inside the value and not
  // just the column.
  if (auto path = base::non_finite_path(value, ""))
    throw ValueError("Cannot store " + owner + field + *path + ": not a finite number");
  base::JsonStyle style;
  style.ensure_ascii = true;
  style.allow_nan = false;
  return base::dump_json(value, style);
}

// Sums come back as integer 0 when there was nothing to add, and stay so; reals are rounded.
Json money(const Json& sum) {
  // A sum of 152.204 becomes 152.2, while the integer 0 that COALESCE supplies stays 0 and is not
  // turned into 0.0.
  if (sum.is_number_float()) return base::round_to(sum.get<double>(), 2);
  return sum.is_null() ? Json(0) : sum;
}

// Two sums of the database: whole while both are, else real.
Json add(const Json& a, const Json& b) {
  // Keeps 0 plus 0 an integer, which money() then leaves alone; 0 plus 12.5 takes the real branch.
  // Neither side may be null, which the COALESCE in the summing queries ensures.
  if (a.is_number_integer() && b.is_number_integer())
    return a.get<long long>() + b.get<long long>();
  return a.get<double>() + b.get<double>();
}

// Takes the JSON text of `column` out of the row and decodes it. `empty_is_null`: a null or
// empty text gives null (the remediation); otherwise a missing column reads as "{}".
Json decode_column(Row& row, const char* column, bool empty_is_null) {
  // This default serves a missing column only. One that is present but null or not text becomes
  // the empty string below, not "{}".
  std::string text = empty_is_null ? "" : "{}";
  if (auto it = row.find(column); it != row.end()) {
    text = it->is_string() ? it->get<std::string>() : "";
    // The raw text column must not stay beside the decoded value in the row that goes to
    // Finding::from_dict.
    row.erase(it);
  }
  if (empty_is_null && text.empty()) return nullptr;
  try {
    return base::parse_json(text);
  } catch (const std::exception& e) {
    // Relies on finding_id still being in the row; "?" stands in when it is not.
    throw ValueError("Stored finding " + base::number_text(row.value("finding_id", Json("?"))) +
                     ": " + column + " is not JSON: " + e.what());
  }
}

}  // namespace

// Only remembers the path; nothing is opened until init_db.
FindingsStore::FindingsStore(std::string db_path) : db_path_(std::move(db_path)) {}

FindingsStore::~FindingsStore() = default;

// The single gate to the connection: it throws before init_db and again after close. The reference
// it returns is valid only until close.
Connection& FindingsStore::db() const {
  if (!db_) throw RuntimeError(kNotOpen);
  return *db_;
}

void FindingsStore::init_db() {
  // A second open would replace the connection under any reference already handed out by db(), so
  // it is refused; close first to open again.
  if (db_) throw RuntimeError("FindingsStore is open already at " + db_path_);
  // Set before the migrations run, because _run_migrations reaches the connection through db().
  db_ = std::make_unique<Connection>(db_path_, kBusyTimeoutMs);
  in_transaction(*db_, [&] {
    db_->execute_script(_SCHEMA_SQL);
    _run_migrations();
  });
  logger.info("FindingsStore initialised at %s", db_path_);
}

// No schema version is kept: a statement's own "duplicate column name" error is the sign that it
// was applied earlier. On a new database both statements succeed, and on the next open both fail
// that way and are passed over. A migration that is not an ADD COLUMN would not fit this scheme,
// since repeating it gives another error or does its work twice.
void FindingsStore::_run_migrations() {
  for (const char* statement : kMigrations) {
    try {
      db().execute_script(statement);
    } catch (const DatabaseError& e) {
      // Every open runs both; only "this column is there already" is expected.
      if (!base::contains(e.what(), "duplicate column name")) throw;
    }
  }
}

void FindingsStore::close() {
  // Closing a store that is not open does nothing, so close may be called repeatedly.
  if (!db_) return;
  db_->close();
  db_.reset();
}

// Checks the whole envelope first, then writes the scan and its findings together and returns the
// id made for the scan.
std::string FindingsStore::store_scan(const output::ScanEnvelope& envelope) {
  Connection& connection = db();
  core::require_tenant_id(envelope.tenant_id);
  // Done before the transaction starts, so one foreign finding refuses the scan with nothing
  // written. Stored anyway, it would appear in the other tenant's listings, and delete_scan, which
  // matches tenant and scan together, would leave it behind.
  for (const auto& finding : envelope.findings)
    if (finding->tenant_id != envelope.tenant_id)
      throw ValueError("Finding " + finding->finding_id + " belongs to tenant '" +
                       finding->tenant_id + "', not to the scan's tenant '" + envelope.tenant_id +
                       "'");

  // A fresh id for each call: storing an envelope does not look for or replace an earlier scan.
  const std::string scan_id = base::new_uuid4();
  // One transaction covers the scan row and all its findings, as a value refused in a later
  // finding must not leave a scan with only part of them.
  in_transaction(connection, [&] {
    Statement& insert = connection.prepare(kInsertScan);
    insert.bind(1, scan_id);
    insert.bind(2, envelope.tenant_id);
    insert.bind(3, envelope.provider);
    insert.bind(4, json_text(Json(envelope.regions), "", "regions"));
    insert.bind(5, envelope.scan_profile);
    insert.bind(6, envelope.scanned_at);
    insert.bind(7, envelope.integrity_checksum);
    // Taken from the envelope like the total below, not counted from the findings inserted here.
    insert.bind(8, envelope.finding_count);
    // Checked first and then rounded to cents, unlike the findings' own amounts, which are stored
    // unrounded.
    insert.bind(9, base::round_to(
                       finite(envelope.total_monthly_waste_usd, "", "total_monthly_waste_usd"), 2));
    insert.bind(10, envelope.pricing_basis);
    insert.bind(11, finite(envelope.discount_factor, "", "discount_factor"));
    insert.run();
    // Comes after the scan row has been inserted, because each finding refers to it through
    // scan_id.
    for (const auto& finding : envelope.findings) _insert_finding(scan_id, *finding);
  });
  // Logged outside the transaction, so a scan that failed to store is not reported as stored.
  logger.info("Stored scan %s for tenant %s: %d findings", scan_id, envelope.tenant_id,
              envelope.finding_count);
  return scan_id;
}

// Expects to run inside store_scan's transaction, after the tenant check. Each value that can be
// refused throws with the finding's id in the message, and the exception leaves through that
// transaction.
void FindingsStore::_insert_finding(const std::string& scan_id, const core::Finding& finding) {
  // The trailing space joins it to the field name in the errors of finite() and json_text().
  const std::string owner = "finding " + finding.finding_id + " ";
  // The texts are bound in place: each lives until the insert has run.
  const std::string evidence = json_text(finding.evidence, owner, "evidence");
  const std::string tags = json_text(finding.tags, owner, "tags");
  // Stays unset for a finding without a proposal; decode_column turns the resulting null back into
  // a null remediation.
  std::optional<std::string> remediation;
  if (finding.remediation)
    remediation = json_text(finding.remediation->to_dict(), owner, "remediation");
  std::optional<std::string> drift;
  if (finding.drift_status) drift = finding.drift_status->value();

  Statement& insert = db().prepare(kInsertFinding);
  insert.bind_ref(1, finding.finding_id);
  insert.bind_ref(2, scan_id);
  insert.bind_ref(3, finding.tenant_id);
  insert.bind_ref(4, finding.cloud.value());
  insert.bind_ref(5, finding.account_id);
  insert.bind_ref(6, finding.region);
  insert.bind_ref(7, finding.resource_id);
  insert.bind_ref(8, finding.resource_type);
  insert.bind_ref(9, finding.rule_id);
  insert.bind_ref(10, finding.category.value());
  insert.bind_ref(11, finding.confidence.value());
  insert.bind_ref(12, finding.impact_scope.value());
  insert.bind_ref(13, drift);
  insert.bind_ref(14, finding.ownership_signal.value());
  // Left unrounded so that small amounts survive summing: two of 0.004 add up to 0.008 and show as
  // 0.01, where rounding each first would give 0.
  insert.bind(15,
              finite(finding.estimated_monthly_waste_usd, owner, "estimated_monthly_waste_usd"));
  insert.bind(16, finite(finding.cumulative_waste_usd, owner, "cumulative_waste_usd"));
  insert.bind(17, finite(finding.adjusted_monthly_waste_usd, owner, "adjusted_monthly_waste_usd"));
  insert.bind_ref(18, finding.pricing_basis);
  insert.bind_ref(19, evidence);
  insert.bind_ref(20, tags);
  insert.bind_ref(21, remediation);
  insert.bind_ref(22, finding.scanned_at);
  insert.bind_ref(23, finding.finding_hash);
  insert.bind(24, finite(finding.priority_score, owner, "priority_score"));
  insert.bind_ref(25, finding.priority_label);
  insert.run();
}

// Returns one page of a tenant's findings, latest scanned_at first. Findings with the same time
// keep the order they were inserted in, which stops rows from shifting between pages.
core::FindingList FindingsStore::list_findings(const std::string& tenant_id,
                                               const std::optional<FindingFilter>& filters) {
  // No filter means a default one, whose limit and offset still apply.
  const FindingFilter filter = filters.value_or(FindingFilter{});
  Json params;
  const std::string sql = "SELECT * FROM findings " +
                          where_clause(tenant_id, filter, kListingFields, params) +
                          " ORDER BY scanned_at DESC, rowid LIMIT ? OFFSET ?";
  // Limit and offset go last because their placeholders end the statement, and only after
  // where_clause, which resets params.
  params.push_back(filter.limit);
  params.push_back(filter.offset);
  core::FindingList findings;
  for (const Row& row : db().query(sql, params))
    findings.push_back(std::make_shared<core::Finding>(_row_to_finding(row)));
  return findings;
}

// Gives the hashes of one scan in the order its findings were stored, without a page limit and
// with repeats kept. A scan id that belongs to another tenant gives an empty list.
std::vector<std::string> FindingsStore::list_finding_hashes(const std::string& tenant_id,
                                                            const std::string& scan_id) {
  std::vector<std::string> hashes;
  for (const Row& row :
       db().query("SELECT finding_hash FROM findings WHERE tenant_id = ? AND scan_id = ?"
                  " ORDER BY rowid",
                  Json::array({tenant_id, scan_id})))
    hashes.push_back(row["finding_hash"].get<std::string>());
  return hashes;
}

core::FindingPtr FindingsStore::get_finding(const std::string& tenant_id,
                                            const std::string& finding_id) {
  const auto rows = db().query("SELECT * FROM findings WHERE tenant_id = ? AND finding_id = ?",
                               Json::array({tenant_id, finding_id}));
  // Null covers both an unknown id and one that belongs to another tenant; the caller cannot tell
  // them apart.
  if (rows.empty()) return nullptr;
  return std::make_shared<core::Finding>(_row_to_finding(rows.front()));
}

// Looks at all the tenant's findings, whatever filter the summary has. Only "actual" gives
// "actual", "actual" with "cur-amortized" gives "mixed", and no basis at all gives "on-demand".
// Empty texts are skipped so that they cannot make a result "mixed".
std::string FindingsStore::_derive_pricing_basis(const std::string& tenant_id) {
  std::set<std::string> bases;
  for (const Row& row :
       db().query("SELECT DISTINCT pricing_basis FROM findings WHERE tenant_id = ?",
                  Json::array({tenant_id}))) {
    const Json& basis = row["pricing_basis"];
    if (basis.is_string() && !basis.get_ref<const std::string&>().empty())
      bases.insert(basis.get<std::string>());
  }
  if (bases.empty()) return "on-demand";
  return bases.size() == 1 ? *bases.begin() : "mixed";
}

// Runs one query for the totals and one for each grouping, all over the same rows, then merges and
// rounds the results here instead of in SQL.
Json FindingsStore::summarize_waste(const std::string& tenant_id,
                                    const std::optional<FindingFilter>& filters) {
  Connection& connection = db();
  Json params;
  // The same clause and params serve all six queries below, so params must not change between
  // them.
  const std::string where =
      where_clause(tenant_id, filters.value_or(FindingFilter{}), kSummaryFields, params);
  // SUM over no rows, or over nulls only, is null; COALESCE makes it the integer 0 that money()
  // and add() expect.
  const std::string sums = "COALESCE(SUM(estimated_monthly_waste_usd), 0) as monthly_waste_usd";
  // `column` is joined into the SQL, so it must be one of the fixed names passed below. SQL puts
  // null and the empty string in separate groups; `groups` joins them afterwards.
  const auto grouped = [&](const std::string& column, bool with_waste) {
    return connection.query("SELECT " + column + ", COUNT(*) as count" +
                                (with_waste ? ",\n    " + sums : std::string()) +
                                "\n    FROM findings " + where + "\n    GROUP BY " + column,
                            params);
  };
  const auto total_rows = connection.query(
      "SELECT\n"
      "    COUNT(*) as total_findings,\n"
      "    COALESCE(SUM(estimated_monthly_waste_usd), 0) as total_monthly_waste_usd,\n"
      "    COALESCE(SUM(cumulative_waste_usd), 0) as total_cumulative_waste_usd,\n"
      "    COALESCE(SUM(adjusted_monthly_waste_usd), 0) as total_adjusted_monthly_waste_usd\n"
      "    FROM findings " +
          where,
      params);
  const auto by_category = grouped("category", true);
  const auto by_confidence = grouped("confidence", true);
  const auto by_impact_scope = grouped("impact_scope", true);
  // Drift is reported as plain counts, so no waste is summed for it.
  const auto by_drift_status = grouped("drift_status", false);
  const auto by_priority = grouped("priority_label", true);

  const Json totals = total_rows.empty() ? Json::object() : total_rows.front();
  const auto total = [&](const char* key) { return totals.contains(key) ? totals[key] : Json(0); };
  // Rounded here once, because the annual figure is worked out from this rounded value.
  const Json monthly = money(total("total_monthly_waste_usd"));

  // One group per row; a null and an empty key ("unscored", "none") are one group, at the
  // place of its first row, with counts and waste added up before rounding.
  const auto groups = [](const std::vector<Row>& rows, const char* column, const char* none,
                         bool with_waste) {
    Json map = Json::object();
    for (const Row& row : rows) {
      const Json& value = row[column];
      // Null and empty labels share one key. A null row with 3 findings and 1.004 and an empty one
      // with 2 and 2.004 become "unscored" with count 5 and 3.01; rounding each first would have
      // given 3.0.
      const bool named = value.is_string() && !value.get_ref<const std::string&>().empty();
      const std::string key = named ? value.get<std::string>() : none;
      const long long count = row["count"].get<long long>();
      if (!with_waste) {
        map[key] = map.value(key, 0LL) + count;
      } else if (!map.contains(key)) {
        // Holds the raw sum for now, since a later row may still be added to the same key.
        map[key] = {{"count", count}, {"monthly_waste_usd", row["monthly_waste_usd"]}};
      } else {
        Json& group = map[key];
        group["count"] = group["count"].get<long long>() + count;
        group["monthly_waste_usd"] = add(group["monthly_waste_usd"], row["monthly_waste_usd"]);
      }
    }
    // Rounding waits until every row has been merged, so each group is rounded once.
    if (with_waste)
      for (auto& [key, group] : map.items())
        group["monthly_waste_usd"] = money(group["monthly_waste_usd"]);
    return map;
  };

  Json summary = Json::object();
  summary["tenant_id"] = tenant_id;
  summary["total_findings"] = total("total_findings");
  summary["total_monthly_waste_usd"] = monthly;
  // Twelve times the rounded monthly figure, so the two agree for a reader: 152.204 shows as 152.2
  // and gives 1826.4, not 1826.45. An integer 0 stays an integer.
  summary["total_annual_waste_usd"] = monthly.is_number_float()
                                          ? Json(base::round_to(12 * monthly.get<double>(), 2))
                                          : Json(12 * monthly.get<long long>());
  summary["total_cumulative_waste_usd"] = money(total("total_cumulative_waste_usd"));
  summary["total_adjusted_monthly_waste_usd"] = money(total("total_adjusted_monthly_waste_usd"));
  summary["pricing_basis"] = _derive_pricing_basis(tenant_id);
  summary["by_category"] = groups(by_category, "category", nullptr, true);
  summary["by_confidence"] = groups(by_confidence, "confidence", nullptr, true);
  summary["by_impact_scope"] = groups(by_impact_scope, "impact_scope", nullptr, true);
  summary["by_priority"] = groups(by_priority, "priority_label", "unscored", true);
  summary["by_drift_status"] = groups(by_drift_status, "drift_status", "none", false);
  summary["pricing_caveat"] = kPricingCaveat;
  return summary;
}

// Lists the latest scanned_at first and, for equal times, the scan stored last. Findings are not
// loaded; the counts and totals are those saved with the scan.
Json FindingsStore::list_scans(const std::string& tenant_id) {
  Json scans = Json::array();
  // Each row is taken by value because its regions are replaced and it is then moved into the
  // result.
  for (Row row : db().query("SELECT scan_id, tenant_id, provider, regions, scan_profile,\n"
                            "    scanned_at, manifest_hash, finding_count,\n"
                            "    total_monthly_waste_usd, pricing_basis, discount_factor\n"
                            "    FROM scans\n"
                            "    WHERE tenant_id = ?\n"
                            "    ORDER BY scanned_at DESC, rowid DESC",
                            Json::array({tenant_id}))) {
    const Json& regions = row["regions"];
    try {
      // The stored text is replaced by the decoded value under the same key. A row that cannot be
      // decoded ends the whole listing with an error naming the scan, so no scan is dropped
      // silently.
      row["regions"] = base::parse_json(regions.is_string() ? regions.get<std::string>() : "");
    } catch (const std::exception& e) {
      throw ValueError("Stored scan " + base::number_text(row["scan_id"]) +
                       " has regions that are not JSON: " + e.what());
    }
    scans.push_back(std::move(row));
  }
  return scans;
}

// Removes a scan with its findings, and returns false when the tenant has no such scan.
bool FindingsStore::delete_scan(const std::string& tenant_id, const std::string& scan_id) {
  Connection& connection = db();
  const Json params = Json::array({tenant_id, scan_id});
  long long deleted = 0;
  in_transaction(connection, [&] {
    // Findings go first because they reference the scan row; the transaction keeps the two deletes
    // together.
    connection.query("DELETE FROM findings WHERE tenant_id = ? AND scan_id = ?", params);
    connection.query("DELETE FROM scans WHERE tenant_id = ? AND scan_id = ?", params);
    // Read right after the second DELETE, so it counts scans rows and not findings: 1 for a scan
    // that was there, even one without findings, and 0 otherwise.
    deleted = connection.changes();
  });
  return deleted > 0;
}

// The reverse of _insert_finding: the three JSON text columns become nested values under their
// plain names, and the other columns pass to from_dict as they are.
core::Finding FindingsStore::_row_to_finding(const Row& stored) {
  // A copy, because decode_column takes columns out of the row it is given and the caller's row is
  // const.
  Row row = stored;
  // Belongs to the stored row rather than to the finding, so it is not passed on.
  row.erase("scan_id");
  Json remediation = decode_column(row, "remediation_json", true);
  Json evidence = decode_column(row, "evidence_json", false);
  Json tags = decode_column(row, "tags_json", false);
  row["evidence"] = std::move(evidence);
  row["tags"] = std::move(tags);
  row["remediation"] = std::move(remediation);
  return core::Finding::from_dict(row);
}

}  // namespace tallymere::store

TALLYMERE_MODULE_INIT {}
