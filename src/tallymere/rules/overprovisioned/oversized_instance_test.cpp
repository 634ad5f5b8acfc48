/*
 * Checks the size ladder, the price lookup, the scan and the remediation texts against a scripted
 * AWS account and a price file. The fixtures build on each other: one rewrites the price file and
 * resets the module's shared snapshot, the next adds instances with a CPU series each. A scan test
 * sets prices first, then the account, then any metric that differs, and scans last. The
 * remediation tests use no fixture, because a hand-built finding is all the input they need.
 */
#include "tallymere/rules/overprovisioned/oversized_instance.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;
namespace oi = oversized_instance;

// Takes in both a step down and the ways to get no answer: the smallest rung, a size off the
// ladder, no dot, two dots and the wrong case.
TEST(EC2SizeLadder, StepsDownOneSizeWithinTheFamily) {
  struct Case {
    const char* type;
    std::optional<std::string> smaller;
  };
  // "metal" is the top rung, so it steps to 24xlarge. The sizes 9xlarge and 32xlarge are not
  // rungs, and the nearest one is not used in their place.
  for (const Case& c : std::vector<Case>{
           {"m5.xlarge", "m5.large"},
           {"t3.large", "t3.medium"},
           {"r5.12xlarge", "r5.8xlarge"},
           {"m5.metal", "m5.24xlarge"},
           {"c6g.medium", "c6g.small"},
           {"m5.large", "m5.medium"},  // whether the smaller type exists is not asked
           {"t3.nano", std::nullopt},
           {"c5.9xlarge", std::nullopt},
           {"x2iedn.32xlarge", std::nullopt},
           {"m5", std::nullopt},
           {"a.b.large", std::nullopt},
           {"unknown", std::nullopt},
           {"", std::nullopt},
           {"M5.XLARGE", std::nullopt},
       }) {
    EXPECT_EQ(oi::_get_next_size_down(c.type), c.smaller) << c.type;
  }
}

// The module's exported lookup, as the schedule-blind EC2 rule calls it.
class EC2HourlyPriceTest : public RuleTest {
 protected:
  // The snapshot prices these types in eu-west-1 only.
  void snapshot_prices(const Json& types) {
    // Starts from the standard test list and replaces only the EC2 kind, so the file keeps the
    // shape of a full price list.
    Json prices = test_price_list();
    prices["kinds"]["ec2_instance"] = {{"per", "hour"}, {"prices", {{"eu-west-1", types}}}};
    price_file.write(prices);
    // Has to follow the write: a loader created by an earlier lookup could otherwise go on
    // answering with the old prices.
    oi::_snapshot.reset();
  }
};

TEST_F(EC2HourlyPriceTest, TheSnapshotFirstThenTheBuiltInTableWithAWarning) {
  // The price of m5.xlarge is written as a JSON integer on purpose of the check below, which
  // expects it back as the double 1.0.
  snapshot_prices({{"m5.large", 0.107}, {"m5.xlarge", 1}});
  EXPECT_EQ(oi::_get_hourly_price("m5.large", "eu-west-1"), 0.107);
  EXPECT_EQ(oi::_get_hourly_price("m5.xlarge", "eu-west-1"), 1.0);
  // A price found in the snapshot leaves no log record at any level.
  EXPECT_EQ(log.records().size(), 0u);

  // The snapshot prices eu-west-1 but not this type, so the us-east-1 figure is used there. The
  // next lookup is the other way round: the type is priced, but not in us-east-1.
  EXPECT_EQ(oi::_get_hourly_price("c5.9xlarge", "eu-west-1"), 1.53);
  EXPECT_EQ(oi::_get_hourly_price("m5.large"), 0.096);  // the default region is us-east-1
  EXPECT_TRUE(
      warned("Using hardcoded us-east-1 price for c5.9xlarge (region eu-west-1 not in "
             "snapshot)"));
  EXPECT_TRUE(
      warned("Using hardcoded us-east-1 price for m5.large (region us-east-1 not in "
             "snapshot)"));
  // Neither source knows these two types. They return nothing and add no warning, which is why the
  // count below is still two.
  EXPECT_EQ(oi::_get_hourly_price("m5.medium", "eu-west-1"), std::nullopt);
  EXPECT_EQ(oi::_get_hourly_price("m5.metal", "eu-west-1"), std::nullopt);
  EXPECT_EQ(log.at(base::Level::warning).size(), 2u);

  // A file that parses as JSON but is no price list must not break the lookup. The price of
  // m5.large goes from the snapshot's 0.107 to the table's 0.096, and the failed load is logged at
  // debug level.
  price_file.write(Json("not a price snapshot"));
  oi::_snapshot.reset();
  EXPECT_EQ(oi::_get_hourly_price("m5.large", "eu-west-1"), 0.096);
  EXPECT_TRUE(
      log.contains(base::Level::debug, "Failed to load pricing snapshot for EC2 instance lookup"));
  EXPECT_EQ(oi::_HOURLY_PRICES_US_EAST_1.size(), 102u);
}

