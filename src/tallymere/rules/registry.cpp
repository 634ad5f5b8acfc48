#include "tallymere/rules/registry.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"

namespace tallymere::rules {
namespace {

constexpr std::string_view kRulePrefix = "tallymere.rules.";
constexpr std::string_view kRegistryModule = "tallymere.rules.registry";

struct Registry {
  std::mutex mutex;
  std::map<std::string, RulePtr> rules;  // by rule identifier
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_rule_factory(RuleFactory factory) {
  RulePtr rule = factory();
  std::string id = rule->rule_id();
  if (id.empty()) throw ValueError("a registered rule has an empty rule_id");
  std::lock_guard lock(registry().mutex);
  registry().rules[std::move(id)] = std::move(rule);
}

std::vector<RulePtr> registered_rules() {
  std::lock_guard lock(registry().mutex);
  std::vector<RulePtr> out;
  for (const auto& [id, rule] : registry().rules) out.push_back(rule);
  return out;
}

void load_rule_modules() {
  for (const auto& name : modules::available_modules(kRulePrefix))
    if (name != kRegistryModule) modules::import_module(name);
}

std::vector<RulePtr> resolve_rules(const std::optional<std::vector<std::string>>& rule_ids) {
  load_rule_modules();
  if (!rule_ids) return registered_rules();
  std::vector<RulePtr> selected;
  std::lock_guard lock(registry().mutex);
  for (const auto& id : *rule_ids) {
    auto it = registry().rules.find(id);
    if (it == registry().rules.end()) throw LookupError("Unknown rule identifier: " + id);
    if (std::find(selected.begin(), selected.end(), it->second) == selected.end())
      selected.push_back(it->second);
  }
  return selected;
}

}  // namespace tallymere::rules

TALLYMERE_MODULE_INIT {}
