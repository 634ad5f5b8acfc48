/*
 * Checks the idle-table rule against a scripted AWS account: which tables it reports, with what
 * confidence, cost and evidence, and how it behaves when a read fails. A test describes its tables
 * as Table rows, account() turns them into scripted list, describe, tag and metric answers, and
 * scan() runs the rule over them and returns the findings by table name. Scripts have to be in
 * place before scan() runs, and a test that needs a failure adds it after account(), over the
 * normal answer. The remediation test skips the account and builds its findings by hand.
 */
#include "tallymere/rules/idle/idle_table.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// One table of the scripted account.
struct Table {
  // Also the tail of the ARN and the value of the metrics' TableName dimension, so names must
  // differ within one account.
  std::string name;
  Json description = Json::object();  // fields over the defaults below
  Json tags = Json::object();
  std::optional<double> reads{}, writes{};  // one day's Sum; nullopt: no datapoints
};

// Fixture that maps Table rows to the answers of the four AWS calls the rule makes per account and
// table; the scripted client and the metric helpers come from IdleRuleTest.
class IdleDynamoDBTableTest : public IdleRuleTest {
 protected:
  // The list_tables answer is built from this call's rows alone, so a test passes all its tables
  // at once.
  void account(const std::vector<Table>& tables) {
    Json names = Json::array();
    for (const Table& t : tables) {
      names.push_back(t.name);
      const std::string arn =
          "arn:aws:dynamodb:us-east-1:" + std::string(kAccount) + ":table/" + t.name;
      Json description = {
          {"TableName", t.name},
          {"TableArn", arn},
          {"TableStatus", "ACTIVE"},
          {"CreationDateTime", "2025-01-01T00:00:00+00:00"},
          {"ItemCount", 1200},
          {"TableSizeBytes", 52000},
          {"BillingModeSummary", {{"BillingMode", "PROVISIONED"}}},
          {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}};
      // A null override removes the default, which is how a case gets a table without that field:
      // {"TableArn", nullptr} leaves no ARN. Other values replace the whole top-level field
      // without merging, so an override of ProvisionedThroughput has to give both units.
      for (const auto& [key, value] : t.description.items()) {
        if (value.is_null())
          description.erase(key);
        else
          description[key] = value;
      }
      aws->on("dynamodb", "describe_table")
          .when({{"TableName", t.name}})
          .returns({{"Table", description}});
      aws->on("dynamodb", "list_tags_of_resource")
          .when({{"ResourceArn", arn}})
          .returns({{"Tags", tag_list(t.tags)}});
      // Both metrics are scripted even for a table without datapoints. The empty list makes "no
      // data" an answered read, distinct from the failed reads set up with metric_fails.
      const Json dims = dimension("TableName", t.name);
      metric("ConsumedReadCapacityUnits", dims,
             t.reads ? datapoints("Sum", {*t.reads}) : Json::array());
      metric("ConsumedWriteCapacityUnits", dims,
             t.writes ? datapoints("Sum", {*t.writes}) : Json::array());
    }
    aws->on("dynamodb", "list_tables").returns({{"TableNames", names}});
  }

  // The region is fixed because the ARNs built in account() carry us-east-1 too.
  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }

  IdleDynamoDBTable rule;
};

