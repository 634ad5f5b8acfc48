// What the schedule-blind EC2 rule costs apart from AWS's own latency: one scan of many running
// instances, each with 14 days of hourly CPU (336 datapoints) that follow office hours, answered
// by the in-memory AWS. The per_instance counter is the time of one instance's evaluation: its
// metric read, the split into business and off-hours, pricing and the proposal.
#include <benchmark/benchmark.h>

#include "fake_aws.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/schedule_blindness/schedule_blind_instance.h"

namespace {

using namespace tallymere;

// 336 hourly CPU averages ending now: 45 % in business hours, 1.5 % outside them.
Json office_hours_fortnight() {
  Json points = Json::array();
  const base::DateTime end = base::DateTime::now_utc();
  for (int hour = 336; hour > 0; --hour) {
    const base::DateTime at = end - base::hours(hour);
    const bool business = at.weekday() < 5 && at.hour() >= 8 && at.hour() < 20;
    points.push_back(
        {{"Timestamp", at.isoformat()}, {"Average", business ? 45.0 : 1.5}, {"Unit", "Percent"}});
  }
  return points;
}

// An account with `count` running m5.large instances, every one of them busy in office hours.
std::shared_ptr<fake::FakeAws> office_instances(int count) {
  auto aws = std::make_shared<fake::FakeAws>();
  Json instances = Json::array();
  for (int i = 0; i < count; ++i)
    instances.push_back({{"InstanceId", "i-" + std::to_string(100000 + i)},
                         {"InstanceType", "m5.large"},
                         {"Tags", Json::array({{{"Key", "Name"}, {"Value", "portal"}}})}});
  aws->on("ec2", "describe_instances")
      .returns({{"Reservations", Json::array({{{"Instances", instances}}})}});
  aws->on("cloudwatch", "get_metric_statistics")
      .returns({{"Datapoints", office_hours_fortnight()}});
  return aws;
}

void BM_ScheduleBlindInstanceScan(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  auto aws = office_instances(count);
  providers::aws::SafeSession session(aws);
  core::ScanOptions options;
  options.account_id = "111122223333";
  rules::schedule_blindness::ScheduleBlindEC2Instance rule;
  for (auto _ : state) {
    auto findings = rule.scan(session, "us-east-1", "bench", options);
    if (findings.size() != static_cast<std::size_t>(count)) state.SkipWithError("lost findings");
    aws->clear_calls();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_instance"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScheduleBlindInstanceScan)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
