/*
 * Checks the AWS-EC2-004 rule in two halves. The scan tests script a list of running instances,
 * scan one region and compare the findings, the warnings and the calls made, including how the
 * min_generation_gap setting moves the cut. The remediation tests skip the account and feed
 * generate_remediation() a hand-made finding, once with usable values, to fix the script line by
 * line, and then with bad or missing ones, which must give advice instead of commands.
 */
#include "tallymere/rules/modernization/older_generation_instance.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/modernization/listing_fixtures.h"

namespace tallymere::rules::modernization {
namespace {

using namespace rules::testing;
using namespace modernization::testing;

class OlderGenEC2InstanceTest : public RuleTest {
 protected:
  void account(const std::vector<Instance>& instances) { script_running(*aws, instances); }
  // Thresholds are nested by rule id and then by setting name, and the other options stay as the
  // fixture makes them. The gap is taken as Json rather than int so that a test can also pass a
  // value of the wrong kind, such as "2" or 2.0.
  core::ScanOptions with_gap(const Json& gap) const {
    core::ScanOptions opts = options();
    opts.extras["thresholds"] = {{"AWS-EC2-004", {{"min_generation_gap", gap}}}};
    return opts;
  }

  OlderGenEC2Instance rule;
};

TEST_F(OlderGenEC2InstanceTest, GapAndOwnerGradeTheFindingAndTheSizeCarriesOver) {
  struct Case {
    std::string id, type;
    Json tags;
    const char* recommended;  // nullptr: no finding
    int gap;
    const char* confidence;
    const char* owner;
  };
  // The owner key matches in any case ("team", "Owner", "TEAM") and with an empty value, while
  // CreatedBy leaves the instance UNOWNED. The size is copied as it stands, even metal or
  // 10xlarge. The last five rows give no finding: m5 and t4g are not replaced, and "unknown",
  // "t2.micro.x" and "m4" do not split into a family and a size.
  const std::vector<Case> cases{
      {"i-t2", "t2.micro", Json::object(), "t3.micro", 1, "MEDIUM", "UNOWNED"},           // 0.6
      {"i-t2-team", "t2.micro", {{"team", ""}}, "t3.micro", 1, "LOW", "OWNED"},           // 0.32
      {"i-m4", "m4.large", Json::object(), "m6i.large", 2, "HIGH", "UNOWNED"},            // 0.8
      {"i-m4-owner", "m4.large", {{"Owner", "db"}}, "m6i.large", 2, "MEDIUM", "OWNED"},   // 0.52
      {"i-c3", "c3.xlarge", {{"CreatedBy", "ci"}}, "c6i.xlarge", 3, "HIGH", "UNOWNED"},   // 1.0
      {"i-c3-owner", "c3.xlarge", {{"Owner", "x"}}, "c6i.xlarge", 3, "MEDIUM", "OWNED"},  // 0.72
      {"i-i3", "i3.metal", {{"TEAM", "x"}}, "i3en.metal", 1, "MEDIUM", "UNOWNED"},
      {"i-m4-big", "m4.10xlarge", Json::object(), "m6i.10xlarge", 2, "HIGH", "UNOWNED"},
      {"i-m5", "m5.large", Json::object(), nullptr, 0, nullptr, nullptr},
      {"i-t4g", "t4g.small", Json::object(), nullptr, 0, nullptr, nullptr},
      {"i-unknown", "unknown", Json::object(), nullptr, 0, nullptr, nullptr},
      {"i-two-dots", "t2.micro.x", Json::object(), nullptr, 0, nullptr, nullptr},
      {"i-bare", "m4", Json::object(), nullptr, 0, nullptr, nullptr},
  };
  std::vector<Instance> instances;
  for (const Case& c : cases) instances.push_back({c.id, c.type, {{"Tags", tag_list(c.tags)}}});
  // Kept out of the table because its InstanceType is null, which the type string of a Case cannot
  // express. The rule must pass it over without a finding.
  instances.push_back({"i-untyped", "", {{"InstanceType", nullptr}}});
  account(instances);

  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.count("i-untyped"), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // An assertion, not an expectation, since found.at() below needs the finding to exist.
    ASSERT_EQ(found.count(c.id), c.recommended ? 1u : 0u);
    if (!c.recommended) continue;
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.evidence["recommended_instance_type"], c.recommended);
    EXPECT_EQ(f.evidence["generation_gap"], c.gap);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal.value(), c.owner);
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  }
  const core::Finding& m4 = *found.at("i-m4");
  // The dumped text fixes the order of the keys too. min_generation_gap is recorded even when
  // nobody set it, so a reader of the finding can tell which limit was in force.
  EXPECT_EQ(m4.evidence.dump(),
            R"({"current_instance_type":"m4.large","instance_family":"m4",)"
            R"("recommended_family":"m6i","recommended_instance_type":"m6i.large",)"
            R"("generation_gap":2,"min_generation_gap":1,"lookback_days":0,)"
            R"("impact_scope_reason":"Instance type change from m4.large to m6i.large requires )"
            R"(a stop/start cycle; verify application compatibility",)"
            R"("cost_estimate_quality":"rough"})");
  EXPECT_EQ(m4.category, core::Category::MODERNIZATION);
  EXPECT_EQ(m4.resource_type, "ec2:instance");
  EXPECT_EQ(m4.account_id, kAccount);
  EXPECT_EQ(m4.scanned_at, scan_time.isoformat());
  EXPECT_EQ(m4.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::MEDIUM);
  // One STS call and one listing of running instances, whatever the region holds.
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 1u);
  // The state filter goes out with the request, so EC2 itself leaves out instances in other states
  // and the rule does not test the state again.
  EXPECT_EQ(aws->calls("ec2", "describe_instances")[0].params["Filters"],
            Json::parse(R"([{"Name": "instance-state-name", "Values": ["running"]}])"));
}

