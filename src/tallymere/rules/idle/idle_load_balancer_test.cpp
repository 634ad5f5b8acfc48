/*
 * Checks which load balancers the idle rule reports, with what confidence, cost and evidence, and
 * what remediation it writes for them. The scan tests describe an account as Lb values; account()
 * turns these into scripted elbv2 and CloudWatch answers, and scan() runs the rule and keys its
 * findings by balancer name. An answer scripted after account() takes the place of the earlier
 * one, which is how single reads are made to fail. The price snapshot is cached outside the rule
 * object, so it is reset around each test and after each rewrite of the price file. The
 * remediation tests start from hand-made findings instead.
 */
#include "tallymere/rules/idle/idle_load_balancer.h"

#include <map>

#include "idle_fixture.h"
#include "tallymere/core/evidence_grade.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// One balancer of the scripted account.
struct Lb {
  std::string name;
  std::string type = "application";
  // Far older than the 14-day lookback at the fixture's scan time, so age lowers no confidence
  // unless a test sets a later date. With nullopt the listing carries no CreatedTime key.
  std::optional<std::string> created = "2025-06-01T00:00:00Z";
  Json tags = Json::object();
  // An empty outer list means no target group at all, which the rule rates HIGH, while groups
  // without a healthy target give MEDIUM.
  std::vector<std::vector<std::string>> groups{};  // the target states of each target group
  std::optional<double> traffic{};                 // the metric's maximum; nullopt: no datapoints
};

class IdleLoadBalancerTest : public IdleRuleTest {
 protected:
  // The snapshot is a namespace-level cache that outlives the fixture. Resetting it on both sides
  // keeps prices loaded by an earlier test out of this one, and this test's prices out of the
  // next.
  IdleLoadBalancerTest() { idle_load_balancer::_elb_snapshot.reset(); }
  ~IdleLoadBalancerTest() override { idle_load_balancer::_elb_snapshot.reset(); }

  // Any type other than "application" and "gateway" gets the "net" path segment, so the made-up
  // type "Classic" yields a net/ ARN. The suffix is fixed, which lets tests spell out CloudWatch
  // dimension values such as app/old-empty/50dc6c495c0c9188.
  static std::string arn_of(const Lb& lb) {
    const std::string kind = lb.type == "application" ? "app"
                             : lb.type == "gateway"   ? "gwy"
                                                      : "net";
    return "arn:aws:elasticloadbalancing:us-east-1:" + std::string(kAccount) + ":loadbalancer/" +
           kind + "/" + lb.name + "/50dc6c495c0c9188";
  }
  // Must name the metric the rule reads for the type. A metric scripted under another name would
  // not be the answer to the rule's query.
  static std::string metric_of(const Lb& lb) {
    return lb.type == "application" ? "RequestCount" : "ActiveFlowCount";
  }

  // Scripts the balancers' listing, tags, target groups, target health and traffic.
  void account(const std::vector<Lb>& lbs) {
    // Collects the listing entries while the loop scripts the reads of each balancer. The listing
    // itself is scripted last, once it is complete.
    Json listed = Json::array();
    for (const Lb& lb : lbs) {
      const std::string arn = arn_of(lb);
      Json entry = {{"LoadBalancerArn", arn}, {"LoadBalancerName", lb.name}, {"Type", lb.type}};
      if (lb.created) entry["CreatedTime"] = *lb.created;
      listed.push_back(entry);
      aws->on("elbv2", "describe_tags")
          .when({{"ResourceArns", Json::array({arn})}})
          .returns({{"TagDescriptions",
                     Json::array({{{"ResourceArn", arn}, {"Tags", tag_list(lb.tags)}}})}});
      Json groups = Json::array();
      for (std::size_t g = 0; g < lb.groups.size(); ++g) {
        // Group ARNs are the balancer's ARN plus /tg0, /tg1 and so on, so a test can address the
        // health read of one group by building the same string.
        const std::string group_arn = arn + "/tg" + std::to_string(g);
        groups.push_back({{"TargetGroupArn", group_arn}});
        Json health = Json::array();
        for (const auto& state : lb.groups[g])
          health.push_back({{"TargetHealth", {{"State", state}}}});
        aws->on("elbv2", "describe_target_health")
            .when({{"TargetGroupArn", group_arn}})
            .returns({{"TargetHealthDescriptions", health}});
      }
      aws->on("elbv2", "describe_target_groups")
          .when({{"LoadBalancerArn", arn}})
          .returns({{"TargetGroups", groups}});
      // A balancer with traffic gets two datapoints, 0.0 and its maximum. For 42 the rule has to
      // look past the leading zero to see the balancer as busy, while traffic 0 gives two zeros
      // and still counts as idle. Without traffic the list of datapoints is empty.
      metric(metric_of(lb),
             dimension("LoadBalancer", idle_load_balancer::_get_lb_name_from_arn(arn)),
             lb.traffic ? datapoints("Maximum", {0.0, *lb.traffic}) : Json::array());
    }
    aws->on("elbv2", "describe_load_balancers").returns({{"LoadBalancers", listed}});
  }

