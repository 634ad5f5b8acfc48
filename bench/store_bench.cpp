// The findings store against plain SQLite, each goal measured as a ratio within one run:
// - storing a scan of 20,000 findings takes at most twice as long as inserting the same rows,
//   their texts made beforehand, with one reused prepared statement in one transaction;
// - summarising one tenant among 20 sharing 200,000 rows takes at most a fifth of the time of
//   summarising a tenant that holds all 200,000 (the tenant indexes at work).
// Both databases live in memory, so no disk time hides the store's own work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/store/database.h"

namespace {

using tallymere::Json;
namespace core = tallymere::core;
namespace store = tallymere::store;

// The summary stores are filled with kTenants scans of kSummaryRows / kTenants rows each, 200,000
// / 20 = 10,000, so the division must stay exact for the totals to hold.
constexpr int kScanFindings = 20000;
constexpr int kTenants = 20;
constexpr int kSummaryRows = 200000;

// The list lengths 4, 3 and 3 are repeated as moduli in envelope_of, so a value added here needs
// its modulus changed there.
const char* const kCategories[] = {"idle", "orphaned", "overprovisioned", "modernization"};
const char* const kConfidences[] = {"LOW", "MEDIUM", "HIGH"};
const char* const kRegions[] = {"us-east-1", "eu-west-1", "ap-south-1"};

// Field values cycle with the index, so they are the same in every run. The salt goes into each
// resource id and keeps several scans of one tenant apart: salt 3 and index 5 give vol-3-5.
tallymere::output::ScanEnvelope envelope_of(const std::string& tenant, int findings, int salt) {
  tallymere::output::ScanEnvelope envelope;
  envelope.tenant_id = tenant;
  envelope.regions = {"us-east-1", "eu-west-1", "ap-south-1"};
  envelope.scanned_at = "2025-03-14T09:30:05+00:00";
  for (int i = 0; i < findings; ++i) {
    // Category cycles by 4 and confidence by 3, so together they pass through all 12 pairs. Region
    // shares confidence's modulus and moves with it: us-east-1 comes only with LOW. Waste runs
    // from 8.0 to 20.0 and repeats after 13 findings.
    auto f = std::make_shared<core::Finding>(core::Finding{
        .tenant_id = tenant,
        .cloud = core::Cloud::AWS,
        .account_id = "111122223333",
        .region = kRegions[i % 3],
        .resource_id = "vol-" + std::to_string(salt) + "-" + std::to_string(i),
        .resource_type = "ec2:volume",
        .rule_id = "AWS-EBS-00" + std::to_string(i % 7),
        .category = core::Category(kCategories[i % 4]),
        .confidence = core::Confidence(kConfidences[i % 3]),
        .evidence = Json{{"size_gb", 100 + i % 900},
                         {"volume_type", "gp3"},
                         {"days_unattached", 30.5},
                         {"cost_estimate_quality", "exact"}},
        .tags = Json{{"Owner", "team-" + std::to_string(i % 11)}, {"env", "prod"}},
        .impact_scope = core::BlastRadiusLevel::LOW,
        .estimated_monthly_waste_usd = 8.0 + i % 13,
        .scanned_at = envelope.scanned_at,
    });
    // Since 5 and 4 share no factor, the labels still go round: indexes 0, 5, 10 and 15 give P1,
    // P2, P3 and P4.
    if (i % 5 == 0) f->priority_label = "P" + std::to_string(1 + i % 4);
    if (i % 2 == 0) f->drift_status = core::DriftStatus::NEW;
    envelope.findings.push_back(std::move(f));
  }
  tallymere::output::summarise_findings(envelope);
  return envelope;
}

// Built once, on first use, then shared by the store benchmark and rows(), so both sides of the
// ratio write the same findings.
const tallymere::output::ScanEnvelope& scan() {
  static const auto envelope = envelope_of("acme", kScanFindings, 0);
  return envelope;
}

// The scan's findings rows as the store writes them, every text made beforehand.
struct Row {
  std::vector<std::optional<std::string>> texts;  // by column, null where not text
  std::vector<std::optional<double>> reals;
};
const std::vector<Row>& rows() {
  static const std::vector<Row> made = [] {
    std::vector<Row> out;
    for (const auto& f : scan().findings) {
      const auto text = [](const Json& v) { return tallymere::base::dump_json_line(v); };
      Row row;
      // This is the table's column order, because the insert names no columns. Index 14 is empty
      // here since its value is a real, and the last two entries belong to the columns that ALTER
      // TABLE adds.
      row.texts = {f->finding_id,
                   "scan-0",
                   f->tenant_id,
                   f->cloud.value(),
                   f->account_id,
                   f->region,
                   f->resource_id,
                   f->resource_type,
                   f->rule_id,
                   f->category.value(),
                   f->confidence.value(),
                   f->impact_scope.value(),
                   f->drift_status ? std::optional(f->drift_status->value()) : std::nullopt,
                   f->ownership_signal.value(),
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   f->pricing_basis,
                   text(f->evidence),
                   text(f->tags),
                   std::nullopt,
                   f->scanned_at,
                   f->finding_hash,
                   std::nullopt,
                   f->priority_label};
      // As long as texts, since the binding loop reads both lists at each of the 25 columns.
      row.reals.assign(25, std::nullopt);
      row.reals[14] = f->estimated_monthly_waste_usd;
      out.push_back(std::move(row));
    }
    return out;
  }();
  return made;
}

void BM_StoreScan(benchmark::State& state) {
  const auto& envelope = scan();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new, empty store; creating and freeing it both happen with the timer
    // paused.
    auto db = std::make_unique<store::FindingsStore>();
    db->init_db();
    state.ResumeTiming();
    benchmark::DoNotOptimize(db->store_scan(envelope));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kScanFindings);
}
BENCHMARK(BM_StoreScan)->Unit(benchmark::kMillisecond);