// One running instance of the scripted account, an m5.xlarge with CPU figures that pass the
// gate unless the case says otherwise.
struct Instance {
  std::string id;
  // A maximum of 6 is under 10, so the defaults pass the gate whatever the average is.
  double avg_cpu = 2.0, max_cpu = 6.0;
  Json fields = Json::object();  // replaces or adds listing fields; null removes one
};

class OversizedEC2InstanceTest : public EC2HourlyPriceTest {
 protected:
  // Gives every instance a single datapoint from the day before the scan, so its average and
  // maximum come out exactly as the case states them.
  void account(const std::vector<Instance>& instances) {
    Json listed = Json::array();
    for (const Instance& i : instances) {
      Json instance = {{"InstanceId", i.id}, {"InstanceType", "m5.xlarge"}};
      // A merge patch removes a key whose value is null, which is how a case lists an instance
      // without a type or an id. A patch that is not an object would replace the whole instance,
      // hence the check.
      if (i.fields.is_object()) instance.merge_patch(i.fields);
      listed.push_back(instance);
      cpu(i.id, Json::array({{{"Timestamp", days_before_scan(1)},
                              {"Average", i.avg_cpu},
                              {"Maximum", i.max_cpu}}}));
    }
    aws->on("ec2", "describe_instances").returns({{"Reservations", {{{"Instances", listed}}}}});
  }
  // Called again after account(), it gives an instance a different series from the one scripted
  // there.
  void cpu(const std::string& id, const Json& points) {
    metric("CPUUtilization", dimension("InstanceId", id), points);
  }

  OversizedEC2Instance rule;
};

// The cases sit on both sides of the gate's limits. A maximum of 10 with an average of 5 fails
// both conditions, since each limit is exclusive; lowering the average to 4.99 is enough to pass.
TEST_F(OversizedEC2InstanceTest, GateAndConfidenceFollowTheCpuFigures) {
  struct Case {
    std::string id;
    // The maximum comes first here, while Instance takes the average first. The loop that fills
    // the list swaps them.
    double max_cpu, avg_cpu;
    const char* confidence;  // nullptr: no finding
  };
  // Ids that are just a number give the expected score. For a maximum of 9.9 and an average of 9.0
  // it is 0.5 * 0.67 + 0.3 * 0.1 + 0.2 = 0.565, and for 29.9 and 4.9 it is about 0.355.
  const std::vector<Case> cases{
      {"i-max-9.99", 9.99, 9.0, "MEDIUM"},  {"i-max-10-avg-5", 10.0, 5.0, nullptr},
      {"i-avg-4.99", 10.0, 4.99, "MEDIUM"}, {"i-max-29.99", 29.99, 4.99, "LOW"},
      {"i-max-30", 30.0, 1.0, nullptr},     {"i-idle", 0.0, 0.0, "HIGH"},
      {"i-0.84", 6.0, 2.0, "HIGH"},         {"i-0.777", 8.0, 3.0, "MEDIUM"},
      {"i-0.565", 9.9, 9.0, "MEDIUM"},      {"i-0.355", 29.9, 4.9, "LOW"},
  };
  std::vector<Instance> instances;
  for (const Case& c : cases) instances.push_back({c.id, c.avg_cpu, c.max_cpu});
  instances.push_back({"i-no-data"});
  instances.push_back({"i-average-only"});
  account(instances);
  // These two must follow account(), which has already given both ids a normal series. One now has
  // no datapoints and the other has an average without a maximum.
  cpu("i-no-data", Json::array());
  cpu("i-average-only", Json::array({{{"Timestamp", days_before_scan(1)}, {"Average", 1.0}}}));

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Must be an ASSERT: if the finding is absent, at() below would throw.
    ASSERT_EQ(found.count(c.id), c.confidence ? 1u : 0u);
    if (c.confidence) {
      EXPECT_EQ(found.at(c.id)->confidence.value(), c.confidence);
    }
  }
  EXPECT_EQ(found.count("i-no-data") + found.count("i-average-only"), 0u);
  // The built-in prices, one warning for each use: two per finding.
  EXPECT_EQ(log.at(base::Level::warning).size(), 2 * found.size());
  // One read for each instance, including those that end without a finding: ten cases plus the two
  // with incomplete data.
  EXPECT_EQ(metric_reads("CPUUtilization"), cases.size() + 2);
}

