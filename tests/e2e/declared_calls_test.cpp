// Every AWS call a rule makes is one it declares: `tallymere plan` prices a scan and
// `tallymere iam-policy` grants permissions from those declarations, so a call left out is
// neither counted nor granted. Each installed rule scans the demo account on its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "fakeaws_process.h"
#include "tallymere/providers/aws/wire/model.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

using tallymere::providers::aws::wire::xform_name;
using tallymere::testing::FakeAwsServer;

using Call = std::pair<std::string, std::string>;  // service, snake_case operation

// The calls `tallymere plan` lists for the rule in the regions the scans cover.
std::set<Call> declared_calls(const std::string& rule) {
  const CommandResult run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "plan", "--rules",
                                         rule, "--region", "us-east-1", "--region", "eu-west-1"});
  EXPECT_EQ(run.status, 0) << rule << ": " << run.err;
  const Json plan = Json::parse(run.out);
  std::set<Call> declared;
  for (const Json& entry : plan["api_calls"])
    for (const Json& call : entry["calls"])
      declared.emplace(call["service"].get<std::string>(), call["operation"].get<std::string>());
  return declared;
}

std::string text_of(const std::set<Call>& calls) {
  std::string text;
  for (const auto& [service, operation] : calls) text += " " + service + "." + operation;
  return text;
}

class DeclaredCallsTest : public WorldScanTest {};

TEST_F(DeclaredCallsTest, EveryRuleDeclaresEachCallItMakes) {
  const std::set<std::string> rules = installed_rules();
  ASSERT_FALSE(rules.empty());
  FakeAwsServer aws(TALLYMERE_SOURCE_DIR "/data/demo-world.json");
  for (const std::string& rule : rules) {
    const std::set<Call> declared = declared_calls(rule);
    aws.clear_calls();
    const CommandResult run = scan(rule);
    EXPECT_EQ(run.status, 0) << rule << ": " << run.err;

    // The scan command reads the caller's account once, whatever rules it runs.
    std::multiset<Call> host{{"sts", "get_caller_identity"}};
    std::set<Call> undeclared;
    for (const Json& call : aws.calls()) {
      const Call made{call["service"].get<std::string>(),
                      xform_name(call["operation"].get<std::string>())};
      if (declared.contains(made)) continue;
      if (const auto own = host.find(made); own != host.end())
        host.erase(own);
      else
        undeclared.insert(made);
    }
    EXPECT_TRUE(undeclared.empty())
        << rule << " makes calls it does not declare:" << text_of(undeclared);
  }
}

}  // namespace
}  // namespace tallymere::testing_support
