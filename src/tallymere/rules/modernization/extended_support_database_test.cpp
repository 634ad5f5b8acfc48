/*
 * Tests the Extended Support rule at three levels. The readings tests call the version and vCPU
 * functions directly on texts. The fixture tests describe DB instances as Database rows, which
 * account() turns into a scripted listing with tags, and then compare the scan's findings, tag
 * reads and warnings. The remediation test starts from a hand-built finding, because the advice
 * depends on the evidence and not on an account.
 */
#include "tallymere/rules/modernization/extended_support_database.h"

#include "tallymere/rules/modernization/listing_fixtures.h"

namespace tallymere::rules::modernization {
namespace {

using namespace rules::testing;
using namespace modernization::testing;
namespace esd = extended_support_database;

TEST(RDSExtendedSupportReadings, MajorVersionsOfTheEnginesItKnows) {
  struct Case {
    const char* engine;
    const char* version;
    std::optional<std::string> major;
  };
  // Reading a version does not judge it: "8.0" and "15" come back as major versions although
  // neither is in Extended Support. MySQL needs two numbers, so "5" and "5.x" give nothing, while
  // PostgreSQL is content with one. "aurora" and "mariadb" fail on the engine name, not on the
  // version.
  for (const Case& c : std::vector<Case>{
           {"mysql", "5.7.44", "5.7"},
           {"mysql", "8.0.35", "8.0"},
           {"aurora-mysql", "5.7.mysql_aurora.2.11.2", "5.7"},
           {"mysql", "5", std::nullopt},
           {"mysql", "5.x", std::nullopt},
           {"postgres", "11.22", "11"},
           {"aurora-postgresql", "11.9", "11"},
           {"postgres", "15", "15"},
           {"postgres", "v11", std::nullopt},
           {"aurora", "5.6.10a", std::nullopt},
           {"mariadb", "10.6.14", std::nullopt},
           {"unknown", "unknown", std::nullopt},
       }) {
    EXPECT_EQ(esd::_get_major_version(c.engine, c.version), c.major)
        << c.engine << " " << c.version;
  }
}

TEST(RDSExtendedSupportReadings, VcpusFromTheTableElseFromTheSize) {
  struct Case {
    const char* instance_class;
    std::int64_t vcpus;
    bool known;
  };
  // db.t2.micro and db.t3.micro differ in nothing but the table, since the size rules would give
  // both 2. db.t4g.xlarge is absent from the table although smaller t4g classes are in it, so it
  // is estimated. The 24xlarge and 16xlarge rows check 4 vCPUs per unit of size, and the last rows
  // the fallback of 2.
  for (const Case& c : std::vector<Case>{
           {"db.t2.micro", 1, true},
           {"db.t3.micro", 2, true},
           {"db.m4.10xlarge", 40, true},
           {"db.r5.24xlarge", 96, false},
           {"db.x2g.16xlarge", 64, false},
           {"db.t4g.xlarge", 4, false},
           {"db.m6g.large", 2, false},
           {"db.r6g.medium", 2, false},
           {"db.m5.metal", 2, false},
           {"db.serverless", 2, false},
           {"unknown", 2, false},
       }) {
    EXPECT_EQ(esd::_estimate_vcpus(c.instance_class), c.vcpus) << c.instance_class;
    EXPECT_EQ(esd::_vcpus_known(c.instance_class), c.known) << c.instance_class;
  }
  // Twenty digits do not fit in 64 bits, so the size is rejected instead of wrapping to a false
  // count.
  EXPECT_THROW(esd::_estimate_vcpus("db.r5.99999999999999999999xlarge"), ValueError);
}

// A DB instance of the scripted account with its engine, version and class; every instance's
// tags are {"env": "prod"} unless `tags` says otherwise (null: the tag read is refused).
struct Database {
  // The cases fill this struct by position, so the order of the members is part of how they read.
  std::string id, engine, version, instance_class;
  Json tags = {{"env", "prod"}};
  // Merged over the fields made from the members above; a null value here takes that field out of
  // the listing.
  Json fields = Json::object();
};

class RDSExtendedSupportTest : public RuleTest {
 protected:
  // Replaces the scripted databases with these rows. It has to run before the scan.
  void account(const std::vector<Database>& databases) {
    std::vector<ListedDatabase> listed;
    for (const Database& d : databases) {
      Json fields = {{"Engine", d.engine},
                     {"EngineVersion", d.version},
                     {"DBInstanceClass", d.instance_class}};
      // Applied last, so that a row can override its own engine, version or class.
      fields.update(d.fields);  // nulls stay, to remove a field from the listing
      listed.push_back({d.id, fields, d.tags});
    }
    script_databases(*aws, listed);
  }