TEST_F(OversizedEC2InstanceTest, TheSavingIsTheDifferenceToTheNextSizeDown) {
  snapshot_prices(Json::object());
  // snapshot_prices() fills eu-west-1 only, so the us-east-1 prices are written by hand here,
  // again with a reset after the write.
  Json us_east = test_price_list();
  us_east["kinds"]["ec2_instance"] = {
      {"per", "hour"},
      {"prices",
       {{"us-east-1",
         {{"m7a.large", 0.1}, {"m9.xlarge", 0.1}, {"m9.large", 0.2}, {"z1.xlarge", 0.0}}}}}};
  price_file.write(us_east);
  oi::_snapshot.reset();
  struct Case {
    std::string id, type;
    Json recommended;
    std::optional<double> monthly;
  };
  // The m5 types are not in this snapshot, so i-m5 uses the built-in prices: (0.192 - 0.096) * 730
  // = 70.08. For i-current-unpriced only the smaller type has a price, which is not enough for a
  // saving.
  const std::vector<Case> cases{
      {"i-m5", "m5.xlarge", "m5.large", 70.08},
      {"i-nano", "t3.nano", nullptr, std::nullopt},  // nothing smaller: no waste
      {"i-off-ladder", "c5.9xlarge", nullptr, std::nullopt},
      {"i-smaller-unpriced", "m5.large", "m5.medium", std::nullopt},
      {"i-current-unpriced", "m7a.xlarge", "m7a.large", std::nullopt},
      {"i-free", "z1.xlarge", "z1.large", std::nullopt},   // a price of 0 compares with nothing
      {"i-dearer-smaller", "m9.xlarge", "m9.large", 0.0},  // floored, with a warning
      {"i-untyped", "", nullptr, std::nullopt},
  };
  std::vector<Instance> instances;
  // An empty type stands for a listing without InstanceType; the null in the patch removes the
  // default m5.xlarge.
  for (const Case& c : cases)
    instances.push_back(
        {c.id, 2.0, 6.0,
         c.type.empty() ? Json{{"InstanceType", nullptr}} : Json{{"InstanceType", c.type}}});
  account(instances);
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Every case must yield a finding, with or without a saving, as at() throws for a missing id.
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.evidence["recommended_instance_type"], c.recommended);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // The fixture's options apply a factor of 0.9 to the saving. Without a saving there is nothing
    // to discount, so both amounts are empty.
    EXPECT_EQ(f.adjusted_monthly_waste_usd,
              c.monthly ? std::optional<double>(*c.monthly * 0.9) : std::nullopt);
  }
  EXPECT_EQ(found.at("i-untyped")->evidence["instance_type"], "unknown");
  // The difference 0.1 - 0.2 is negative, so the saving is held at 0 and the warning names both
  // prices.
  EXPECT_TRUE(
      warned("AWS-EC2-002: no saving for i-dearer-smaller in us-east-1: the recommended "
             "price 0.2 is above the current price 0.1"));
  // Compared as text, which pins the order of the keys and the number format as well as the
  // values.
  EXPECT_EQ(found.at("i-m5")->evidence.dump(),
            R"({"instance_type":"m5.xlarge","avg_cpu_pct":2.0,"max_cpu_pct":6.0,)"
            R"("lookback_days":14,"recommended_instance_type":"m5.large",)"
            R"("current_hourly_price_usd":0.192,"recommended_hourly_price_usd":0.096,)"
            R"("impact_scope_reason":"Instance resize requires a stop/start cycle",)"
            R"("cost_estimate_quality":"approximate"})");

  // With the second option off the plain saving is still 70.08, but there is no adjusted one.
  auto unpriced = scan_by_id(rule, "us-east-1", options(true, false)).at("i-m5");
  EXPECT_EQ(unpriced->estimated_monthly_waste_usd, 70.08);
  EXPECT_EQ(unpriced->adjusted_monthly_waste_usd, std::nullopt);
}

