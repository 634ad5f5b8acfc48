/*
 * Checks the size ladder by itself, then whole scans against a scripted account, then the
 * remediation texts from findings made by hand. account() scripts the listing, both metrics and an
 * empty tag list for each Database; tags_of() or a scripted refusal comes after it to change one
 * instance's tags, and the scan comes last. Confidence, savings and tags each have a test of their
 * own, so the values that are not under test keep the defaults of Database. The price snapshot
 * outlives a scan, so a test that writes new prices must reset it.
 */
#include "tallymere/rules/overprovisioned/oversized_database.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;
namespace od = oversized_database;

// The cases without a smaller class cover the bottom rung, a name with too few or too many parts,
// a size that is not on the ladder and a wrong prefix. db.m5.medium is expected although the price
// table has no such class, because the step follows the ladder alone.
TEST(RDSSizeLadder, StepsDownOneSizeWithinTheFamily) {
  for (const auto& [db_class, smaller] : std::vector<std::pair<const char*, const char*>>{
           {"db.m5.xlarge", "db.m5.large"},
           {"db.m5.large", "db.m5.medium"},
           {"db.r6i.24xlarge", "db.r6i.16xlarge"},
           {"db.t3.micro", nullptr},
           {"db.serverless", nullptr},
           {"db.m5.metal", nullptr},
           {"unknown", nullptr},
           {"rds.m5.large", nullptr},
           {"db.m5.large.x", nullptr},
       }) {
    // A null pointer in the table stands for an empty result, so it must be turned into nullopt
    // before a string is built from it.
    EXPECT_EQ(od::_get_next_rds_size_down(db_class),
              smaller ? std::optional<std::string>(smaller) : std::nullopt)
        << db_class;
  }
}

// One DB instance of the scripted account: an available db.m5.xlarge with CPU and
// connection figures unless the case says otherwise.
struct Database {
  std::string id;
  // The defaults pass the CPU limit, so an instance that sets only an id is reported.
  Json cpu = Json::array({2.0, 15.0});  // [average, maximum], null for none, "fails"
  Json connections = Json::array({0.5, 1.0});
  Json fields = Json::object();  // replaces or adds listing fields; null removes one
};

class OversizedRDSInstanceTest : public RuleTest {
 protected:
  // Each reply is bound to one instance by its identifier or ARN, so a case can fail or change
  // without touching its neighbours.
  void account(const std::vector<Database>& databases) {
    Json listed = Json::array();
    for (const Database& d : databases) {
      // Also used for the tag reply when a case removes the ARN from the listing; that reply then
      // simply goes unused.
      const std::string arn = "arn:aws:rds:us-east-1:" + std::string(kAccount) + ":db:" + d.id;
      Json db = {{"DBInstanceIdentifier", d.id},
                 {"DBInstanceArn", arn},
                 {"DBInstanceClass", "db.m5.xlarge"},
                 {"Engine", "postgres"},
                 {"DBInstanceStatus", "available"}};
      // Applied after the defaults, so a null here takes a field out of the listing altogether.
      if (d.fields.is_object()) db.merge_patch(d.fields);
      listed.push_back(db);
      // Figures are scripted for stopped instances as well, so it is the read counts that show the
      // scan left them alone.
      figures("CPUUtilization", d.id, d.cpu);
      figures("DatabaseConnections", d.id, d.connections);
      aws->on("rds", "list_tags_for_resource")
          .when({{"ResourceName", arn}})
          .returns({{"TagList", Json::array()}});
    }
    aws->on("rds", "describe_db_instances").returns({{"DBInstances", listed}});
  }
  void figures(const std::string& metric_name, const std::string& id, const Json& figures) {
    const Json dims = dimension("DBInstanceIdentifier", id);
    // Has to come first, because a JSON string cannot be indexed by position as the lines below
    // do.
    if (figures == "fails") return metric_fails(metric_name, dims);
    // One day before the scan lies well inside the 14-day window.
    Json point = {{"Timestamp", days_before_scan(1)}};
    if (!figures[0].is_null()) point["Average"] = figures[0];
    if (!figures[1].is_null()) point["Maximum"] = figures[1];
    // A point that holds only its timestamp carries no figure, so the metric then answers with an
    // empty list. With [4.0, null] the point is kept and just lacks its maximum.
    metric(metric_name, dims, point.size() > 1 ? Json::array({point}) : Json::array());
  }
  // Call it after account(), whose empty tag list for the same ARN it replaces.
  void tags_of(const std::string& id, const Json& tag_list) {
    aws->on("rds", "list_tags_for_resource")
        .when({{"ResourceName", "arn:aws:rds:us-east-1:" + std::string(kAccount) + ":db:" + id}})
        .returns({{"TagList", tag_list}});
  }

  OversizedRDSInstance rule;
};