  RDSExtendedSupport rule;
};

TEST_F(RDSExtendedSupportTest, OnlyMySql57AndPostgres11AreReportedAndOnlyTheyCostATagRead) {
  struct Case {
    Database db;
    const char* target;  // nullptr: no finding and no tag read
  };
  // The rows without a target fail at different steps. pg12 and mysql80 have a readable major
  // version that the table lacks, pg-text has no leading digits, maria and aurora-classic have an
  // engine the reading refuses, and no-engine has its Engine field removed, which the rule reads
  // as "unknown".
  const std::vector<Case> cases{
      {{"mysql57", "mysql", "5.7.44", "db.m5.large"}, "8.0"},
      {{"mysql80", "mysql", "8.0.35", "db.m5.large"}, nullptr},
      {{"aurora-mysql57", "aurora-mysql", "5.7.mysql_aurora.2.11.2", "db.r5.large"}, "8.0"},
      {{"aurora-pg11", "aurora-postgresql", "11.9", "db.r5.large"}, "15"},
      {{"aurora-classic", "aurora", "5.6.10a", "db.r5.large"}, nullptr},
      {{"pg11", "postgres", "11.22", "db.t3.micro"}, "15"},
      {{"pg12", "postgres", "12", "db.t3.micro"}, nullptr},
      {{"maria", "mariadb", "10.6.14", "db.t3.micro"}, nullptr},
      {{"pg-text", "postgres", "eleven", "db.t3.micro"}, nullptr},
      {{"no-engine", "", "11.22", "db.t3.micro", {{"env", "prod"}}, {{"Engine", nullptr}}},
       nullptr},
  };
  std::vector<Database> databases;
  for (const Case& c : cases) databases.push_back(c.db);
  account(databases);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.id);
    ASSERT_EQ(found.count(c.db.id), c.target ? 1u : 0u);
    // Pins the order of work in the rule: an instance that is not reported must not have cost a
    // tag call, and a reported one costs exactly one.
    EXPECT_EQ(db_tag_reads(*aws, c.db.id), c.target ? 1u : 0u);
    if (c.target) {
      EXPECT_EQ(found.at(c.db.id)->evidence["upgrade_target"], c.target);
    }
  }
  // The evidence keeps the engine's own name, although the upgrade target was found under "mysql".
  EXPECT_EQ(found.at("aurora-mysql57")->evidence["engine"], "aurora-mysql");
  const core::Finding& mysql = *found.at("mysql57");
  // A comparison of the serialized text, so it also fixes the order of the keys and that the unit
  // price is written as 73.0.
  EXPECT_EQ(mysql.evidence.dump(),
            R"({"engine":"mysql","engine_version":"5.7.44","major_version":"5.7",)"
            R"("upgrade_target":"8.0","instance_class":"db.m5.large","estimated_vcpus":2,)"
            R"("vcpu_estimate_method":"known","extended_support_cost_per_vcpu_monthly":73.0,)"
            R"("multi_az":false,"impact_scope_reason":"Major version upgrade (mysql 5.7 -> 8.0) )"
            R"(cannot be reversed. Application SQL must be tested first.",)"
            R"("cost_estimate_quality":"exact","lookback_days":0})");
  // db.m5.large has 2 vCPUs: 2 * 73.0 = 146.0.
  EXPECT_EQ(mysql.estimated_monthly_waste_usd, 146.0);
  EXPECT_EQ(mysql.adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(mysql.confidence, core::Confidence::HIGH);
  EXPECT_EQ(mysql.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(mysql.category, core::Category::MODERNIZATION);
  EXPECT_EQ(mysql.tags, Json({{"env", "prod"}}));
  EXPECT_EQ(mysql.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::HIGH);
}

TEST_F(RDSExtendedSupportTest, TheChargeIsTheVcpusTimes73AndAnEstimateStaysHigh) {
  struct Case {
    Database db;
    // Json rather than an integer, to compare directly with the evidence value.
    Json vcpus;
    double waste;
    const char* method;
    const char* quality;
  };
  // An estimated class changes the method and quality labels but not the formula: 24xlarge gives
  // 24 * 4 = 96 vCPUs and 96 * 73 = 7008. For "unclassed" the class is removed from the listing,
  // becomes "unknown" and is charged as 2 vCPUs.
  const std::vector<Case> cases{
      {{"t2-micro", "postgres", "11.22", "db.t2.micro"}, 1, 73.0, "known", "exact"},
      {{"t3-micro", "postgres", "11.22", "db.t3.micro"}, 2, 146.0, "known", "exact"},
      {{"r5-24xl", "postgres", "11.22", "db.r5.24xlarge"}, 96, 7008.0, "heuristic", "approximate"},
      {{"t4g-xl", "postgres", "11.22", "db.t4g.xlarge"}, 4, 292.0, "heuristic", "approximate"},
      {{"m6g-l", "mysql", "5.7.44", "db.m6g.large"}, 2, 146.0, "heuristic", "approximate"},
      {{"serverless", "aurora-postgresql", "11.9", "db.serverless"},
       2,
       146.0,
       "heuristic",
       "approximate"},
      {{"unclassed", "postgres", "11.22", "", {{"env", "prod"}}, {{"DBInstanceClass", nullptr}}},
       2,
       146.0,
       "heuristic",
       "approximate"},
      {{"multi-az", "mysql", "5.7.44", "db.m5.large", {{"env", "prod"}}, {{"MultiAZ", true}}},
       2,
       146.0,
       "known",
       "exact"},
  };
  std::vector<Database> databases;
  for (const Case& c : cases) databases.push_back(c.db);
  account(databases);
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.id);
    // A finding is expected for each row here, so there is no count to check first.
    const core::Finding& f = *found.at(c.db.id);
    EXPECT_EQ(f.evidence["estimated_vcpus"], c.vcpus);
    // Exact comparison of doubles works because these products are whole numbers.
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.evidence["vcpu_estimate_method"], c.method);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.quality);
    EXPECT_EQ(f.confidence, core::Confidence::HIGH);  // 1.0 known, 0.88 estimated
  }
  EXPECT_EQ(found.at("unclassed")->evidence["instance_class"], "unknown");
  EXPECT_EQ(found.at("multi-az")->evidence["multi_az"], true);
}

