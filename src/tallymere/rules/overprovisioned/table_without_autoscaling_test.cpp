/*
 * Runs the DynamoDB autoscaling rule against a scripted AWS account and checks both halves of its
 * work: the scan that turns tables into findings, and the remediation text built from a finding's
 * evidence. Scan cases describe tables as Table values, account() turns these into fake API
 * answers, and the findings come back keyed by table name for comparison. A case that needs a
 * failing call scripts it after account(), because the later script has to win over the ordinary
 * answer. The remediation cases use no AWS client: they hand generate_remediation a hand-made
 * finding and compare the script, Terraform and workflow it returns.
 */
#include "tallymere/rules/overprovisioned/table_without_autoscaling.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

// One table of the scripted account: active and provisioned with 5 read and 5 write units,
// no tags and no scalable target unless the case says otherwise.
struct Table {
  // The cases fill these fields by position, so their order is part of every initializer below. A
  // {} given for targets or tags makes a null Json rather than the empty container of the default;
  // looping over a null value runs zero times, so such a table still has no scalable target.
  std::string name;
  int reads = 5, writes = 5;
  Json targets = Json::array();  // the scalable dimensions registered for it
  Json tags = Json::object();
  Json fields = Json::object();  // replaces or adds description fields; null removes one
};

class DynamoDBWithoutAutoscalingTest : public RuleTest {
 protected:
  // Scripts one describe, one tag and one scaling answer per table, then a single list_tables
  // answer holding all the names. A case therefore passes its whole account in one call.
  void account(const std::vector<Table>& tables) {
    Json names = Json::array();
    for (const Table& t : tables) {
      names.push_back(t.name);
      // The tag script is keyed by this ARN. A table whose fields remove TableArn still gets the
      // script, but the scan has no ARN to ask with.
      const std::string arn =
          "arn:aws:dynamodb:us-east-1:" + std::string(kAccount) + ":table/" + t.name;
      Json table = {{"TableName", t.name},
                    {"TableArn", arn},
                    {"TableStatus", "ACTIVE"},
                    {"ItemCount", 42},
                    {"BillingModeSummary", {{"BillingMode", "PROVISIONED"}}},
                    {"ProvisionedThroughput",
                     {{"ReadCapacityUnits", t.reads}, {"WriteCapacityUnits", t.writes}}}};
      // A merge patch deletes the keys whose value is null, which is how a case drops TableStatus
      // or TableArn. A patch that is not an object would replace the whole description, hence the
      // check.
      if (t.fields.is_object()) table.merge_patch(t.fields);
      aws->on("dynamodb", "describe_table")
          .when({{"TableName", t.name}})
          .returns({{"Table", table}});
      aws->on("dynamodb", "list_tags_of_resource")
          .when({{"ResourceArn", arn}})
          .returns({{"Tags", tag_list(t.tags)}});
      Json targets = Json::array();
      for (const Json& dimension : t.targets)
        targets.push_back({{"ServiceNamespace", "dynamodb"},
                           {"ResourceId", "table/" + t.name},
                           {"ScalableDimension", dimension}});
      // A table without targets still gets an answer with an empty list, so "nothing registered"
      // stays distinct from a failed lookup.
      on_targets_of(t.name).returns({{"ScalableTargets", targets}});
    }
    aws->on("dynamodb", "list_tables").returns({{"TableNames", names}});
  }
  // The match names only ResourceIds although the rule also sends ServiceNamespace. The script is
  // returned by reference so that a caller can choose between returns() and fails().
  fake::Script& on_targets_of(const std::string& name) {
    return aws->on("application-autoscaling", "describe_scalable_targets")
        .when({{"ResourceIds", Json::array({"table/" + name})}});
  }
  // Counts the lookups made for one table by the first entry of ResourceIds, which relies on the
  // rule asking about one table per call. Each comparison adds 0 or 1.
  std::size_t target_lookups(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& call : aws->calls("application-autoscaling", "describe_scalable_targets"))
      n += call.params["ResourceIds"][0] == "table/" + name;
    return n;
  }

  DynamoDBWithoutAutoscaling rule;
};

