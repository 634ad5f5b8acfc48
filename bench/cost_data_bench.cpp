// Joining AWS's recommendations with the rule findings and matching CUR costs to findings, at
// 2,000 and 20,000 findings per side. Both are hash lookups, linear in the findings, so the
// goal is stated per finding: the instructions per finding of the 20,000 run within 1.1 times
// those of the 2,000 one. Time per finding (items/s) is no measure of that: the 20,000 run's
// findings outgrow the processor's caches, so it waits on memory, the more so the busier the
// machine. Count one call of a step under callgrind (one iteration a size at min_time 0) and
// divide by the findings: under `valgrind --tool=callgrind`, give
//   --toggle-collect='tallymere::ingestion::deduplicate*' (enrichment:
//   'tallymere::pricing::cur::enrich_findings_with_cur*') and run
//   cost_data_bench --benchmark_filter='BM_Deduplicate/20000$' --benchmark_min_time=0
// Compare times as medians of repetitions:
//   cost_data_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "tallymere/ingestion/dedup.h"
#include "tallymere/pricing/cur/enricher.h"

namespace {

using namespace tallymere;

// A warm heap for both sizes (as in wire_parse_bench): glibc would otherwise hand large blocks
// back to the system and fault them in again on every iteration of the larger run.
const bool kWarmHeap = mallopt(M_MMAP_THRESHOLD, 32 << 20) && mallopt(M_TRIM_THRESHOLD, 1 << 30);

// `n` findings on instances i-<offset> ... i-<offset + n - 1>.
core::FindingList findings(std::size_t n, std::size_t offset, const char* rule,
                           const core::Category& category) {
  core::FindingList out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::make_shared<core::Finding>(
        core::Finding{.tenant_id = "bench",
                      .account_id = "111122223333",
                      .region = "us-east-1",
                      .resource_id = "i-" + std::to_string(offset + i),
                      .resource_type = "ec2:instance",
                      .rule_id = rule,
                      .category = category,
                      .confidence = core::Confidence::MEDIUM,
                      .evidence = {{"impact_scope_reason", "bench"}},
                      .impact_scope = core::BlastRadiusLevel::LOW,
                      .estimated_monthly_waste_usd = static_cast<double>(i % 97)}));
  return out;
}

// Half of each side's resources are on the other side too.
void BM_Deduplicate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto own = findings(n, 0, "AWS-EC2-001", core::Category::IDLE);
  const auto native = findings(n, n / 2, "CO-EC2-RIGHTSIZE", core::Category::OVERPROVISIONED);
  for (auto _ : state) benchmark::DoNotOptimize(ingestion::deduplicate(own, native));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Deduplicate)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Hands over the costs of half of the resources, as the report would; made before each
// enrichment and not timed.
class PreparedCosts : public pricing::cur::CurCostReader {
 public:
  explicit PreparedCosts(std::size_t n) : n_(n) {}
  void prepare() {
    costs_.clear();
    for (std::size_t i = 0; i < n_; i += 2) {
      const std::string id = "i-" + std::to_string(i);
      costs_.insert({id, {id, 12.5, 10.0, "BoxUsage:m5.large", "OnDemand", "us-east-1"}});
    }
  }
  pricing::cur::ResourceCosts get_resource_costs(const std::vector<std::string>&, int) override {
    return std::move(costs_);
  }
  double get_total_spend(int) override { return 1000.0; }

 private:
  std::size_t n_;
  pricing::cur::ResourceCosts costs_;
};

void BM_EnrichWithCur(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto list = findings(n, 0, "AWS-EC2-001", core::Category::IDLE);
  PreparedCosts costs(n);
  for (auto _ : state) {
    state.PauseTiming();
    costs.prepare();
    state.ResumeTiming();
    benchmark::DoNotOptimize(pricing::cur::enrich_findings_with_cur(list, costs, 30));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnrichWithCur)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