TEST_F(RDSExtendedSupportTest, OwnersExemptionsAndUnreadableTags) {
  // All rows but denied-current run an affected version, so their tags decide. Null tags make the
  // tag read fail, and no-arn lacks the ARN that the read needs.
  account({{"owner-empty", "mysql", "5.7.44", "db.m5.large", {{"Owner", ""}}},
           {"creator", "mysql", "5.7.44", "db.m5.large", {{"CreatedBy", "ci"}}},
           {"exempt", "mysql", "5.7.44", "db.m5.large", {{"tallymere:exempt", "2099-01-01"}}},
           {"lapsed", "mysql", "5.7.44", "db.m5.large", {{"tallymere:exempt", "2020-01-01"}}},
           {"parked", "mysql", "5.7.44", "db.m5.large", {{"backup", "true"}}},
           {"denied", "mysql", "5.7.44", "db.m5.large", nullptr},
           {"denied-current", "mysql", "8.0.35", "db.m5.large", nullptr},
           {"no-arn",
            "mysql",
            "5.7.44",
            "db.m5.large",
            {{"env", "prod"}},
            {{"DBInstanceArn", nullptr}}}});
  auto found = scan_by_id(rule, "us-east-1", options());
  std::string ids;
  for (const auto& [id, finding] : found) ids += id + " ";
  // Alphabetical, not in the order of the rows. The backup tag does not keep "parked" out, and an
  // exemption date in the past no longer protects "lapsed".
  EXPECT_EQ(ids, "creator lapsed owner-empty parked ");
  // Ownership follows the presence of the Owner key, whose value is empty here; CreatedBy is not
  // taken for an owner.
  EXPECT_EQ(found.at("owner-empty")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("creator")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_FALSE(found.at("lapsed")->evidence.contains("exempt_expired"));
  // Two warnings, for denied and no-arn. denied-current adds none, because its version is ruled
  // out before its tags are asked for. The count has to be taken before the second scan below,
  // which can log more.
  ASSERT_EQ(log.at(base::Level::warning).size(), 2u);
  EXPECT_TRUE(
      warned("AWS-RDS-003: skipping denied in us-east-1: An error occurred (AccessDenied) "
             "when calling the ListTagsForResource operation"));
  EXPECT_TRUE(warned("AWS-RDS-003: skipping no-arn in us-east-1: "));
  // With options(false) the exempt instance is reported, so its tag was the sole reason for its
  // absence above.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).count("exempt"), 1u);
}

TEST(RDSExtendedSupportRemediation, AdviceOnlyWithTheUpgradeChecklist) {
  const RDSExtendedSupport rule;
  // Holds just the three evidence keys that the advice reads.
  core::Finding finding{
      .region = "eu-west-1",
      .resource_id = "orders-db",
      .rule_id = "AWS-RDS-003",
      .evidence = {
          {"engine", "aurora-postgresql"}, {"major_version", "11"}, {"upgrade_target", "15"}}};
  const core::Remediation fix = rule.generate_remediation(finding);
  EXPECT_EQ(fix.to_dict().dump(),
            R"({"safe_to_automate":false,"requires_approval":true,"cli_script":null,)"
            R"("terraform":null,"openops":null,"preconditions":["Run RDS upgrade pre-check )"
            R"(for aurora-postgresql 11 -> 15","Test application SQL against aurora-postgresql )"
            R"(15 in non-production","Review AWS RDS version-specific deprecations and breaking )"
            R"(changes","Create manual snapshot before upgrade"],"estimated_effort_minutes":60,)"
            R"("rollback_steps":["RDS does not support major version downgrade","Restore from )"
            R"(pre-upgrade snapshot if upgrade fails"],"reversible":false,"risk_summary":"Major )"
            R"(version upgrade (aurora-postgresql 11 -> 15) cannot be reversed. Application SQL )"
            R"(must be tested. AWS charges Extended Support fees ($0.10/vCPU-hour) until upgrade )"
            R"(is completed."})");
  // Replaces the whole evidence. The line break is dropped, which joins the two words, and the two
  // missing versions each read "unknown".
  finding.evidence = {{"engine", "mysql\necho"}};
  EXPECT_EQ(rule.generate_remediation(finding).preconditions[0],
            "Run RDS upgrade pre-check for mysqlecho unknown -> unknown");
}

}  // namespace
}  // namespace tallymere::rules::modernization