// Leaves the read dimension as the one without scaling, so the "one missing" cases differ from the
// "both missing" ones only in write.
const Json kWriteScales = Json::array({"dynamodb:table:WriteCapacityUnits"});
const Json kBothScale =
    Json::array({"dynamodb:table:ReadCapacityUnits", "dynamodb:table:WriteCapacityUnits"});

// Crosses three inputs: how many dimensions lack scaling, the total of read and write units, and
// whether the table has an owner. The case names carry the first two, so "one-11" means one
// dimension missing and 6 + 5 = 11 units.
TEST_F(DynamoDBWithoutAutoscalingTest, ConfidenceFromMissingScalingCapacityAndOwner) {
  struct Case {
    std::string name;
    bool both_missing;
    int reads, writes;
    bool owner;
    const char* confidence;
  };
  // The totals sit on either side of two limits, and both limits are exclusive. With both
  // dimensions missing and an owner, 51 + 50 = 101 units is HIGH while 50 + 50 = 100 is MEDIUM.
  // With one missing and an owner, 6 + 5 = 11 is MEDIUM while 5 + 5 = 10 is LOW. An owner can
  // lower the level but does not always do so: "both-101" stays HIGH either way.
  const std::vector<Case> cases{
      {"both-101", true, 51, 50, false, "HIGH"}, {"both-101-owned", true, 51, 50, true, "HIGH"},
      {"both-100", true, 50, 50, false, "HIGH"}, {"both-100-owned", true, 50, 50, true, "MEDIUM"},
      {"both-10", true, 5, 5, false, "MEDIUM"},  {"both-10-owned", true, 5, 5, true, "MEDIUM"},
      {"one-101", false, 51, 50, false, "HIGH"}, {"one-101-owned", false, 51, 50, true, "MEDIUM"},
      {"one-11", false, 6, 5, false, "MEDIUM"},  {"one-11-owned", false, 6, 5, true, "MEDIUM"},
      {"one-10", false, 5, 5, false, "MEDIUM"},  {"one-10-owned", false, 5, 5, true, "LOW"},
  };
  std::vector<Table> tables;
  // An empty "team" tag still counts as an owner, while "TEAM" with a value does not: the key
  // decides, its case matters and its value does not.
  for (const Case& c : cases)
    tables.push_back({c.name, c.reads, c.writes, c.both_missing ? Json::array() : kWriteScales,
                      c.owner ? Json{{"team", ""}} : Json{{"TEAM", "x"}}});
  account(tables);
  auto found = scan_by_id(rule, "us-east-1", options());
  // Stops the test here if a table is missing; otherwise at() below would throw instead of
  // reporting the count.
  ASSERT_EQ(found.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Finding& f = *found.at(c.name);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal,
              c.owner ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.evidence["has_read_autoscaling"], false);
    EXPECT_EQ(f.evidence["has_write_autoscaling"], !c.both_missing);
  }
}

