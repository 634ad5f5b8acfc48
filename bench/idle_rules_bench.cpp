// What pricing and the idle rules cost apart from AWS's own latency: loading the bundled price
// snapshot (once per module and process), a price lookup, and one rule's scan of many
// resources answered by the in-memory AWS.
#include <benchmark/benchmark.h>

#include "fake_aws.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/idle/idle_instance.h"

namespace {

using namespace tallymere;

// TALLYMERE_BUILD_DIR has to be a string literal set by the build, because it is joined to the
// path by literal concatenation.
const std::string kSnapshot = TALLYMERE_BUILD_DIR "/data/price-snapshot.json";

void BM_LoadBundledSnapshot(benchmark::State& state) {
  // A new loader is constructed in each iteration, where the other benchmarks here build one
  // before their loop.
  for (auto _ : state) benchmark::DoNotOptimize(pricing::SnapshotLoader(kSnapshot));
}
BENCHMARK(BM_LoadBundledSnapshot)->Unit(benchmark::kMillisecond);

void BM_EstimateVolumeCost(benchmark::State& state) {
  // The snapshot is loaded before the loop, which keeps its cost out of the lookup's time.
  pricing::CostEstimator estimator(0.1, std::make_shared<const pricing::SnapshotLoader>(kSnapshot));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        estimator.estimate_monthly_waste("ec2_volume", "eu-west-1", "gp3", 100));
}
BENCHMARK(BM_EstimateVolumeCost);

// An account with `count` stopped instances of two volumes each.
std::shared_ptr<fake::FakeAws> stopped_instances(int count) {
  auto aws = std::make_shared<fake::FakeAws>();
  // BM_IdleInstanceScan sets no account_id in its options, so this answer is where the account's
  // id appears.
  aws->on("sts", "get_caller_identity").returns({{"Account", "111122223333"}});
  Json instances = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string id = "i-" + std::to_string(100000 + i);
    instances.push_back(
        {{"InstanceId", id},
         {"InstanceType", "m5.large"},
         {"StateTransitionReason", "User initiated (2025-03-01 08:00:00 GMT)"},
         {"BlockDeviceMappings", Json::array({{{"Ebs", {{"VolumeId", id + "-a"}}}},
                                              {{"Ebs", {{"VolumeId", id + "-b"}}}}})},
         {"Tags", Json::array({{{"Key", "Name"}, {"Value", "build-" + id}}})}});
  }
  aws->on("ec2", "describe_instances")
      .returns({{"Reservations", Json::array({{{"Instances", instances}}})}});
  // One answer serves all instances: a 100 GiB gp3 and an 8 GiB gp2 volume. The entries carry no
  // VolumeId, so they cannot be matched to the -a and -b ids above.
  aws->on("ec2", "describe_volumes")
      .returns(
          {{"Volumes",
            Json::parse(
                R"([{"VolumeType": "gp3", "Size": 100}, {"VolumeType": "gp2", "Size": 8}])")}});
  return aws;
}

void BM_IdleInstanceScan(benchmark::State& state) {
  auto aws = stopped_instances(static_cast<int>(state.range(0)));
  providers::aws::SafeSession session(aws);
  pricing::CostEstimator estimator(0.0, std::make_shared<const pricing::SnapshotLoader>(kSnapshot));
  core::ScanOptions options;
  // The options hold a plain pointer, so the estimator must outlive the scans.
  options.cost_estimator = &estimator;
  rules::idle::IdleEC2Instance rule;
  for (auto _ : state) {
    auto findings = rule.scan(session, "us-east-1", "bench", options);
    // Expects one finding per stopped instance, 1000 for Arg(1000); a scan that drops some reports
    // an error instead of a misleadingly fast time.
    if (findings.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("lost findings");
    // Keeps the call record from growing across iterations; clearing it is part of the measured
    // time.
    aws->clear_calls();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdleInstanceScan)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