TEST_F(OversizedEC2InstanceTest, OwnersExemptionsAndUnreadableInstances) {
  // Ownership depends on the exact key and not on its value: "Team" with an empty value counts,
  // while "TEAM" and "Owner " with a trailing space do not. The last entry lists an instance whose
  // id has been removed.
  account({{"i-team", 2.0, 6.0, {{"Tags", tag_list({{"Team", ""}})}}},
           {"i-shouting", 2.0, 6.0, {{"Tags", tag_list({{"TEAM", "x"}, {"Owner ", "y"}})}}},
           {"i-exempt", 2.0, 6.0, {{"Tags", tag_list({{"tallymere:exempt", "2099-01-01"}})}}},
           {"i-parked", 2.0, 6.0, {{"Tags", tag_list({{"backup", "true"}})}}},
           {"i-bad-tag", 2.0, 6.0, {{"Tags", Json::parse(R"([{"Key": "Owner"}])")}}},
           {"i-cpu-denied"},
           {"", 2.0, 6.0, {{"InstanceId", nullptr}}}});
  // Comes after account(), which scripts a readable series for this id too.
  metric_fails("CPUUtilization", dimension("InstanceId", "i-cpu-denied"));

  auto found = scan_by_id(rule, "us-east-1", options());
  // Of seven instances only i-team and i-shouting are left: one is exempt, one is parked and three
  // cannot be read.
  EXPECT_EQ(found.size(), 2u);
  const core::Finding& team = *found.at("i-team");
  EXPECT_EQ(team.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(team.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(team.category, core::Category::OVERPROVISIONED);
  EXPECT_EQ(team.resource_type, "ec2:instance");
  EXPECT_EQ(team.account_id, kAccount);
  EXPECT_EQ(team.scanned_at, scan_time.isoformat());
  EXPECT_EQ(found.at("i-shouting")->ownership_signal, core::OwnershipSignal::UNOWNED);
  // A tag without a value, a refused metric read and a missing id each skip one instance with a
  // warning, and the scan carries on with the others.
  for (const char* id : {"i-bad-tag", "i-cpu-denied", "a resource without InstanceId"})
    EXPECT_TRUE(warned(std::string("AWS-EC2-002: skipping ") + id + " in us-east-1: ")) << id;
  // Exempt and parked instances cost no metric read; without a checker both are reported.
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
    EXPECT_NE(call.params["Dimensions"][0]["Value"], "i-exempt");
  auto unchecked = scan_by_id(rule, "us-east-1", options(false));
  EXPECT_TRUE(unchecked.count("i-exempt") && unchecked.count("i-parked"));
}

// The region set here is the one that the expected commands below must carry.
core::Finding finding_for(const std::string& id, const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "eu-west-1",
                       .resource_id = id,
                       .rule_id = "AWS-EC2-002",
                       .evidence = evidence,
                       .finding_id = "f-0001"};
}

// Compares the three texts in full, so a change of wording in the shared script and workflow
// builders fails here too. In the script the state check, the type check and the typed YES all
// come before the stop. The ERR trap is set just ahead of the stop, so an earlier failure ends the
// script without starting anything.
TEST(OversizedEC2InstanceRemediation, ChecksTheTypeStopsResizesAndStartsAgainOnFailure) {
  const OversizedEC2Instance rule;
  const core::Remediation fix =
      rule.generate_remediation(finding_for("i-0abc", {{"instance_type", "m5.xlarge"},
                                                       {"avg_cpu_pct", 3.0},
                                                       {"recommended_instance_type", "m5.large"}}));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-EC2-002: Resize i-0abc\n"
            "# Current: m5.xlarge -> Recommended: m5.large\n"
            "set -euo pipefail\n"
            "\n"
            "STATE=$(aws ec2 describe-instances --instance-ids 'i-0abc' --region 'eu-west-1' "
            "--query 'Reservations[0].Instances[0].State.Name' --output text)\n"
            "if [ \"$STATE\" != \"running\" ]; then\n"
            "  echo \"Instance i-0abc is $STATE, not running. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "if ! aws ec2 describe-instance-types --instance-types 'm5.large' --region "
            "'eu-west-1' > /dev/null; then\n"
            "  echo \"Instance type m5.large is not offered in eu-west-1. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Stop i-0abc, resize to m5.large, and restart? Type YES: \" CONFIRM\n"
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
            "trap restart_instance ERR\n"
            "aws ec2 stop-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "aws ec2 wait instance-stopped --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "aws ec2 modify-instance-attribute --instance-id 'i-0abc' --instance-type "
            "'{\"Value\": \"m5.large\"}' --region 'eu-west-1'\n"
            "aws ec2 start-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "echo \"Resized i-0abc from m5.xlarge to m5.large\"\n");
  // Every line is a comment, so pasting the text into a configuration changes nothing until
  // someone edits the real resource.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-EC2-002: i-0abc\n"
            "# Resize from m5.xlarge to m5.large\n"
            "# Update the instance_type attribute in your Terraform config:\n"
            "# resource \"aws_instance\" \"...\" {\n"
            "#   instance_type = \"m5.large\"\n"
            "# }\n");
  // Runs the type check, stop, wait, change and start from the script, but with no prompt and no
  // restart trap; the approve step takes the place of the typed YES.
  EXPECT_EQ(*fix.openops,
            "name: resize-i-0abc\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Oversized EC2 i-0abc (m5.xlarge) — recommend m5.large, avg CPU "
            "3.0%\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws ec2 describe-instance-types --instance-types 'm5.large' --region "
            "'eu-west-1'\n"
            "        aws ec2 stop-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "        aws ec2 wait instance-stopped --instance-ids 'i-0abc' --region 'eu-west-1'\n"
            "        aws ec2 modify-instance-attribute --instance-id 'i-0abc' --instance-type "
            "'{\"Value\": \"m5.large\"}' --region 'eu-west-1'\n"
            "        aws ec2 start-instances --instance-ids 'i-0abc' --region 'eu-west-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Instance is in running state",
                                      "Application supports brief downtime for resize",
                                      "Target instance type m5.large is available in eu-west-1"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{"Stop instance and resize back to original instance type",
                                      "Start instance"}));
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary, "Brief downtime during stop/start cycle");
}

