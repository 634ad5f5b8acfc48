/*
 * Scripts a region of log groups with their tag reads, runs the rule's scan over it and compares
 * the findings with a table of cases; the remediation texts are then checked from a finding made
 * by hand. A scan needs region() first, because that call scripts both the paged listing and one
 * tag reply per group. Both come from the same Group entries, so a case is described in one place.
 * Scripted replies stay in force between the scans of a test until one is replaced, as the first
 * test does at its end with the listing.
 */
#include "tallymere/rules/overprovisioned/log_group_without_retention.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

// One log group and its tags; null tags: the tag read is refused.
struct Group {
  Json description;
  // The default is a successful read that finds no tags, which is a different case from null.
  Json tags = Json::object();
};

class NoRetentionLogGroupTest : public RuleTest {
 protected:
  NoRetentionLogGroupTest() { model_paginators("logs", {"describe_log_groups"}); }

  // The region's groups over two pages.
  void region(const std::vector<Group>& groups) {
    // Both pages exist even for an empty region, each with an empty list rather than without the
    // field.
    std::vector<Json> pages(2, Json{{"logGroups", Json::array()}});
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // Groups alternate between the pages: of nine, indexes 0, 2, 4, 6 and 8 go on the first and
      // 1, 3, 5 and 7 on the second. A scan that stopped after one page would lose /app/one-gb and
      // /app/five-hundred.
      pages[i % 2]["logGroups"].push_back(groups[i].description);
      // The reply is tied to the group's name, so each group gets its own tags or its own refusal.
      const Json name = {{"logGroupName", groups[i].description.value("logGroupName", "")}};
      if (groups[i].tags.is_null())
        aws->on("logs", "list_tags_log_group").when(name).fails("AccessDeniedException", "denied");
      else
        aws->on("logs", "list_tags_log_group").when(name).returns({{"tags", groups[i].tags}});
    }
    aws->on("logs", "describe_log_groups").pages(pages);
  }

  // Keyed by log group name, so that a test can ask for an absent finding with count().
  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "eu-west-1", opts);
  }

  NoRetentionLogGroup rule;
};

// A null size or retention leaves the field out of the entry instead of storing null, because
// CloudWatch Logs lists a group that never expires without retentionInDays.
Json group(const std::string& name, const Json& stored_bytes, const Json& retention = nullptr) {
  Json g = {{"logGroupName", name}, {"arn", "arn:aws:logs:eu-west-1:1:log-group:" + name}};
  if (!stored_bytes.is_null()) g["storedBytes"] = stored_bytes;
  if (!retention.is_null()) g["retentionInDays"] = retention;
  return g;
}

TEST_F(NoRetentionLogGroupTest, GroupsThatKeepTheirDataForever) {
  struct Case {
    Group g;
    // An empty value and 0.0 differ: /app/tiny is reported although its cost rounds to nothing.
    std::optional<double> waste;  // nullopt: not reported
    double stored_gb = 0.0;
    core::OwnershipSignal owner = core::OwnershipSignal::UNOWNED;
  };
  // A GB is 1073741824 bytes, so 536870912000 bytes are 500 GB and cost 500 * 0.03 = 15.0 a month.
  // One byte above 1 GB still rounds to 1.0 GB and 0.03, and 100000 bytes, about 0.00009 GB, round
  // to 0.0. An Owner tag with an empty value marks an owner, while Project does not.
  const std::vector<Case> cases{
      {{group("/app/retained", 500 * 1073741824.0, 30)}, std::nullopt},
      {{group("/app/empty", 0)}, std::nullopt},
      {{group("/app/no-size", nullptr)}, std::nullopt},
      {{group("/app/one-gb", 1073741824)}, 0.03, 1.0},
      {{group("/app/one-byte-more", 1073741825), {{"Owner", ""}}},
       0.03,
       1.0,
       core::OwnershipSignal::OWNED},
      {{group("/app/five-hundred", std::int64_t{536870912000}), {{"team", "data"}}},
       15.0,
       500.0,
       core::OwnershipSignal::OWNED},
      {{group("/app/tiny", 100000), {{"Project", "x"}}}, 0.0, 0.0},
      {{group("/app/exempt", 1073741824), {{"tallymere:exempt", "2026-02-01"}}}, std::nullopt},
      {{group("/app/tags-denied", 1073741824), nullptr}, std::nullopt},
  };
  std::vector<Group> groups;
  for (const Case& c : cases) groups.push_back(c.g);
  region(groups);
  core::SkipRecorder recorder;
  std::map<std::string, core::FindingPtr> found;
  {
    // The scope ends with the block, so the recorder is tied to this one scan; the map is declared
    // outside because the checks below need it.
    const core::SkipScope scope(&recorder);
    found = scan(options());
  }
  for (const Case& c : cases) {
    const std::string name = c.g.description["logGroupName"];
    SCOPED_TRACE(name);
    // This must stop the test on a mismatch, since at() below would throw for a finding that is
    // not there.
    ASSERT_EQ(found.count(name) == 1, c.waste.has_value());
    if (!c.waste) continue;
    const core::Finding& f = *found.at(name);
    EXPECT_EQ(f.estimated_monthly_waste_usd, *c.waste);
    EXPECT_EQ(f.evidence["stored_gb"], c.stored_gb);
    EXPECT_EQ(f.confidence, core::Confidence::HIGH);
    EXPECT_EQ(f.ownership_signal, c.owner);
    EXPECT_EQ(f.tags, c.g.tags);
    // No discounted figure appears even under the default options, because this rule does not read
    // the cost estimator.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.region, "eu-west-1");
  }
  // Tags are read only for groups that hold data and keep it forever.
  EXPECT_EQ(aws->count("logs", "list_tags_log_group"), 6u);
  // A failed tag read is no evidence: the group is skipped and the scan says so.
  EXPECT_TRUE(warned("AWS-CWL-002: skipping /app/tags-denied in eu-west-1"));
  // Only /app/tags-denied counts as skipped; groups that are retained, empty, without a size or
  // exempt are passed over without a record.
  EXPECT_EQ(recorder.skipped().size(), 1u);
  // Comparing the dumped text also fixes the order of the fields, the explicit null retention and
  // the byte count as an integer.
  EXPECT_EQ(found.at("/app/one-gb")->evidence.dump(),
            R"({"log_group_name":"/app/one-gb","retention_days":null,"stored_bytes":1073741824,)"
            R"("stored_gb":1.0,"lookback_days":0,"impact_scope_reason":"Setting retention deletes )"
            R"(logs older than the period. Policy itself is removable, but deleted logs are )"
            R"(unrecoverable.","cost_estimate_quality":"approximate"})");
  // Without a checker nothing is exempt.
  EXPECT_TRUE(scan(options(false, false)).count("/app/exempt"));

  // A refused listing leaves nothing to evaluate, so the error must leave scan() instead of
  // looking like a region without findings.
  aws->on("logs", "describe_log_groups").fails("AccessDeniedException", "denied");
  EXPECT_THROW(scan(options()), AwsError);
}

