// `tallymere rules`: the rules tallymere can run, read from the loaded rule modules, each
// with a line on what it detects and the settings it reads from --thresholds.
#include <cstdio>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/output/coverage.h"
#include "tallymere/rules/registry.h"

namespace tallymere::cli {
namespace {

// The settings a rule reads from --thresholds, each with its default.
Json settings_of(const core::BaseRule& rule) {
  Json settings = Json::object();
  for (const auto& setting : rule.settings()) settings[setting.name] = setting.fallback;
  return settings;
}

Json rule_row(const core::BaseRule& rule) {
  return Json{{"rule_id", rule.rule_id()},
              {"category", rule.category().value()},
              {"resource_type", rule.resource_type()},
              {"is_global", rule.is_global()},
              {"description", output::rule_description(rule.rule_id())},
              {"settings", settings_of(rule)}};
}

// "idle_days=7, ratio=0.5": a rule's settings with their defaults.
std::string settings_line(const core::BaseRule& rule) {
  std::vector<std::string> parts;
  for (const auto& setting : rule.settings())
    parts.push_back(setting.name + "=" + base::dump_json_line(setting.fallback));
  return base::join(parts, ", ");
}

void print_table(const std::vector<rules::RulePtr>& all) {
  std::printf("%-22s %-20s %-32s %-6s %s\n", "RULE", "CATEGORY", "RESOURCE TYPE", "GLOBAL",
              "DESCRIPTION");
  for (const auto& rule : all) {
    std::printf("%-22s %-20s %-32s %-6s %s\n", rule->rule_id().c_str(),
                rule->category().value().c_str(), rule->resource_type().c_str(),
                rule->is_global() ? "yes" : "no",
                output::rule_description(rule->rule_id()).c_str());
    // The settings --thresholds takes for the rule, on a line of their own below it.
    if (const std::string line = settings_line(*rule); !line.empty())
      std::printf("%-22s settings: %s\n", "", line.c_str());
  }
}

}  // namespace

void add_rules_command(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "rules",
      "List the detection rules of every installed rule module and the settings each reads");
  auto format = std::make_shared<std::string>("table");
  cmd->add_option("--format", *format, "Output format")
      ->check(CLI::IsMember({"table", "json"}))
      ->capture_default_str();
  cmd->callback([format] {
    const auto all = rules::resolve_rules();
    if (*format == "json") {
      Json rows = Json::array();
      for (const auto& rule : all) rows.push_back(rule_row(*rule));
      std::printf("%s\n", base::dump_json_pretty(rows).c_str());
    } else {
      print_table(all);
    }
  });
}

}  // namespace tallymere::cli