  // Findings are keyed by the lb_name in their evidence, so names within one account must differ:
  // a second finding of the same name would replace the first.
  std::map<std::string, core::FindingPtr> scan(const std::string& region,
                                               const core::ScanOptions& opts) {
    std::map<std::string, core::FindingPtr> by_name;
    for (auto& f : rule.scan(session, region, "acme", opts))
      by_name[f->evidence["lb_name"].get<std::string>()] = f;
    return by_name;
  }

  IdleLoadBalancer rule;
};

// Runs one account holding every case through a single scan, so the cases also show that balancers
// do not influence each other's result.
TEST_F(IdleLoadBalancerTest, ReportsBalancersWithoutHealthyTargetsAndWithoutTraffic) {
  struct Case {
    Lb lb;
    std::optional<std::string> confidence;  // nullopt: not reported
    double monthly = 0;
    int groups = 0, total = 0;
    bool downgraded = false;
  };
  // The costs are hourly fallback prices times 730 hours: 0.0225 * 730 = 16.425, and 0.0125 * 730
  // = 9.125 for a gateway. The target total runs over all groups, so {"unhealthy", "draining"} and
  // {"initial"} give 2 groups and 3 targets. Only the young balancer expects a downgrade reason;
  // the MEDIUM of the others comes from having target groups.
  const std::vector<Case> cases{
      {{.name = "old-empty"}, "HIGH", 16.425},
      {{.name = "young-empty", .created = "2026-01-17T10:30:00Z"}, "MEDIUM", 16.425, 0, 0, true},
      {{.name = "no-created-time", .created = std::nullopt}, "HIGH", 16.425},
      // Redirect and fixed-response listeners work without target groups.
      {{.name = "empty-but-busy", .traffic = 42}, std::nullopt},
      {{.name = "zero-traffic", .traffic = 0}, "HIGH", 16.425},
      {{.name = "unhealthy", .groups = {{"unhealthy", "draining"}, {"initial"}}},
       "MEDIUM",
       16.425,
       2,
       3},
      {{.name = "unhealthy-busy", .groups = {{"unhealthy"}}, .traffic = 3}, std::nullopt},
      {{.name = "healthy", .groups = {{"unhealthy"}, {"healthy"}}}, std::nullopt},
      {{.name = "gateway", .type = "gateway"}, "HIGH", 9.125},
      {{.name = "network", .type = "network", .groups = {{"unavailable"}}}, "MEDIUM", 16.425, 1, 1},
      {{.name = "odd-type", .type = "Classic"}, "HIGH", 16.425},
  };
  std::vector<Lb> lbs;
  for (const auto& c : cases) lbs.push_back(c.lb);
  account(lbs);
  // The scan runs in eu-west-1, for which the price list has no load balancer price, so the costs
  // below come from the fallback. The ARNs still say us-east-1, as arn_of() fixes that region.
  auto found = scan("eu-west-1", options());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.lb.name);
    auto it = found.find(c.lb.name);
    // Must be an ASSERT: it leaves the test when a finding is unexpectedly absent, before the end
    // iterator would be dereferenced below.
    ASSERT_EQ(it != found.end(), c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *it->second;
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    EXPECT_EQ(f.resource_id, arn_of(c.lb));
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // The discounted figure is 90% of the estimate, for example 16.425 * 0.9 = 14.7825. It is
    // compared with a tolerance because the multiplication may round differently in the rule.
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.monthly * 0.9);
    EXPECT_EQ(f.evidence["target_group_count"], c.groups);
    EXPECT_EQ(f.evidence["healthy_target_count"], 0);
    EXPECT_EQ(f.evidence["total_target_count"], c.total);
    EXPECT_EQ(f.evidence["no_requests_14d"], true);
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.downgraded);
  }
  // A balancer with a healthy target costs no CloudWatch read; the others one each.
  EXPECT_EQ(aws->count("cloudwatch", "get_metric_statistics"), cases.size() - 1);
  // Maps the LoadBalancer dimension of each metric read to the namespace it was sent to, so the
  // checks do not depend on the order of the calls.
  std::map<std::string, std::string> namespaces;
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
    namespaces[call.params["Dimensions"][0]["Value"].get<std::string>()] =
        call.params["Namespace"].get<std::string>();
  EXPECT_EQ(namespaces["app/old-empty/50dc6c495c0c9188"], "AWS/ApplicationELB");
  EXPECT_EQ(namespaces["gwy/gateway/50dc6c495c0c9188"], "AWS/GatewayELB");
  EXPECT_EQ(namespaces["net/network/50dc6c495c0c9188"], "AWS/NetworkELB");
  // An unknown type is queried in the network namespace, in line with its net/ ARN.
  EXPECT_EQ(namespaces["net/odd-type/50dc6c495c0c9188"], "AWS/NetworkELB");
  EXPECT_TRUE(warned("Using hardcoded fallback price $0.0125/hr for gateway LB in eu-west-1"));
  // The type is listed as "Classic" but appears in lower case in the warning, and it gets the same
  // 0.0225 as an application balancer.
  EXPECT_TRUE(warned("Using hardcoded fallback price $0.0225/hr for classic LB in eu-west-1"));
}

