// The rule registry: rule modules register their classes when they load; the host asks
// for the rule objects of a scan.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tallymere/core/rule_core.h"

namespace tallymere::rules {

using RulePtr = std::shared_ptr<const core::BaseRule>;
using RuleFactory = std::function<std::unique_ptr<core::BaseRule>()>;

// Records a rule class by its factory; the rule identifier is read from one object. The
// first registration of an identifier stays: a later one (another module offering the same
// rule) is refused with a warning naming the identifier and both modules.
void register_rule_factory(RuleFactory factory);

template <typename Rule>
void register_rule() {
  static_assert(std::is_base_of_v<core::BaseRule, Rule>, "a rule derives from BaseRule");
  static_assert(!std::is_abstract_v<Rule>,
                "a rule defines rule_id, resource_type, category, cloud, required_permissions, "
                "scan, generate_remediation and assess_impact_scope");
  register_rule_factory([] { return std::make_unique<Rule>(); });
}

// Every registered rule, one object each, in rule-identifier order.
std::vector<RulePtr> registered_rules();

// Loads the rule modules and returns the rule objects of a scan: every rule of every rule
// module in the module folders ("tallymere.rules.*", registry excluded), or only those
// named (in the given order). Throws LookupError naming an unknown identifier, and
// ModuleError for a module that cannot be loaded.
std::vector<RulePtr> resolve_rules(
    const std::optional<std::vector<std::string>>& rule_ids = std::nullopt);

// Loads every rule module (once).
void load_rule_modules();

// What of a thresholds map (rule identifier -> {setting: value}) no registered rule reads:
// one text per rule identifier that names no rule, and per setting its rule does not
// declare, naming the settings the rule has. Empty when every entry is read.
std::vector<std::string> unread_thresholds(const Json& thresholds);

}  // namespace tallymere::rules
