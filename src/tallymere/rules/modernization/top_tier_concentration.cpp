/*
 * Measures how much of an account's recent Bedrock spend goes to top-tier models and reports a
 * high share as one advisory finding. The cost lines go through _aggregate_by_model, which sums
 * them per model, and scan divides the top-tier part by the total to pick no finding, LOW or
 * MEDIUM confidence. The evidence has to be filled before generate_remediation is called, because
 * that method takes its figures from there.
 */
#include "tallymere/rules/modernization/top_tier_concentration.h"

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/model_lineup.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

using namespace top_tier_concentration;
using providers::aws::is_top_tier;
using providers::aws::TOP_TIER_MODELS;

const base::Logger logger("tallymere.rules.modernization.top_tier_concentration");
constexpr const char* kRuleId = "AWS-BEDROCK-005";
constexpr int kLookbackDays = 30;
// Both limits are inclusive fractions: a share of 0.4 reports LOW, 0.6 reports MEDIUM, and less
// than 0.4 reports nothing. Keep this one the higher of the two, since scan leaves on the low
// limit before it looks at this one.
constexpr double kMediumThreshold = 0.6;
constexpr double kLowThreshold = 0.4;

// The top-tier model a usage type names, or "other".
std::string model_of(const std::string& usage_type) {
  // The first member that matches wins. With "anthropic.claude-3-opus-20240229-v1:0" the text
  // after the first dot is "claude-3-opus-20240229-v1:0", so
  // "USW2-claude-3-opus-20240229-v1:0-out" matches without its vendor prefix. Date and version are
  // part of the tail, so "USE1-claude-3-opus-in" does not match.
  for (const std::string& member : TOP_TIER_MODELS) {  // ascending
    const auto dot = member.find('.');
    const std::string tail = dot == std::string::npos ? member : member.substr(dot + 1);
    if (usage_type.find(tail) != std::string::npos || usage_type.find(member) != std::string::npos)
      return member;
  }
  // Unmatched usage types share this one key, so the evidence shows that other models were used
  // but not which ones.
  return "other";
}

// Picks the keys of one tier for the evidence. The map is sorted, so the list is ascending, and
// with no match it is an empty array rather than null.
Json keys_where(const std::map<std::string, double>& by_model, bool top_tier) {
  Json keys = Json::array();
  for (const auto& [key, cost] : by_model)
    if (is_top_tier(key) == top_tier) keys.push_back(key);
  return keys;
}

}  // namespace

std::pair<std::map<std::string, double>, double> top_tier_concentration::_aggregate_by_model(
    const std::vector<UsageTypeCost>& costs) {
  std::map<std::string, double> by_model;
  double total = 0.0;
  for (const UsageTypeCost& cost : costs) {
    // Skipping a line before both sums keeps the map and the total in step, so the share stays
    // between 0 and 1. Amounts of 100, -100 and 50 give a total of 150; netting the credit would
    // hide the 100 that was spent.
    if (cost.amount <= 0) continue;
    total += cost.amount;
    by_model[model_of(cost.usage_type)] += cost.amount;
  }
  return {by_model, total};
}

std::vector<std::string> TopTierBedrockConcentration::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> TopTierBedrockConcentration::api_calls() const {
  return {core::ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                                  "Billable: Bedrock cost grouped by USAGE_TYPE over 30 days")};
}

core::FindingList TopTierBedrockConcentration::scan(providers::aws::SafeSession& session,
                                                    const std::string& region,
                                                    const std::string& tenant_id,
                                                    const core::ScanOptions& options) const {
  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  std::shared_ptr<providers::aws::AwsClient> ce;
  // Only a failure to create the client is turned into a warning and an empty result. The cost
  // query stands outside the try, so its errors reach the caller.
  try {
    // Cost Explorer is reached through us-east-1 whatever region is being scanned.
    ce = session.client("ce", "us-east-1");
  } catch (const Error& e) {
    logger.warning("AWS-BEDROCK-005: CE client not available (%s)", e.kind());
    return {};
  }
  const auto [by_model, total] =
      _aggregate_by_model(bedrock_costs_by_usage_type(*ce, scan.scan_time, kLookbackDays));
  // Covers an account with no positive costs and keeps the division below from dividing by zero.
  if (total <= 0) return {};
  double top_tier_cost = 0.0;
  for (const auto& [key, cost] : by_model)
    if (is_top_tier(key)) top_tier_cost += cost;
  const double share = top_tier_cost / total;
  // The unrounded share is compared: 39.99 of 100 yields no finding, although it would round to
  // 40.0%.
  if (share < kLowThreshold) return {};

  Json catalogue = Json::array();
  for (const std::string& member : TOP_TIER_MODELS) catalogue.push_back(member);
  auto finding = scan.new_finding("bedrock-usage-" + scan.account_id);
  finding->confidence =
      share >= kMediumThreshold ? core::Confidence::MEDIUM : core::Confidence::LOW;
  // generate_remediation looks up top_tier_share_pct and total_bedrock_cost_usd by these names, so
  // rename them in both places. Values are rounded here, and the text shows the rounded ones.
  finding->evidence = {
      {"top_tier_share_pct", base::round_to(share * 100, 1)},
      {"top_tier_cost_usd", base::round_to(top_tier_cost, 2)},
      {"total_bedrock_cost_usd", base::round_to(total, 2)},
      {"top_tier_models_observed", keys_where(by_model, true)},
      {"other_models_observed", keys_where(by_model, false)},
      {"top_tier_catalog", catalogue},
      {"threshold_medium_pct", base::round_to(kMediumThreshold * 100, 1)},
      {"threshold_low_pct", base::round_to(kLowThreshold * 100, 1)},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason",
       "This finding does not propose any action. It flags an observation (cost concentration "
       "on top-tier models) for the customer to discuss with their AI engineering team. No "
       "resource is modified."},
      {"cost_estimate_quality", "rough"},
  };
  finding->tags = Json::object();
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->pricing_basis = "ce-amortized";
  finding->ownership_signal = core::OwnershipSignal::UNKNOWN;
  finding->remediation = stamp_proposal_headers(generate_remediation(*finding));
  return {finding};
}

core::Remediation TopTierBedrockConcentration::generate_remediation(
    const core::Finding& finding) const {
  // The figures come from the finding alone, so no cost data is needed here; a figure missing from
  // the evidence prints as 0.
  const std::string share = evidence_number(finding.evidence, "top_tier_share_pct");
  const std::string total = evidence_number(finding.evidence, "total_bedrock_cost_usd");
  return {
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = text_lines({
          "# Bedrock Top-Tier Concentration Observation",
          "# Top-tier share: " + share + "% of $" + total + "/mo Bedrock spend",
          "# This is NOT a recommendation to switch models — that",
          "# decision requires task-quality benchmarks TallyMere cannot",
          "# produce. It is a conversation starter:",
          "#   1. Which use cases run on top-tier models today?",
          "#   2. Have lower-tier models been evaluated for any of them?",
          "#   3. Is prompt caching enabled where viable?",
          "#   4. Is batch inference viable for any of these flows?",
      }),
      .preconditions = {"Review list of active use cases and their model selection rationale",
                        "Confirm whether eval harnesses exist for lower-tier comparison",
                        "Identify which workloads are latency-sensitive vs batch-compatible"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "No execution risk — advisory only. This finding proposes no action; it "
          "surfaces a data point for the AI engineering team to consider.",
  };
}

// Ignores its arguments and must agree with the impact_scope that scan sets on the finding.
core::BlastRadiusLevel TopTierBedrockConcentration::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::modernization

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::TopTierBedrockConcentration>();
}
