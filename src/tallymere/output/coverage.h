// The detection rules as the reports list them: one row per installed rule with its
// category's report heading and a line on what it detects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/rules/registry.h"

namespace tallymere::output {

// {"rule_id", "category_label", "description"}, all texts.
using CoverageRow = Json;

// What each detection rule finds, one line each, keyed by rule identifier.
extern const std::vector<std::pair<std::string, std::string>> RULE_DESCRIPTIONS;

// The rule's line of RULE_DESCRIPTIONS; empty text for a rule it does not describe.
std::string rule_description(std::string_view rule_id);

// The rows of these rules, in their order.
std::vector<CoverageRow> coverage_rows(const std::vector<rules::RulePtr>& rules);

// The rows of the rules that covered a scan: `rows` less those of the rules with a run
// among the scan's `failed_rules` ({rule_id, region, error} maps), in their order.
std::vector<CoverageRow> without_failed_rules(const std::vector<CoverageRow>& rows,
                                              const Json& failed_rules);

// The rows of every rule the registry resolves (every installed rule module is loaded), in
// registry order. Errors loading a rule module reach the caller.
std::vector<CoverageRow> get_rule_coverage_data();

}  // namespace tallymere::output