// Several ids carry the figure they test: a CPU average, or the weighted sum of the three signals.
// For db-0.74 that is 0.4 * 0.8 + 0.3 * 0.5 + 0.3 * 0.9 = 0.74, from 2 % average, 15 % maximum and
// 1 connection.
TEST_F(OversizedRDSInstanceTest, GateAndConfidenceFollowCpuAndConnections) {
  struct Case {
    std::string id;
    Json cpu, connections;
    const char* confidence;  // nullptr: no finding
  };
  const Json none = Json::array({nullptr, nullptr});
  // db-0.93 is 0.36 + 0.27 + 0.3, and db-0.08 keeps only 0.4 * 0.2 because both its maxima are
  // beyond their limits. db-cpu-4-alone shows that absent signals don't pull the result down: its
  // one signal scores 0.6 and gives MEDIUM, while the bare product 0.4 * 0.6 = 0.24 would lie
  // below the 0.34 of db-9.99, which is LOW.
  const std::vector<Case> cases{
      {"db-9.99", {9.99, 20.0}, {1.0, 2.0}, "LOW"},
      {"db-10", {10.0, 10.0}, {0.0, 0.0}, nullptr},
      {"db-0.74", {2.0, 15.0}, {0.5, 1.0}, "MEDIUM"},
      {"db-0.93", {1.0, 3.0}, {0.0, 0.0}, "HIGH"},
      {"db-0.08", {8.0, 40.0}, {6.0, 12.0}, "LOW"},
      {"db-cpu-4-alone", {4.0, nullptr}, none, "MEDIUM"},
      {"db-cpu-6-alone", {6.0, nullptr}, none, "LOW"},
      {"db-no-cpu", none, {1.0, 1.0}, nullptr},
  };
  std::vector<Database> databases;
  for (const Case& c : cases) databases.push_back({c.id, c.cpu, c.connections});
  // Both have a CPU low enough to be reported, so only the status can keep them out.
  databases.push_back({"db-stopped", {1.0, 1.0}, {0.0, 0.0}, {{"DBInstanceStatus", "stopped"}}});
  databases.push_back({"db-no-status", {1.0, 1.0}, {0.0, 0.0}, {{"DBInstanceStatus", nullptr}}});
  account(databases);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Stops the test on a mismatch, before at() is asked for an id that is not in the map.
    ASSERT_EQ(found.count(c.id), c.confidence ? 1u : 0u);
    if (c.confidence) {
      EXPECT_EQ(found.at(c.id)->confidence.value(), c.confidence);
    }
  }
  EXPECT_EQ(found.count("db-stopped") + found.count("db-no-status"), 0u);
  // The evidence keys must exist and hold null, since indexing a const JSON object by an absent
  // key is not allowed.
  const Json& alone = found.at("db-cpu-4-alone")->evidence;
  EXPECT_TRUE(alone["max_cpu_pct"].is_null() && alone["avg_connections"].is_null() &&
              alone["max_connections"].is_null());
  // Every listed instance's tags are read; only available ones cost the two metric reads.
  EXPECT_EQ(aws->count("rds", "list_tags_for_resource"), cases.size() + 2);
  // Eight reads of each metric: db-10 and db-no-cpu are included, because connections are read
  // before the CPU limit is applied. The two instances that are not available add none.
  EXPECT_EQ(metric_reads("CPUUtilization"), cases.size());
  EXPECT_EQ(metric_reads("DatabaseConnections"), cases.size());
}