// Checks the amounts on findings whose tables have no scaling at all, then the full evidence of
// one of them and the effect of leaving out the discount.
TEST_F(DynamoDBWithoutAutoscalingTest, WasteIsThirtyPercentOfTheProvisionedCapacity) {
  struct Case {
    std::string name;
    int reads, writes;
    double monthly;
  };
  // The rows fix the relative price of the two unit kinds. 25 write units give 3.5588, about
  // 0.1424 each; taking one such unit from the 0.427 of "t-10-1" leaves about 0.0285 per read
  // unit, a fifth of that. "t-100-100" is twenty times "t-5-5": 20 * 0.8541 = 17.082. No amount
  // has more than four decimals.
  const std::vector<Case> cases{
      {"t-5-5", 5, 5, 0.8541},
      {"t-100-100", 100, 100, 17.082},
      {"t-10-1", 10, 1, 0.427},
      {"t-0-25", 0, 25, 3.5588},
  };
  std::vector<Table> tables;
  for (const Case& c : cases) tables.push_back({c.name, c.reads, c.writes});
  account(tables);
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so the rule has to round the amount before storing it, and the
    // adjusted amount has to be computed from that rounded value: 0.8541 * 0.9 for "t-5-5".
    EXPECT_EQ(found.at(c.name)->estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(found.at(c.name)->adjusted_monthly_waste_usd, c.monthly * 0.9);
  }
  // Comparing the dumped text pins the order of the evidence keys as well as their values, so
  // adding or moving a key in the rule changes this string.
  EXPECT_EQ(found.at("t-5-5")->evidence.dump(),
            R"({"table_name":"t-5-5","table_arn":"arn:aws:dynamodb:us-east-1:111122223333:)"
            R"(table/t-5-5","billing_mode":"PROVISIONED","read_capacity_units":5,)"
            R"("write_capacity_units":5,"has_read_autoscaling":false,)"
            R"("has_write_autoscaling":false,"item_count":42,"lookback_days":0,)"
            R"("impact_scope_reason":"Enabling autoscaling is non-disruptive and allows )"
            R"(capacity to scale with demand","cost_estimate_quality":"rough"})");
  EXPECT_EQ(found.at("t-5-5")->impact_scope, core::BlastRadiusLevel::MEDIUM);
  // With these options the finding still exists but its adjusted amount is absent, which is
  // different from zero.
  EXPECT_EQ(
      scan_by_id(rule, "us-east-1", options(true, false)).at("t-5-5")->adjusted_monthly_waste_usd,
      std::nullopt);
}

