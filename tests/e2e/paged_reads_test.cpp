// Every AWS answer that a rule reads and that carries a continuation token is read to its last
// page. fakeaws serves the demo account as AWS may page it: first pages that list nothing but
// carry a token (as EC2 answers a filtered request), later pages of one item. A scan then makes
// each answer's follow-up request and finds what it finds over whole answers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "fakeaws_process.h"
#include "responder.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/model.h"
#include "world_scan.h"

namespace tallymere::testing_support {
namespace {

namespace wire = tallymere::providers::aws::wire;
using tallymere::testing::FakeAwsServer;

using Operation = std::pair<std::string, std::string>;  // service, API operation name

constexpr const char* kDemoWorld = TALLYMERE_SOURCE_DIR "/data/demo-world.json";

// Reads that stop after one page on purpose: the question they ask is answered by its first
// item, which AWS puts on the first page.
const std::map<Operation, std::string> kOnePageProbes = {
    {{"logs", "DescribeLogStreams"},
     "the group's newest stream: ordered by last event time, newest first, limit 1"},
    {{"s3", "ListObjectsV2"},
     "is the bucket empty: one key (MaxKeys 1) answers it, and S3 lists a key on the first page "
     "of a listing without a delimiter whenever the bucket holds one"},
};

// The token paging of an operation, as fakeaws pages it.
std::optional<providers::aws::PaginatorSpec> paging(const Operation& operation) {
  const wire::ServiceModel& service = wire::service_model(operation.first);
  const wire::OperationModel* model = service.operation_by_name(operation.second);
  if (model == nullptr) return std::nullopt;
  return fakeaws::token_paging(service, *model);
}

// The operations whose answers carry a token among the calls `tallymere plan` lists for every
// installed rule in the regions the scans cover.
std::set<Operation> declared_token_operations() {
  const CommandResult run = run_command({TALLYMERE_BUILD_DIR "/bin/tallymere", "plan", "--region",
                                         "us-east-1", "--region", "eu-west-1"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Json plan = Json::parse(run.out);
  std::set<Operation> declared;
  for (const Json& entry : plan["api_calls"]) {
    for (const Json& call : entry["calls"]) {
      const std::string service = call["service"].get<std::string>();
      const wire::OperationModel* model =
          wire::service_model(service).operation(call["operation"].get<std::string>());
      EXPECT_NE(model, nullptr) << call.dump();
      if (model == nullptr) continue;
      const Operation operation{service, model->name};
      if (paging(operation)) declared.insert(operation);
    }
  }
  return declared;
}

std::string all_rules() {
  const std::set<std::string> rules = installed_rules();
  return base::join({rules.begin(), rules.end()}, ",");
}

class PagedReadsTest : public WorldScanTest {};

TEST_F(PagedReadsTest, EveryAnswerWithATokenIsFollowedToItsLastPage) {
  const std::set<Operation> declared = declared_token_operations();
  ASSERT_FALSE(declared.empty());
  FakeAwsServer aws(kDemoWorld, {.extra_args = {"--empty-first-page"}});
  const CommandResult run = scan(all_rules());
  ASSERT_EQ(run.status, 0) << run.err;

  // Per operation: answers that said another page follows, and requests that sent a token.
  std::map<Operation, std::pair<int, int>> pages;
  for (const Json& call : aws.calls()) {
    const Operation operation{call["service"].get<std::string>(),
                              call["operation"].get<std::string>()};
    const auto spec = paging(operation);
    if (!spec) continue;
    auto& [more, followed] = pages[operation];
    if (call.value("more", false)) ++more;
    if (call["params"].contains(spec->input_tokens.front())) ++followed;
  }
  for (const Operation& operation : declared) {
    SCOPED_TRACE(operation.first + " " + operation.second);
    const auto seen = pages.find(operation);
    ASSERT_NE(seen, pages.end()) << "the demo scan never makes this declared call";
    const auto [more, followed] = seen->second;
    EXPECT_GT(more, 0);
    if (!kOnePageProbes.contains(operation)) {
      EXPECT_EQ(followed, more) << "an answer's next page is left unread";
    }
  }
  for (const auto& [operation, reason] : kOnePageProbes)
    EXPECT_TRUE(declared.contains(operation)) << operation.second << " is no longer read";
}

// What a finding says, without its times and identity.
using Outcome = std::tuple<Json, Json, Json, Json, Json>;

std::map<std::string, Outcome> outcomes(const Json& envelope) {
  std::map<std::string, Outcome> by_finding;
  for (const Json& f : envelope["findings"]) {
    by_finding[f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>()] = {
        f["estimated_monthly_waste_usd"], f["confidence"], f["tags"], f["ownership_signal"],
        f["impact_scope"]};
  }
  return by_finding;
}

TEST_F(PagedReadsTest, FindingsDoNotDependOnHowAwsPagesItsAnswers) {
  const std::string rules = all_rules();
  std::map<std::string, Outcome> whole, paged;
  {
    FakeAwsServer aws(kDemoWorld);
    ASSERT_EQ(scan(rules).status, 0);
    whole = outcomes(envelope());
  }
  {
    FakeAwsServer aws(kDemoWorld, {.extra_args = {"--max-page-items", "1"}});
    const CommandResult run = scan(rules);
    ASSERT_EQ(run.status, 0) << run.err;
    paged = outcomes(envelope());
  }
  ASSERT_FALSE(whole.empty());
  for (const auto& [finding, outcome] : whole) {
    SCOPED_TRACE(finding);
    const auto other = paged.find(finding);
    ASSERT_NE(other, paged.end()) << "lost when answers come one item a page";
    EXPECT_EQ(std::get<0>(other->second), std::get<0>(outcome)) << "waste";
    EXPECT_EQ(std::get<1>(other->second), std::get<1>(outcome)) << "confidence";
    EXPECT_EQ(std::get<2>(other->second), std::get<2>(outcome)) << "tags";
    EXPECT_EQ(std::get<3>(other->second), std::get<3>(outcome)) << "ownership";
    EXPECT_EQ(std::get<4>(other->second), std::get<4>(outcome)) << "impact scope";
  }
  EXPECT_EQ(paged.size(), whole.size());
}

}  // namespace
}  // namespace tallymere::testing_support