// Raises the limit step by step over one instance of each replaced family. An instance is reported
// when its gap is at least the limit.
TEST_F(OlderGenEC2InstanceTest, TheMinimumGapLeavesOutFamiliesCloserThanIt) {
  // The pairs are written out again instead of being taken from the rule, so a family lost from
  // the rule's own table makes this test fail.
  const std::vector<std::pair<std::string, std::string>> families{
      {"t2", "t3"},  {"m3", "m6i"}, {"m4", "m6i"},  {"c3", "c6i"}, {"c4", "c6i"},
      {"r3", "r6i"}, {"r4", "r6i"}, {"i3", "i3en"}, {"d2", "d3"}};
  std::vector<Instance> instances;
  for (const auto& [family, successor] : families) instances.push_back({family, family + ".large"});
  account(instances);
  // Each instance is named after its family, so the joined ids read as the list of reported
  // families, in the alphabetical order of the map. On the way it checks that every finding
  // records the limit from the options, or 1 if none is set.
  auto reported = [&](const core::ScanOptions& opts) {
    std::string ids;
    for (const auto& [id, finding] : scan_by_id(rule, "us-east-1", opts)) {
      ids += id + " ";
      EXPECT_EQ(finding->evidence["min_generation_gap"],
                opts.thresholds_for("AWS-EC2-004").value("min_generation_gap", Json(1)));
    }
    return ids;
  };
  const std::string all = "c3 c4 d2 i3 m3 m4 r3 r4 t2 ";
  EXPECT_EQ(reported(options()), all);
  EXPECT_EQ(reported(with_gap(1)), all);
  // t2, i3 and d2 have a gap of 1 and drop out here. m4, c4 and r4 have a gap of 2 and drop out at
  // 3, which leaves the families with a gap of 3; a limit of 4 leaves none.
  EXPECT_EQ(reported(with_gap(2)), "c3 c4 m3 m4 r3 r4 ");
  EXPECT_EQ(reported(with_gap(3)), "c3 m3 r3 ");
  EXPECT_EQ(reported(with_gap(4)), "");
  // Zero and negative limits are accepted and act like 1, because the smallest gap in the table is
  // 1.
  EXPECT_EQ(reported(with_gap(0)), all);
  EXPECT_EQ(reported(with_gap(-2)), all);
  core::ScanOptions elsewhere = options();
  // A limit stored under another rule's id has no effect; with it, only c3, m3 and r3 would be
  // left.
  elsewhere.extras["thresholds"] = {{"AWS-EC2-005", {{"min_generation_gap", 3}}}};
  EXPECT_EQ(reported(elsewhere), all);
}

