/*
 * Checks the idle log group rule: which groups it reports, how stored bytes are priced, what
 * happens when reads fail, and the exact remediation texts. Tests describe groups as Group values;
 * account() scripts the listing, the newest stream and the tags for each, and scan() returns the
 * findings keyed by group name. The fixture brings its own price list and estimator, which
 * priced_options() lends to the scan. The listing is kept in a member so that a test can add a
 * malformed entry and script it again. The remediation tests use a bare finding without any scan.
 */
#include "tallymere/rules/idle/idle_log_group.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// A double, so sizes computed from it reach the rule as floating-point numbers, while the literal
// 1073741824 stays an integer. Both forms have to be priced.
constexpr double kGiB = 1073741824.0;

// One log group of the scripted account.
struct Group {
  std::string name;
  std::optional<double> idle_days = std::nullopt;  // newest event's age; nullopt: no streams
  Json tags = Json::object();
  // Json rather than a number, so that a test chooses between integer and floating-point sizes.
  // The retention below is Json as well, because null stands for a group without one.
  Json stored_bytes = 0;
  Json retention = nullptr;
  // Adds a stream entry that lacks lastEventTimestamp, the case in which a group has a stream but
  // no measurable age.
  bool stream_without_event_time = false;
};

// Members are built in the order they are declared, so the estimator has its price list before the
// test body runs. log_price_list() is static because it is called while the fixture is still under
// construction.
class IdleCloudWatchLogGroupTest : public IdleRuleTest {
 protected:
  // Log storage at 0.03 per GB-month in us-east-1 only.
  static std::shared_ptr<const pricing::SnapshotLoader> log_price_list() {
    Json prices = test_price_list();
    // Added to the shared test prices under the kind and the price name that the rule passes to
    // the estimator. Other regions are left out on purpose of the unpriced case: sa-east-1 has no
    // entry.
    prices["kinds"]["cloudwatch_log_group"] = {
        {"per", "month"}, {"prices", {{"us-east-1", {{"storage_per_gb_month", 0.03}}}}}};
    return std::make_shared<const pricing::SnapshotLoader>(
        pricing::SnapshotLoader::from_json(prices));
  }

  // Appends to the listed member instead of starting afresh, so a second call would keep the
  // earlier groups in the listing.
  void account(const std::vector<Group>& groups) {
    for (const Group& g : groups) {
      listed.push_back({{"logGroupName", g.name},
                        {"storedBytes", g.stored_bytes},
                        {"retentionInDays", g.retention}});
      Json streams = Json::array();
      if (g.stream_without_event_time) streams.push_back({{"logStreamName", "s"}});
      if (g.idle_days) {
        // The age is turned into whole seconds before the scan time: 30.0 days are 2592000
        // seconds, which is on the limit, and 30.01 days are 2592864, which is 864 seconds past
        // it.
        const auto last_event = scan_time - base::seconds(std::llround(*g.idle_days * 86400));
        streams.push_back(
            {{"logStreamName", "s"},
             {"lastEventTimestamp", std::llround(last_event.epoch_seconds() * 1000)}});
      }
      // Only the group name is matched. The rule's stream request also carries the order and the
      // limit, and the answer applies to it all the same.
      const Json group = {{"logGroupName", g.name}};
      aws->on("logs", "describe_log_streams").when(group).returns({{"logStreams", streams}});
      aws->on("logs", "list_tags_log_group").when(group).returns({{"tags", g.tags}});
    }
    aws->on("logs", "describe_log_groups").returns({{"logGroups", listed}});
  }

  core::ScanOptions priced_options(bool with_estimator = true) {
    core::ScanOptions opts = options(true, false);
    // The options hold a pointer to the fixture's estimator, so they must not be used after the
    // fixture is gone.
    if (with_estimator) opts.cost_estimator = &log_estimator;
    return opts;
  }

  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts,
                                               const std::string& region = "us-east-1") {
    return scan_by_id(rule, region, opts);
  }

  // The 0.1 shows up as the discount in the pricing test: 0.03 becomes 0.03 * 0.9 = 0.027.
  pricing::CostEstimator log_estimator{0.1, log_price_list()};
  Json listed = Json::array();
  IdleCloudWatchLogGroup rule;
};