// The three texts are either all commands or all the same advice, never a mixture.
TEST(OversizedEC2InstanceRemediation, AdviceWhenNoTypeIsRecommendedOrAValueIsUnsafe) {
  const OversizedEC2Instance rule;
  struct Case {
    const char* name;
    std::string id;
    Json evidence;
    const char* reason;  // nullptr: commands are proposed
  };
  // A null, an absent key and the text "unknown" all count as no recommendation. The id with ";"
  // and the type with a quote show that either value alone is enough to withdraw the commands.
  for (const Case& c : std::vector<Case>{
           {"no smaller type",
            "i-1",
            {{"recommended_instance_type", nullptr}},
            "no smaller instance type is known"},
           {"no evidence of one", "i-1", Json::object(), "no smaller instance type is known"},
           {"an unknown one",
            "i-1",
            {{"recommended_instance_type", "unknown"}},
            "no smaller instance type is known"},
           {"an id that is no identifier",
            "i-1;reboot",
            {{"recommended_instance_type", "m5.large"}},
            "an identifier holds characters that are not safe in a command"},
           {"a type that is no identifier",
            "i-1",
            {{"recommended_instance_type", "m5.large'"}},
            "an identifier holds characters that are not safe in a command"},
           {"a readable finding", "i-1", {{"recommended_instance_type", "m5.large"}}, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    const core::Finding finding = finding_for(c.id, c.evidence);
    const core::Remediation fix = rule.generate_remediation(finding);
    if (c.reason) {
      // Built with the same function and the same finding, so the test pins the reason given and
      // not the wording around it.
      const std::string advice = remediation::advisory_comment(finding, c.reason);
      EXPECT_EQ(*fix.cli_script, advice);
      EXPECT_EQ(*fix.terraform, advice);
      EXPECT_EQ(*fix.openops, advice);
    } else {
      // The average is unknown, so the message shows "?" in its place.
      EXPECT_NE(fix.openops->find("(unknown) — recommend m5.large, avg CPU ?%"), std::string::npos);
    }
    // Holds for both outcomes: a finding with usable commands still needs a person to run them.
    EXPECT_FALSE(fix.safe_to_automate);
  }
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
