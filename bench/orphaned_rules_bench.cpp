// What the orphaned-resource rules cost apart from AWS's own latency, on the in-memory AWS:
// the image rule over 200 candidate images with 20 and with 200 launch templates (per AWS
// call, and per image; its calls grow as images plus templates), and the security-group rule
// over regions of 500 to 5,000 groups (per group). Run it whole, so every size is measured
// in one run: build/bench/orphaned_rules_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "fake_aws.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/orphaned/orphaned_ami.h"
#include "tallymere/rules/orphaned/orphaned_security_group.h"

namespace {

using namespace tallymere;

const std::string kSnapshot = TALLYMERE_BUILD_DIR "/data/price-snapshot.json";

std::shared_ptr<fake::FakeAws> new_account() {
  auto aws = std::make_shared<fake::FakeAws>();
  aws->on("sts", "get_caller_identity").returns({{"Account", "111122223333"}});
  return aws;
}

// Runs `scan` once per iteration; the in-memory AWS forgets the calls between iterations.
// Returns the AWS calls of one scan.
template <typename Scan>
std::size_t time_scans(benchmark::State& state, fake::FakeAws& aws, Scan&& scan) {
  std::size_t calls_per_scan = 0;
  for (auto _ : state) {
    scan();
    state.PauseTiming();
    calls_per_scan = aws.calls().size();
    aws.clear_calls();
    state.ResumeTiming();
  }
  return calls_per_scan;
}

// `images` images of 2024 that no instance uses, each backed by two snapshots, and
// `templates` launch templates whose latest version names another image. Each operation has
// one answer, so the in-memory AWS finds every answer as fast at every size.
std::shared_ptr<fake::FakeAws> unused_images(int images, int templates) {
  auto aws = new_account();
  Json listed = Json::array();
  for (int i = 0; i < images; ++i) {
    const std::string id = "ami-" + std::to_string(100000 + i);
    listed.push_back(
        {{"ImageId", id},
         {"Name", "build-" + id},
         {"CreationDate", "2024-03-01T10:00:00.000Z"},
         {"BlockDeviceMappings",
          Json::array({{{"DeviceName", "/dev/xvda"},
                        {"Ebs", {{"SnapshotId", "snap-a-" + id}, {"VolumeSize", 8}}}},
                       {{"DeviceName", "/dev/xvdb"},
                        {"Ebs", {{"SnapshotId", "snap-b-" + id}, {"VolumeSize", 100}}}}})},
         {"Tags", Json::array({{{"Key", "Name"}, {"Value", "build " + id}}})}});
  }
  aws->on("ec2", "describe_images").returns({{"Images", listed}});
  aws->on("ec2", "describe_instances").returns({{"Reservations", Json::array()}});
  Json launch_templates = Json::array();
  for (int t = 0; t < templates; ++t)
    launch_templates.push_back({{"LaunchTemplateId", "lt-" + std::to_string(100000 + t)}});
  aws->on("ec2", "describe_launch_templates").returns({{"LaunchTemplates", launch_templates}});
  aws->on("ec2", "describe_launch_template_versions")
      .returns({{"LaunchTemplateVersions",
                 Json::array({{{"LaunchTemplateData", {{"ImageId", "ami-in-use"}}}}})}});
  return aws;
}

void BM_OrphanedAMIScan(benchmark::State& state) {
  const std::size_t images = 200;
  auto aws = unused_images(images, static_cast<int>(state.range(0)));
  providers::aws::SafeSession session(aws);
  pricing::CostEstimator estimator(0.1, std::make_shared<const pricing::SnapshotLoader>(kSnapshot));
  core::ScanOptions options;
  options.cost_estimator = &estimator;
  const rules::orphaned::OrphanedAMI rule;
  const std::size_t calls = time_scans(state, *aws, [&] {
    if (rule.scan(session, "us-east-1", "bench", options).size() != images)
      state.SkipWithError("lost findings");
  });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(calls));  // per call
  state.counters["aws_calls"] = static_cast<double>(calls);
  state.counters["per_image"] =
      benchmark::Counter(static_cast<double>(state.iterations() * images),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrphanedAMIScan)
    ->ArgName("templates")
    ->Arg(20)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond);

// `count` security groups of one VPC: every even one lets in traffic from the next, so half
// of them are referenced; no network interface uses any.
std::shared_ptr<fake::FakeAws> security_groups(int count) {
  auto aws = new_account();
  std::vector<Json> pages;
  for (int g = 0; g < count; ++g) {
    if (g % 1000 == 0) pages.push_back({{"SecurityGroups", Json::array()}});
    Json group = {{"GroupId", "sg-" + std::to_string(100000 + g)},
                  {"GroupName", "group-" + std::to_string(g)},
                  {"VpcId", "vpc-1"},
                  {"Tags", Json::array({{{"Key", "team"}, {"Value", "net"}}})}};
    if (g % 2 == 0)
      group["IpPermissions"] =
          Json::array({{{"IpProtocol", "tcp"},
                        {"FromPort", 443},
                        {"ToPort", 443},
                        {"UserIdGroupPairs",
                         Json::array({{{"GroupId", "sg-" + std::to_string(100001 + g)}}})}}});
    pages.back()["SecurityGroups"].push_back(std::move(group));
  }
  aws->on("ec2", "describe_security_groups").pages(std::move(pages));
  aws->on("ec2", "describe_network_interfaces").returns({{"NetworkInterfaces", Json::array()}});
  return aws;
}

void BM_OrphanedSecurityGroupScan(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto aws = security_groups(static_cast<int>(count));
  providers::aws::SafeSession session(aws);
  const rules::orphaned::OrphanedSecurityGroup rule;
  const std::size_t calls = time_scans(state, *aws, [&] {
    if (rule.scan(session, "us-east-1", "bench", core::ScanOptions{}).size() != count / 2)
      state.SkipWithError("lost findings");
  });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));  // per group
  state.counters["aws_calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_OrphanedSecurityGroupScan)
    ->ArgName("groups")
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
