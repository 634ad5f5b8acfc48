/*
 * Runs the AWS-RDS-002 rule against a scripted AWS account and checks what it reports, what it
 * skips and what it proposes. The scan tests describe databases as small records, which account()
 * turns into a listing with a tag reply for each, and then look the findings up by instance id.
 * The remediation tests need no account: they pass generate_remediation() a hand-made finding and
 * compare its script, Terraform and workflow texts in full. A scan sees the replies scripted
 * before it, so the order of scripting and scanning matters.
 */
#include "tallymere/rules/modernization/older_generation_database.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/modernization/listing_fixtures.h"

namespace tallymere::rules::modernization {
namespace {

using namespace rules::testing;
using namespace modernization::testing;

// A DB instance of the scripted account: its class, its tags (a map, a raw tag list, or null
// when the tag read is refused) and any other listing fields.
struct Database {
  std::string id;
  std::string instance_class;
  Json tags = Json::object();
  Json fields = Json::object();
};

class OlderGenRDSInstanceTest : public RuleTest {
 protected:
  // The listing defaults below are set before the record's own fields, because update()
  // overwrites: a row with DBInstanceStatus "stopped" must win over "available". Tags are handed
  // on untouched, since a null there means a refused read and must not turn into an empty map,
  // which means an untagged instance.
  void account(const std::vector<Database>& databases) {
    std::vector<ListedDatabase> listed;
    for (const Database& d : databases) {
      Json fields = {{"DBInstanceClass", d.instance_class},
                     {"Engine", "mysql"},
                     {"EngineVersion", "8.0.35"},
                     {"DBInstanceStatus", "available"}};
      fields.update(d.fields);  // nulls stay, to remove a field from the listing
      listed.push_back({d.id, fields, d.tags});
    }
    script_databases(*aws, listed);
  }

  OlderGenRDSInstance rule;
};

// The gap sets the grade and an owner key lowers it: a gap of 2 is HIGH without an owner and
// MEDIUM with one, and a gap of 1 falls from MEDIUM to LOW. Status and engine play no part, so the
// stopped instance and the Aurora member are graded like other db.r4 instances.
TEST_F(OlderGenRDSInstanceTest, OlderClassesGetTheirSuccessorGradedByGapAndOwner) {
  struct Case {
    Database db;
    const char* recommended;  // nullptr: no finding
    int gap;
    const char* confidence;
    const char* owner;
  };
  // An owner counts by its key alone, capitalised or not and even with an empty value, while
  // CreatedBy is no owner key. Whatever follows the family is carried over, so db.m3.large.tpc1
  // becomes db.m6i.large.tpc1. The last three rows give no finding: db.m5 is not an older family
  // here, "db.m4" lacks a size, and the null removes the class from the listing.
  const std::vector<Case> cases{
      {{"untagged-m4", "db.m4.large"}, "db.m6i.large", 2, "HIGH", "UNOWNED"},  // exactly 0.8
      {{"team-m4", "db.m4.large", {{"Team", "data"}}}, "db.m6i.large", 2, "MEDIUM", "OWNED"},
      {{"empty-owner", "db.m4.large", {{"Owner", ""}}}, "db.m6i.large", 2, "MEDIUM", "OWNED"},
      {{"creator-only", "db.m4.large", {{"CreatedBy", "ci"}}},
       "db.m6i.large",
       2,
       "HIGH",
       "UNOWNED"},
      {{"t2", "db.t2.micro"}, "db.t3.micro", 1, "MEDIUM", "UNOWNED"},
      {{"t2-owned", "db.t2.micro", {{"owner", "x"}}}, "db.t3.micro", 1, "LOW", "OWNED"},
      {{"r3-owned", "db.r3.xlarge", {{"team", "x"}}}, "db.r6i.xlarge", 3, "MEDIUM", "OWNED"},
      {{"four-part", "db.m3.large.tpc1"}, "db.m6i.large.tpc1", 3, "HIGH", "UNOWNED"},
      {{"stopped", "db.r4.2xlarge", Json::object(), {{"DBInstanceStatus", "stopped"}}},
       "db.r6i.2xlarge",
       2,
       "HIGH",
       "UNOWNED"},
      {{"aurora-member",
        "db.r4.large",
        Json::object(),
        {{"Engine", "aurora-mysql"}, {"DBClusterIdentifier", "shop"}}},
       "db.r6i.large",
       2,
       "HIGH",
       "UNOWNED"},
      {{"current", "db.m5.large"}, nullptr, 0, nullptr, nullptr},
      {{"two-parts", "db.m4"}, nullptr, 0, nullptr, nullptr},
      {{"unclassed", "", Json::object(), {{"DBInstanceClass", nullptr}}},
       nullptr,
       0,
       nullptr,
       nullptr},
  };
  std::vector<Database> databases;
  for (const Case& c : cases) databases.push_back(c.db);
  account(databases);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.id);
    // This has to be an assertion, because found.at() below would throw if an expected finding
    // were missing.
    ASSERT_EQ(found.count(c.db.id), c.recommended ? 1u : 0u);
    if (!c.recommended) continue;
    const core::Finding& f = *found.at(c.db.id);
    EXPECT_EQ(f.evidence["recommended_instance_class"], c.recommended);
    EXPECT_EQ(f.evidence["generation_gap"], c.gap);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal.value(), c.owner);
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  }
  // Every listed instance's tags are read, whatever its class.
  EXPECT_EQ(aws->count("rds", "list_tags_for_resource"), cases.size());
  EXPECT_EQ(found.at("team-m4")->tags, Json({{"Team", "data"}}));
  // Comparing the dumped text fixes the order of the keys as well as their values. It also shows
  // multi_az as false although account() sets no MultiAZ field.
  EXPECT_EQ(found.at("untagged-m4")->evidence.dump(),
            R"({"current_instance_class":"db.m4.large","instance_family":"db.m4",)"
            R"("recommended_family":"db.m6i","recommended_instance_class":"db.m6i.large",)"
            R"("generation_gap":2,"engine":"mysql","engine_version":"8.0.35","multi_az":false,)"
            R"("lookback_days":0,"impact_scope_reason":"Instance class change from db.m4.large )"
            R"(to db.m6i.large requires a reboot; active connections will drop during the )"
            R"(switch","cost_estimate_quality":"rough"})");
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::HIGH);
}