TEST_F(DynamoDBWithoutAutoscalingTest, WhichTablesAreLookedAtAndWhichArePassedOver) {
  // Each table differs from an ordinary finding in one respect, named by the table. Two of the
  // twelve are reported. "no-billing-summary" is one, since DynamoDB can leave the summary out for
  // provisioned tables and its absence must not read as on-demand. A missing TableStatus, by
  // contrast, does not pass as active.
  account(
      {{"on-demand", 5, 5, {}, {}, {{"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}}}},
       {"no-billing-summary", 5, 5, {}, {}, {{"BillingModeSummary", nullptr}}},
       {"creating", 5, 5, {}, {}, {{"TableStatus", "CREATING"}}},
       {"no-status", 5, 5, {}, {}, {{"TableStatus", nullptr}}},
       {"no-capacity", 0, 0},
       {"both-scale", 5, 5, kBothScale},
       {"no-arn", 5, 5, {}, {}, {{"TableArn", nullptr}}},
       {"exempt", 5, 5, {}, {{"tallymere:exempt", "2099-01-01"}}},
       {"parked", 5, 5, {}, {{"do-not-delete", "true"}}},
       {"describe-denied"},
       {"tags-denied"},
       {"scaling-denied"}});
  // These three scripts replace the successful answers account() registered for the same
  // parameters, so they must come after it. Each one fails a different step: describing, reading
  // tags, reading scaling.
  aws->on("dynamodb", "describe_table")
      .when({{"TableName", "describe-denied"}})
      .fails("AccessDeniedException", "not allowed");
  aws->on("dynamodb", "list_tags_of_resource")
      .when({{"ResourceArn", "arn:aws:dynamodb:us-east-1:111122223333:table/tags-denied"}})
      .fails("AccessDeniedException", "not allowed");
  on_targets_of("scaling-denied").fails("AccessDeniedException", "not allowed");

  auto found = scan_by_id(rule, "us-east-1", options());
  // The two are "no-billing-summary" and "no-arn". The three denied tables give a warning instead
  // of a finding, and the scan goes on with the others.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("no-billing-summary"));
  // Without an ARN the tags cannot be requested, so the table is judged as untagged and unowned,
  // and the evidence holds an empty string rather than null.
  const core::Finding& no_arn = *found.at("no-arn");
  EXPECT_EQ(no_arn.tags, Json::object());
  EXPECT_EQ(no_arn.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(no_arn.evidence["table_arn"], "");
  for (const char* name : {"describe-denied", "tags-denied", "scaling-denied"})
    EXPECT_TRUE(warned(std::string("AWS-DDB-002: skipping ") + name + " in us-east-1: ")) << name;
  // Tags are read only for active provisioned tables with capacity and an ARN; scaling only
  // for those that are neither exempt nor parked.
  EXPECT_EQ(aws->count("dynamodb", "list_tags_of_resource"), 6u);
  // The rule settles these tables before it reaches Application Auto Scaling, so a lookup here
  // would mean its checks had changed order.
  for (const char* name : {"on-demand", "creating", "no-capacity", "exempt", "parked"})
    EXPECT_EQ(target_lookups(name), 0u) << name;
  // Index 0 depends on the account's order: "on-demand" comes first but is dropped before any
  // lookup, which makes "no-billing-summary" the first table asked about. The exact match also
  // shows that no dimension filter is sent, so one call covers read and write.
  EXPECT_EQ(
      aws->calls("application-autoscaling", "describe_scalable_targets")[0].params,
      Json::parse(
          R"({"ServiceNamespace": "dynamodb", "ResourceIds": ["table/no-billing-summary"]})"));
}

// Builds the least a remediation needs. The evidence is passed separately from the name, so a case
// can make the two disagree. Designated initializers must follow the declaration order of
// core::Finding.
core::Finding finding_for(const std::string& name, const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = name,
                       .rule_id = "AWS-DDB-002",
                       .evidence = evidence,
                       .finding_id = "f-0004"};
}

// Uses different units per dimension so that swapped values would show. Read 8 gives bounds 8 / 4
// = 2 and 8 * 4 = 32; write 100 gives 25 and 400. The same bounds must appear in all three
// outputs.
TEST(DynamoDBWithoutAutoscalingRemediation, RegistersBothDimensionsWithTheirOwnBounds) {
  const DynamoDBWithoutAutoscaling rule;
  const core::Remediation fix =
      rule.generate_remediation(finding_for("orders", {{"table_name", "orders"},
                                                       {"read_capacity_units", 8},
                                                       {"write_capacity_units", 100},
                                                       {"has_read_autoscaling", false},
                                                       {"has_write_autoscaling", false}}));
  // The whole script is compared, so wording, blank lines and the missing final newline all count.
  // For each dimension the target is registered before its policy, because a policy can only be
  // attached to a registered target.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-DDB-002: Enable autoscaling for orders\n"
            "# Region: us-east-1\n"
            "set -euo pipefail\n"
            "\n"
            "TABLE_NAME=\"orders\"\n"
            "REGION=\"us-east-1\"\n"
            "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "
            "\"$REGION\")\n"
            "\n"
            "# Register read capacity as a scalable target\n"
            "aws application-autoscaling register-scalable-target \\\n"
            "  --service-namespace dynamodb \\\n"
            "  --resource-id \"table/$TABLE_NAME\" \\\n"
            "  --scalable-dimension dynamodb:table:ReadCapacityUnits \\\n"
            "  --min-capacity 2 \\\n"
            "  --max-capacity 32 \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "# Attach target-tracking scaling policy for read capacity\n"
            "aws application-autoscaling put-scaling-policy \\\n"
            "  --service-namespace dynamodb \\\n"
            "  --resource-id \"table/$TABLE_NAME\" \\\n"
            "  --scalable-dimension dynamodb:table:ReadCapacityUnits \\\n"
            "  --policy-name \"orders-read-autoscaling\" \\\n"
            "  --policy-type TargetTrackingScaling \\\n"
            "  --target-tracking-scaling-policy-configuration '{\"TargetValue\":70.0,"
            "\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
            "\"DynamoDBReadCapacityUtilization\"}}' \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "# Register write capacity as a scalable target\n"
            "aws application-autoscaling register-scalable-target \\\n"
            "  --service-namespace dynamodb \\\n"
            "  --resource-id \"table/$TABLE_NAME\" \\\n"
            "  --scalable-dimension dynamodb:table:WriteCapacityUnits \\\n"
            "  --min-capacity 25 \\\n"
            "  --max-capacity 400 \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "# Attach target-tracking scaling policy for write capacity\n"
            "aws application-autoscaling put-scaling-policy \\\n"
            "  --service-namespace dynamodb \\\n"
            "  --resource-id \"table/$TABLE_NAME\" \\\n"
            "  --scalable-dimension dynamodb:table:WriteCapacityUnits \\\n"
            "  --policy-name \"orders-write-autoscaling\" \\\n"
            "  --policy-type TargetTrackingScaling \\\n"
            "  --target-tracking-scaling-policy-configuration '{\"TargetValue\":70.0,"
            "\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
            "\"DynamoDBWriteCapacityUtilization\"}}' \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "echo \"Autoscaling enabled for orders\"");
  // Every non-blank line is a comment, so pasting the text into a configuration changes nothing
  // until someone uncomments it. The target value is written as 70 here and as 70.0 in the
  // script's JSON.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-DDB-002: Enable autoscaling for orders\n"
            "# Add the following resources to your Terraform configuration:\n"
            "\n"
            "# resource \"aws_appautoscaling_target\" \"ddb_read\" {\n"
            "#   max_capacity       = 32\n"
            "#   min_capacity       = 2\n"
            "#   resource_id        = \"table/orders\"\n"
            "#   scalable_dimension = \"dynamodb:table:ReadCapacityUnits\"\n"
            "#   service_namespace  = \"dynamodb\"\n"
            "# }\n"
            "\n"
            "# resource \"aws_appautoscaling_policy\" \"ddb_read\" {\n"
            "#   name               = \"orders-read-autoscaling\"\n"
            "#   policy_type        = \"TargetTrackingScaling\"\n"
            "#   resource_id        = \"table/orders\"\n"
            "#   scalable_dimension = \"dynamodb:table:ReadCapacityUnits\"\n"
            "#   service_namespace  = \"dynamodb\"\n"
            "#   target_tracking_scaling_policy_configuration {\n"
            "#     predefined_metric_specification {\n"
            "#       predefined_metric_type = \"DynamoDBReadCapacityUtilization\"\n"
            "#     }\n"
            "#     target_value = 70\n"
            "#   }\n"
            "# }\n"
            "\n"
            "# resource \"aws_appautoscaling_target\" \"ddb_write\" {\n"
            "#   max_capacity       = 400\n"
            "#   min_capacity       = 25\n"
            "#   resource_id        = \"table/orders\"\n"
            "#   scalable_dimension = \"dynamodb:table:WriteCapacityUnits\"\n"
            "#   service_namespace  = \"dynamodb\"\n"
            "# }\n"
            "\n"
            "# resource \"aws_appautoscaling_policy\" \"ddb_write\" {\n"
            "#   name               = \"orders-write-autoscaling\"\n"
            "#   policy_type        = \"TargetTrackingScaling\"\n"
            "#   resource_id        = \"table/orders\"\n"
            "#   scalable_dimension = \"dynamodb:table:WriteCapacityUnits\"\n"
            "#   service_namespace  = \"dynamodb\"\n"
            "#   target_tracking_scaling_policy_configuration {\n"
            "#     predefined_metric_specification {\n"
            "#       predefined_metric_type = \"DynamoDBWriteCapacityUtilization\"\n"
            "#     }\n"
            "#     target_value = 70\n"
            "#   }\n"
            "# }");
  // The workflow writes the table and region out in single quotes, since it has no shell variables
  // like the script's. It asks for approval before the execute step, and the flags are printed
  // with a capital, as "False".
  EXPECT_EQ(*fix.openops,
            "name: enable-autoscaling-orders\n"
            "steps:\n"
            "  - notify:\n"
            "      message: |\n"
            "        DynamoDB table orders has no autoscaling.\n"
            "        Read: 8 RCU (autoscaling: False)\n"
            "        Write: 100 WCU (autoscaling: False)\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws application-autoscaling register-scalable-target \\\n"
            "          --service-namespace dynamodb \\\n"
            "          --resource-id 'table/orders' \\\n"
            "          --scalable-dimension dynamodb:table:ReadCapacityUnits \\\n"
            "          --min-capacity 2 \\\n"
            "          --max-capacity 32 \\\n"
            "          --region 'us-east-1'\n"
            "        aws application-autoscaling register-scalable-target \\\n"
            "          --service-namespace dynamodb \\\n"
            "          --resource-id 'table/orders' \\\n"
            "          --scalable-dimension dynamodb:table:WriteCapacityUnits \\\n"
            "          --min-capacity 25 \\\n"
            "          --max-capacity 400 \\\n"
            "          --region 'us-east-1'\n");
  EXPECT_EQ(fix.rollback_steps.size(), 2u);
  EXPECT_EQ(fix.estimated_effort_minutes, 20);
  EXPECT_FALSE(fix.safe_to_automate);
}

// Evidence keys that a case leaves out fall back to defaults: a missing scaling flag counts as not
// scaling and missing units count as 5. That is why the first case expects bounds of 1 (5 / 4
// rounded down) and 20.
TEST(DynamoDBWithoutAutoscalingRemediation, OnlyTheMissingDimensionsAndOnlyWithUnits) {
  const DynamoDBWithoutAutoscaling rule;
  struct Case {
    const char* name;
    Json evidence;
    bool read_block, write_block;
    const char* script_end;
    const char* terraform_end;
    const char* workflow_has;
  };
  // Serves the write cases too, because either policy command ends with the same region argument.
  // When both dimensions scale, the text before the echo is the account lookup instead, which ends
  // in a closing parenthesis.
  const char* read_policy_end = "\"$REGION\"\n\necho \"Autoscaling enabled for orders\"";
  for (const Case& c : std::vector<Case>{
           {"only read lacks scaling",
            {{"has_write_autoscaling", true}},
            true,
            false,
            read_policy_end,
            "# }\n",
            "ReadCapacityUnits \\\n          --min-capacity 1 \\\n          --max-capacity 20"},
           {"only write lacks scaling",
            {{"has_read_autoscaling", true}},
            false,
            true,
            read_policy_end,
            "# }",
            "WriteCapacityUnits"},
           {"both scale",
            {{"has_read_autoscaling", true}, {"has_write_autoscaling", true}},
            false,
            false,
            "\"$REGION\")\n\necho \"Autoscaling enabled for orders\"",
            "configuration:\n",
            "# Both capacity dimensions already scale: nothing to register"},
           {"no read units",
            {{"read_capacity_units", 0}, {"write_capacity_units", 25}},
            false,
            true,
            read_policy_end,
            "# }",
            "        # Read capacity has 0 provisioned units: provision at least 1 before "
            "registering a scalable target\n"},
       }) {
    SCOPED_TRACE(c.name);
    Json evidence = c.evidence;
    evidence["table_name"] = "orders";
    const core::Remediation fix = rule.generate_remediation(finding_for("orders", evidence));
    const std::string& script = *fix.cli_script;
    // A dimension's name enters the script only through its own block, so finding it tells whether
    // the block was written. In the "no read units" case the zero alone suppresses the read block,
    // although read scaling is missing.
    EXPECT_EQ(script.find("ReadCapacityUnits") != std::string::npos, c.read_block);
    EXPECT_EQ(script.find("WriteCapacityUnits") != std::string::npos, c.write_block);
    EXPECT_TRUE(script.ends_with(c.script_end));
    // A lone read block leaves a blank separator, so the text ends in a newline; a write block
    // comes last and ends without one.
    EXPECT_TRUE(fix.terraform->ends_with(c.terraform_end));
    EXPECT_EQ(fix.terraform->find("ddb_read") != std::string::npos, c.read_block);
    EXPECT_NE(fix.openops->find(c.workflow_has), std::string::npos);
  }

  // Capacity that is no whole number, or a name that is no identifier, gives advice.
  for (const Json& evidence : {Json{{"table_name", "orders"}, {"read_capacity_units", "many"}},
                               Json{{"table_name", "orders"}, {"write_capacity_units", 2.5}},
                               Json{{"table_name", "orders;drop"}}}) {
    // The resource id stays "orders" in all three cases, so for the third it is the table name in
    // the evidence that is rejected. One unusable capacity is enough to replace the whole script,
    // even when the other dimension is fine.
    const core::Finding finding = finding_for("orders", evidence);
    EXPECT_EQ(*rule.generate_remediation(finding).cli_script,
              remediation::advisory_comment(finding))
        << evidence.dump();
  }
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
