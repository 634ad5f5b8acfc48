/*
 * Checks dry-run planning from declared rules to printed JSON, with expected values worked out by
 * hand. A test builds rules with rule(), hands them to a DryRunPlanner with regions, accounts, a
 * profile and prices, and then inspects the plan or its text. The planner repeats a rule's
 * declared calls for the regions and accounts it covers, prices them, and gathers calls,
 * permissions and costs into one summary. Later tests cover the helpers around it: list prices,
 * placeholder accounts, reading a cost model from JSON, and the one-step preview. The tests share
 * the two call descriptors and the rule builder below but no mutable state, so they can run in any
 * order.
 */
#include "tallymere/core/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/core/rule_core.h"
#include "tests/support/declared_rule.h"

namespace tallymere::core {
namespace {

// Builds a rule from its declarations alone, which is all that planning needs. By default it is
// regional and asks for no permissions, so a test spells out just the properties it is about. The
// arguments are taken by value and moved into the rule.
std::shared_ptr<const BaseRule> rule(std::string id, std::vector<ApiCallDescriptor> calls,
                                     std::vector<std::string> permissions = {},
                                     bool global = false) {
  return std::make_shared<fake::DeclaredRule>(std::move(id), std::move(calls),
                                              std::move(permissions), global);
}

// A fixed call of count 1 that no price in these tests covers. It adds exactly 1 to
// total_fixed_calls for an entry and nothing to the cost, which makes it handy for counting
// entries.
const ApiCallDescriptor kSts("sts", "get_caller_identity", "fixed", 1, "Resolve account ID");
// A per-resource call: its count is unknown before a scan, so a plan prints "varies" and this note
// instead of a number and a cost.
const ApiCallDescriptor kMetrics =
    per_resource("cloudwatch", "get_metric_statistics", "Invocations (Sum) per model over 30 days");

// Compares the whole text, so key order, indentation and number format are part of the contract.
// The two fixed calls give total_fixed_calls 2. The minimum cost is the one priced fixed call,
// 0.01; the maximum adds 100 assumed resources at 0.00001, giving 0.011. The permissions are
// declared with cloudwatch first but come out sorted. A fixed call's note is left out of its
// entry, while a per-resource note appears both there and in the summary.
TEST(DryRunPlanner, WorkedExampleIsWrittenExactly) {
  const RuleList rules = {
      rule("AWS-EXAMPLE-001",
           {kSts,
            ApiCallDescriptor("ce", "get_reservation_utilization", "fixed", 1,
                              "Billable: RI utilization report (30-day window)"),
            kMetrics},
           {"cloudwatch:GetMetricStatistics", "ce:GetReservationUtilization"})};
  const CostModel prices = {
      {{"ce", "get_reservation_utilization"}, {{"cost_per_request", 0.01}}},
      {{"cloudwatch", "get_metric_statistics"}, {{"cost_per_request", 0.00001}}}};
  // No account list is given here, which is why the expected text shows the single account
  // "unknown".
  const DryRunPlanner planner(rules, {"us-east-1"}, std::nullopt, "quick", prices);
  const std::string expected = R"({
  "preview": true,
  "profile": "quick",
  "rule_count": 1,
  "regions": [
    "us-east-1"
  ],
  "accounts": [
    "unknown"
  ],
  "api_calls": [
    {
      "rule_id": "AWS-EXAMPLE-001",
      "region": "us-east-1",
      "account_id": "unknown",
      "calls": [
        {
          "service": "sts",
          "operation": "get_caller_identity",
          "estimated_count": 1,
          "billable": false,
          "cost_usd": 0
        },
        {
          "service": "ce",
          "operation": "get_reservation_utilization",
          "estimated_count": 1,
          "billable": true,
          "cost_usd": 0.01
        },
        {
          "service": "cloudwatch",
          "operation": "get_metric_statistics",
          "estimated_count": "varies",
          "billable": true,
          "note": "Invocations (Sum) per model over 30 days"
        }
      ]
    }
  ],
  "summary": {
    "total_fixed_calls": 2,
    "per_resource_calls": [
      {
        "rule_id": "AWS-EXAMPLE-001",
        "service": "cloudwatch",
        "operation": "get_metric_statistics",
        "pattern": "per_resource",
        "note": "Invocations (Sum) per model over 30 days"
      }
    ],
    "billable_services": [
      "ce",
      "cloudwatch"
    ],
    "required_permissions": [
      "ce:GetReservationUtilization",
      "cloudwatch:GetMetricStatistics"
    ],
    "estimated_min_cost_usd": 0.01,
    "estimated_max_cost_usd": 0.011
  }
})";
  EXPECT_EQ(planner.plan().to_json(), expected);
  EXPECT_EQ(planner.plan().to_json(), expected);  // planning changes nothing
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces a plan to the region and account of its entries, keeping order and duplicates, so that a
// comparison fails on a reordered or merged entry as well as on a missing one.
Pairs entry_pairs(const DryRunPlan& plan) {
  Pairs pairs;
  for (const auto& e : plan.api_calls) pairs.emplace_back(e.region, e.account_id);
  return pairs;
}

// A regional rule gets one entry per region and account, with regions as the outer loop: two
// regions and two accounts give four entries. A global rule uses just the first region given, or
// us-east-1 when there is none. A missing account list and an empty one both stand for the single
// account "unknown", whereas an empty region list leaves a regional rule with no entries.
TEST(DryRunPlanner, EntriesFollowRegionsAndAccountsInTheCallersOrder) {
  struct Case {
    const char* name;
    bool global;
    std::vector<std::string> regions;
    std::optional<std::vector<std::string>> accounts;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"global: first region as given",
       true,
       {"R2", "R1"},
       {{"A1", "A2"}},
       {{"R2", "A1"}, {"R2", "A2"}}},
      {"regional: region by region, account by account",
       false,
       {"R2", "R1"},
       {{"A1", "A2"}},
       {{"R2", "A1"}, {"R2", "A2"}, {"R1", "A1"}, {"R1", "A2"}}},
      {"a region listed twice is planned twice",
       false,
       {"R1", "R1"},
       {{"A1"}},
       {{"R1", "A1"}, {"R1", "A1"}}},
      {"no accounts", false, {"R1"}, std::nullopt, {{"R1", "unknown"}}},
      {"empty account list", false, {"R1"}, std::vector<std::string>{}, {{"R1", "unknown"}}},
      {"global without regions",
       true,
       {},
       {{"A1", "A2"}},
       {{"us-east-1", "A1"}, {"us-east-1", "A2"}}},
      {"regional without regions", false, {}, {{"A1"}}, {}},
  };
  for (const auto& c : cases) {
    const DryRunPlanner planner({rule("AWS-X-001", {kSts}, {}, c.global)}, c.regions, c.accounts);
    const DryRunPlan plan = planner.plan();
    EXPECT_EQ(entry_pairs(plan), c.expected) << c.name;
    // The plan reports the regions as the caller gave them. For the global rule without regions
    // the list stays empty, although its entries name us-east-1.
    EXPECT_EQ(plan.regions, c.regions) << c.name;
    // The rule has one fixed call of count 1, so the total must equal the number of entries: 4 for
    // the regional case with two regions and two accounts, 0 for the one without regions.
    EXPECT_EQ(plan.summary.total_fixed_calls, static_cast<std::int64_t>(c.expected.size()))
        << c.name;
  }
}

