// The rule framework's hot helpers: sanitising values for proposals (every finding of every
// rule) and planning the calls of a whole organisation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tallymere/core/preview.h"
#include "tallymere/remediation/sanitize.h"
#include "tests/support/declared_rule.h"

namespace {

using namespace tallymere;

// The ARN is built before the loop, so only safe_identifier is timed, and the byte count turns
// that into bytes per second.
void BM_SanitizeIdentifier(benchmark::State& state) {
  const std::string arn =
      "arn:aws:elasticloadbalancing:us-east-1:123456789012:loadbalancer/app/web/50dc6c495c0c9188";
  for (auto _ : state) benchmark::DoNotOptimize(remediation::safe_identifier(arn));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(arn.size()));
}
BENCHMARK(BM_SanitizeIdentifier);

void BM_SanitizeNoisyText(benchmark::State& state) {
  // The appended unit is 20 bytes long (the accented letter takes two), so the loop stops after
  // 205 copies, at 4100 bytes. Each copy mixes non-ASCII text, shell metacharacters, a newline and
  // a tab, which spreads them over the whole input.
  std::string noisy;
  while (noisy.size() < 4096) noisy += "caf\xc3\xa9 $(rm -rf /);\n\t";
  for (auto _ : state) benchmark::DoNotOptimize(remediation::sanitize_shell_arg(noisy));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(noisy.size()));
}
BENCHMARK(BM_SanitizeNoisyText);

// 49 rules of four calls each (as the rule modules declare them), 17 regions, N accounts.
core::RuleList catalogue() {
  core::RuleList rules;
  for (int i = 0; i < 49; ++i) {
    // Ids run from AWS-BENCH-100 to AWS-BENCH-148, distinct and equally long. The last argument
    // below is true for i = 0, 8, ... 48, seven of the 49 rules.
    const std::string id = "AWS-BENCH-" + std::to_string(100 + i);
    rules.push_back(std::make_shared<fake::DeclaredRule>(
        id,
        std::vector<core::ApiCallDescriptor>{
            core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
            core::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1, "Paginated listing"),
            core::per_resource("cloudwatch", "get_metric_statistics", "1 call per resource"),
            core::per_resource("ec2", "describe_tags", "Tags per resource")},
        std::vector<std::string>{"ec2:DescribeVolumes", "cloudwatch:GetMetricStatistics"},
        i % 8 == 0));
  }
  return rules;
}

std::vector<std::string> regions() {
  return {"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",
          "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-central-1",   "eu-north-1",
          "ap-south-1",     "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-southeast-1",
          "ap-southeast-2", "sa-east-1"};
}

void BM_PlanOrganisation(benchmark::State& state) {
  const auto rules = catalogue();
  // Built once, untimed; each iteration plans and serialises again from this planner.
  const core::DryRunPlanner planner(rules, regions(),
                                    core::placeholder_accounts(static_cast<int>(state.range(0))),
                                    "quick", core::list_price_cost_model(rules));
  // Outlives the loop because json does not; the counter shows the last size in millions of bytes,
  // so 2,500,000 bytes read as 2.5.
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = planner.plan().to_json();
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
// 49 rules in 17 regions make 833 pairs for one account and 83,300 for 100, so the sizes show how
// time and JSON grow with accounts.
BENCHMARK(BM_PlanOrganisation)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
