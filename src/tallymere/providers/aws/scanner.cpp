/*
 * Runs a set of rules over the regions of one account and gathers findings and failures in a
 * single result. A scan settles its time, regions and account id first, then runs global rules
 * once and regional rules in each region, one after another. An exception from a rule's scan
 * becomes a failure record, so the remaining rules still run. Separate helpers list the account's
 * regions and drop those that seem to hold no resources.
 */
#include "tallymere/providers/aws/scanner.h"

#include <algorithm>
#include <cmath>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/iam_permissions.h"

namespace tallymere::providers::aws {
namespace {

const base::Logger logger("tallymere.providers.aws.scanner");

// The caller may not hand the rules an estimator or checker of its own: the scanner's go.
void refuse_colliding_options(const core::ScanOptions& options) {
  // Options can arrive by name in extras or in their typed fields, so both ways are checked.
  for (const char* name : {"cost_estimator", "exemption_checker"})
    if (options.extras.contains(name))
      throw TypeError(std::string("scan() got multiple values for option '") + name + "'");
  if (options.cost_estimator)
    throw TypeError("scan() got multiple values for option 'cost_estimator'");
  if (options.exemption_checker)
    throw TypeError("scan() got multiple values for option 'exemption_checker'");
}

// A rule run that passed over resources after failed reads is not complete: its findings
// stay, and one failure per rule and region says how many resources are missing and why.
RuleFailure skip_failure(const core::SkippedResources& skipped) {
  // Three skipped reads in one region give one failure, "Skipped 3 resource(s) after failed AWS
  // reads; first: ...". The first error is part of the text, so an access error in it also brings
  // the permission hint.
  const std::string message = "Skipped " + std::to_string(skipped.count) +
                              " resource(s) after failed AWS reads; first: " + skipped.first_error;
  return {skipped.rule_id, skipped.region, rule_failure_text(skipped.rule_id, message)};
}

// A price or size out of all proportion (a snapshot price of 1e308 an hour) can give an
// amount beyond what a number holds. Such an amount is unknown, as for a resource without a
// price: the finding stays, and no report or total ever holds Infinity.
void forget_amounts_out_of_range(core::Finding& finding) {
  // Collects the outcome for the three amounts, so a finding gets one warning however many of them
  // are cleared.
  bool forgotten = false;
  for (std::optional<double>* amount :
       {&finding.estimated_monthly_waste_usd, &finding.adjusted_monthly_waste_usd,
        &finding.cumulative_waste_usd}) {
    // Amounts already unset are passed over; NaN is cleared as well as infinity.
    if (!*amount || std::isfinite(**amount)) continue;
    amount->reset();
    forgotten = true;
  }
  if (forgotten)
    logger.warning("%s: the waste of %s in %s is too large to compute and is left unknown",
                   finding.rule_id, finding.resource_id, finding.region);
}

// Never throws: a failed call or an answer without a string "Account" gives no id, and the scan
// goes on without one.
std::optional<std::string> resolve_account_id(const SafeSession& session) {
  try {
    Json identity = session.client("sts")->call("get_caller_identity");
    auto account = identity.find("Account");
    if (account == identity.end() || !account->is_string()) throw LookupError("no \"Account\"");
    return account->get<std::string>();
  } catch (...) {
    logger.warning("Could not resolve account ID via STS");
    return std::nullopt;
  }
}

}  // namespace

Json RuleFailure::to_dict() const {
  return {{"rule_id", rule_id}, {"region", region}, {"error", error}};
}

// Returns the message unchanged unless it names an access error. Otherwise it adds the IAM actions
// listed for the rule and the command that prints a policy for it.
std::string rule_failure_text(const std::string& rule_id, const std::string& message) {
  if (!base::contains(message, "AccessDenied") && !base::contains(message, "UnauthorizedOperation"))
    return message;
  std::vector<std::string> actions;
  try {
    actions = rule_permissions_or(rule_id);
  } catch (const std::exception& e) {
    // The hint is an extra: if the table cannot be read, the original failure text must still get
    // through.
    logger.warning("Could not read the IAM permission table: %s", e.what());
    return message;
  }
  // Without listed actions the hint would be empty, so it is left out.
  if (actions.empty()) return message;
  return message + "\n  Missing IAM permissions: " + base::join(actions, ", ") +
         "\n  Fix: tallymere iam-policy --rules " + rule_id;
}

// The estimator and checker are kept as plain pointers and not owned, so they must outlive the
// scanner.
AWSScanner::AWSScanner(SafeSession session, std::vector<RulePtr> rules,
                       const pricing::CostEstimator* cost_estimator,
                       const exemptions::ExemptionChecker* exemption_checker, std::string tenant_id)
    : session_(std::move(session)),
      rules_(std::move(rules)),
      cost_estimator_(cost_estimator),
      exemption_checker_(exemption_checker),
      tenant_id_(std::move(tenant_id)) {}

ScanResult AWSScanner::scan_with_status(const std::optional<std::vector<std::string>>& regions,
                                        const ProgressCallback& on_progress,
                                        const core::ScanOptions& options) const {
  core::ScanOptions shared = options;
  // Fixed once, so all rules of the scan work from the same moment.
  shared.scan_time = options.scan_time.value_or(base::DateTime::now_utc());
  // An empty list is not the same as no list: it is taken as given, so no regional rule runs,
  // while no list asks AWS for the regions. An error from that request ends the scan.
  const std::vector<std::string> region_list = regions ? *regions : discover_regions();
  if (!shared.account_id) shared.account_id = resolve_account_id(session_);

  ScanResult result;
  // These pointers borrow from rules_, which keeps the rules alive throughout the call.
  std::vector<const core::BaseRule*> regional, global;
  for (const auto& rule : rules_) (rule->is_global() ? global : regional).push_back(rule.get());
  // Global rules run once, through the first region: for eu-west-1 and us-east-1 that is
  // eu-west-1. With an empty list they still run, through us-east-1.
  const std::string global_region = region_list.empty() ? "us-east-1" : region_list.front();

  // Progress is reported after a failed rule too. An exception from the callback is logged and
  // dropped, so it cannot stop the scan.
  auto run = [&](const core::BaseRule& rule, const std::string& region, bool is_global) {
    run_rule(rule, region, is_global, shared, result);
    if (!on_progress) return;
    try {
      on_progress(rule.rule_id(), region);
    } catch (...) {
      logger.warning("Progress callback failed after %s in %s: %s", rule.rule_id(), region,
                     base::current_exception_text());
    }
  };
  // With 2 global rules, 3 regional rules and 2 regions this makes 2 + 2 * 3 = 8 runs.
  for (const auto* rule : global) run(*rule, global_region, true);
  for (const auto& region : region_list)
    for (const auto* rule : regional) run(*rule, region, false);

  logger.info("Scan complete: %d findings, %d rule failures", result.findings.size(),
              result.failed_rules.size());
  return result;
}

void AWSScanner::run_rule(const core::BaseRule& rule, const std::string& region, bool global,
                          const core::ScanOptions& options, ScanResult& result) const {
  const std::string rule_id = rule.rule_id();
  const std::string category = rule.category().value();
  if (global)
    logger.info("Scanning %s (global, via %s) (%s)", rule_id, region, category);
  else
    logger.info("Scanning %s in %s (%s)", rule_id, region, category);
  try {
    // Sits inside the try block, so a colliding option shows up as a failure of every rule run and
    // does not throw out of the scan.
    refuse_colliding_options(options);
    // Each rule gets its own copy of the options and the session, so what one rule changes does
    // not reach the next.
    core::ScanOptions rule_options = options;
    rule_options.cost_estimator = cost_estimator_;
    rule_options.exemption_checker = exemption_checker_;
    SafeSession session = session_;
    core::SkipRecorder skips;
    core::FindingList findings;
    {
      // The scope ends before the skips are read below, so it covers just the rule's own scan. The
      // findings are declared outside it to survive its end.
      const core::SkipScope scope(&skips);
      findings = rule.scan(session, region, tenant_id_, rule_options);
    }
    // Changes the findings in place, before they join the result and can be added up.
    for (const auto& finding : findings) forget_amounts_out_of_range(*finding);
    result.findings.insert(result.findings.end(), findings.begin(), findings.end());
    // A rule can thus leave both findings and failures for the same region.
    for (const auto& skipped : skips.skipped())
      result.failed_rules.push_back(skip_failure(skipped));
    if (global)
      logger.info("%s (global): %d findings", rule_id, findings.size());
    else
      logger.info("%s in %s: %d findings", rule_id, region, findings.size());
  } catch (...) {
    // Reads the exception being handled, so it must be called inside this handler. A rule that
    // threw has added no findings, since they are appended after its scan returns.
    const std::string message = base::current_exception_text();
    result.failed_rules.push_back({rule_id, region, rule_failure_text(rule_id, message)});
    if (global)
      logger.exception("Rule %s failed (global): %s", rule_id, message);
    else
      logger.exception("Rule %s failed in %s: %s", rule_id, region, message);
  }
}

// Drops the failure records; a caller that must know whether the scan was complete needs
// scan_with_status.
core::FindingList AWSScanner::scan(const std::optional<std::vector<std::string>>& regions,
                                   const core::ScanOptions& options) const {
  return scan_with_status(regions, nullptr, options).findings;
}

std::vector<std::string> AWSScanner::discover_regions() const {
  // With AllRegions false, AWS leaves out regions that are not enabled for the account.
  Json answer =
      session_.client("ec2", "us-east-1")->call("describe_regions", {{"AllRegions", false}});
  std::vector<std::string> names;
  if (auto regions = answer.find("Regions"); regions != answer.end()) {
    for (const Json& entry : *regions) {
      auto name = entry.find("RegionName");
      if (name == entry.end() || !name->is_string())
        throw LookupError("region entry without \"RegionName\"");
      names.push_back(name->get<std::string>());
    }
  }
  // Sorting gives a stable scan order and also settles which region global rules use: of us-east-1
  // and ap-south-1, it is ap-south-1.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the regions worth scanning in their given order. In doubt a region is kept, since a
// needless scan costs time while a dropped region would hide findings.
std::vector<std::string> AWSScanner::regions_with_resources(
    const std::vector<std::string>& regions) const {
  // rfind with position 0 is a prefix test. Without such a rule in the set, the extra Bedrock
  // request is not made.
  const bool bedrock_in_scope = std::any_of(rules_.begin(), rules_.end(), [](const RulePtr& rule) {
    return rule->rule_id().rfind("AWS-BEDROCK-", 0) == 0;
  });
  std::vector<std::string> kept;
  for (const auto& region : regions) {
    try {
      // One entry per page is enough, because the question is whether anything exists, not how
      // much.
      Json page = session_.client("resourcegroupstaggingapi", region)
                      ->call("get_resources", {{"ResourcesPerPage", 1}});
      const Json resources = page.value("ResourceTagMappingList", Json::array());
      const Json token = page.value("PaginationToken", Json(""));
      // A page can be empty and still carry a token for more, so a non-empty token also keeps the
      // region.
      if (!resources.empty() || (token.is_string() && !token.get<std::string>().empty())) {
        kept.push_back(region);
      } else if (bedrock_in_scope && _has_bedrock_resources(region)) {
        logger.info("Keeping region %s (no tagged resources, but Bedrock resources detected)",
                    region);
        kept.push_back(region);
      } else {
        logger.info("Skipping empty region %s (no taggable resources)", region);
      }
    } catch (...) {
      logger.warning("Region pre-check failed for %s (keeping in scan): %s", region,
                     base::current_exception_text());
      // Reached by errors of the Bedrock check as well, so a refused request there keeps the
      // region too.
      kept.push_back(region);
    }
  }
  return kept;
}

// Looks at provisioned model throughputs alone; other Bedrock resources do not make it true.
// Request errors are left to the caller.
bool AWSScanner::_has_bedrock_resources(const std::string& region) const {
  Json page = session_.client("bedrock", region)
                  ->call("list_provisioned_model_throughputs", {{"maxResults", 1}});
  auto summaries = page.find("provisionedModelSummaries");
  // A missing, non-array or empty list all mean that nothing was found.
  return summaries != page.end() && summaries->is_array() && !summaries->empty();
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