// Created exactly five days before the scan, so the coverage ratio is 5 / 14 = 0.357 after
// rounding, and too little for the 14-day lookback.
TEST_F(IdleLoadBalancerTest, EvidenceOfAYoungBalancer) {
  account({{.name = "young", .created = "2026-01-17T10:30:00Z"}});
  auto f = scan("eu-west-1", options()).at("young");
  // Comparing the dumped text pins the order of the keys and the number formats as well as the
  // values. The downgrade reason is taken from assess_resource_age() and dumped as Json, which
  // adds the quotes and escapes that the evidence text has.
  EXPECT_EQ(
      f->evidence.dump(),
      R"({"lb_name":"young","lb_type":"application","target_group_count":0,"healthy_target_count":0,)"
      R"("total_target_count":0,"no_requests_14d":true,"age_days":5.0,"age_coverage_ratio":0.357,)"
      R"("age_coverage_sufficient":false,"lookback_days":14,)"
      R"("impact_scope_reason":"Load balancer may have DNS records or client integrations",)"
      R"("cost_estimate_quality":"approximate","confidence_downgrade_reason":)" +
          Json(core::assess_resource_age(base::DateTime::utc(2026, 1, 17, 10, 30), scan_time, 14)
                   .reason)
              .dump() +
          "}");
}

// Goes through three states of the price file in turn: regular prices, a price of zero, and a
// snapshot that cannot be loaded.
TEST_F(IdleLoadBalancerTest, PricesFromTheSnapshotAndFallsBackWhenItCannot) {
  account({{.name = "alb"}, {.name = "gwlb", .type = "gateway"}});
  auto found = scan("us-east-1", options());
  // These prices differ from the hardcoded 0.0225 and 0.0125, so the sums prove that the snapshot
  // was used: 0.0252 * 730 = 18.396 and 0.0135 * 730 = 9.855.
  EXPECT_DOUBLE_EQ(*found.at("alb")->estimated_monthly_waste_usd, 0.0252 * 730);
  EXPECT_DOUBLE_EQ(*found.at("gwlb")->estimated_monthly_waste_usd, 0.0135 * 730);
  EXPECT_FALSE(warned("Using hardcoded fallback price"));

  Json free_prices = test_price_list();
  free_prices["kinds"]["elb"]["prices"]["us-east-1"]["alb"] = 0;
  price_file.write(free_prices);
  // Without the reset the next scan would go on using the prices cached by the first one.
  idle_load_balancer::_elb_snapshot.reset();
  auto f = scan("us-east-1", options()).at("alb");
  EXPECT_EQ(f->estimated_monthly_waste_usd, 0.0);  // a price of 0 is used as it is
  // The finding keeps its estimate of 0.0, but the script prints a zero waste as N/A, just as it
  // does a missing one.
  EXPECT_NE(rule.generate_remediation(*f).cli_script->find("# Est. Monthly Waste: $N/A\n"),
            std::string::npos);

  price_file.write(Json::parse(R"({"snapshot_date": "not a date"})"));
  idle_load_balancer::_elb_snapshot.reset();
  // Calls the lookup directly: a snapshot that fails to load must still give a price instead of an
  // error. The failure is logged at debug level and the use of the fallback as a warning.
  EXPECT_EQ(idle_load_balancer::_get_lb_hourly_price("application", "us-east-1"), 0.0225);
  EXPECT_TRUE(log.contains(base::Level::debug, "Failed to load pricing snapshot for ELB lookup"));
  EXPECT_TRUE(warned("Using hardcoded fallback price $0.0225/hr for application LB in us-east-1"));
}

