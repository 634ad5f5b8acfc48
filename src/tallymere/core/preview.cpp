/*
 * Builds a dry-run plan from what the rules declare, without calling AWS. For each rule the
 * planner works out the region and account pairs, prices the declared calls once, and then repeats
 * that result for each pair while adding up calls and cost bounds. Prices come from a cost model
 * that is passed in, read from JSON or filled with list prices; without one, costs are zero but
 * billable calls are still marked. Costs stay unrounded until the totals are complete, and the
 * finished plan is turned into JSON as a last step.
 */
#include "tallymere/core/preview.h"

#include <cmath>
#include <set>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/rule_core.h"

namespace tallymere::core {
namespace {

// Resources assumed behind each per-resource call for the upper cost bound.
constexpr std::int64_t kAssumedResources = 100;
// Region of a global rule's entries when the scan names no region.
constexpr const char* kGlobalDefaultRegion = "us-east-1";

// A number of a cost-model entry, or `fallback` when the key is absent.
double entry_number(const Json& entry, const char* key, double fallback) {
  const auto found = entry.find(key);
  if (found == entry.end()) return fallback;
  // Only an absent key falls back; a key that is present with null or text throws. The check is
  // needed here because a CostModel is a plain map that can be filled without going through
  // cost_model_from_json.
  if (!found->is_number())
    throw TypeError(std::string("cost model: '") + key + "' must be a number (got " +
                    found->dump() + ")");
  return found->get<double>();
}

Json string_list(const std::vector<std::string>& texts) { return Json(texts); }

Json entry_to_dict(const RuleDryRunEntry& entry) {
  return Json{{"rule_id", entry.rule_id},
              {"region", entry.region},
              {"account_id", entry.account_id},
              {"calls", entry.calls}};
}

Json summary_to_dict(const DryRunSummary& summary) {
  return Json{{"total_fixed_calls", summary.total_fixed_calls},
              {"per_resource_calls", summary.per_resource_calls},
              {"billable_services", string_list(summary.billable_services)},
              {"required_permissions", string_list(summary.required_permissions)},
              {"estimated_min_cost_usd", summary.estimated_min_cost_usd},
              {"estimated_max_cost_usd", summary.estimated_max_cost_usd}};
}

}  // namespace

Json DryRunPlan::to_dict() const {
  Json entries = Json::array();
  for (const auto& entry : api_calls) entries.push_back(entry_to_dict(entry));
  return Json{{"preview", preview},
              {"profile", profile},
              {"rule_count", rule_count},
              {"regions", string_list(regions)},
              {"accounts", string_list(accounts)},
              {"api_calls", std::move(entries)},
              {"summary", summary_to_dict(summary)}};
}

std::string DryRunPlan::to_json() const {
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  return base::dump_json(to_dict(), style);
}

// Normalises the optional inputs once, so the other methods need no special cases: accounts_ holds
// at least one name, and cost_model_ is either absent or has entries. Regions may stay empty,
// which plan handles.
DryRunPlanner::DryRunPlanner(RuleList rules, std::vector<std::string> regions,
                             std::optional<std::vector<std::string>> accounts, std::string profile,
                             std::optional<CostModel> cost_model)
    : rules_(std::move(rules)),
      regions_(std::move(regions)),
      accounts_(accounts && !accounts->empty() ? std::move(*accounts)
                                               : std::vector<std::string>{"unknown"}),
      profile_(std::move(profile)),
      cost_model_(cost_model && !cost_model->empty() ? std::move(cost_model) : std::nullopt) {}

bool DryRunPlanner::is_billable(const std::string& service, const std::string& operation) const {
  if (cost_model_ && cost_model_->contains({service, operation})) return true;
  // These calls count as billable even without a price, so a plan can mark a call as billable and
  // show a cost of 0 for it.
  return service == "ce" || (service == "cloudwatch" && operation == "get_metric_statistics") ||
         (service == "athena" && operation == "start_query_execution");
}

double DryRunPlanner::call_cost(const std::string& service, const std::string& operation,
                                std::int64_t count) const {
  if (!cost_model_) return 0.0;
  const auto found = cost_model_->find({service, operation});
  if (found == cost_model_->end() || found->second.empty()) return 0.0;
  const Json& entry = found->second;
  const double cost_per_request = entry_number(entry, "cost_per_request", 0.0);
  // The free tier comes off the request count before pricing: 100 requests with a free tier of 40
  // at 0.01 cost 60 x 0.01 = 0.6. A count within the free tier costs 0 rather than a negative
  // amount.
  const double billable_count = static_cast<double>(count) - entry_number(entry, "free_tier", 0.0);
  const double cost = billable_count > 0 ? billable_count * cost_per_request : 0.0;
  // Finite prices can still overflow when multiplied by the count, so the product is checked and
  // not just the inputs.
  if (!std::isfinite(cost))
    throw ValueError("cost model: '" + service + "." + operation +
                     "' gives a cost too large to compute");
  return cost;
}

namespace {

// One rule's calls as each of its entries lists them, with what each call adds to the lower
// and the upper cost bound. The same for every region and account.
struct RuleCalls {
  Json calls = Json::array();
  // Kept apart from the JSON in calls because these pairs are unrounded and feed the totals, while
  // cost_usd is rounded for display.
  std::vector<std::pair<double, double>> costs;
  std::int64_t fixed_count = 0;
};

// Also records the rule's billable services and its per-resource notes (each key once).
RuleCalls plan_rule_calls(const DryRunPlanner& planner, const std::string& rule_id,
                          const std::vector<ApiCallDescriptor>& descriptors,
                          std::set<std::string>& billable_services,
                          std::set<std::string>& noted_calls, Json& notes) {
  RuleCalls planned;
  for (const auto& call : descriptors) {
    const bool billable = planner.is_billable(call.service(), call.operation());
    if (billable) billable_services.insert(call.service());
    if (call.call_pattern() == "fixed") {
      // The constructor accepts a fixed call with no count, so the gap shows up here; guessing a
      // count would make the totals wrong.
      if (!call.fixed_count())
        throw TypeError(rule_id + ": fixed call " + call.service() + " " + call.operation() +
                        " has no fixed_count");
      const int count = *call.fixed_count();
      const double cost = planner.call_cost(call.service(), call.operation(), count);
      planned.fixed_count += count;
      // A fixed call doesn't depend on what the scan finds, so both bounds get the same cost.
      planned.costs.emplace_back(cost, cost);
      planned.calls.push_back({{"service", call.service()},
                               {"operation", call.operation()},
                               {"estimated_count", count},
                               {"billable", billable},
                               {"cost_usd", cost > 0 ? Json(base::round_to(cost, 6)) : Json(0)}});
    } else {
      // The lower bound assumes that no resource is found.
      planned.costs.emplace_back(
          0.0, planner.call_cost(call.service(), call.operation(), kAssumedResources));
      // insert reports whether the key is new, so a rule that declares the same operation twice
      // gets one note in the summary. Both declarations still appear in the rule's entry and both
      // add to the upper bound.
      if (noted_calls.insert(rule_id + ":" + call.service() + ":" + call.operation()).second)
        notes.push_back({{"rule_id", rule_id},
                         {"service", call.service()},
                         {"operation", call.operation()},
                         {"pattern", call.call_pattern()},
                         {"note", call.note()}});
      planned.calls.push_back({{"service", call.service()},
                               {"operation", call.operation()},
                               {"estimated_count", "varies"},
                               {"billable", billable},
                               {"note", call.note()}});
    }
  }
  return planned;
}

}  // namespace

DryRunPlan DryRunPlanner::plan() const {
  DryRunPlan plan{.profile = profile_,
                  .rule_count = static_cast<std::int64_t>(rules_.size()),
                  .regions = regions_,
                  .accounts = accounts_};
  // Sets drop duplicates across rules and yield the sorted order that the summary lists promise.
  std::set<std::string> billable_services;
  std::set<std::string> permissions;
  std::set<std::string> noted_calls;  // "rule_id:service:operation" of the kept notes
  double min_cost = 0.0;
  double max_cost = 0.0;

  for (const auto& rule : rules_) {
    const std::string rule_id = rule->rule_id();
    for (const auto& permission : rule->required_permissions()) permissions.insert(permission);

    std::vector<std::pair<std::string, std::string>> pairs;  // (region, account)
    // A global rule is planned once per account, in the first region, rather than once per region;
    // otherwise its calls would be counted several times. With 3 regions and 2 accounts it gets 2
    // entries, a regional rule 6.
    if (rule->is_global()) {
      const std::string region = regions_.empty() ? kGlobalDefaultRegion : regions_.front();
      for (const auto& account : accounts_) pairs.emplace_back(region, account);
    } else {
      for (const auto& region : regions_)
        for (const auto& account : accounts_) pairs.emplace_back(region, account);
    }
    // Reached by a regional rule when there are no regions. Its permissions were recorded above
    // and it stays in rule_count, but it adds no calls, notes, billable services or costs.
    if (pairs.empty()) continue;

    // Called once per rule, outside the pair loop, because prices and calls don't vary by region
    // or account.
    const RuleCalls planned = plan_rule_calls(*this, rule_id, rule->api_calls(), billable_services,
                                              noted_calls, plan.summary.per_resource_calls);
    for (const auto& [region, account] : pairs) {
      // Counts requests, not descriptors: a rule with fixed counts 1 and 2 over 6 pairs adds 18.
      plan.summary.total_fixed_calls += planned.fixed_count;
      // Costs add up call by call, unrounded, in plan order.
      for (const auto& [lower, upper] : planned.costs) {
        min_cost += lower;
        max_cost += upper;
      }
      plan.api_calls.push_back(RuleDryRunEntry{rule_id, region, account, planned.calls});
    }
  }

  // Finite prices can still add up beyond what a number holds; a plan never says Infinity.
  if (!std::isfinite(max_cost))
    throw ValueError("cost model: the plan's total cost is too large to compute");
  plan.summary.billable_services.assign(billable_services.begin(), billable_services.end());
  plan.summary.required_permissions.assign(permissions.begin(), permissions.end());
  // Rounding comes last, so that small prices are not lost one by one: a single request at 0.00001
  // would round to 0 at four places, but 100 of them add up to 0.001.
  plan.summary.estimated_min_cost_usd = base::round_to(min_cost, 4);
  plan.summary.estimated_max_cost_usd = base::round_to(max_cost, 4);
  return plan;
}

// Keys are (service, operation), so a call declared by several rules gets one entry. An Athena
// query is given no price here, which leaves it billable at a cost of 0.
CostModel list_price_cost_model(const RuleList& rules) {
  CostModel model;
  for (const auto& rule : rules)
    for (const auto& call : rule->api_calls()) {
      if (call.service() == "ce")
        model[{call.service(), call.operation()}] = {{"cost_per_request", 0.01}};
      else if (call.service() == "cloudwatch" && call.operation() == "get_metric_statistics")
        model[{call.service(), call.operation()}] = {{"cost_per_request", 0.00001}};
    }
  return model;
}

CostModel cost_model_from_json(const Json& document) {
  if (!document.is_object()) throw ValueError("expected an object of services");
  CostModel model;
  for (const auto& [service, operations] : document.items()) {
    if (!operations.is_object())
      throw ValueError("'" + service + "' must map operations to prices");
    for (const auto& [operation, entry] : operations.items()) {
      const std::string where = "'" + service + "." + operation + "'";
      if (!entry.is_object()) throw ValueError(where + " must be an object");
      // NaN and Infinity tokens read as numbers, but a plan that carries them is no JSON.
      for (const char* key : {"cost_per_request", "free_tier"})
        if (entry.contains(key) &&
            !(entry[key].is_number() && std::isfinite(entry[key].get<double>())))
          throw ValueError(where + ": '" + key + "' must be a finite number");
      // The entry is stored whole, including keys that pricing ignores. An empty object is
      // accepted too: it makes the call billable and prices it at 0.
      model[{service, operation}] = entry;
    }
  }
  return model;
}

// A count of 0 or less gives an empty list, which DryRunPlanner replaces with the single account
// "unknown".
std::vector<std::string> placeholder_accounts(int count) {
  std::vector<std::string> accounts;
  for (int i = 1; i <= count; ++i) accounts.push_back("account-" + std::to_string(i));
  return accounts;
}

std::string preview_plan_json(const RuleList& rules, const std::vector<std::string>& regions,
                              const std::vector<std::string>& accounts, const std::string& profile,
                              std::optional<CostModel> cost_model) {
  // Just a missing model gets list prices. An empty one is passed on and the planner treats it as
  // none, which is how a caller asks for a plan without costs.
  if (!cost_model) cost_model = list_price_cost_model(rules);
  return DryRunPlanner(rules, regions, accounts, profile, std::move(cost_model)).plan().to_json();
}

}  // namespace tallymere::core

TALLYMERE_MODULE_INIT {}