TEST_F(OlderGenEC2InstanceTest, AMinimumGapThatIsNoIntegerFailsEveryRegionBeforeAnyCall) {
  // The listing is scripted to succeed, so the exception expected below cannot come from a failed
  // listing.
  aws->on("ec2", "describe_instances").returns({{"Reservations", Json::array()}});
  // The kind of the value decides, not its size: 2.0 is refused although it equals a whole number,
  // and true and "2" are not converted. An explicit null is refused as well and does not fall back
  // to the default.
  for (const Json& bad : {Json(2.7), Json(2.0), Json(true), Json("2"), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(rule.scan(session, "eu-west-1", "acme", with_gap(bad)), TypeError);
  }
  // No call at all was recorded, not even the account lookup, so the setting is read before
  // anything is sent.
  EXPECT_TRUE(aws->calls().empty());
}

// A bad record costs only itself, while a failed listing or account lookup ends the whole scan
// with an exception.
TEST_F(OlderGenEC2InstanceTest, ExemptionsBadRecordsAndFailedListings) {
  // The first two rows differ only in the date of the exemption, and the one that has run out is
  // reported again. The backup tag has no effect. The tag without a Value and the instance without
  // an id are the two records that must be skipped with a warning.
  account({{"i-exempt", "t2.micro", {{"Tags", tag_list({{"tallymere:exempt", "2099-01-01"}})}}},
           {"i-lapsed", "t2.micro", {{"Tags", tag_list({{"tallymere:exempt", "2025-01-01"}})}}},
           {"i-parked", "t2.micro", {{"Tags", tag_list({{"backup", "true"}})}}},
           {"i-bad-tag", "t2.micro", {{"Tags", Json::parse(R"([{"Key": "Owner"}])")}}},
           {"", "t2.micro", {{"InstanceId", nullptr}}},
           {"i-kept", "m4.large"}});
  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 3u);
  EXPECT_TRUE(found.count("i-lapsed") && found.count("i-parked") && found.count("i-kept"));
  // The finding does not mention the exemption that has run out.
  EXPECT_FALSE(found.at("i-lapsed")->evidence.contains("exempt_expired"));
  // An instance without an id is named in the warning by the field it lacks.
  for (const char* id : {"i-bad-tag", "a resource without InstanceId"})
    EXPECT_TRUE(warned(std::string("AWS-EC2-004: skipping ") + id + " in us-east-1: ")) << id;
  // The same account scanned with options that do not apply exemptions, so the tag no longer hides
  // the instance.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).count("i-exempt"), 1u);

  aws->on("ec2", "describe_instances").fails("UnauthorizedOperation", "not allowed");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
  aws->on("sts", "get_caller_identity").fails("ExpiredToken", "expired");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
}

// Takes the region as well as the id, because the tests also need a malformed region. The finding
// id f-0001 comes back in the advice text.
core::Finding finding_for(const std::string& id, const std::string& region, const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = region,
                       .resource_id = id,
                       .rule_id = "AWS-EC2-004",
                       .evidence = evidence,
                       .finding_id = "f-0001"};
}

