/*
 * Runs the idle NAT gateway rule against a scripted AWS account and checks what it reports and
 * proposes. account() turns a short list of Gateway values into canned answers for the listing,
 * the two metrics and the route tables; scan() then returns the findings by gateway id, and the
 * recorded requests show which calls were made. A test that needs failures scripts them after
 * account(), so that they replace its answers. Remediation texts are compared in full.
 */
#include "tallymere/rules/idle/idle_nat_gateway.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// One gateway of the scripted account.
struct Gateway {
  std::string id;
  std::optional<double> bytes_out{};    // one day's Sum; nullopt: no datapoints
  std::optional<double> connections{};  // the maximum; nullopt: no datapoints
  int route_tables = 0;
  Json tags = Json::object();
};

class IdleNATGatewayTest : public IdleRuleTest {
 protected:
  // The snapshot outlives the fixture, so it is dropped on both sides: earlier tests cannot leave
  // a price list here, and this one leaves none behind.
  IdleNATGatewayTest() { idle_nat_gateway::_ngw_snapshot.reset(); }
  ~IdleNATGatewayTest() override { idle_nat_gateway::_ngw_snapshot.reset(); }

  // Metric and route-table answers are tied to a gateway's own id, through the dimension or the
  // filter, so gateways with different numbers can share one account.
  void account(const std::vector<Gateway>& gateways) {
    Json listed = Json::array();
    for (const Gateway& g : gateways) {
      listed.push_back({{"NatGatewayId", g.id},
                        {"SubnetId", "subnet-1"},
                        {"VpcId", "vpc-1"},
                        {"Tags", tag_list(g.tags)}});
      const Json dims = dimension("NatGatewayId", g.id);
      // An absent value becomes an empty datapoint list, which is not the same input as a
      // datapoint of 0.
      metric("BytesOutToDestination", dims,
             g.bytes_out ? datapoints("Sum", {*g.bytes_out}) : Json::array());
      metric("ActiveConnectionCount", dims,
             g.connections ? datapoints("Maximum", {*g.connections}) : Json::array());
      Json tables = Json::array();
      for (int i = 0; i < g.route_tables; ++i)
        tables.push_back({{"RouteTableId", "rtb-" + std::to_string(i)}});
      aws->on("ec2", "describe_route_tables")
          .when({{"Filters", Json::array({{{"Name", "route.nat-gateway-id"},
                                           {"Values", Json::array({g.id})}}})}})
          .returns({{"RouteTables", tables}});
    }
    aws->on("ec2", "describe_nat_gateways").returns({{"NatGateways", listed}});
  }

  // A gateway that was not reported has no key, so count() shows its absence and at() throws for
  // it.
  std::map<std::string, core::FindingPtr> scan(const std::string& region,
                                               const core::ScanOptions& opts) {
    return scan_by_id(rule, region, opts);
  }

  IdleNATGateway rule;
};