// Pairs a regional rule that gets no entries with a global one that has entries but no calls. The
// rule count and the permissions still cover both rules, while the calls, billable services and
// costs of the first must leave no trace in the summary.
TEST(DryRunPlanner, ARegionalRuleWithoutRegionsAddsOnlyItsPermissions) {
  const RuleList rules = {
      rule("AWS-A-001", {kSts, kMetrics, ApiCallDescriptor("ce", "get_cost_and_usage")},
           {"sts:GetCallerIdentity", "ce:GetCostAndUsage"}),
      rule("AWS-B-001", {}, {"ce:GetCostAndUsage", "ec2:DescribeVolumes"}, true)};
  // A price of 1.0 is large enough to show in the summary if the regional rule's call were counted
  // by mistake.
  const CostModel prices = {{{"ce", "get_cost_and_usage"}, {{"cost_per_request", 1.0}}}};
  const DryRunPlan plan = DryRunPlanner(rules, {}, {{"111", "222"}}, "deep", prices).plan();
  EXPECT_EQ(plan.rule_count, 2);
  EXPECT_EQ(plan.profile, "deep");
  EXPECT_EQ(plan.accounts, (std::vector<std::string>{"111", "222"}));
  ASSERT_EQ(entry_pairs(plan), (Pairs{{"us-east-1", "111"}, {"us-east-1", "222"}}));
  for (const auto& entry : plan.api_calls) {
    EXPECT_EQ(entry.rule_id, "AWS-B-001");
    // A rule without calls still gets its entries, with an empty list rather than a missing or
    // null one.
    EXPECT_EQ(entry.calls, Json::array());
  }
  EXPECT_EQ(plan.summary.total_fixed_calls, 0);
  EXPECT_EQ(plan.summary.per_resource_calls, Json::array());
  EXPECT_TRUE(plan.summary.billable_services.empty());
  EXPECT_EQ(plan.summary.estimated_max_cost_usd, 0.0);
  // Permissions are merged over the rules, sorted and free of duplicates: ce:GetCostAndUsage is
  // declared by both rules and listed once, and sts moves from first place to last.
  EXPECT_EQ(plan.summary.required_permissions,
            (std::vector<std::string>{"ce:GetCostAndUsage", "ec2:DescribeVolumes",
                                      "sts:GetCallerIdentity"}));
  // An empty list must print as [] on one line, not as brackets with a line break between them.
  EXPECT_NE(plan.to_json().find("      \"calls\": []\n"), std::string::npos) << plan.to_json();
}

