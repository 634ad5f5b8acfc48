// The base kit sits under every rule and report: number texts, JSON writing, date-times
// and log calls that are switched off must stay cheap.
#include <benchmark/benchmark.h>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"
#include "tallymere/base/log.h"
#include "tallymere/base/numbers.h"

namespace {

using namespace tallymere;
using namespace tallymere::base;

void RealText(benchmark::State& state) {
  const double values[] = {0.1, 1234.5678, 1e-05, 73.0, 0.30000000000000004};
  for (auto _ : state)
    for (double v : values) benchmark::DoNotOptimize(real_text(v));
}
BENCHMARK(RealText);

void RoundTo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(round_to(2.675, 2));
}
BENCHMARK(RoundTo);

// A finding-sized document written in the report form.
void DumpJsonPretty(benchmark::State& state) {
  Json doc;
  for (int i = 0; i < 100; ++i)
    doc["findings"].push_back(
        {{"finding_id", "f-" + std::to_string(i)},
         {"monthly_waste_usd", 12.5 * i},
         {"evidence",
          {{"cpu_avg", 0.75}, {"lookback_days", 14}, {"tags", {{"Name", "caf\xc3\xa9"}}}}}});
  for (auto _ : state) benchmark::DoNotOptimize(dump_json_pretty(doc));
}
BENCHMARK(DumpJsonPretty);

void ParseIso(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(DateTime::try_parse_iso("2024-01-15T10:30:00.123456+05:30"));
}
BENCHMARK(ParseIso);

// A debug call below the level, with no capture: should cost next to nothing.
void DisabledLogCall(benchmark::State& state) {
  const Logger log("tallymere.bench");
  for (auto _ : state) log.debug("skipping %s in %s: %s", "vol-123", "eu-west-1", 3.5);
}
BENCHMARK(DisabledLogCall);

void PercentFormat(benchmark::State& state) {
  const std::vector<LogArg> args = {std::string("AWS-EC2-001"), std::string("i-0abc"), 12.5};
  for (auto _ : state) benchmark::DoNotOptimize(percent_format("%s: %s wastes $%.2f", args));
}
BENCHMARK(PercentFormat);

}  // namespace