// The grades fit a weighted sum: 0.4 times the unused share of 1 MiB, 0.4 for no connections and a
// fixed 0.2 for the window, with HIGH from 0.8 and MEDIUM from 0.5.
TEST_F(IdleNATGatewayTest, ReportsGatewaysThatSentLessThanOneMebibyteGradedByBytesAndConnections) {
  struct Case {
    Gateway g;
    std::optional<std::string> confidence;  // nullopt: not reported
  };
  // The rows sit on both sides of each step. nat-half reaches 0.2 + 0.4 + 0.2 = 0.8 and is HIGH;
  // one byte more gives MEDIUM. nat-quarter-connected has 0.3 + 0 + 0.2 = 0.5 and is MEDIUM; one
  // byte more gives LOW. nat-no-data and nat-zero-connections get the same grade because missing
  // datapoints count as zero.
  const std::vector<Case> cases{
      {{"nat-limit", 1048576}, std::nullopt},
      {{"nat-below-limit", 1048575}, "MEDIUM"},
      {{"nat-no-data"}, "HIGH"},
      {{"nat-silent-but-connected", 0, 3}, "MEDIUM"},
      {{"nat-half", 524288}, "HIGH"},
      {{"nat-half-plus-one", 524289}, "MEDIUM"},
      {{"nat-quarter-connected", 262144, 1}, "MEDIUM"},
      {{"nat-quarter-plus-one-connected", 262145, 1}, "LOW"},
      {{"nat-three-quarters-connected", 786432, 1}, "LOW"},
      {{"nat-zero-connections", 0, 0}, "HIGH"},
  };
  std::vector<Gateway> gateways;
  for (const auto& c : cases) gateways.push_back(c.g);
  account(gateways);
  auto found = scan("eu-west-1", options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g.id);
    // Checks both directions: reported when a grade is expected, absent when none is. ASSERT ends
    // the test before at() would throw on a missing finding.
    ASSERT_EQ(found.count(c.g.id) == 1, c.confidence.has_value());
    if (c.confidence) {
      EXPECT_EQ(found.at(c.g.id)->confidence.value(), *c.confidence);
    }
  }
  // The connections read is made only for gateways under the limit.
  EXPECT_EQ(metric_reads("BytesOutToDestination"), cases.size());
  // One less because nat-limit, at exactly 1048576 bytes, is turned away after its bytes read: 10
  // bytes reads, 9 connection reads.
  EXPECT_EQ(metric_reads("ActiveConnectionCount"), cases.size() - 1);
  // Index 0 is a bytes request because evaluate() reads that metric first.
  const Json bytes_request = aws->calls("cloudwatch", "get_metric_statistics")[0].params;
  EXPECT_EQ(bytes_request["Namespace"], "AWS/NATGateway");
  EXPECT_EQ(bytes_request["Period"], 86400);
  EXPECT_EQ(bytes_request["Statistics"], Json::array({"Sum"}));
}