// Each of the four reads fails for a different balancer, so each failure is seen alone, and the
// fifth balancer shows that the scan goes on after them.
TEST_F(IdleLoadBalancerTest, PassesOverABalancerWhoseReadFails) {
  account({{.name = "tags"},
           {.name = "groups", .groups = {{"unhealthy"}}},
           {.name = "health", .groups = {{"unhealthy"}}},
           {.name = "traffic"},
           {.name = "fine"}});
  aws->on("elbv2", "describe_tags")
      .when({{"ResourceArns", Json::array({arn_of({.name = "tags"})})}})
      .fails("AccessDenied", "no");
  aws->on("elbv2", "describe_target_groups")
      .when({{"LoadBalancerArn", arn_of({.name = "groups"})}})
      .fails("Throttling", "slow down");
  // The /tg0 suffix is the one account() gives to the first target group. Only the health read
  // fails here; the listing of the groups succeeds.
  aws->on("elbv2", "describe_target_health")
      .when({{"TargetGroupArn", arn_of({.name = "health"}) + "/tg0"}})
      .fails("TargetGroupNotFound", "gone");
  metric_fails("RequestCount", dimension("LoadBalancer", "app/traffic/50dc6c495c0c9188"));

  auto found = scan("eu-west-1", options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("fine"));
  for (const char* name : {"tags", "groups", "health", "traffic"})
    EXPECT_TRUE(warned("AWS-ELB-001: skipping " + arn_of({.name = name}) + " in eu-west-1: "))
        << name;
}

// An owner tag holding only blanks counts as no owner, while CreatedBy counts as one. The
// exemption date lies after the scan time, so that waiver is still in force.
TEST_F(IdleLoadBalancerTest, OwnersExemptionsAndTheDiscount) {
  account({{.name = "blank-owner", .tags = {{"Owner", "  "}}},
           {.name = "creator", .tags = {{"CreatedBy", "ci"}}},
           {.name = "exempt", .tags = {{"tallymere:exempt", "2026-06-30"}}},
           {.name = "parked", .tags = {{"do-not-delete", "true"}}}});
  auto found = scan("eu-west-1", options());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("blank-owner")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("creator")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("creator")->tags, Json({{"CreatedBy", "ci"}}));

  // With both switches off, the exempt and the parked balancer are reported too, and the findings
  // carry no discounted figure.
  auto unchecked = scan("eu-west-1", options(false, false));
  EXPECT_EQ(unchecked.size(), 4u);
  EXPECT_EQ(unchecked.at("exempt")->adjusted_monthly_waste_usd, std::nullopt);
}

// Builds the finding that generate_remediation() reads. Evidence and waste are parameters because
// the texts must also cope with a missing name and a missing cost.
core::Finding finding_for(const std::string& arn, const std::string& region, Json evidence,
                          std::optional<double> waste) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = region,
                       .resource_id = arn,
                       .rule_id = "AWS-ELB-001",
                       .evidence = std::move(evidence),
                       .estimated_monthly_waste_usd = waste};
}