// The first scan prices from the built-in table, the second from a price file, so one test covers
// both sources and the switch between them.
TEST_F(OversizedRDSInstanceTest, TheSavingIsTheDifferenceToTheNextClassDown) {
  struct Case {
    std::string id, db_class;
    Json recommended;
    std::optional<double> monthly;
  };
  // The savings are (0.342 - 0.171) * 730 = 124.83, (1.0 - 0.5) * 730 = 365.0 and (0.068 - 0.034)
  // * 730 = 24.82. The other four are still reported but without an amount: db.m5.medium has no
  // price, and the last three have no smaller class.
  const std::vector<Case> cases{
      {"db-m5", "db.m5.xlarge", "db.m5.large", 124.83},
      {"db-r5", "db.r5.2xlarge", "db.r5.xlarge", 365.0},
      {"db-t3", "db.t3.medium", "db.t3.small", 24.82},
      {"db-smaller-unpriced", "db.m5.large", "db.m5.medium", std::nullopt},
      {"db-micro", "db.t3.micro", nullptr, std::nullopt},
      {"db-serverless", "db.serverless", nullptr, std::nullopt},
      {"db-unclassed", "", nullptr, std::nullopt},
  };
  std::vector<Database> databases;
  // An empty class in the table becomes null, which removes the field from the listing; the scan
  // then reports "unknown".
  for (const Case& c : cases)
    databases.push_back({c.id,
                         Json::array({2.0, 15.0}),
                         Json::array({0.5, 1.0}),
                         {{"DBInstanceClass", c.db_class.empty() ? Json() : Json(c.db_class)}}});
  account(databases);
  auto found = scan_by_id(rule, "eu-west-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.evidence["recommended_instance_class"], c.recommended);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // The default options discount by a tenth, so 124.83 becomes about 112.35; an unknown saving
    // must stay unknown and not turn into 0.
    EXPECT_EQ(f.adjusted_monthly_waste_usd,
              c.monthly ? std::optional<double>(*c.monthly * 0.9) : std::nullopt);
  }
  EXPECT_TRUE(
      warned("Using hardcoded us-east-1 price for db.m5.xlarge (region eu-west-1 not in "
             "snapshot)"));
  // Compared as text, which pins the order of the fields as well as their values.
  EXPECT_EQ(found.at("db-m5")->evidence.dump(),
            R"({"db_instance_class":"db.m5.xlarge","db_engine":"postgres","avg_cpu_pct":2.0,)"
            R"("max_cpu_pct":15.0,"avg_connections":0.5,"max_connections":1.0,)"
            R"("lookback_days":14,"recommended_instance_class":"db.m5.large",)"
            R"("impact_scope_reason":"Database resize affects all connected applications",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(found.at("db-unclassed")->evidence["db_instance_class"], "unknown");
  EXPECT_EQ(found.at("db-m5")->impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(found.at("db-m5")->resource_type, "rds:db-instance");

  // The snapshot's prices come first; a dearer smaller class saves nothing.
  Json prices = test_price_list();
  // Both smaller classes get a price here, one lower and one higher than the current class.
  prices["kinds"]["rds_instance"] = {{"per", "hour"},
                                     {"prices",
                                      {{"eu-west-1",
                                        {{"db.m5.xlarge", 0.3812},
                                         {"db.m5.large", 0.1906},
                                         {"db.r5.2xlarge", 1.0},
                                         {"db.r5.xlarge", 1.5}}}}}};
  price_file.write(prices);
  // Needed after writing the file: the first scan has already used the snapshot, and its old
  // prices would otherwise be kept.
  od::_rds_snapshot.reset();
  // Exemptions stay on and the cost estimator is off, so the discounted figure must be empty.
  found = scan_by_id(rule, "eu-west-1", options(true, false));
  // (0.3812 - 0.1906) * 730 = 139.138, rounded to cents.
  EXPECT_EQ(found.at("db-m5")->estimated_monthly_waste_usd, 139.14);
  EXPECT_EQ(found.at("db-m5")->adjusted_monthly_waste_usd, std::nullopt);
  // The step from 1.0 to 1.5 would give -365 a month; it is held at 0.0 and the finding is kept,
  // with a warning that names both prices.
  EXPECT_EQ(found.at("db-r5")->estimated_monthly_waste_usd, 0.0);
  EXPECT_TRUE(
      warned("AWS-RDS-001: no saving for db-r5 in eu-west-1: the recommended price 1.5 is "
             "above the current price 1.0"));
}

// Of eight instances two are reported, two are passed over for their tags and four are skipped
// with a warning because something about them can't be read.
TEST_F(OversizedRDSInstanceTest, OwnersExemptionsAndUnreadableInstances) {
  account({{"db-team"},
           {"db-creator"},
           {"db-exempt"},
           {"db-parked"},
           {"db-tags-denied"},
           {"db-no-arn",
            Json::array({2.0, 15.0}),
            Json::array({0.5, 1.0}),
            {{"DBInstanceArn", nullptr}}},
           {"db-connections-denied", Json::array({2.0, 15.0}), "fails"},
           {"db-cpu-denied", "fails"}});
  // Covers the odd shapes of a tag list: an entry without a key lands under "", and the second
  // env, which has no value, replaces "a" with "". The empty team value still marks an owner.
  tags_of("db-team", Json::parse(R"([{"Key": "team", "Value": ""}, {"Value": "x"},
                                     {"Key": "env", "Value": "a"}, {"Key": "env"}])"));
  // Neither an upper-case OWNER nor CreatedBy counts as an owner key.
  tags_of("db-creator", tag_list({{"OWNER", "x"}, {"CreatedBy", "y"}}));
  tags_of("db-exempt", tag_list({{"tallymere:exempt", "2099-01-01"}}));
  tags_of("db-parked", tag_list({{"do-not-delete", "yes"}}));
  aws->on("rds", "list_tags_for_resource")
      .when({{"ResourceName",
              "arn:aws:rds:us-east-1:" + std::string(kAccount) + ":db:db-tags-denied"}})
      .fails("AccessDenied", "not allowed");

  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("db-team")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("db-team")->tags.dump(), R"({"team":"","":"x","env":""})");
  EXPECT_EQ(found.at("db-creator")->ownership_signal, core::OwnershipSignal::UNOWNED);
  // db-no-arn fails because its tags are asked for by ARN. db-connections-denied is skipped
  // although its CPU was readable and connections affect only the confidence: a refused read is
  // not treated like a metric without data.
  for (const char* id : {"db-tags-denied", "db-no-arn", "db-connections-denied", "db-cpu-denied"})
    EXPECT_TRUE(warned(std::string("AWS-RDS-001: skipping ") + id + " in us-east-1: ")) << id;
  // Without the exemption checker both tags lose their effect, which shows that they alone held
  // the two instances back.
  auto unchecked = scan_by_id(rule, "us-east-1", options(false));
  EXPECT_TRUE(unchecked.count("db-exempt") && unchecked.count("db-parked"));
}

// Fills the identity of a finding and leaves the evidence to the caller, since that is what the
// remediation tests vary.
core::Finding finding_for(const std::string& id, const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-RDS-001",
                       .evidence = evidence,
                       .finding_id = "f-0002"};
}

