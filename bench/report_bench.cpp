// The executive report, as PDF and as its HTML page, of scans of 2,000 and 20,000 findings in
// one run. Goals: 20,000 findings take less than 12 times as long as 2,000 (the HTML page lists
// every finding, so the work grows with the scan, but no faster than it), and the process
// stays under 200 MB at its peak. On a shared machine, interleave the sizes and take medians:
//   build/bench/report_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>

#include "tallymere/output/board_pdf.h"

namespace {

namespace core = tallymere::core;
namespace output = tallymere::output;

const char* const kCategories[] = {
    "idle",         "orphaned", "overprovisioned", "commitment_mismatch", "schedule_blindness",
    "modernization"};
const char* const kLevels[] = {"LOW", "MEDIUM", "HIGH"};

const output::ScanEnvelope& scan_of(int findings) {
  static std::map<int, output::ScanEnvelope> scans;
  auto [it, added] = scans.try_emplace(findings);
  if (!added) return it->second;
  output::ScanEnvelope& envelope = it->second;
  envelope.tenant_id = "acme";
  envelope.regions = {"us-east-1", "eu-west-1"};
  envelope.scanned_at = "2025-03-14T09:30:05+00:00";
  for (int i = 0; i < findings; ++i) {
    auto f = std::make_shared<core::Finding>(core::Finding{
        .tenant_id = "acme",
        .account_id = "111122223333",
        .region = envelope.regions[i % 2],
        .resource_id = "vol-0" + std::to_string(1000000 + i),
        .resource_type = "ec2:volume",
        .rule_id = "AWS-EBS-001",
        .category = core::Category(kCategories[i % 6]),
        .confidence = core::Confidence(kLevels[i % 3]),
        .impact_scope = core::BlastRadiusLevel(kLevels[(i / 3) % 3]),
        .estimated_monthly_waste_usd = 3.0 + i % 97,
        .priority_score = static_cast<double>(i % 101),
        .priority_label = "P" + std::to_string(1 + i % 4),
        .remediation = core::Remediation{.preconditions = {"Volume is in 'available' state"},
                                         .estimated_effort_minutes = 10,
                                         .reversible = i % 2 == 0,
                                         .risk_summary = "Permanent data loss"},
    });
    envelope.findings.push_back(std::move(f));
  }
  output::summarise_findings(envelope);
  return envelope;
}

void BM_ExecutiveReport(benchmark::State& state) {
  const output::ScanEnvelope& envelope = scan_of(static_cast<int>(state.range(0)));
  output::board_pdf::generate_executive_pdf(envelope);  // loads the rule modules once
  for (auto _ : state) {
    // As `tallymere report --pdf --executive-html` does: one narrative for both documents.
    const output::ExecutiveNarrative narrative = output::generate_narrative(envelope);
    benchmark::DoNotOptimize(output::board_pdf::generate_executive_pdf(envelope, narrative));
    benchmark::DoNotOptimize(output::board_pdf::generate_executive_html(envelope, narrative));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecutiveReport)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Prints each result as the console does and, at the end, the ratio and the peak memory
// against their goals.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.run_name.args] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (times_.count("2000") && times_.count("20000")) {
      const double ratio = times_["20000"] / times_["2000"];
      std::printf("20,000 / 2,000 findings: %.2f (goal under 12): %s\n", ratio,
                  ratio < 12 ? "met" : "MISSED");
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mb = usage.ru_maxrss / 1024.0;
    std::printf("peak memory: %.1f MB (goal under 200 MB): %s\n", peak_mb,
                peak_mb < 200 ? "met" : "MISSED");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
