/*
 * Checks that the description table, the permission table and the installed rules agree with one
 * another, and that rows are built and filtered as the reports need. The first two tests compare
 * the real tables and registry, so adding a rule in one place only makes them fail. The other two
 * work on made-up input: a stub rule with an unlisted category, and hand-written rows with failure
 * lists.
 */
#include "tallymere/output/coverage.h"

#include <gtest/gtest.h>

#include <set>

#include "tallymere/output/narrative.h"
#include "tallymere/providers/aws/iam_permissions.h"

namespace tallymere::output {
namespace {

// The two tables are compared in both directions: the first loop finds rules with permissions but
// no description, the second finds descriptions without permissions. Together they force equal
// sets of identifiers.
TEST(Coverage, EveryRuleOfThePermissionTableHasAOneLineDescription) {
  std::set<std::string> table_ids;
  for (const auto& [rule_id, actions] : providers::aws::rule_permission_table()) {
    table_ids.insert(rule_id);
    // rule_description gives empty text for an unknown identifier, so the emptiness check covers
    // both a missing entry and a blank one.
    const std::string description = rule_description(rule_id);
    EXPECT_FALSE(description.empty()) << rule_id << " has no description";
    EXPECT_EQ(description.find('\n'), std::string::npos) << rule_id;
  }
  std::set<std::string> described;
  for (const auto& [rule_id, description] : RULE_DESCRIPTIONS) {
    EXPECT_TRUE(table_ids.contains(rule_id)) << rule_id << " is described but has no permissions";
    // insert reports false in its second member when the identifier is already in the set, which
    // is how a repeated table entry is caught.
    EXPECT_TRUE(described.insert(rule_id).second) << rule_id << " is described twice";
  }
}

// The registry is resolved twice, once here and once inside get_rule_coverage_data, and compared
// by position, so this also requires resolve_rules to return the same order on each call.
TEST(Coverage, EveryInstalledRuleAppearsOnceWithItsHeadingAndDescription) {
  const auto installed = rules::resolve_rules();
  const auto rows = get_rule_coverage_data();
  // A fatal assertion, because the loop indexes both vectors with the same i and would run past
  // the end of the shorter one if the sizes differed.
  ASSERT_EQ(rows.size(), installed.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& rule = *installed[i];
    EXPECT_EQ(rows[i], (Json{{"rule_id", rule.rule_id()},
                             {"category_label", category_label(rule.category().value())},
                             {"description", rule_description(rule.rule_id())}}));
    // The comparison above would accept an empty description on both sides, so emptiness needs its
    // own check.
    EXPECT_NE(rows[i]["description"], "") << rule.rule_id() << " registers without a description";
  }
}

// A rule of a category that no report table knows.
class CostSpikeRule final : public core::BaseRule {
 public:
  // The identifier is one the description table knows, so the category is the only unusual thing
  // about this rule.
  std::string rule_id() const override { return "AWS-EC2-001"; }
  std::string resource_type() const override { return "ec2:instance"; }
  core::Category category() const override { return core::Category("cost_spike"); }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override { return {}; }
  // The remaining overrides exist so that the class can be instantiated; coverage_rows calls only
  // rule_id and category.
  core::FindingList scan(providers::aws::SafeSession&, const std::string&, const std::string&,
                         const core::ScanOptions&) const override {
    return {};
  }
  core::Remediation generate_remediation(const core::Finding&) const override { return {}; }
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession&, const Json&,
                                             const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }
};

TEST(Coverage, HeadingsAreTheReportHeadingsOrTheTitleCasedCategory) {
  const auto rows = coverage_rows({std::make_shared<CostSpikeRule>()});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["category_label"], "Cost Spike");
  // The last two entries have no heading of their own and show the fallback: underscores become
  // spaces and each word gets one leading capital with the rest in lower case, so "NEW_kind" gives
  // "New Kind".
  const std::vector<std::pair<std::string, std::string>> headings = {
      {"orphaned", "Orphaned Resources"},
      {"commitment_mismatch", "Commitment Mismatches"},
      {"schedule_blindness", "Schedule-Blind Resources"},
      {"modernization", "Modernization Opportunities"},
      {"cost_spike", "Cost Spike"},
      {"NEW_kind", "New Kind"},
  };
  for (const auto& [category, heading] : headings) EXPECT_EQ(category_label(category), heading);
}

// Only identifiers and their order are compared. The labels and empty descriptions are filler that
// the filter does not look at.
TEST(Coverage, RulesWithAFailedRunAreNotListedAsCovering) {
  const std::vector<CoverageRow> rows = {
      {{"rule_id", "AWS-EBS-001"}, {"category_label", "Orphaned Resources"}, {"description", ""}},
      {{"rule_id", "AWS-NGW-001"}, {"category_label", "Idle Resources"}, {"description", ""}},
      {{"rule_id", "AWS-EC2-004"}, {"category_label", "Modernization"}, {"description", ""}}};
  const auto failure = [](const char* rule, const char* region) {
    return Json{{"rule_id", rule}, {"region", region}, {"error", "AccessDenied"}};
  };
  struct Case {
    const char* name;
    Json failed_rules;
    std::vector<std::string> listed;
  };
  // The cases cover no failures, the same rule failing twice, failures listed in a different order
  // from the rows, and a failure that matches no row and so must remove nothing.
  const Case cases[] = {
      {"a complete scan", Json::array(), {"AWS-EBS-001", "AWS-NGW-001", "AWS-EC2-004"}},
      {"one rule failed in two regions",
       Json::array({failure("AWS-NGW-001", "us-east-1"), failure("AWS-NGW-001", "eu-west-1")}),
       {"AWS-EBS-001", "AWS-EC2-004"}},
      {"two rules failed",
       Json::array({failure("AWS-EC2-004", "us-east-1"), failure("AWS-EBS-001", "us-east-1")}),
       {"AWS-NGW-001"}},
      {"a failure of a rule not listed",
       Json::array({failure("AWS-SP-001", "us-east-1")}),
       {"AWS-EBS-001", "AWS-NGW-001", "AWS-EC2-004"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> listed;
    for (const auto& row : without_failed_rules(rows, c.failed_rules))
      listed.push_back(row["rule_id"]);
    EXPECT_EQ(listed, c.listed) << c.name;
  }
}

}  // namespace
}  // namespace tallymere::output