// A plain test without the scripted account is enough, because building a proposal makes no AWS
// call.
TEST(OversizedRDSInstanceRemediation, SchedulesTheNextClassForTheMaintenanceWindow) {
  const OversizedRDSInstance rule;
  const core::Remediation fix = rule.generate_remediation(
      finding_for("orders-db", {{"db_instance_class", "db.m5.xlarge"},
                                {"db_engine", "postgres"},
                                {"avg_cpu_pct", 3.0},
                                {"recommended_instance_class", "db.m5.large"}}));
  // The whole script is compared, so quoting is covered too: single quotes around command
  // arguments, bare text inside the echo lines. The class change carries --no-apply-immediately,
  // which matches the maintenance window that the closing message announces.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-RDS-001: Resize orders-db\n"
            "# Current: db.m5.xlarge -> Recommended: db.m5.large\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws rds describe-db-instances --db-instance-identifier 'orders-db' --region "
            "'us-east-1' --query 'DBInstances[0].DBInstanceStatus' --output text)\n"
            "if [ \"$STATUS\" != \"available\" ]; then\n"
            "  echo \"RDS orders-db is $STATUS, not available. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Resize orders-db to db.m5.large? This will cause a brief outage. Type YES: "
            "\" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws rds modify-db-instance --db-instance-identifier 'orders-db' --db-instance-class "
            "'db.m5.large' --no-apply-immediately --region 'us-east-1'\n"
            "# WARNING: This applies during the next maintenance window.\n"
            "# Add --apply-immediately instead only if you accept a brief outage NOW.\n"
            "echo \"Resize scheduled for orders-db to db.m5.large (next maintenance window)\"\n");
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-RDS-001: orders-db\n"
            "# Resize from db.m5.xlarge to db.m5.large\n"
            "# Update the instance_class attribute in your Terraform config:\n"
            "# resource \"aws_db_instance\" \"...\" {\n"
            "#   instance_class = \"db.m5.large\"\n"
            "# }\n");
  // The command under execute is the same one that the script runs after its prompt.
  EXPECT_EQ(*fix.openops,
            "name: resize-rds-orders-db\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Oversized RDS orders-db (db.m5.xlarge) — recommend db.m5.large, avg "
            "CPU 3.0%\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws rds modify-db-instance --db-instance-identifier 'orders-db' "
            "--db-instance-class 'db.m5.large' --no-apply-immediately --region 'us-east-1'\n");
  // Taken by position, so this precondition has to remain the last in the list.
  EXPECT_EQ(fix.preconditions.back(), "Target class db.m5.large supports postgres");
  EXPECT_EQ(fix.estimated_effort_minutes, 45);
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{"Modify RDS instance back to original instance class"});
  EXPECT_FALSE(fix.safe_to_automate);

  // Without a smaller class the proposal is advice; so it is for an unsafe identifier.
  for (const Json& evidence : {Json{{"recommended_instance_class", nullptr}}, Json::object()}) {
    // A null recommendation and a missing key have to lead to the same advice.
    const core::Finding finding = finding_for("orders-db", evidence);
    EXPECT_EQ(*rule.generate_remediation(finding).cli_script,
              remediation::advisory_comment(finding, "no smaller instance class is known"));
  }
  // The semicolon is changed by the sanitiser, so a command would name another instance. A smaller
  // class is known here, so the advice is compared without the reason used above.
  const core::Finding odd =
      finding_for("orders;db", {{"recommended_instance_class", "db.m5.large"}});
  EXPECT_EQ(*rule.generate_remediation(odd).openops, remediation::advisory_comment(odd));
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