TEST_F(IdleNATGatewayTest, EvidenceAndImpactFollowTheRouteTables) {
  account({{"nat-quiet"}, {"nat-routed", 1048575.0, 4, 2}});
  auto found = scan("us-east-1", options());
  const core::Finding& quiet = *found.at("nat-quiet");
  // Comparing the dumped text pins the key order and the number types too: the total is the
  // integer 0 without datapoints, but 1048575.0 for nat-routed below.
  EXPECT_EQ(
      quiet.evidence.dump(),
      R"({"ngw_id":"nat-quiet","subnet_id":"subnet-1","vpc_id":"vpc-1","total_bytes_out_14d":0,)"
      R"("total_mb_out_14d":0.0,"max_active_connections":null,"route_tables_referencing":0,)"
      R"("lookback_days":14,"impact_scope_reason":"Not referenced in any route tables",)"
      R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(quiet.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(quiet.resource_type, "ec2:nat-gateway");
  EXPECT_DOUBLE_EQ(*quiet.estimated_monthly_waste_usd,
                   0.048 * 730);  // the snapshot's us-east-1 price
  EXPECT_DOUBLE_EQ(*quiet.adjusted_monthly_waste_usd, 0.048 * 730 * 0.9);

  const core::Finding& routed = *found.at("nat-routed");
  EXPECT_EQ(routed.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(routed.evidence["route_tables_referencing"], 2);
  EXPECT_EQ(routed.evidence["impact_scope_reason"], "Referenced by 2 route table(s)");
  EXPECT_EQ(routed.evidence["total_bytes_out_14d"].dump(), "1048575.0");
  // 1048575 / 1048576 rounds to 1.0 at two decimals, so the evidence can show a full megabyte for
  // a gateway under the limit.
  EXPECT_EQ(routed.evidence["total_mb_out_14d"], 1.0);
  EXPECT_EQ(routed.evidence["max_active_connections"], 4.0);
  // The route-table lookup is one filtered call, made only for idle gateways.
  EXPECT_EQ(aws->count("ec2", "describe_route_tables"), 2u);

  // Each of these calls makes a lookup of its own, so they have to stay below the count of 2.
  EXPECT_EQ(rule.assess_impact_scope(session, {{"NatGatewayId", "nat-routed"}}, "us-east-1"),
            core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(rule.assess_impact_scope(session, {{"NatGatewayId", "nat-quiet"}}, "us-east-1"),
            core::BlastRadiusLevel::MEDIUM);
}

TEST_F(IdleNATGatewayTest, PriceFallsBackWithAWarningNamingTheRegion) {
  account({{"nat-1"}});
  // With false as the second option no adjusted figure is expected. The region gets no price from
  // the snapshot, so 0.045 applies.
  auto f = scan("ap-south-1", options(true, false)).at("nat-1");
  EXPECT_EQ(f->estimated_monthly_waste_usd, 0.045 * 730);
  EXPECT_EQ(f->adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_TRUE(warned("Using hardcoded fallback price $0.0450/hr for NAT Gateway in ap-south-1"));

  // A listed price of 0 is a valid answer and must not lead to the fallback: the waste is 0.0, and
  // the remediation texts print it as N/A.
  Json free_prices = test_price_list();
  free_prices["kinds"]["nat_gateway"]["prices"]["us-east-1"]["_default"] = 0;
  price_file.write(free_prices);
  // Without this the loader of the first scan would still answer with the old prices.
  idle_nat_gateway::_ngw_snapshot.reset();
  f = scan("us-east-1", options()).at("nat-1");
  EXPECT_EQ(f->estimated_monthly_waste_usd, 0.0);
  auto fix = rule.generate_remediation(*f);
  EXPECT_NE(fix.cli_script->find("# Est. Monthly Waste: $N/A\n"), std::string::npos);
  EXPECT_NE(fix.openops->find("Monthly waste: $N/A\n"), std::string::npos);
}

TEST_F(IdleNATGatewayTest, SkipsExemptParkedAndUnreadableGatewaysBeforeOrInsteadOfGuessing) {
  // One gateway for each way of being left out, plus nat-fine as the control. The parked tag is
  // written in mixed case and still counts.
  account({{"nat-exempt",
            std::nullopt,
            std::nullopt,
            0,
            {{"tallymere:exempt", "2027-01-01T00:00:00Z"}}},
           {"nat-parked", std::nullopt, std::nullopt, 0, {{"TallyMere:Parked", "manual"}}},
           {"nat-bytes"},
           {"nat-connections"},
           {"nat-routes"},
           {"nat-fine"}});
  // Breaks one request each for nat-bytes, nat-connections and nat-routes, at successive steps of
  // evaluate(). nat-fine is listed after them, so finding it shows that a failure does not end the
  // scan.
  metric_fails("BytesOutToDestination", dimension("NatGatewayId", "nat-bytes"));
  metric_fails("ActiveConnectionCount", dimension("NatGatewayId", "nat-connections"));
  aws->on("ec2", "describe_route_tables")
      .when({{"Filters", Json::array({{{"Name", "route.nat-gateway-id"},
                                       {"Values", Json::array({"nat-routes"})}}})}})
      .fails("UnauthorizedOperation", "no");

  auto found = scan("us-east-1", options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("nat-fine"));
  for (const char* id : {"nat-bytes", "nat-connections", "nat-routes"})
    EXPECT_TRUE(warned(std::string("AWS-NGW-001: skipping ") + id + " in us-east-1: ")) << id;
  // Exempt and parked gateways cost no metric read.
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
    EXPECT_NE(call.params["Dimensions"][0]["Value"], "nat-exempt");
  // Turning off exemptions brings nat-exempt back. This scan reads its metrics, so it has to
  // follow the loop above that expects none.
  EXPECT_EQ(scan("us-east-1", options(false)).count("nat-exempt"), 1u);
  // Only available gateways are listed.
  EXPECT_EQ(aws->calls("ec2", "describe_nat_gateways")[0].params["Filter"],
            Json::parse(R"([{"Name": "state", "Values": ["available"]}])"));
}

TEST_F(IdleNATGatewayTest, OwnershipNeedsAValue) {
  account({{"nat-blank", std::nullopt, std::nullopt, 0, {{"created-by", "   "}}},
           {"nat-team", std::nullopt, std::nullopt, 0, {{"team", "net"}}}});
  auto found = scan("us-east-1", options());
  EXPECT_EQ(found.at("nat-blank")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("nat-team")->ownership_signal, core::OwnershipSignal::OWNED);
}

// Builds a finding by hand, so remediation is tested without a scan or a scripted account.
core::Finding finding_for(const std::string& id, std::optional<double> waste) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-NGW-001",
                       .estimated_monthly_waste_usd = waste};
}

TEST_F(IdleNATGatewayTest, RemediationRefusesWhileRoutesRemainThenDeletesAfterATypedYes) {
  auto fix = rule.generate_remediation(finding_for("nat-0abc", 32.85));
  // The order of the parts matters: count the route tables, exit 1 if there are some, ask for YES,
  // and only then delete. Another reply ends with exit 0 and nothing deleted.
  EXPECT_EQ(
      *fix.cli_script,
      "#!/bin/bash\n"
      "# TallyMere Remediation — AWS-NGW-001\n"
      "# Resource: nat-0abc\n"
      "# Est. Monthly Waste: $32.85\n"
      "#\n"
      "set -euo pipefail\n"
      "\n"
      "NGW_ID=\"nat-0abc\"\n"
      "REGION=\"us-east-1\"\n"
      "\n"
      "# Abort if any route tables still reference this NAT Gateway\n"
      "RT_COUNT=$(aws ec2 describe-route-tables \\\n"
      "  --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\\n"
      "  --region \"$REGION\" \\\n"
      "  --query 'length(RouteTables)' --output text)\n"
      "if [ \"$RT_COUNT\" != \"0\" ] && [ -n \"$RT_COUNT\" ]; then\n"
      "  echo \"ERROR: $RT_COUNT route table(s) still reference $NGW_ID.\"\n"
      "  echo \"Remove those routes before deleting this NAT Gateway.\"\n"
      "  aws ec2 describe-route-tables \\\n"
      "    --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\\n"
      "    --region \"$REGION\" \\\n"
      "    --query 'RouteTables[].RouteTableId' --output text\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "# Approval gate\n"
      "echo \"About to DELETE NAT Gateway $NGW_ID in $REGION\"\n"
      "echo \"WARNING: This will break outbound internet for private subnets using this NGW\"\n"
      "read -p \"Type YES to confirm: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
      "  echo \"Aborted.\"\n"
      "  exit 0\n"
      "fi\n"
      "\n"
      "aws ec2 delete-nat-gateway --nat-gateway-id \"$NGW_ID\" --region \"$REGION\"\n"
      "echo \"Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // Hyphens of the id become underscores in the block's address. destroy = true makes Terraform
  // delete the gateway on apply and not merely forget it.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-NGW-001\n"
            "# Resource: nat-0abc\n"
            "\n"
            "removed {\n"
            "  from = aws_nat_gateway.idle_nat_0abc\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-nat-0abc\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle NAT Gateway nat-0abc in us-east-1\n"
            "        Monthly waste: $32.85\n"
            "        WARNING: Removing may break private subnet internet access\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [network-team]\n"
            "  - execute:\n"
            "      action: aws ec2 delete-nat-gateway --nat-gateway-id 'nat-0abc' --region "
            "'us-east-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{
                "No route tables reference this NAT Gateway",
                "Private subnets have alternative outbound path or no longer need internet"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 15);
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{"Recreate NAT Gateway in the same subnet",
                                      "Update route tables to point to new NAT Gateway"}));
  EXPECT_EQ(fix.risk_summary, "Outbound connectivity loss for private subnets until recreated");

  // An id that sanitising changes gives advice only.
  fix = rule.generate_remediation(finding_for("nat-0abc`reboot`", 32.85));
  EXPECT_FALSE(fix.safe_to_automate);
  // Inside double quotes a shell would run the backticked part of the id as a command. Once
  // cleaned, the id no longer names the gateway that was found, so none of the three texts may
  // contain a delete command.
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_EQ(text->find("delete-nat-gateway"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tallymere::rules::idle