TEST(OlderGenEC2InstanceRemediation, ChecksTheTypeAndStopsAndStartsOnlyARunningInstance) {
  const OlderGenEC2Instance rule;
  const core::Remediation fix = rule.generate_remediation(finding_for(
      "i-0abc", "eu-west-1",
      {{"current_instance_type", "m4.large"}, {"recommended_instance_type", "m6i.large"}}));
  // The state is read once and steers both later blocks: a stopped instance skips the stop and the
  // start and only has its type changed. The type is checked before the question, so a region
  // without it ends the script while the instance still runs. The trap is set just before the
  // stop, so a later failure starts the instance again, and restart_instance clears it first so
  // that it cannot call itself.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-EC2-004: Upgrade i-0abc\n"
            "# Current: m4.large -> Recommended: m6i.large\n"
            "set -euo pipefail\n"
            "\n"
            "STATE=$(aws ec2 describe-instances --instance-ids 'i-0abc' --region 'eu-west-1' "
            "--query 'Reservations[0].Instances[0].State.Name' --output text)\n"
            "if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then\n"
            "  echo \"Instance i-0abc is $STATE. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "if ! aws ec2 describe-instance-types --instance-types 'm6i.large' --region "
            "'eu-west-1' > /dev/null; then\n"
            "  echo \"Instance type m6i.large is not offered in eu-west-1. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Change i-0abc from m4.large to m6i.large? This requires a stop/start. "
            "Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "# From the stop on, a failed step starts the instance again and ends with status 1.\n"
            "restart_instance() {\n"
            "  trap - ERR\n"
            "  echo \"Changing the type of i-0abc failed; starting it again.\"\n"
            "  aws ec2 start-instances --instance-ids 'i-0abc' --region 'eu-west-1' || echo "
            "\"Could not start i-0abc; start it by hand.\"\n"
            "  exit 1\n"
            "}\n"
            "if [ \"$STATE\" = \"running\" ]; then\n"
            "  trap restart_instance ERR\n"
            "  aws ec2 stop-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "  aws ec2 wait instance-stopped --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "fi\n"
            "aws ec2 modify-instance-attribute --instance-id 'i-0abc' --instance-type "
            "'{\"Value\": \"m6i.large\"}' --region 'eu-west-1'\n"
            "if [ \"$STATE\" = \"running\" ]; then\n"
            "  aws ec2 start-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "fi\n"
            "echo \"Instance i-0abc changed to m6i.large and started\"\n");
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-EC2-004: i-0abc\n"
            "# Upgrade from m4.large to m6i.large\n"
            "# Update instance_type in your Terraform config:\n"
            "# resource \"aws_instance\" \"...\" {\n"
            "#   instance_type = \"m6i.large\"\n"
            "# }\n");
  // The workflow runs the plain commands in the order of the script, with the approval step in
  // place of the typed YES.
  EXPECT_EQ(*fix.openops,
            "name: upgrade-instance-i-0abc\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Older-gen instance i-0abc (m4.large) — recommend m6i.large\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws ec2 describe-instance-types --instance-types 'm6i.large' --region "
            "'eu-west-1'\n"
            "        aws ec2 stop-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "        aws ec2 wait instance-stopped --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "        aws ec2 modify-instance-attribute --instance-id 'i-0abc' --instance-type "
            "'{\"Value\": \"m6i.large\"}' --region 'eu-west-1'\n"
            "        aws ec2 start-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions, (std::vector<std::string>{
                                   "Verify application compatibility with new instance type",
                                   "Check for instance store volumes (data will be lost on stop)",
                                   "Schedule maintenance window for the stop/start cycle"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  // The steps are prose, not commands, and take the old type from the evidence.
  EXPECT_EQ(fix.rollback_steps, (std::vector<std::string>{"Change instance type back to m4.large",
                                                          "Restart instance"}));
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary, "Requires stop/start cycle; verify application compatibility");
}

// Each row spoils one thing, and the result must hold no command in the script, the Terraform text
// or the workflow. Altered values share one reason, and a missing type has its own.
TEST(OlderGenEC2InstanceRemediation, AdviceInsteadOfCommandsForUnsafeOrMissingValues) {
  const OlderGenEC2Instance rule;
  struct Case {
    const char* name;
    std::string id, region;
    Json evidence;
    const char* reason;
  };
  const Json types = {{"current_instance_type", "m4.large"},
                      {"recommended_instance_type", "m6i.large"}};
  // The region row differs from a good one only by a trailing newline, which is enough to count as
  // altered. The third row also lacks the current type, but the reason given is still the altered
  // one, because a missing current type is only shown as "unknown".
  for (const Case& c : std::vector<Case>{
           {"an id that sanitising alters", "i-0abc;reboot", "eu-west-1", types,
            "an identifier holds characters that are not safe in a command"},
           {"an altered region", "i-0abc", "eu-west-1\n", types,
            "an identifier holds characters that are not safe in a command"},
           {"an altered type",
            "i-0abc",
            "eu-west-1",
            {{"recommended_instance_type", "m6i.large$(id)"}},
            "an identifier holds characters that are not safe in a command"},
           {"no recommended type", "i-0abc", "eu-west-1", Json::object(),
            "no recommended instance type is known"},
       }) {
    SCOPED_TRACE(c.name);
    const core::Finding finding = finding_for(c.id, c.region, c.evidence);
    const core::Remediation fix = rule.generate_remediation(finding);
    // The id is expected in its sanitised form, so a raw "i-0abc;reboot" does not reach the advice
    // text either.
    const std::string advice = "# Manual handling needed for AWS-EC2-004 finding f-0001 on " +
                               remediation::sanitize_shell_arg(c.id) + ": " + c.reason +
                               ", so no command is proposed.\n";
    EXPECT_EQ(*fix.cli_script, advice);
    EXPECT_EQ(*fix.terraform, advice);
    EXPECT_EQ(*fix.openops, advice);
    EXPECT_FALSE(fix.safe_to_automate);
  }
  // Without its types the finding's texts say "unknown".
  const core::Remediation bare =
      rule.generate_remediation(finding_for("i-0abc", "eu-west-1", Json::object()));
  // The rollback steps are kept when the other texts become advice, so the placeholder shows up
  // here.
  EXPECT_EQ(bare.rollback_steps[0], "Change instance type back to unknown");
}

}  // namespace
}  // namespace tallymere::rules::modernization
