/*
 * Pins the exact wording of the explanations and the sizes of the two tables behind them. One
 * table-driven test feeds findings that differ in rule, proposal, evidence and impact level
 * through build_remediation_explanation and compares whole strings, so any change of punctuation
 * or spacing shows up. A second test guards the tables and the default type.
 */
#include "tallymere/output/explanation.h"

#include <gtest/gtest.h>

namespace tallymere::output {
namespace {

TEST(Explanation, SentencesPerRuleAndProposal) {
  struct Case {
    const char* name;
    std::string rule_id;
    std::optional<core::Remediation> remediation;
    Json evidence;
    std::string impact;
    std::string expected;
  };
  // Holds neither script nor preconditions. With a listed rule it still yields the script
  // sentence, which shows that the table row outweighs the missing script.
  const core::Remediation none{};
  core::Remediation two{};
  // The first text ends in a stop and the second does not, to show that the join leaves both
  // untouched.
  two.preconditions = {"Snapshot taken.", "Owner agreed"};
  core::Remediation one{};
  one.preconditions = {"No attachments"};
  // The script matters here: this proposal is used with an unlisted rule, which would otherwise be
  // treated as advisory.
  one.cli_script = "#!/bin/bash";
  // Advice text without a script, the combination that makes an unlisted rule advisory.
  core::Remediation advice{};
  advice.openops = "Review the Graviton type with the owner.";
  const std::string advisory =
      "This is an advisory finding for res-1. No automated remediation is available — review the "
      "recommendation and take action through your AWS console or FinOps workflow.";
  // The advisory cases carry reasons, preconditions or a HIGH level on purpose, since none of
  // these may leak into the advisory sentence. The later cases go through the forms a reason can
  // take: text, missing, null, empty and a number.
  const Case cases[] = {
      {"no proposal", "AWS-EBS-001", std::nullopt, {{"impact_scope_reason", "x"}}, "LOW", ""},
      {"no proposal, advisory rule", "AWS-SP-001", std::nullopt, {}, "LOW", ""},
      {"advisory rule", "AWS-RI-001", two, {{"impact_scope_reason", "r"}}, "HIGH", advisory},
      {"advisory rule", "AWS-SP-002", none, {}, "LOW", advisory},
      {"two preconditions and a reason",
       "AWS-EBS-001",
       two,
       {{"impact_scope_reason", "volume is detached"}},
       "MEDIUM",
       "This script will delete orphaned EBS volume res-1. Before proceeding: Snapshot taken.; "
       "Owner agreed. Blast radius is MEDIUM — volume is detached."},
      {"a rule of neither table, advice without a script",
       "AWS-EC2-005",
       advice,
       {},
       "LOW",
       advisory},
      {"a rule of neither table",
       "AWS-LAMBDA-001",
       one,
       {},
       "LOW",
       "This script will remediate res-1. Before proceeding: No attachments. Blast radius is LOW."},
      {"null reason",
       "AWS-NGW-001",
       none,
       {{"impact_scope_reason", nullptr}},
       "HIGH",
       "This script will delete idle NAT Gateway res-1. Blast radius is HIGH."},
      {"empty reason",
       "AWS-S3-002",
       none,
       {{"impact_scope_reason", ""}},
       "LOW",
       "This script will add lifecycle policy to S3 bucket res-1. Blast radius is LOW."},
      {"a reason that is no text, a level that is no member",
       "AWS-EC2-003",
       none,
       {{"impact_scope_reason", 3}},
       "WIDE",
       "This script will add schedule tag to EC2 instance res-1. Blast radius is WIDE — 3."},
  };
  for (const Case& c : cases) {
    core::Finding f;
    f.rule_id = c.rule_id;
    f.resource_id = "res-1";
    f.evidence = c.evidence;
    // Built from text so that a case can use a level such as "WIDE", which must be printed
    // unchanged.
    f.impact_scope = core::BlastRadiusLevel(c.impact);
    EXPECT_EQ(build_remediation_explanation(f, c.remediation), c.expected) << c.name;
  }
}

TEST(Explanation, TablesCoverTheRemediatingRules) {
  // The difference of three is the number of advisory rules, which need a type but no action
  // phrase. Both counts must be updated when a rule is added.
  EXPECT_EQ(RULE_REMEDIATION_TYPE.size(), 18u);
  EXPECT_EQ(RULE_ACTION.size(), 15u);
  EXPECT_EQ(remediation_type("AWS-EBS-002"), "modify");
  // An identifier without a row, to show the default.
  EXPECT_EQ(remediation_type("CO-EC2-RIGHTSIZE"), "delete");
}

}  // namespace
}  // namespace tallymere::output