// Covers both sides of the 30-day limit and the way the three signals combine into a confidence.
TEST_F(IdleCloudWatchLogGroupTest, ReportsGroupsWithoutStreamsOrWithoutEventsForOver30Days) {
  struct Case {
    Group g;
    std::optional<std::string> confidence;  // nullopt: not reported
  };
  // Some of the means: 31 days with retention and owner give 0.4 * 31/60 + 0.06 + 0.06 = 0.33,
  // LOW; no streams with both give 0.4 + 0.12 = 0.52, MEDIUM; no streams with an owner but no
  // retention give 0.76, still MEDIUM. At 30.01 days with neither, the mean is just above 0.80,
  // which is HIGH.
  const std::vector<Case> cases{
      {{.name = "/no/streams"}, "HIGH"},
      {{.name = "/exactly/30-days", .idle_days = 30.0}, std::nullopt},
      {{.name = "/just/over-30-days", .idle_days = 30.01}, "HIGH"},
      {{.name = "/stream/without-event-time", .stream_without_event_time = true}, std::nullopt},
      {{.name = "/fresh", .idle_days = 2}, std::nullopt},
      // Weighted means: streams 0.4, retention 0.3, owner 0.3.
      {{.name = "/31d/retention/tagged", .idle_days = 31, .tags = {{"Owner", "x"}}, .retention = 7},
       "LOW"},
      {{.name = "/45d/retention/tagged", .idle_days = 45, .tags = {{"team", "x"}}, .retention = 7},
       "LOW"},
      {{.name = "/none/retention/tagged", .tags = {{"Owner", "x"}}, .retention = 30}, "MEDIUM"},
      {{.name = "/none/team-empty", .tags = {{"Team", ""}}}, "MEDIUM"},
      {{.name = "/none/upper-team", .tags = {{"TEAM", "x"}}}, "HIGH"},
      {{.name = "/exempt", .tags = {{"tallymere:exempt", "2027-01-01"}}}, std::nullopt},
      // Log groups have no parked test.
      {{.name = "/parked", .tags = {{"backup", "true"}}}, "HIGH"},
  };
  std::vector<Group> groups;
  for (const auto& c : cases) groups.push_back(c.g);
  account(groups);
  auto found = scan(priced_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g.name);
    // An ASSERT, so the test stops here instead of throwing from at() when an expected finding is
    // absent.
    ASSERT_EQ(found.count(c.g.name) == 1, c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.g.name);
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    // Holds for the tags used in this table only. Owner, team and Team count as owner keys, Team
    // even with an empty value, while TEAM and backup do not.
    const bool owned =
        !c.g.tags.empty() && !c.g.tags.contains("TEAM") && !c.g.tags.contains("backup");
    EXPECT_EQ(f.ownership_signal,
              owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED);
    // The group whose stream has no event time would break this equation, but it is not reported
    // and never gets here.
    EXPECT_EQ(f.evidence["has_streams"], c.g.idle_days.has_value());
    EXPECT_EQ(f.evidence["retention_days"], c.g.retention);
  }
  // 30.01 is rounded to one decimal in the evidence, although the unrounded age decided the case.
  EXPECT_EQ(found.at("/just/over-30-days")->evidence["last_event_age_days"], 30.0);
  EXPECT_EQ(found.at("/no/streams")->evidence["last_event_age_days"], nullptr);

  // Only the newest stream is asked for; tags only of idle groups.
  const Json request = aws->calls("logs", "describe_log_streams")[0].params;
  EXPECT_EQ(request, Json::parse(R"({"logGroupName": "/no/streams", "orderBy": "LastEventTime",
                                     "descending": true, "limit": 1})"));
  // The three groups without a tag read are those at exactly 30 days, without an event time, and
  // fresh. The exempt group does cost a read, since its tags are what exempts it.
  EXPECT_EQ(aws->count("logs", "list_tags_log_group"), cases.size() - 3);
}

