// `tallymere plan`: prints the plan JSON of a scan without calling AWS.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/json.h"
#include "tallymere/cli/commands.h"
#include "tallymere/core/preview.h"
#include "tallymere/rules/registry.h"

namespace tallymere::cli {
namespace {

// An empty list or string means the option was not given, and so does an account count of 0. The
// defaults then apply in run_plan.
struct PlanArgs {
  std::vector<std::string> rules;
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  int account_count = 0;
  std::string scan_profile = "quick";
  std::string cost_model_file;
};

// Each failure names the file and the stage that failed: reading, parsing as JSON, or reading the
// JSON as a cost model. IoError and ValueError both end as usage errors in run_plan.
core::CostModel read_cost_model(const std::string& path) {
  const auto text = base::read_file(path);
  if (!text) throw IoError("Cannot read the cost model file " + path);
  Json document;
  try {
    document = base::parse_json(*text);
  } catch (const ValueError& e) {
    throw ValueError("The cost model file " + path + " is not valid JSON: " + e.what());
  }
  try {
    return core::cost_model_from_json(document);
  } catch (const ValueError& e) {
    throw ValueError("The cost model file " + path + " is not a cost model: " + e.what());
  }
}

// Prints the message and then throws only a status, so the top level ends the program without
// reporting the same error again.
[[noreturn]] void usage_error(const std::exception& e) {
  report_error(e.what());
  throw CommandExit{kExitUsage};
}

void run_plan(const PlanArgs& args) {
  // Regions must be named because discovering them would take an AWS call, which a plan does not
  // make. The check comes before rules or prices are loaded.
  if (args.regions.empty()) {
    report_error(needs_named_regions("A plan"));
    throw CommandExit{kExitUsage};
  }
  try {
    // An empty list is turned into nullopt, which stands for the default of every rule; passed on
    // as it is, it would be a list naming no rule.
    const auto rules = rules::resolve_rules(
        args.rules.empty() ? std::nullopt : std::optional<std::vector<std::string>>(args.rules));
    // A count takes the place of the id list: --accounts 3 plans account-1 to account-3. The two
    // options exclude each other, so no typed id is dropped here.
    const auto accounts =
        args.account_count > 0 ? core::placeholder_accounts(args.account_count) : args.accounts;
    // Left empty without --cost-model, so the preview works with the default list prices.
    std::optional<core::CostModel> prices;
    if (!args.cost_model_file.empty()) prices = read_cost_model(args.cost_model_file);
    std::cout << core::preview_plan_json(rules, args.regions, accounts, args.scan_profile,
                                         std::move(prices))
              << '\n';
  } catch (const LookupError& e) {  // an unknown rule
    // The three handlers cover mistakes in what the user named. Other exceptions leave run_plan
    // and end at the top level with the failed status instead of the usage one.
    usage_error(e);
  } catch (const ValueError& e) {  // a cost model that is not one
    usage_error(e);
  } catch (const IoError& e) {
    usage_error(e);
  }
}

}  // namespace

void add_plan_command(CLI::App& app) {
  auto args = std::make_shared<PlanArgs>();
  CLI::App* plan = app.add_subcommand(
      "plan",
      "Print the AWS calls, IAM permissions and request costs of a scan as JSON, "
      "without calling AWS");
  plan->add_option("--rules", args->rules,
                   "Rule identifiers to plan, comma-separated (default: every rule)")
      ->delimiter(',');
  plan->add_option("--region", args->regions,
                   "Regions to plan, comma-separated or repeated (a scan discovers regions "
                   "through AWS, which the plan does not call)")
      ->delimiter(',');
  CLI::Option* account = plan->add_option("--account", args->accounts,
                                          "Account ids to plan, comma-separated or repeated "
                                          "(default: one account shown as \"unknown\")")
                             ->delimiter(',');
  // Zero and negative counts are refused while parsing, which leaves 0 free to mean "not given".
  plan->add_option("--accounts", args->account_count,
                   "Plan this many accounts of an organisation, shown as account-1 ... account-N")
      ->check(CLI::PositiveNumber)
      ->excludes(account);
  plan->add_option("--scan-profile", args->scan_profile, "Scan profile named in the plan")
      ->check(CLI::IsMember({"quick", "deep", "audit"}))
      ->capture_default_str();
  // Parsing checks only that the file exists; whether it can be read and holds a cost model shows
  // when the plan runs.
  plan->add_option("--cost-model", args->cost_model_file,
                   "JSON file of per-request prices, {\"service\": {\"operation\": "
                   "{\"cost_per_request\": 0.01, \"free_tier\": 0}}} (default: public list "
                   "prices of Cost Explorer and CloudWatch GetMetricStatistics)")
      ->check(CLI::ExistingFile);
  plan->callback([args] { run_plan(*args); });
}

}  // namespace tallymere::cli