TEST_F(IdleDynamoDBTableTest, ReportsActiveTablesWithoutConsumedCapacity) {
  struct Case {
    Table t;
    std::optional<std::string> confidence;  // nullopt: not reported
    std::string ownership = "UNOWNED";
    bool downgraded = false;
  };
  // The scan time is 2026-01-22T10:30Z, so the young tables are 10 days old against a 30-day
  // lookback and drop from HIGH to MEDIUM; the owned one is at MEDIUM already and goes no lower.
  // Consumption on one side is enough to clear a table, even 0.5 units. An owner tag counts by its
  // key, even with an empty value, but the key has to match exactly: "owner " and "OWNER" do not.
  // The exemption date lies after the scan time, so it still holds.
  const std::vector<Case> cases{
      {{"idle"}, "HIGH"},
      {{"zero-sums", Json::object(), Json::object(), 0, 0}, "HIGH"},
      {{"writes-a-little", Json::object(), Json::object(), 0, 0.5}, std::nullopt},
      {{"reads", Json::object(), Json::object(), 3}, std::nullopt},
      {{"creating", {{"TableStatus", "CREATING"}}}, std::nullopt},
      {{"empty-owner", Json::object(), {{"Owner", ""}}}, "MEDIUM", "OWNED"},
      {{"team", Json::object(), {{"team", "x"}}}, "MEDIUM", "OWNED"},
      {{"not-an-owner-key", Json::object(), {{"owner ", "x"}, {"OWNER", "y"}}}, "HIGH"},
      {{"young", {{"CreationDateTime", "2026-01-12T10:30:00Z"}}}, "MEDIUM", "UNOWNED", true},
      {{"young-owned", {{"CreationDateTime", "2026-01-12T10:30:00Z"}}, {{"Owner", "a"}}},
       "MEDIUM",
       "OWNED",
       true},
      {{"no-creation-time", {{"CreationDateTime", nullptr}}}, "HIGH"},
      {{"exempt", Json::object(), {{"tallymere:exempt", "2026-02-01"}}}, std::nullopt},
      {{"parked", Json::object(), {{"backup", "AWS"}}}, std::nullopt},
  };
  std::vector<Table> tables;
  for (const auto& c : cases) tables.push_back(c.t);
  account(tables);
  auto found = scan(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.name);
    // This has to be an ASSERT: after a mismatch, found.at() below would throw for a missing
    // table.
    ASSERT_EQ(found.count(c.t.name) == 1, c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.t.name);
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    EXPECT_EQ(f.ownership_signal.value(), c.ownership);
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.downgraded);
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
  }
  // A table that is not active costs no tag or metric call; exempt and parked ones no metric call.
  for (const auto& call : aws->calls("dynamodb", "list_tags_of_resource"))
    EXPECT_EQ(call.params["ResourceArn"].get<std::string>().find("creating"), std::string::npos);
  // The period is one day in seconds, and the window runs exactly 30 days back from the scan time,
  // from 23 December to 22 January.
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics")) {
    const std::string table = call.params["Dimensions"][0]["Value"];
    EXPECT_TRUE(table != "creating" && table != "exempt" && table != "parked") << table;
    EXPECT_EQ(call.params["Period"], 86400);
    EXPECT_EQ(call.params["Namespace"], "AWS/DynamoDB");
    EXPECT_EQ(call.params["StartTime"], "2025-12-23T10:30:00+00:00");
    EXPECT_EQ(call.params["EndTime"], "2026-01-22T10:30:00+00:00");
  }
}