// The first six databases form pairs with the same defect, one of an old class and one of a
// current class: refused tags, no ARN, a malformed tag. Only the old one deserves a warning, since
// the current one would give no finding anyway. An exemption counts until its date, so 2099 hides
// an instance and 2020 does not, and the backup tag on "parked" hides nothing.
TEST_F(OlderGenRDSInstanceTest, AnUnreadableRecordOrTagReadSkipsOnlyAnInstanceThatWouldBeReported) {
  account({{"denied-old", "db.m4.large", nullptr},
           {"denied-current", "db.m5.large", nullptr},
           {"no-arn-old", "db.t2.micro", Json::object(), {{"DBInstanceArn", nullptr}}},
           {"no-arn-current", "db.t3.micro", Json::object(), {{"DBInstanceArn", nullptr}}},
           {"bad-tag-old", "db.r4.large", Json::parse(R"([{"Key": "Owner"}])")},
           {"bad-tag-current", "db.r6g.large", Json::parse(R"([{"Value": "x"}])")},
           {"bad-multi-az", "db.r4.large", Json::object(), {{"MultiAZ", "yes"}}},
           {"", "db.m4.large", Json::object(), {{"DBInstanceIdentifier", nullptr}}},
           {"exempt", "db.m4.large", {{"tallymere:exempt", "2099-01-01"}}},
           {"lapsed", "db.m4.large", {{"tallymere:exempt", "2020-01-01"}}},
           {"parked", "db.m4.large", {{"backup", "true"}}},
           {"kept", "db.m4.large", Json::object(), {{"MultiAZ", true}}}});
  auto found = scan_by_id(rule, "us-east-1", options());
  std::string ids;
  for (const auto& [id, finding] : found) ids += id + " ";
  EXPECT_EQ(ids, "kept lapsed parked ");
  EXPECT_EQ(found.at("kept")->evidence["multi_az"], true);
  EXPECT_FALSE(found.at("lapsed")->evidence.contains("exempt_expired"));
  // Read before the second scan below, which meets the same bad records again. The three pairs
  // give one warning each; the MultiAZ text that is no boolean and the missing identifier give the
  // other two.
  const auto warnings = log.at(base::Level::warning);
  ASSERT_EQ(warnings.size(), 5u);
  for (const char* id : {"denied-old", "no-arn-old", "bad-tag-old", "bad-multi-az",
                         "a resource without DBInstanceIdentifier"})
    EXPECT_TRUE(warned(std::string("AWS-RDS-002: skipping ") + id + " in us-east-1: ")) << id;
  EXPECT_TRUE(
      warned("AWS-RDS-002: skipping denied-old in us-east-1: An error occurred "
             "(AccessDenied) when calling the ListTagsForResource operation"));
  // With these options the exemption is not applied, so the tag by itself hides nothing.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).count("exempt"), 1u);

  // This takes the place of the working listing, so it comes last. A failed listing is not passed
  // over like a single bad record: the scan throws, because an empty result would look like a
  // region with nothing to report.
  aws->on("rds", "describe_db_instances").fails("AccessDenied", "not allowed");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
}

