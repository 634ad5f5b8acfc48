// What a rule declares of its AWS calls (ApiCallDescriptor), and the dry-run call planner
// that lists the calls of a scan without making them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::core {

// One AWS call a rule makes while it scans. Immutable.
class ApiCallDescriptor {
 public:
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = "fixed",
                    std::optional<int> fixed_count = 1, std::string note = "")
      : service_(std::move(service)),
        operation_(std::move(operation)),
        call_pattern_(std::move(call_pattern)),
        fixed_count_(fixed_count),
        note_(std::move(note)) {}

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  // "fixed", "per_resource" or "per_resource_conditional" (any other word counts as per resource).
  const std::string& call_pattern() const { return call_pattern_; }
  // Calls per region of an account for "fixed"; not read for the other patterns.
  std::optional<int> fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  bool operator==(const ApiCallDescriptor&) const = default;

 private:
  std::string service_;
  std::string operation_;
  std::string call_pattern_;
  std::optional<int> fixed_count_;
  std::string note_;
};

// A per-resource call with only a note: ApiCallDescriptor("ec2", "describe_snapshots",
// "per_resource", 1, "...") reads the same as per_resource("ec2", "describe_snapshots", "...").
inline ApiCallDescriptor per_resource(std::string service, std::string operation, std::string note,
                                      std::string pattern = "per_resource") {
  return ApiCallDescriptor(std::move(service), std::move(operation), std::move(pattern), 1,
                           std::move(note));
}

class BaseRule;
using RuleList = std::vector<std::shared_ptr<const BaseRule>>;

// Per-request prices by (service, operation): {"cost_per_request": real USD (absent: 0.0),
// "free_tier": requests per call site (absent: 0)}. Other keys are ignored.
using CostModel = std::map<std::pair<std::string, std::string>, Json>;

// One rule's calls in one region of one account.
struct RuleDryRunEntry {
  std::string rule_id;
  std::string region;
  std::string account_id;
  // Fixed call: {service, operation, estimated_count, billable, cost_usd}; any other:
  // {service, operation, estimated_count "varies", billable, note}.
  Json calls = Json::array();
};

// Totals of a plan.
struct DryRunSummary {
  std::int64_t total_fixed_calls = 0;
  Json per_resource_calls =
      Json::array();  // {rule_id, service, operation, pattern, note}, each once
  std::vector<std::string> billable_services;     // sorted
  std::vector<std::string> required_permissions;  // sorted, each once
  double estimated_min_cost_usd = 0.0;            // no resources found
  double estimated_max_cost_usd = 0.0;            // 100 resources per per-resource call
};

// The calls a scan would make, computed without making any.
struct DryRunPlan {
  bool preview = true;
  std::string profile;
  std::int64_t rule_count = 0;
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  std::vector<RuleDryRunEntry> api_calls = {};
  DryRunSummary summary = {};

  // The plan as JSON values, keys in field order.
  Json to_dict() const;
  // Two-space indented, ASCII-only JSON text without a final line feed.
  std::string to_json() const;
};

// Lists the calls the rules declare for every region and account of a scan. Makes no AWS
// call, runs no scan and keeps only its inputs.
class DryRunPlanner {
 public:
  // No accounts (or an empty list) plan one account, "unknown"; an empty cost model counts
  // as none.
  DryRunPlanner(RuleList rules, std::vector<std::string> regions,
                std::optional<std::vector<std::string>> accounts = std::nullopt,
                std::string profile = "quick", std::optional<CostModel> cost_model = std::nullopt);

  // A new plan on every call. Throws TypeError for a fixed call without a count or a
  // cost-model entry that holds something other than numbers, and ValueError when the
  // cost model's prices give a cost too large to compute.
  DryRunPlan plan() const;

  // Whether the call is charged per request: listed in the cost model, a Cost Explorer call,
  // CloudWatch get_metric_statistics or Athena start_query_execution.
  bool is_billable(const std::string& service, const std::string& operation) const;
  // The unrounded cost in USD of `count` requests at one call site, after its free tier;
  // ValueError naming the call when it is too large to compute.
  double call_cost(const std::string& service, const std::string& operation,
                   std::int64_t count) const;

 private:
  RuleList rules_;
  std::vector<std::string> regions_;
  std::vector<std::string> accounts_;
  std::string profile_;
  std::optional<CostModel> cost_model_;
};

// Public list prices of the billable calls the rules declare (Cost Explorer 0.01 USD per
// request, CloudWatch GetMetricStatistics 0.01 USD per 1,000 requests), for a preview
// that has no cost model of its own.
CostModel list_price_cost_model(const RuleList& rules);

// A cost model from its JSON form {"<service>": {"<operation>": {"cost_per_request": 0.01,
// "free_tier": 0}}}. Throws ValueError naming the first entry that is not of that shape
// ("'ce' must map operations to prices"); the caller names the file.
CostModel cost_model_from_json(const Json& document);

// Placeholder accounts "account-1" ... "account-<count>" for a plan made before the
// accounts of an organisation are known.
std::vector<std::string> placeholder_accounts(int count);

// The plan JSON of a scan preview (what `tallymere plan` and `tallymere scan --dry-run`
// print): no cost model means list_price_cost_model of the rules; pass an empty one for none.
std::string preview_plan_json(const RuleList& rules, const std::vector<std::string>& regions,
                              const std::vector<std::string>& accounts,
                              const std::string& profile = "quick",
                              std::optional<CostModel> cost_model = std::nullopt);

}  // namespace tallymere::core