// Covers the two ways of pricing a table, by provisioned units and by stored bytes, and the cases
// where no price results.
TEST_F(IdleDynamoDBTableTest, PricesProvisionedCapacityOrStorage) {
  struct Case {
    Table t;
    std::optional<double> monthly;
    const char* quality;
    Json read_units;  // null: no capacity keys
  };
  // The expected amounts imply 0.0949 a month per read unit and 0.4745 per write unit: 5 of each
  // give 0.4745 + 2.3725 = 2.847. In the negative case the -4 reads count as 0 and 2 writes give
  // 0.949, while the evidence keeps the raw -4. A missing billing summary is priced as
  // PROVISIONED. On-demand storage comes to 0.25 per GiB, so 10 GiB cost 2.5. A cost of zero is
  // reported as nullopt, not as 0.
  const std::vector<Case> cases{
      {{"five-and-five"}, 2.847, "approximate", 5},
      {{"one-and-one",
        {{"ProvisionedThroughput", {{"ReadCapacityUnits", 1}, {"WriteCapacityUnits", 1}}}}},
       0.5694,
       "approximate",
       1},
      {{"no-capacity", {{"ProvisionedThroughput", nullptr}}}, std::nullopt, "approximate", 0},
      {{"negative",
        {{"ProvisionedThroughput", {{"ReadCapacityUnits", -4}, {"WriteCapacityUnits", 2}}}}},
       0.949,
       "approximate",
       -4},
      {{"no-billing-summary", {{"BillingModeSummary", nullptr}}}, 2.847, "approximate", 5},
      {{"on-demand-10gib",
        {{"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}},
         {"TableSizeBytes", 10737418240}}},
       2.5,
       "rough",
       nullptr},
      {{"on-demand-empty",
        {{"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}}, {"TableSizeBytes", 0}}},
       std::nullopt,
       "rough",
       nullptr},
  };
  std::vector<Table> tables;
  for (const auto& c : cases) tables.push_back(c.t);
  account(tables);
  auto found = scan(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.name);
    const core::Finding& f = *found.at(c.t.name);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // The options used here discount by 10 %, so 2.847 becomes 2.5623; without a base amount there
    // is nothing to discount.
    if (c.monthly)
      EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, *c.monthly * 0.9);
    else
      EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.quality);
    // Capacity keys appear just for provisioned tables; an on-demand table has to leave them out
    // altogether, not show them as 0.
    EXPECT_EQ(f.evidence.contains("read_capacity_units"), !c.read_units.is_null());
    if (!c.read_units.is_null()) {
      EXPECT_EQ(f.evidence["read_capacity_units"], c.read_units);
    }
  }
  // With the second option off, the table priced at 2.847 above gets no adjusted amount.
  EXPECT_EQ(scan(options(true, false)).at("five-and-five")->adjusted_monthly_waste_usd,
            std::nullopt);
}

TEST_F(IdleDynamoDBTableTest, EvidenceOfAnIdleTable) {
  account({{"orders"}});
  // Comparing the dumped text pins key order and number types as well as values: the consumed
  // totals must be the integer 0, not 0.0. From 2025-01-01T00:00 to the scan time is 386.4375
  // days, shown as 386.4; the ratio uses the unrounded age, 386.4375 / 30 = 12.881.
  EXPECT_EQ(
      scan(options()).at("orders")->evidence.dump(),
      R"({"table_name":"orders","table_arn":"arn:aws:dynamodb:us-east-1:111122223333:table/orders",)"
      R"("billing_mode":"PROVISIONED","item_count":1200,"table_size_bytes":52000,)"
      R"("total_read_consumed_30d":0,"total_write_consumed_30d":0,"age_days":386.4,)"
      R"("age_coverage_ratio":12.881,"age_coverage_sufficient":true,"lookback_days":30,)"
      R"("impact_scope_reason":"DynamoDB tables contain production data. Deletion is permanent and irreversible.",)"
      R"("cost_estimate_quality":"approximate","read_capacity_units":5,"write_capacity_units":5})");
}

// A failed read of one table costs just that table, with a warning, while a failed listing ends
// the scan.
TEST_F(IdleDynamoDBTableTest, PassesOverATableWhoseReadFails) {
  account({{"described"},
           {"tagged"},
           {"tag-pages-loop"},
           {"read-metric"},
           {"write-metric"},
           {"no-arn", {{"TableArn", nullptr}}},
           {"fine"}});
  // These scripts come after account() because they have to take the place of its normal answers
  // for the same parameters.
  aws->on("dynamodb", "describe_table")
      .when({{"TableName", "described"}})
      .fails("ResourceNotFoundException", "gone");
  aws->on("dynamodb", "list_tags_of_resource")
      .when({{"ResourceArn", "arn:aws:dynamodb:us-east-1:111122223333:table/tagged"}})
      .fails("AccessDeniedException", "no");
  // Tag pages whose tokens come back round (a, b, a, ...).
  aws->on("dynamodb", "list_tags_of_resource")
      .when({{"ResourceArn", "arn:aws:dynamodb:us-east-1:111122223333:table/tag-pages-loop"}})
      .returns({{"Tags", Json::array()}, {"NextToken", "a"}})
      .returns({{"Tags", Json::array()}, {"NextToken", "b"}})
      .returns({{"Tags", Json::array()}, {"NextToken", "a"}});
  metric_fails("ConsumedReadCapacityUnits", dimension("TableName", "read-metric"));
  metric_fails("ConsumedWriteCapacityUnits", dimension("TableName", "write-metric"));

  auto found = scan(options());
  // The two left are "fine" and "no-arn"; a missing ARN is not a failure.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("fine"));
  EXPECT_EQ(found.at("no-arn")->tags, Json::object());  // no ARN: no tag call, no tags
  // One call each for tagged, read-metric, write-metric and fine, plus three for tag-pages-loop,
  // which stops when token "a" comes back. The described table fails before its tags are read, and
  // no-arn has nothing to ask with.
  EXPECT_EQ(aws->count("dynamodb", "list_tags_of_resource"), 7u);
  for (const char* table : {"described", "tagged", "tag-pages-loop", "read-metric", "write-metric"})
    EXPECT_TRUE(warned(std::string("AWS-DDB-001: skipping ") + table + " in us-east-1: ")) << table;

  // Without the table list, an empty result would read as "no idle tables", so the error has to
  // reach the caller.
  aws->on("dynamodb", "list_tables").fails("AccessDeniedException", "no");
  EXPECT_THROW(scan(options()), AwsError);
}

// A minimal finding for the remediation tests; its resource_id stands in as the table name when
// the evidence has none.
core::Finding finding_for(Json evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = "orders",
                       .rule_id = "AWS-DDB-001",
                       .evidence = std::move(evidence)};
}