// Separates being billable from costing something. Without prices, a built-in list decides what is
// billable and the cost stays 0; with a model, having an entry makes a call billable even at price
// 0. The free tier is subtracted from the count before pricing: 1 fixed call less 5 leaves nothing
// to pay, and 100 assumed resources less 5 at 0.001 give a maximum of 0.095. An entry's cost is
// rounded to six places and the summary to four, so 0.0123456789 becomes 0.012346 and 0.0123.
TEST(DryRunPlanner, BillableCallsAndTheirCosts) {
  struct Case {
    const char* name;
    ApiCallDescriptor call;
    std::optional<CostModel> prices;
    bool billable;
    Json cost_usd;  // of a fixed call's entry (null for per-resource calls)
    double min_cost;
    double max_cost;
  };
  using D = ApiCallDescriptor;
  const CostModel empty_model;
  const std::vector<Case> cases = {
      {"any Cost Explorer call, no model", D("ce", "get_savings_plans_coverage"), std::nullopt,
       true, Json(0), 0.0, 0.0},
      {"CloudWatch statistics, no model", D("cloudwatch", "get_metric_statistics"), std::nullopt,
       true, Json(0), 0.0, 0.0},
      {"Athena queries", D("athena", "start_query_execution"), std::nullopt, true, Json(0), 0.0,
       0.0},
      {"other CloudWatch calls are free", D("cloudwatch", "list_metrics"), std::nullopt, false,
       Json(0), 0.0, 0.0},
      {"an empty model counts as none", D("ec2", "describe_volumes"), empty_model, false, Json(0),
       0.0, 0.0},
      {"a model pair outside the list is billable", D("ec2", "describe_volumes"),
       CostModel{{{"ec2", "describe_volumes"}, {{"cost_per_request", 0.5}}}}, true, Json(0.5), 0.5,
       0.5},
      {"a model pair at no cost is billable", D("s3", "list_buckets"),
       CostModel{{{"s3", "list_buckets"}, {{"cost_per_request", 0}}}}, true, Json(0), 0.0, 0.0},
      {"an empty entry is billable and free", D("s3", "list_buckets"),
       CostModel{{{"s3", "list_buckets"}, Json::object()}}, true, Json(0), 0.0, 0.0},
      {"free tier covers a fixed call", D("ce", "get_cost_and_usage"),
       CostModel{{{"ce", "get_cost_and_usage"}, {{"cost_per_request", 0.01}, {"free_tier", 5}}}},
       true, Json(0), 0.0, 0.0},
      {"free tier per call site of a per-resource call",
       per_resource("cloudwatch", "get_metric_statistics", "n"),
       CostModel{{{"cloudwatch", "get_metric_statistics"},
                  {{"cost_per_request", 0.001}, {"free_tier", 5}}}},
       true, Json(), 0.0, 0.095},
      {"a positive cost below half a millionth is written 0.0", D("ce", "get_cost_and_usage"),
       CostModel{{{"ce", "get_cost_and_usage"}, {{"cost_per_request", 4e-7}}}}, true, Json(0.0),
       0.0, 0.0},
      {"a cost rounds to six places", D("ce", "get_cost_and_usage"),
       CostModel{{{"ce", "get_cost_and_usage"}, {{"cost_per_request", 0.0123456789}}}}, true,
       Json(0.012346), 0.0123, 0.0123},
  };
  for (const auto& c : cases) {
    const DryRunPlanner planner({rule("AWS-X-001", {c.call})}, {"us-east-1"}, std::nullopt, "quick",
                                c.prices);
    const DryRunPlan plan = planner.plan();
    // Stops this test before the indexing below if the plan has no entry.
    ASSERT_EQ(plan.api_calls.size(), 1u) << c.name;
    const Json& entry = plan.api_calls[0].calls.at(0);
    EXPECT_EQ(entry["billable"], c.billable) << c.name;
    // A per-resource entry carries no cost_usd, and operator[] on a const Json needs the key to
    // exist, so the lookup has to be skipped for it.
    if (!c.cost_usd.is_null()) {
      // Json compares 0 and 0.0 as equal, so the text and the type are compared instead. A call
      // with nothing to pay is written as the integer 0, but a real cost that rounds away, such as
      // 4e-7, is written as 0.0.
      EXPECT_EQ(entry["cost_usd"].dump(), c.cost_usd.dump()) << c.name;
      EXPECT_EQ(entry["cost_usd"].type(), c.cost_usd.type()) << c.name;
    }
    // Exact comparison of doubles works because the summary values are already rounded to four
    // places.
    EXPECT_EQ(plan.summary.estimated_min_cost_usd, c.min_cost) << c.name;
    EXPECT_EQ(plan.summary.estimated_max_cost_usd, c.max_cost) << c.name;
    EXPECT_EQ(plan.summary.billable_services.empty(), !c.billable) << c.name;
  }
}