TEST_F(IdleLoadBalancerTest, RemediationDeletesAfterATypedYes) {
  const std::string arn =
      "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/app/web-prod-alb/50dc";
  auto fix = rule.generate_remediation(
      finding_for(arn, "us-east-1", {{"lb_name", "web-prod-alb"}}, 16.425));
  // The whole script is compared, since the order matters: the prompt comes before the delete
  // command, and any answer but YES exits first. Under set -e a failing delete ends the script
  // before it prints "Deleted". The waste appears unrounded, as $16.425.
  EXPECT_EQ(
      *fix.cli_script,
      "#!/bin/bash\n"
      "# TallyMere Remediation — AWS-ELB-001\n"
      "# Resource: " +
          arn +
          "\n"
          "# Est. Monthly Waste: $16.425\n"
          "#\n"
          "set -euo pipefail\n"
          "\n"
          "LB_ARN=\"" +
          arn +
          "\"\n"
          "REGION=\"us-east-1\"\n"
          "\n"
          "# Approval gate\n"
          "echo \"About to DELETE load balancer $LB_ARN\"\n"
          "read -p \"Type YES to confirm: \" CONFIRM\n"
          "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
          "  echo \"Aborted.\"\n"
          "  exit 0\n"
          "fi\n"
          "\n"
          "aws elbv2 delete-load-balancer --load-balancer-arn \"$LB_ARN\" --region \"$REGION\"\n"
          "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The hyphens of web-prod-alb become underscores in the resource label, while the comment above
  // it keeps the name as it is.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-ELB-001\n"
            "# Resource: web-prod-alb\n"
            "\n"
            "removed {\n"
            "  from = aws_lb.idle_web_prod_alb\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-web-prod-alb\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle load balancer web-prod-alb in us-east-1\n"
            "        Monthly waste: $16.425\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws elbv2 delete-load-balancer --load-balancer-arn '" +
                arn + "' --region 'us-east-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"No DNS records point to this load balancer",
                                      "No active connections remain"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 20);
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{
                "Recreate load balancer with same listener and target group configuration"});
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary, "None — load balancer has no active targets");
}

// The name may be missing or altered without harm to the command, which is built from the ARN. An
// altered ARN has to withdraw the command altogether.
TEST_F(IdleLoadBalancerTest, RemediationWithoutANameOrWithAnUnsafeOne) {
  const std::string arn = "arn:aws:elasticloadbalancing:us-east-1:1:loadbalancer/app/x/1";
  auto fix = rule.generate_remediation(finding_for(arn, "us-east-1", Json::object(), std::nullopt));
  EXPECT_NE(fix.terraform->find("# Resource: \n"), std::string::npos);
  EXPECT_NE(fix.terraform->find("aws_lb.idle_unknown\n"), std::string::npos);
  // rfind with position 0 matches only at the start of the text, so this checks the first line.
  EXPECT_EQ(fix.openops->rfind("name: remediate-lb\n", 0), 0u);
  EXPECT_NE(fix.openops->find("Idle load balancer  in us-east-1\n"), std::string::npos);
  EXPECT_NE(fix.cli_script->find("Waste: $N/A\n"), std::string::npos);

  // A name only reaches comments and messages: it is cleaned, and commands stay.
  fix = rule.generate_remediation(
      finding_for(arn, "us-east-1", {{"lb_name", "web\n$(reboot)"}}, 1.0));
  // The sanitiser drops the newline, the dollar sign and the parentheses, so web, newline,
  // $(reboot) becomes webreboot.
  EXPECT_NE(fix.openops->find("Idle load balancer webreboot in us-east-1\n"), std::string::npos);
  EXPECT_NE(fix.cli_script->find("delete-load-balancer"), std::string::npos);

  // An ARN that sanitising changes never reaches a command.
  fix = rule.generate_remediation(
      finding_for(arn + "\"; reboot; \"", "us-east-1", Json::object(), 1.0));
  EXPECT_FALSE(fix.safe_to_automate);
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_EQ(text->find("delete-load-balancer"), std::string::npos) << *text;
}

// The result is the part after "loadbalancer/", which CloudWatch uses as the LoadBalancer
// dimension. Text without that part comes back unchanged.
TEST(IdleLoadBalancerHelpers, NameFromArn) {
  EXPECT_EQ(idle_load_balancer::_get_lb_name_from_arn(
                "arn:aws:elasticloadbalancing:us-east-1:1:loadbalancer/app/web/50dc"),
            "app/web/50dc");
  EXPECT_EQ(idle_load_balancer::_get_lb_name_from_arn("not-an-arn"), "not-an-arn");
}

}  // namespace
}  // namespace tallymere::rules::idle