// Prices 0, 1 and 10 GiB at 0.03 per GB-month, then repeats the scan where no price can be found.
TEST_F(IdleCloudWatchLogGroupTest, StoredBytesArePricedThroughTheEstimator) {
  account({{.name = "empty"},
           {.name = "one-gib", .stored_bytes = 1073741824, .retention = 14},
           {.name = "ten-gib", .stored_bytes = 10 * kGiB}});
  auto found = scan(priced_options());
  EXPECT_EQ(found.at("empty")->estimated_monthly_waste_usd, 0.0);
  // A cost of zero is known but not discounted, so the adjusted figure stays unset instead of
  // becoming 0.0.
  EXPECT_EQ(found.at("empty")->adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_DOUBLE_EQ(*found.at("one-gib")->estimated_monthly_waste_usd, 0.03);
  EXPECT_DOUBLE_EQ(*found.at("one-gib")->adjusted_monthly_waste_usd, 0.027);
  EXPECT_DOUBLE_EQ(*found.at("ten-gib")->estimated_monthly_waste_usd, 0.3);
  // The size must appear as the integer it was listed as, and the age as null because the group
  // has no streams.
  EXPECT_EQ(found.at("one-gib")->evidence.dump(),
            R"({"has_streams":false,"tag_fetch_failed":false,"last_event_age_days":null,)"
            R"("retention_days":14,"stored_bytes":1073741824,"lookback_days":30,)"
            R"("impact_scope_reason":"Log groups have no downstream resource dependencies",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(found.at("one-gib")->impact_scope, core::BlastRadiusLevel::LOW);

  // Without an estimator, or in a region the snapshot does not price, stored bytes stay
  // unpriced; an empty group is still 0.0.
  for (const auto& unpriced : {scan(priced_options(false)), scan(priced_options(), "sa-east-1")}) {
    EXPECT_EQ(unpriced.at("one-gib")->estimated_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(unpriced.at("one-gib")->adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(unpriced.at("empty")->estimated_monthly_waste_usd, 0.0);
  }
}

// Each group fails at a different step: one at the streams, one at the tags, one at its missing
// name. The intact group must still be reported.
TEST_F(IdleCloudWatchLogGroupTest, AGroupWhoseReadsFailOrWhoseEntryIsMalformedIsPassedOver) {
  account({{.name = "streams-denied"}, {.name = "tags-denied"}, {.name = "fine"}});
  aws->on("logs", "describe_log_streams")
      .when({{"logGroupName", "streams-denied"}})
      .fails("AccessDeniedException", "not authorized to perform: logs:DescribeLogStreams");
  aws->on("logs", "list_tags_log_group")
      .when({{"logGroupName", "tags-denied"}})
      .fails("AccessDeniedException", "not authorized to perform: logs:ListTagsLogGroup");
  // This entry has no name. The listing was already scripted by account(), so it has to be
  // scripted again for the new entry to be seen.
  listed.push_back({{"storedBytes", 5}});
  aws->on("logs", "describe_log_groups").returns({{"logGroups", listed}});

  auto found = scan(priced_options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("fine"));
  for (const char* name : {"streams-denied", "tags-denied"})
    EXPECT_TRUE(warned(std::string("AWS-CWL-001: skipping ") + name + " in us-east-1: ")) << name;
  // There is no name to print for this entry, so the warning says which field is missing instead.
  EXPECT_TRUE(
      warned("AWS-CWL-001: skipping a resource without logGroupName in us-east-1: field "
             "\"logGroupName\" is missing"));
}

// Carries no evidence and no cost, as the remediation of a log group uses only the resource id and
// the region.
core::Finding finding_for(const std::string& name) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = name,
                       .rule_id = "AWS-CWL-001"};
}

TEST_F(IdleCloudWatchLogGroupTest, RemediationDeletesTheGroupWithRetentionAsTheMilderOption) {
  auto fix = rule.generate_remediation(finding_for("/aws/lambda/my-func"));
  // The whole text is compared. The retention command must stay a comment, and the prompt must
  // come before the delete command, so that an answer other than YES leaves the group untouched.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-CWL-001: /aws/lambda/my-func\n"
            "set -euo pipefail\n"
            "\n"
            "# Option 1: Set retention (less destructive)\n"
            "# aws logs put-retention-policy --log-group-name '/aws/lambda/my-func' "
            "--retention-in-days 1 --region 'us-east-1'\n"
            "\n"
            "# Option 2: Delete log group\n"
            "read -p \"Delete log group /aws/lambda/my-func? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws logs delete-log-group --log-group-name '/aws/lambda/my-func' --region "
            "'us-east-1'\n"
            "echo \"Deleted log group /aws/lambda/my-func\"\n");
  // The leading slash of the name is dropped from the label, and the other slashes and the hyphen
  // become underscores. The comment line keeps the name as it is.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-CWL-001: /aws/lambda/my-func\n"
            "removed {\n"
            "  from = aws_cloudwatch_log_group.idle_aws_lambda_my_func\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-loggroup\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Idle log group /aws/lambda/my-func\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws logs delete-log-group --log-group-name '/aws/lambda/my-func' "
            "--region 'us-east-1'\n");
  // Unlike a load balancer, a deleted log group cannot be recreated with its content, so the
  // proposal must not claim to be reversible.
  EXPECT_FALSE(fix.reversible);
  EXPECT_EQ(fix.estimated_effort_minutes, 10);
  EXPECT_EQ(fix.risk_summary, "Permanent log data loss if not exported before deletion");

  // Terraform labels take only letters, digits and "_".
  EXPECT_NE(rule.generate_remediation(finding_for("app.v2/logs"))
                .terraform->find("aws_cloudwatch_log_group.idle_app_v2_logs\n"),
            std::string::npos);
  // "#" is valid in a group name but not kept by the sanitiser: deleting the sanitised name
  // could delete another group, so the proposal only advises.
  fix = rule.generate_remediation(finding_for("/app#blue"));
  EXPECT_FALSE(fix.safe_to_automate);
  // All three texts are searched, because the command normally appears in both the script and the
  // workflow.
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_EQ(text->find("delete-log-group"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tallymere::rules::idle