// The advice must stay text: no script or Terraform may be set, and approval is required, because
// a deleted table cannot be brought back without a backup.
TEST_F(IdleDynamoDBTableTest, RemediationIsAdviceOnly) {
  auto fix = rule.generate_remediation(finding_for(
      {{"table_name", "orders"}, {"billing_mode", "PAY_PER_REQUEST"}, {"item_count", 1200}}));
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(*fix.openops,
            "# DynamoDB Idle Table Advisory\n"
            "# Table: orders\n"
            "# Billing mode: PAY_PER_REQUEST\n"
            "# Item count: 1200\n"
            "# Actions to evaluate:\n"
            "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name orders "
            "--backup-name "
            "orders-final-backup\n"
            "#   2. Verify no application code references this table\n"
            "#   3. Check for DynamoDB Streams consumers\n"
            "#   4. If safe to delete: aws dynamodb delete-table --table-name orders\n"
            "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Create on-demand backup before deletion",
                                      "Verify no application references this table",
                                      "Check for DynamoDB Streams consumers"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 60);
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{
                "Restore table from on-demand backup: aws dynamodb restore-table-from-backup"});
  EXPECT_FALSE(fix.reversible);
  EXPECT_EQ(fix.risk_summary,
            "Table deletion is permanent. Data cannot be recovered. Create a backup first.");

  // Defaults from the finding, and restored values that could break out of the comment.
  fix = rule.generate_remediation(finding_for(Json::object()));
  // With empty evidence the name comes from resource_id, the mode falls back to PROVISIONED and
  // the count to 0.
  EXPECT_NE(fix.openops->find("# Table: orders\n# Billing mode: PROVISIONED\n# Item count: 0\n"),
            std::string::npos);
  fix = rule.generate_remediation(
      finding_for({{"table_name", "t\nrm -rf ~"}, {"item_count", "many"}}));
  // The newline and the tilde are dropped while letters, spaces and hyphens stay, so the whole
  // name remains on its "#" line.
  EXPECT_NE(fix.openops->find("# Table: trm -rf \n"), std::string::npos);
  // A count that is present but not a number becomes "?", unlike a missing one, which becomes 0.
  EXPECT_NE(fix.openops->find("# Item count: ?\n"), std::string::npos);
}

}  // namespace
}  // namespace tallymere::rules::idle