core::Finding finding_for(const std::string& id, const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "eu-west-1",
                       .resource_id = id,
                       .rule_id = "AWS-RDS-002",
                       .evidence = evidence,
                       .finding_id = "f-0002"};
}

TEST(OlderGenRDSInstanceRemediation, SchedulesTheClassChangeForTheMaintenanceWindow) {
  const OlderGenRDSInstance rule;
  const core::Remediation fix = rule.generate_remediation(finding_for(
      "orders-db",
      {{"current_instance_class", "db.m4.large"}, {"recommended_instance_class", "db.m6i.large"}}));
  // Written once because the script and the workflow must hold the same command. With
  // --no-apply-immediately the typed YES only schedules the change, and the reboot waits for the
  // maintenance window.
  const std::string change =
      "aws rds modify-db-instance --db-instance-identifier 'orders-db' --db-instance-class "
      "'db.m6i.large' --no-apply-immediately --region 'eu-west-1'";
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-RDS-002: Upgrade orders-db\n"
            "# Current: db.m4.large -> Recommended: db.m6i.large\n"
            "set -euo pipefail\n"
            "\n"
            "read -p \"Change orders-db from db.m4.large to db.m6i.large? This will require a "
            "reboot. Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n" +
                change +
                "\n"
                "echo \"Instance orders-db class change to db.m6i.large scheduled for next "
                "maintenance window\"\n");
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-RDS-002: orders-db\n"
            "# Upgrade from db.m4.large to db.m6i.large\n"
            "# resource \"aws_db_instance\" \"...\" {\n"
            "#   instance_class = \"db.m6i.large\"\n"
            "# }\n");
  EXPECT_EQ(*fix.openops,
            "name: upgrade-rds-orders-db\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Older-gen RDS orders-db (db.m4.large) — recommend db.m6i.large\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        " +
                change + "\n");
  // The rollback is the same command with the old class, and it is deferred in the same way, so
  // going back also waits for a maintenance window.
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{
                "aws rds modify-db-instance --db-instance-identifier 'orders-db' "
                "--db-instance-class 'db.m4.large' --no-apply-immediately --region 'eu-west-1'"}));
  EXPECT_EQ(fix.preconditions.size(), 4u);
  EXPECT_EQ(fix.preconditions[3], "Review parameter group compatibility with new instance family");
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_TRUE(fix.reversible);
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_EQ(fix.risk_summary,
            "Requires reboot during maintenance window; active connections will drop. Verify "
            "application compatibility before applying.");
}

// If sanitising changes a value, the command would no longer name what the finding names, so all
// three texts become advice instead of carrying the altered value.
TEST(OlderGenRDSInstanceRemediation, AdviceWhenAValueIsUnsafeOrNoClassIsRecommended) {
  const OlderGenRDSInstance rule;
  const Json classes = {{"current_instance_class", "db.m4.large"},
                        {"recommended_instance_class", "db.m6i.large"}};
  struct Case {
    std::string id;
    Json evidence;
    const char* reason;
  };
  // The ids cover a command separator and a leading dash, which a command line could take for an
  // option. In the third row only the current class is bad, and that is enough, because the
  // rollback command uses it. The last row has no classes at all and gets a reason of its own.
  for (const Case& c : std::vector<Case>{
           {"orders db;drop", classes,
            "an identifier holds characters that are not safe in a command"},
           {"-orders", classes, "an identifier holds characters that are not safe in a command"},
           {"orders-db",
            {{"current_instance_class", "db.m4.large`x`"},
             {"recommended_instance_class", "db.m6i.large"}},
            "an identifier holds characters that are not safe in a command"},
           {"orders-db", Json::object(), "no recommended instance class is known"},
       }) {
    SCOPED_TRACE(c.id + " " + c.evidence.dump());
    const core::Remediation fix = rule.generate_remediation(finding_for(c.id, c.evidence));
    const std::string advice = "# Manual handling needed for AWS-RDS-002 finding f-0002 on " +
                               remediation::sanitize_shell_arg(c.id) + ": " + c.reason +
                               ", so no command is proposed.\n";
    EXPECT_EQ(*fix.cli_script, advice);
    EXPECT_EQ(*fix.terraform, advice);
    EXPECT_EQ(*fix.openops, advice);
  }
}

}  // namespace
}  // namespace tallymere::rules::modernization