// Three regions at 0.00004 add up to 0.00012, which the summary rounds to 0.0001. Rounding the
// parts to four places before adding would turn them into 0 and lose the whole cost.
TEST(DryRunPlanner, CostsAddUpUnroundedAndPrintInTheirShortestForm) {
  const CostModel prices = {{{"ce", "get_cost_and_usage"}, {{"cost_per_request", 0.00004}}}};
  const DryRunPlan plan =
      DryRunPlanner({rule("AWS-X-001", {ApiCallDescriptor("ce", "get_cost_and_usage")})},
                    {"r1", "r2", "r3"}, std::nullopt, "quick", prices)
          .plan();
  ASSERT_EQ(plan.api_calls.size(), 3u);
  const std::string json = plan.to_json();
  std::size_t occurrences = 0;
  // Counts the matches by searching again from one character past the last one. The line break in
  // the pattern makes sure the number ends there, so 4e-05 cannot match as the start of a longer
  // one.
  for (auto at = json.find("\"cost_usd\": 4e-05\n"); at != std::string::npos;
       at = json.find("\"cost_usd\": 4e-05\n", at + 1))
    ++occurrences;
  EXPECT_EQ(occurrences, 3u) << json;
  EXPECT_NE(json.find("\"estimated_min_cost_usd\": 0.0001,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"estimated_max_cost_usd\": 0.0001\n"), std::string::npos) << json;

  const DryRunPlan none = DryRunPlanner({rule("AWS-X-001", {kSts})}, {"r1"}).plan();
  // A plan without costs prints the summary amount as the real 0.0, unlike the integer 0 of a free
  // call's entry.
  EXPECT_NE(none.to_json().find("\"estimated_min_cost_usd\": 0.0,\n"), std::string::npos);
}

// The summary notes a per-resource call once for a rule, service and operation, however many
// entries repeat it. The pattern is not part of that key: the second describe_snapshots of the
// first rule is dropped although its pattern differs, and the first pattern and note are kept. The
// same call in another rule is noted again.
TEST(DryRunPlanner, PerResourceCallsAreNotedOncePerRuleServiceAndOperation) {
  const RuleList rules = {
      rule("AWS-A-001",
           {per_resource("ec2", "describe_snapshots", "first note"),
            ApiCallDescriptor("ec2", "describe_snapshots", "per_resource_conditional", std::nullopt,
                              "second note"),
            ApiCallDescriptor("ec2", "describe_images", "sometimes", std::nullopt, "odd pattern")}),
      rule("AWS-B-001", {per_resource("ec2", "describe_snapshots", "other rule")})};
  const DryRunPlan plan = DryRunPlanner(rules, {"r1", "r2", "r3"}, {{"a1", "a2"}}).plan();
  // Two rules in three regions and two accounts make 12 entries, yet the summary below has three
  // notes.
  EXPECT_EQ(plan.api_calls.size(), 12u);
  EXPECT_EQ(plan.summary.total_fixed_calls, 0);
  const Json expected = Json::array({{{"rule_id", "AWS-A-001"},
                                      {"service", "ec2"},
                                      {"operation", "describe_snapshots"},
                                      {"pattern", "per_resource"},
                                      {"note", "first note"}},
                                     {{"rule_id", "AWS-A-001"},
                                      {"service", "ec2"},
                                      {"operation", "describe_images"},
                                      {"pattern", "sometimes"},
                                      {"note", "odd pattern"}},
                                     {{"rule_id", "AWS-B-001"},
                                      {"service", "ec2"},
                                      {"operation", "describe_snapshots"},
                                      {"pattern", "per_resource"},
                                      {"note", "other rule"}}});
  EXPECT_EQ(plan.summary.per_resource_calls, expected);
  // An unknown pattern is planned as a per-resource call.
  EXPECT_EQ(plan.api_calls[0].calls[2], (Json{{"service", "ec2"},
                                              {"operation", "describe_images"},
                                              {"estimated_count", "varies"},
                                              {"billable", false},
                                              {"note", "odd pattern"}}));
}