TEST_F(NoRetentionLogGroupTest, RetentionProposalChecksTheGroupNamedExactlyAndAsks) {
  core::Finding finding;
  finding.resource_id = "/aws/lambda/orders";
  finding.region = "eu-west-1";
  // A name prefix also matches a group such as /aws/lambda/orders-archive, so the expected query
  // filters on the exact name before it takes the first result. With text output a missing
  // retention prints as None, which lets the script go on to the prompt.
  const core::Remediation fix = rule.generate_remediation(finding);
  // clang-format off
  EXPECT_EQ(*fix.cli_script, R"SH(#!/bin/bash
# TallyMere — AWS-CWL-002: Set retention on /aws/lambda/orders
set -euo pipefail

# Check current retention
CURRENT=$(aws logs describe-log-groups --log-group-name-prefix '/aws/lambda/orders' --region 'eu-west-1' --query "logGroups[?logGroupName=='/aws/lambda/orders'].retentionInDays | [0]" --output text)
if [ "$CURRENT" != "None" ] && [ "$CURRENT" != "null" ]; then
  echo "Log group /aws/lambda/orders already has retention: $CURRENT days. Aborting."
  exit 0
fi

echo "About to set a 90-day retention on /aws/lambda/orders: events older than 90 days will be deleted for good."
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws logs put-retention-policy --log-group-name '/aws/lambda/orders' --retention-in-days 90 --region 'eu-west-1'
echo "Retention set to 90 days on /aws/lambda/orders"
)SH");
  EXPECT_EQ(*fix.terraform, R"TF(# TallyMere — AWS-CWL-002: /aws/lambda/orders
# Set retention policy on log group
# resource "aws_cloudwatch_log_group" "..." {
#   retention_in_days = 90
# }
)TF");
  EXPECT_EQ(*fix.openops, R"YAML(name: set-retention-/aws/lambda/orders
steps:
  - notify:
      message: "Log group /aws/lambda/orders has no retention policy — storage growing indefinitely"
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws logs put-retention-policy --log-group-name '/aws/lambda/orders' --retention-in-days 90 --region 'eu-west-1'
)YAML");
  // clang-format on
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{
                "aws logs delete-retention-policy --log-group-name '/aws/lambda/orders' --region "
                "'eu-west-1'",
                "Note: Restores infinite retention but does NOT recover deleted logs"}));
  // Removing the policy again does not bring back events it has already deleted.
  EXPECT_FALSE(fix.reversible);
  EXPECT_FALSE(fix.safe_to_automate);

  // "#" is allowed in a group name but not by the sanitiser: the command would name another
  // group, so the proposal is advice.
  finding.resource_id = "/app/team#1";
  const core::Remediation advice = rule.generate_remediation(finding);
  for (const auto& text : {advice.cli_script, advice.terraform, advice.openops})
    EXPECT_TRUE(text->starts_with("# Manual handling needed for ")) << *text;
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "eu-west-1"),
            core::BlastRadiusLevel::LOW);
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
