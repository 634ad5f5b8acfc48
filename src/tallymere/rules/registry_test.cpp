/*
 * Exercises the registry through rule modules loaded from the build's test folders and through one
 * rule registered by the test program itself. The registry belongs to the process, so what one
 * test registers is still there for later tests in the same run. The assertions therefore look for
 * particular identifiers and do not count the full set of rules.
 */
#include "tallymere/rules/registry.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "test_rules.h"

namespace tallymere::rules {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { modules::add_module_dir(TALLYMERE_BUILD_DIR "/tests/modules"); }
};

TEST_F(Registry, ResolvesEveryRuleOfTheLoadedModules) {
  auto all = resolve_rules();
  auto it = std::find_if(all.begin(), all.end(),
                         [](const RulePtr& r) { return r->rule_id() == "TEST-SAMPLE-001"; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ((*it)->category(), core::Category::IDLE);
}

TEST_F(Registry, ResolvesNamedRulesAndSharesOneObjectPerRule) {
  auto first = resolve_rules(std::vector<std::string>{"TEST-SAMPLE-001"});
  // The repeated identifier must collapse to one entry, and the pointer comparison below shows
  // that a second resolve hands out the same object.
  auto again = resolve_rules(std::vector<std::string>{"TEST-SAMPLE-001", "TEST-SAMPLE-001"});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(first[0].get(), again[0].get());
}

TEST_F(Registry, AnUnknownIdentifierIsAnErrorThatNamesIt) {
  try {
    // The known identifier comes first, so the error has to come from the second lookup, after one
    // rule was already selected.
    resolve_rules(std::vector<std::string>{"TEST-SAMPLE-001", "AWS-NOPE-999"});
    FAIL() << "no error";
  } catch (const LookupError& e) {
    EXPECT_NE(std::string(e.what()).find("AWS-NOPE-999"), std::string::npos);
  }
}

TEST_F(Registry, ASecondModuleOfferingARuleIdentifierIsRefusedWithOneWarning) {
  base::LogCapture log;
  // The sample module is imported by name before the duplicate's folder is added, which settles
  // who registers first.
  modules::import_module("tallymere.rules.testing.sample_rule");
  modules::add_module_dir(TALLYMERE_BUILD_DIR "/tests/modules/duplicate");
  modules::import_module("tallymere.rules.testing.duplicate_rule");
  auto rules = resolve_rules(std::vector<std::string>{"TEST-SAMPLE-001"});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->resource_type(), "test:sample");  // the first registration stays
  const auto warnings = log.at(base::Level::warning, "tallymere.rules.registry");
  // resolve_rules asks for all rule modules again, so a single warning also shows that the
  // duplicate's registration ran only once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "Rule TEST-SAMPLE-001 of module tallymere.rules.testing.duplicate_rule is not "
            "registered: module tallymere.rules.testing.sample_rule registered it first");
}

// A rule that reads two settings.
struct TunedRule final : fake::TestRule {
  TunedRule() : TestRule("TEST-TUNED-001") {}
  std::vector<core::RuleSetting> settings() const override {
    return {{"idle_days", 7}, {"ratio", 0.5}};
  }
};

TEST_F(Registry, NamesEveryThresholdNoRuleReads) {
  register_rule<TunedRule>();
  modules::import_module("tallymere.rules.testing.sample_rule");
  const Json thresholds = Json::parse(R"({
    "TEST-TUNED-001": {"idle_days": 14, "ratio": 0.2, "cpu_threshold": 3, "idle_day": 1},
    "TEST-TUNED-01": {"idle_days": 14},
    "TEST-SAMPLE-001": {"days": 3}
  })");
  // The texts follow the order of the JSON, not the sorted order of the registry's map, which
  // would put TEST-SAMPLE-001 first.
  EXPECT_EQ(unread_thresholds(thresholds),
            (std::vector<std::string>{
                "TEST-TUNED-001 has no setting 'cpu_threshold', which is ignored (its settings: "
                "idle_days, ratio)",
                "TEST-TUNED-001 has no setting 'idle_day', which is ignored (its settings: "
                "idle_days, ratio)",
                "no installed rule is named TEST-TUNED-01; its settings are ignored (tallymere "
                "rules lists the rules)",
                "TEST-SAMPLE-001 has no setting 'days', which is ignored (it has none)"}));
  // Only names are compared: the value 1 for ratio is not checked against the declared 0.5.
  EXPECT_TRUE(unread_thresholds(Json::parse(R"({"TEST-TUNED-001": {"ratio": 1}})")).empty());
  EXPECT_TRUE(unread_thresholds(Json::object()).empty());
}

}  // namespace
}  // namespace tallymere::rules