void BM_PreparedInsert(benchmark::State& state) {
  const auto& made = rows();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, store::_SCHEMA_SQL, nullptr, nullptr, nullptr);
    // ADD COLUMN appends, so these two become the last of the 25 columns that the insert fills.
    sqlite3_exec(db,
                 "ALTER TABLE findings ADD COLUMN priority_score REAL;"
                 "ALTER TABLE findings ADD COLUMN priority_label TEXT",
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // Without an open transaction SQLite would commit after each insert.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "INSERT INTO scans VALUES ('scan-0', 'acme', 'aws', '[\"us-east-1\"]', 'quick', "
                 "'2025-03-14T09:30:05+00:00', 'sha256:x', 20000, 100.0, 'on-demand', 1.0, NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO findings VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    for (const Row& row : made) {
      // SQLite numbers parameters from 1, hence i + 1. Bindings outlast sqlite3_reset, so an empty
      // column must be bound to null: row 0 has label P1 and row 1 has none, and without the null
      // bind row 1 would be stored with P1 too.
      for (int i = 0; i < 25; ++i) {
        // SQLITE_STATIC tells SQLite not to copy the text, which holds because rows() keeps its
        // strings until the process ends.
        if (row.texts[i])
          sqlite3_bind_text(insert, i + 1, row.texts[i]->data(),
                            static_cast<int>(row.texts[i]->size()), SQLITE_STATIC);
        else if (row.reals[i])
          sqlite3_bind_double(insert, i + 1, *row.reals[i]);
        else
          sqlite3_bind_null(insert, i + 1);
      }
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    // The statement has to go first, because sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kScanFindings);
}
BENCHMARK(BM_PreparedInsert)->Unit(benchmark::kMillisecond);

// 200,000 rows: spread over 20 tenants, or all of one tenant.
store::FindingsStore& summary_store(bool shared) {
  // Keeps each store until the process ends, so repeated runs reuse it and the returned reference
  // stays valid.
  static std::map<bool, std::unique_ptr<store::FindingsStore>> stores;
  auto& db = stores[shared];
  if (!db) {
    db = std::make_unique<store::FindingsStore>();
    db->init_db();
    const int per_scan = kSummaryRows / kTenants;
    // Both layouts are written as 20 scans of 10,000 findings and differ only in the tenant name,
    // so the stores hold equal numbers of rows and scans.
    for (int t = 0; t < kTenants; ++t)
      db->store_scan(envelope_of(shared ? "tenant-" + std::to_string(t) : "acme", per_scan, t));
  }
  return *db;
}

void BM_SummaryOneTenantOfTwenty(benchmark::State& state) {
  auto& db = summary_store(true);
  for (auto _ : state) benchmark::DoNotOptimize(db.summarize_waste("tenant-7"));
}
BENCHMARK(BM_SummaryOneTenantOfTwenty)->Unit(benchmark::kMillisecond);

void BM_SummaryTenantHoldingAll(benchmark::State& state) {
  auto& db = summary_store(false);
  for (auto _ : state) benchmark::DoNotOptimize(db.summarize_waste("acme"));
}
BENCHMARK(BM_SummaryTenantHoldingAll)->Unit(benchmark::kMillisecond);

// Prints each result as the console does and, at the end, the two ratios against their goals.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the library reports the single runs first and the aggregates after them, so
    // the median overwrites the last single time. Without repetitions the one run's time stays.
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("store_scan / prepared insert", "BM_StoreScan", "BM_PreparedInsert", 2.0);
    ratio("one tenant of 20 / tenant holding all", "BM_SummaryOneTenantOfTwenty",
          "BM_SummaryTenantHoldingAll", 0.2);
  }

 private:
  void ratio(const char* what, const std::string& a, const std::string& b, double goal) {
    // A benchmark left out by a filter has no time, so its ratio is skipped. Otherwise 30 ms
    // against 20 ms gives 1.50, which meets a goal of 2.0.
    if (!times_.count(a) || !times_.count(b)) return;
    const double r = times_[a] / times_[b];
    std::printf("%s: %.2f (goal at most %.2f): %s\n", what, r, goal, r <= goal ? "met" : "MISSED");
  }
  // Time per iteration by benchmark function name, in the unit each was registered with. The
  // ratios need both sides in the same unit, here milliseconds.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows, so anything left over ends the run with 1 before
  // a benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
