/*
 * Keeps one shared object per rule identifier in a process-wide map behind a single mutex. A rule
 * module's load-time code calls register_rule_factory, which fills the map; resolve_rules imports
 * the modules first and then hands out pointers from it. Because registration takes the same
 * non-recursive mutex, imports must run while it is not held. unread_thresholds loads nothing
 * itself, so it judges settings against the rules registered so far.
 */
#include "tallymere/rules/registry.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"

namespace tallymere::rules {
namespace {

constexpr std::string_view kRulePrefix = "tallymere.rules.";
constexpr std::string_view kRegistryModule = "tallymere.rules.registry";

const base::Logger logger("tallymere.rules.registry");

struct Registered {
  RulePtr rule;
  std::string module;  // the module that registered it, or a label for the program itself
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Registered> rules;  // by rule identifier
};

std::string registering_module() {
  std::string module = modules::loading_module();
  return module.empty() ? "the tallymere program" : module;
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_rule_factory(RuleFactory factory) {
  // The factory runs before the lock is taken, so a constructor or rule_id() that is slow or
  // throws neither holds up other callers nor changes the map.
  RulePtr rule = factory();
  std::string id = rule->rule_id();
  if (id.empty()) throw ValueError("a registered rule has an empty rule_id");
  std::string module = registering_module();
  std::lock_guard lock(registry().mutex);
  // The temporary takes over the rule even when the identifier is already present, and the refused
  // object is dropped with it. The module name is copied, not moved, because the warning still
  // needs it.
  auto [it, added] = registry().rules.try_emplace(id, Registered{std::move(rule), module});
  if (!added)
    logger.warning("Rule %s of module %s is not registered: module %s registered it first", id,
                   module, it->second.module);
}

std::vector<RulePtr> registered_rules() {
  std::lock_guard lock(registry().mutex);
  std::vector<RulePtr> out;
  for (const auto& [id, entry] : registry().rules) out.push_back(entry.rule);
  return out;
}

void load_rule_modules() {
  for (const auto& name : modules::available_modules(kRulePrefix))
    if (name != kRegistryModule) modules::import_module(name);
}

std::vector<RulePtr> resolve_rules(const std::optional<std::vector<std::string>>& rule_ids) {
  load_rule_modules();
  // No list means every rule, while an empty list falls through and selects none.
  if (!rule_ids) return registered_rules();
  std::vector<RulePtr> selected;
  std::lock_guard lock(registry().mutex);
  for (const auto& id : *rule_ids) {
    auto it = registry().rules.find(id);
    if (it == registry().rules.end()) throw LookupError("Unknown rule identifier: " + id);
    // One object stands for each identifier, so comparing pointers finds repeats: A, B, A gives A,
    // B.
    if (std::find(selected.begin(), selected.end(), it->second.rule) == selected.end())
      selected.push_back(it->second.rule);
  }
  return selected;
}

std::vector<std::string> unread_thresholds(const Json& thresholds) {
  std::vector<std::string> unread;
  if (!thresholds.is_object()) return unread;
  std::lock_guard lock(registry().mutex);
  for (const auto& [rule_id, values] : thresholds.items()) {
    auto it = registry().rules.find(rule_id);
    if (it == registry().rules.end()) {
      unread.push_back("no installed rule is named " + rule_id +
                       "; its settings are ignored (tallymere rules lists the rules)");
      continue;
    }
    // A known rule whose value is not an object offers no setting names to check, so it adds no
    // text.
    if (!values.is_object()) continue;
    std::vector<std::string> names;
    for (const auto& setting : it->second.rule->settings()) names.push_back(setting.name);
    const std::string known =
        names.empty() ? "it has none" : "its settings: " + base::join(names, ", ");
    for (const auto& [name, value] : values.items())
      if (std::find(names.begin(), names.end(), name) == names.end())
        unread.push_back(rule_id + " has no setting '" + name + "', which is ignored (" + known +
                         ")");
  }
  return unread;
}

}  // namespace tallymere::rules

TALLYMERE_MODULE_INIT {}