// Both planners are built outside EXPECT_THROW, so the test also fixes when the refusal comes:
// constructing a planner with bad input succeeds, and plan() raises the TypeError. The fixed call
// passes nullopt explicitly, because leaving the count out would give the default of 1.
TEST(DryRunPlanner, RefusesAFixedCallWithoutACountAndABadCostEntry) {
  const DryRunPlanner no_count(
      {rule("AWS-X-001", {ApiCallDescriptor("ec2", "describe_volumes", "fixed", std::nullopt)})},
      {"r1"});
  EXPECT_THROW(no_count.plan(), TypeError);

  // The price is a string that looks like a number; it is refused, not converted.
  const CostModel bad = {{{"ce", "get_cost_and_usage"}, {{"cost_per_request", "0.01"}}}};
  const DryRunPlanner bad_price(
      {rule("AWS-X-001", {ApiCallDescriptor("ce", "get_cost_and_usage")})}, {"r1"}, std::nullopt,
      "quick", bad);
  EXPECT_THROW(bad_price.plan(), TypeError);
}

// Prices a number can hold may still give costs it cannot: the plan refuses them instead of
// printing Infinity.
TEST(DryRunPlanner, RefusesCostsTooLargeToCompute) {
  const ApiCallDescriptor ce("ce", "get_cost_and_usage");
  struct Case {
    double price;
    std::vector<std::string> regions;
    std::string error;  // empty: planned
  };
  // Twice 1e300 is still a finite double, while twice 1e308 is beyond the largest one, about
  // 1.797e308. In the last case 1.7e308 fits by itself but would overflow if it were scaled up by
  // a power of ten for rounding, so it must come through the rounding finite too.
  const Case cases[] = {
      {1e300, {"r1", "r2"}, ""},
      {1e308, {"r1", "r2"}, "cost model: the plan's total cost is too large to compute"},
      {1.7e308, {"r1"}, ""},
  };
  for (const Case& c : cases) {
    const CostModel prices = {{{"ce", "get_cost_and_usage"}, {{"cost_per_request", c.price}}}};
    const DryRunPlanner planner({rule("AWS-X-001", {ce})}, c.regions, std::nullopt, "quick",
                                prices);
    if (c.error.empty()) {
      EXPECT_EQ(planner.plan().to_json().find("Infinity"), std::string::npos) << c.price;
      continue;
    }
    // EXPECT_THROW would check the type alone; catching the error by hand lets the test compare
    // its message. Reaching ADD_FAILURE means that plan() returned normally.
    try {
      planner.plan();
      ADD_FAILURE() << c.price;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // 100 assumed resources of a per-resource call at the largest double.
  const CostModel huge = {
      {{"cloudwatch", "get_metric_statistics"}, {{"cost_per_request", 1.7e308}}}};
  // Here a single product overflows, 100 times 1.7e308, so the message names the call instead of
  // the plan's total.
  try {
    DryRunPlanner({rule("AWS-X-001", {kMetrics})}, {"r1"}, std::nullopt, "quick", huge).plan();
    ADD_FAILURE() << "planned";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cost model: 'cloudwatch.get_metric_statistics' gives a cost too large to compute");
  }
}

TEST(DryRunPlan, TextIsAsciiWithJsonEscapes) {
  const DryRunPlan plan =
      DryRunPlanner(
          {rule("AWS-X-001", {per_resource("s3", "get_bucket_tagging",
                                           "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" a\\b\t\x01/")})},
          {"r1"})
          .plan();
  EXPECT_NE(plan.to_json().find(R"("note": "caf\u00e9 \ud83d\ude00 \"q\" a\\b\t\u0001/")"),
            std::string::npos)
      << plan.to_json();
}

// The helper returns prices for just the calls that the rules declare and that have a list price.
// The sts and athena calls get no entry, even though the planner treats the Athena one as
// billable. Placeholder names count from 1.
TEST(PreviewHelpers, ListPricesAndPlaceholderAccounts) {
  const RuleList rules = {
      rule("AWS-A-001", {kSts, kMetrics, ApiCallDescriptor("ce", "get_reservation_utilization")}),
      rule("AWS-B-001", {ApiCallDescriptor("athena", "start_query_execution")})};
  const CostModel expected = {
      {{"ce", "get_reservation_utilization"}, {{"cost_per_request", 0.01}}},
      {{"cloudwatch", "get_metric_statistics"}, {{"cost_per_request", 0.00001}}}};
  EXPECT_EQ(list_price_cost_model(rules), expected);
  EXPECT_EQ(placeholder_accounts(3),
            (std::vector<std::string>{"account-1", "account-2", "account-3"}));
  EXPECT_TRUE(placeholder_accounts(0).empty());
}

// The JSON form nests operations under services, while the model is keyed by service and operation
// together, so reading it flattens two levels into one.
TEST(PreviewHelpers, CostModelFromItsJsonForm) {
  const Json document = {
      {"ce", {{"get_cost_and_usage", {{"cost_per_request", 0.01}}}}},
      {"cloudwatch", {{"get_metric_statistics", {{"cost_per_request", 1e-5}, {"free_tier", 10}}}}}};
  const CostModel expected = {
      {{"ce", "get_cost_and_usage"}, {{"cost_per_request", 0.01}}},
      {{"cloudwatch", "get_metric_statistics"}, {{"cost_per_request", 1e-5}, {"free_tier", 10}}}};
  EXPECT_EQ(cost_model_from_json(document), expected);

  // The bad documents go wrong one level deeper at a time: the document, a service, an operation's
  // entry, then the numbers in it. NaN and Infinity are not standard JSON, so they are read with
  // base::parse_json, not Json::parse, and must then be refused by the model reader.
  const std::vector<Json> bad = {
      Json::array(),
      {{"ce", 0.01}},
      {{"ce", {{"get_cost_and_usage", 0.01}}}},
      {{"ce", {{"get_cost_and_usage", {{"cost_per_request", "0.01"}}}}}},
      {{"ce", {{"get_cost_and_usage", {{"free_tier", nullptr}}}}}},
      base::parse_json(R"({"ce": {"get_cost_and_usage": {"cost_per_request": NaN}}})"),
      base::parse_json(R"({"ce": {"get_cost_and_usage": {"free_tier": Infinity}}})"),
  };
  for (const auto& document : bad)
    EXPECT_THROW(cost_model_from_json(document), ValueError) << document.dump();
}

// Leaving the model out and passing an empty one are different requests: the first prices the call
// at its list price of 0.01, the second plans it without prices and reports 0. An empty account
// list again gives "unknown".
TEST(PreviewHelpers, PreviewJsonUsesListPricesUnlessGivenAModel) {
  const RuleList rules = {rule("AWS-X-001", {ApiCallDescriptor("ce", "get_cost_and_usage")})};
  const auto with_list_prices = Json::parse(preview_plan_json(rules, {"r1"}, {"111"}));
  EXPECT_EQ(with_list_prices["api_calls"][0]["calls"][0]["cost_usd"], 0.01);
  EXPECT_EQ(with_list_prices["accounts"], Json::array({"111"}));
  const auto without = Json::parse(preview_plan_json(rules, {"r1"}, {}, "audit", CostModel{}));
  EXPECT_EQ(without["api_calls"][0]["calls"][0]["cost_usd"], 0);
  EXPECT_EQ(without["profile"], "audit");
  EXPECT_EQ(without["accounts"], Json::array({"unknown"}));
}

// The planner tests rely on these defaults: a descriptor made from just a service and an operation
// stands for one fixed call without a note.
TEST(ApiCallDescriptor, Defaults) {
  const ApiCallDescriptor call("ec2", "describe_volumes");
  EXPECT_EQ(call.call_pattern(), "fixed");
  EXPECT_EQ(call.fixed_count(), 1);
  EXPECT_EQ(call.note(), "");
}

}  // namespace
}  // namespace tallymere::core
