/*
 * Runs the ECS rule against a scripted AWS client and checks which services it reports, the
 * figures and evidence it gives, the calls it spends and the exact remediation text. Scan tests
 * first call the fixture's account(), which scripts the listing, description, tag and scaling
 * replies for a set of services, then script further replies for single requests. A later reply
 * for the same request takes the place of the earlier one, so overrides must follow account().
 * Remediation tests need no client: they hand the rule a finding built from chosen evidence.
 */
#include "tallymere/rules/overprovisioned/fargate_without_autoscaling.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

const std::string kClusterArn = "arn:aws:ecs:us-east-1:111122223333:cluster/shop";

// The "shop" segment has to agree with kClusterArn and with the resource id in on_targets_of, or
// the scripted replies would not match the rule's requests.
std::string service_arn(const std::string& name) {
  return "arn:aws:ecs:us-east-1:111122223333:service/shop/" + name;
}

// One service of the "shop" cluster: active on Fargate with 3 desired tasks, no tags and
// no scalable target unless the case says otherwise.
struct Service {
  std::string name;
  Json fields = Json::object();  // replaces or adds description fields; null removes one
  Json tags = Json::object();
  bool scales = false;
};

// Holds the rule under test and the scripting helpers. A test calls account() before it scans, and
// a second on(...) for the same request then replaces one reply without touching the others.
class ECSFargateServiceWithoutAutoscalingTest : public RuleTest {
 protected:
  // Scripts a whole account: one cluster, one service listing, a tag reply and a scaling reply for
  // each service, and one description reply per batch of ten. Services keep the order they are
  // given in, which the batch matching and the call-order checks depend on.
  void account(const std::vector<Service>& services) {
    aws->on("ecs", "list_clusters").returns({{"clusterArns", Json::array({kClusterArn})}});
    Json arns = Json::array();
    Json described = Json::array();
    for (const Service& s : services) {
      // The running count stays 3 even when a case changes the desired count, so a service wanting
      // 2 tasks still shows running_count 3 in its evidence.
      Json service = {{"serviceName", s.name}, {"serviceArn", service_arn(s.name)},
                      {"status", "ACTIVE"},    {"desiredCount", 3},
                      {"runningCount", 3},     {"launchType", "FARGATE"}};
      // A case written with {} for its fields holds a null Json, not an empty object. Merging a
      // patch that is no object would replace the whole description, so null is passed over here.
      if (s.fields.is_object()) service.merge_patch(s.fields);
      arns.push_back(service_arn(s.name));
      described.push_back(service);
      // ECS returns tags as a list of lower-case key/value pairs, so the case's plain object is
      // turned into that shape. A null tags value has no items and gives an empty list.
      Json tags = Json::array();
      for (const auto& [key, value] : s.tags.items())
        tags.push_back({{"key", key}, {"value", value}});
      aws->on("ecs", "list_tags_for_resource")
          .when({{"resourceArn", service_arn(s.name)}})
          .returns({{"tags", tags}});
      // The reply is an empty list unless the case scales; one entry is enough to count as
      // autoscaling.
      on_targets_of(s.name).returns(
          {{"ScalableTargets",
            s.scales ? Json::array({{{"ScalableDimension", "ecs:service:DesiredCount"}}})
                     : Json::array()}});
    }
    aws->on("ecs", "list_services")
        .when({{"cluster", kClusterArn}})
        .returns({{"serviceArns", arns}});
    // Each batch of ten is answered with its own services.
    for (std::size_t first = 0; first < arns.size(); first += 10) {
      // The end is capped at the list's size. With 25 services the batches are 0 to 9, 10 to 19
      // and 20 to 24.
      const std::size_t last = std::min(arns.size(), first + 10);
      aws->on("ecs", "describe_services")
          .when({{"services", Json(std::vector<Json>(arns.begin() + first, arns.begin() + last))}})
          .returns({{"services", Json(std::vector<Json>(described.begin() + first,
                                                        described.begin() + last))}});
    }
  }
  // Returns the script for one service's scaling lookup, so account() can give it a normal answer
  // and a test can later make the same lookup fail. The key is the resource id built from cluster
  // and service names, not the ARN.
  fake::Script& on_targets_of(const std::string& name) {
    return aws->on("application-autoscaling", "describe_scalable_targets")
        .when({{"ResourceIds", Json::array({"service/shop/" + name})}});
  }

  ECSFargateServiceWithoutAutoscaling rule;
};

// Checks batching and what a refused batch costs: its ten services are lost with a warning, while
// the batches before and after it are still evaluated.
TEST_F(ECSFargateServiceWithoutAutoscalingTest, DescribesServicesTenAtATime) {
  std::vector<Service> services;
  // Names run from svc-100 to svc-124, so index 10, the first service of the second batch, is
  // svc-110.
  for (int i = 0; i < 25; ++i) services.push_back({"svc-" + std::to_string(100 + i)});
  account(services);
  aws->on("ecs", "describe_services")
      .when({{"services", Json::array({service_arn("svc-110")})}})
      .returns({});  // never asked: batches are of ten
  // The second batch is refused: its services are passed over, the others stay.
  std::vector<Json> second;
  // Builds svc-110 to svc-119 in listing order, the same list account() used for the second batch,
  // so the failure below replaces that batch's reply.
  for (int i = 10; i < 20; ++i) second.push_back(service_arn("svc-" + std::to_string(100 + i)));
  aws->on("ecs", "describe_services").when({{"services", second}}).fails("AccessDeniedException");

  auto found = scan_by_id(rule, "us-east-1", options());
  // 25 services less the 10 of the refused batch.
  EXPECT_EQ(found.size(), 15u);
  const auto calls = aws->calls("ecs", "describe_services");
  // The refusal does not end the scan: the third call still goes out, with the 5 services left
  // over.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["services"].size(), 10u);
  EXPECT_EQ(calls[1].params["services"][0], service_arn("svc-110"));
  EXPECT_EQ(calls[2].params["services"].size(), 5u);
  EXPECT_EQ(calls[2].params["cluster"], kClusterArn);
  // svc-119 is the last of the refused batch, so the warning is shown to reach beyond the batch's
  // first service.
  EXPECT_TRUE(warned("AWS-ECS-001: skipping " + service_arn("svc-119") + " in us-east-1: "));
  EXPECT_TRUE(found.count(service_arn("svc-124")));

  // A cluster without services costs no description.
  aws->clear_calls();
  // The reply lacks the serviceArns key altogether, which has to read as an empty list. The calls
  // were cleared first, so the count below covers this scan alone.
  aws->on("ecs", "list_services").when({{"cluster", kClusterArn}}).returns({});
  EXPECT_TRUE(rule.scan(session, "us-east-1", "acme", options()).empty());
  EXPECT_EQ(aws->count("ecs", "describe_services"), 0u);
}

// Sets one service against each condition of the rule and checks both the names reported and the
// number of calls, which shows the order of the checks: description fields, then tags, then
// scaling.
TEST_F(ECSFargateServiceWithoutAutoscalingTest, FargateServicesWithAFixedTaskCount) {
  const Json ec2 = {{"launchType", "EC2"}};
  // Case matters for one field and not for the other: the provider "fargate_spot" counts as
  // Fargate even beside launch type EC2, while the launch type "fargate" does not. A missing
  // status is not taken as active, and a missing desired count is not taken as one task.
  account({{"fargate"},
           {"spot-beside-ec2",
            {{"launchType", "EC2"},
             {"capacityProviderStrategy", {{{"capacityProvider", "fargate_spot"}}}}}},
           {"provider-only",
            {{"launchType", nullptr},
             {"capacityProviderStrategy", {{{"capacityProvider", "FARGATE"}}}}}},
           {"ec2", ec2},
           {"lower-case", {{"launchType", "fargate"}}},
           {"draining", {{"status", "DRAINING"}}},
           {"no-status", {{"status", nullptr}}},
           {"no-tasks", {{"desiredCount", 0}}},
           {"no-count", {{"desiredCount", nullptr}}},
           {"one-task", {{"desiredCount", 1}}},
           {"scales", {}, {}, true},
           {"exempt", {}, {{"tallymere:exempt", "2099-01-01"}}},
           {"parked", {}, {{"backup", "yes"}}},
           {"tags-denied"},
           {"scaling-denied"}});
  // These two failures come after account() so that they replace its replies. A denied lookup must
  // not be read as "no tags" or "no autoscaling", which would report a service on a guess.
  aws->on("ecs", "list_tags_for_resource")
      .when({{"resourceArn", service_arn("tags-denied")}})
      .fails("AccessDeniedException", "not allowed");
  on_targets_of("scaling-denied").fails("AccessDeniedException", "not allowed");

  auto found = scan_by_id(rule, "us-east-1", options());
  std::set<std::string> names;
  // Names are read from the evidence because the findings themselves are keyed by ARN.
  for (const auto& [id, f] : found) names.insert(f->evidence["service_name"].get<std::string>());
  EXPECT_EQ(names,
            (std::set<std::string>{"fargate", "spot-beside-ec2", "provider-only", "one-task"}));
  for (const char* name : {"tags-denied", "scaling-denied"})
    EXPECT_TRUE(warned("AWS-ECS-001: skipping " + service_arn(name) + " in us-east-1: ")) << name;
  // Inactive, idle and non-Fargate services cost no call; exempt and parked ones the tag call only.
  EXPECT_EQ(aws->count("ecs", "list_tags_for_resource"), 9u);
  EXPECT_EQ(aws->count("application-autoscaling", "describe_scalable_targets"), 6u);
  // Services are handled in listing order, so the first scaling call belongs to "fargate".
  EXPECT_EQ(aws->calls("application-autoscaling", "describe_scalable_targets")[0].params,
            Json::parse(R"({"ServiceNamespace": "ecs", "ResourceIds": ["service/shop/fargate"]})"));
}

// Pins the cost per task, the confidence levels and the owner tags. Each desired task costs 10.8 a
// month, so 3 tasks give 32.4 and 10 give 108.0, whatever the running count.
TEST_F(ECSFargateServiceWithoutAutoscalingTest, ConfidenceAndWasteFollowTheDesiredCount) {
  struct Case {
    std::string name;
    int desired;
    Json tags;
    const char* confidence;
    double monthly;
    core::OwnershipSignal owner;
  };
  const auto OWNED = core::OwnershipSignal::OWNED;
  const auto UNOWNED = core::OwnershipSignal::UNOWNED;
  // With three or more tasks confidence is HIGH even for an owned service; with two, an owner
  // lowers it to MEDIUM. Owner keys match in either case, as "Owner" and "owner" show, and "Team"
  // counts with an empty value, but "CreatedBy" names no owner.
  const std::vector<Case> cases{
      {"three", 3, {{"CreatedBy", "ci"}}, "HIGH", 32.4, UNOWNED},
      {"three-owned", 3, {{"Owner", "web"}}, "HIGH", 32.4, OWNED},
      {"two", 2, Json::object(), "HIGH", 21.6, UNOWNED},
      {"two-owned", 2, {{"owner", "web"}}, "MEDIUM", 21.6, OWNED},
      {"team", 1, {{"Team", ""}}, "MEDIUM", 10.8, OWNED},
      {"four", 4, Json::object(), "HIGH", 43.2, UNOWNED},
      {"ten", 10, Json::object(), "HIGH", 108.0, UNOWNED},
  };
  std::vector<Service> services;
  for (const Case& c : cases) services.push_back({c.name, {{"desiredCount", c.desired}}, c.tags});
  account(services);
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Finding& f = *found.at(service_arn(c.name));
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // The factor of 0.9 is the same for HIGH and MEDIUM findings.
    EXPECT_EQ(f.adjusted_monthly_waste_usd, c.monthly * 0.9);
    EXPECT_EQ(f.ownership_signal, c.owner);
  }
  // Comparing the dumped text fixes the order of the evidence keys as well as their values, so
  // adding or moving a key in the rule means changing this string.
  EXPECT_EQ(found.at(service_arn("two"))->evidence.dump(),
            R"({"cluster_name":"shop","service_name":"two","service_arn":")" + service_arn("two") +
                R"(","launch_type":"FARGATE","desired_count":2,"running_count":3,)"
                R"("has_autoscaling":false,"impact_scope_reason":"Enabling autoscaling is )"
                R"(non-disruptive and allows task count to scale with demand",)"
                R"("cost_estimate_quality":"rough","lookback_days":0})");
  // With false as the second argument of options the adjusted figure is left unset; it is neither
  // zero nor a copy of the estimate.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(true, false))
                .at(service_arn("two"))
                ->adjusted_monthly_waste_usd,
            std::nullopt);
}

// Covers sparse replies. A cluster ARN without a slash serves whole as the cluster name, and a
// service without a name becomes "unknown".
TEST_F(ECSFargateServiceWithoutAutoscalingTest, NamesFromTheClusterArnAndMissingFields) {
  aws->on("ecs", "list_clusters").returns({{"clusterArns", Json::array({"bare"})}});
  aws->on("ecs", "list_services").returns({{"serviceArns", Json::array({"s-1"})}});
  aws->on("ecs", "describe_services")
      .returns({{"services", Json::parse(R"([{"status": "ACTIVE", "desiredCount": 2,
                                                "launchType": "FARGATE"}])")}});
  // A reply without the ScalableTargets key counts as no target, so the service is still reported.
  aws->on("application-autoscaling", "describe_scalable_targets").returns({});
  auto found = scan_by_id(rule, "us-east-1", options());
  ASSERT_EQ(found.count("bare/unknown"), 1u);  // no ARN: "<cluster>/<service>"
  EXPECT_EQ(found.at("bare/unknown")->evidence["service_arn"], "");
  // Tags are looked up by ARN, so without one the lookup is skipped and the scan goes on to the
  // scaling check.
  EXPECT_EQ(aws->count("ecs", "list_tags_for_resource"), 0u);
  EXPECT_EQ(aws->calls("application-autoscaling", "describe_scalable_targets")[0]
                .params["ResourceIds"][0],
            "service/bare/unknown");
}

// Builds a finding that varies only in its evidence. The resource id always ends in "web", so a
// "web-api" in the output shows that the remediation takes its names from the evidence.
core::Finding finding_for(const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = service_arn("web"),
                       .rule_id = "AWS-ECS-001",
                       .evidence = evidence,
                       .finding_id = "f-0005"};
}

// Compares the generated texts in full for 5 desired tasks: the minimum is 5 / 2 rounded down to 2
// and the maximum is 3 * 5 = 15.
TEST(ECSFargateServiceWithoutAutoscalingRemediation, RegistersTheDesiredCountWithACpuPolicy) {
  const ECSFargateServiceWithoutAutoscaling rule;
  const core::Remediation fix = rule.generate_remediation(
      finding_for({{"cluster_name", "shop"}, {"service_name", "web-api"}, {"desired_count", 5}}));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-ECS-001: Enable autoscaling for web-api\n"
            "# Cluster: shop  Region: us-east-1\n"
            "set -euo pipefail\n"
            "\n"
            "CLUSTER=\"shop\"\n"
            "SERVICE=\"web-api\"\n"
            "REGION=\"us-east-1\"\n"
            "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "
            "\"$REGION\")\n"
            "\n"
            "# Register the ECS service task count as a scalable target\n"
            "aws application-autoscaling register-scalable-target \\\n"
            "  --service-namespace ecs \\\n"
            "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n"
            "  --scalable-dimension ecs:service:DesiredCount \\\n"
            "  --min-capacity 2 \\\n"
            "  --max-capacity 15 \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "# Attach a target-tracking policy (target 70% CPU utilization)\n"
            "aws application-autoscaling put-scaling-policy \\\n"
            "  --service-namespace ecs \\\n"
            "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n"
            "  --scalable-dimension ecs:service:DesiredCount \\\n"
            "  --policy-name \"$SERVICE-cpu-autoscaling\" \\\n"
            "  --policy-type TargetTrackingScaling \\\n"
            "  --target-tracking-scaling-policy-configuration '{\"TargetValue\":70.0,"
            "\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
            "\"ECSServiceAverageCPUUtilization\"}}' \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"\n");
  // The hyphen in web-api becomes an underscore in the resource labels only; the policy name and
  // resource id keep it.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-ECS-001: Enable autoscaling for web-api\n"
            "# Add the following resources to your Terraform configuration:\n"
            "\n"
            "# resource \"aws_appautoscaling_target\" \"ecs_web_api\" {\n"
            "#   max_capacity       = 15\n"
            "#   min_capacity       = 2\n"
            "#   resource_id        = \"service/shop/web-api\"\n"
            "#   scalable_dimension = \"ecs:service:DesiredCount\"\n"
            "#   service_namespace  = \"ecs\"\n"
            "# }\n"
            "\n"
            "# resource \"aws_appautoscaling_policy\" \"ecs_web_api_cpu\" {\n"
            "#   name               = \"web-api-cpu-autoscaling\"\n"
            "#   policy_type        = \"TargetTrackingScaling\"\n"
            "#   resource_id        = aws_appautoscaling_target.ecs_web_api.resource_id\n"
            "#   scalable_dimension = aws_appautoscaling_target.ecs_web_api.scalable_dimension\n"
            "#   service_namespace  = aws_appautoscaling_target.ecs_web_api.service_namespace\n"
            "#   target_tracking_scaling_policy_configuration {\n"
            "#     predefined_metric_specification {\n"
            "#       predefined_metric_type = \"ECSServiceAverageCPUUtilization\"\n"
            "#     }\n"
            "#     target_value = 70\n"
            "#   }\n"
            "# }\n");
  // This workflow registers the scalable target only; the CPU policy is in the script and the
  // Terraform text.
  EXPECT_EQ(*fix.openops,
            "name: enable-ecs-autoscaling-web-api\n"
            "steps:\n"
            "  - notify:\n"
            "      message: |\n"
            "        ECS Fargate service web-api (cluster: shop)\n"
            "        has no autoscaling. Desired tasks: 5.\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        aws application-autoscaling register-scalable-target \\\n"
            "          --service-namespace ecs \\\n"
            "          --resource-id 'service/shop/web-api' \\\n"
            "          --scalable-dimension ecs:service:DesiredCount \\\n"
            "          --min-capacity 2 \\\n"
            "          --max-capacity 15 \\\n"
            "          --region 'us-east-1'\n");
  // The order matters: while the target is registered, autoscaling could change the count again,
  // so it is removed before the desired count goes back to 5.
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{
                "Deregister scalable target: aws application-autoscaling "
                "deregister-scalable-target --service-namespace ecs --resource-id "
                "'service/shop/web-api' --scalable-dimension ecs:service:DesiredCount",
                "Reset desired count if needed: aws ecs update-service --cluster 'shop' "
                "--service 'web-api' --desired-count 5"}));
  EXPECT_EQ(fix.preconditions.size(), 3u);
  EXPECT_FALSE(fix.safe_to_automate);
}

// Checks the capacity limits at their edges and the inputs for which the rule gives advice instead
// of commands.
TEST(ECSFargateServiceWithoutAutoscalingRemediation, BoundsAndAdvice) {
  const ECSFargateServiceWithoutAutoscaling rule;
  struct Case {
    Json desired;        // null: absent
    const char* bounds;  // "--min-capacity a \\ ... --max-capacity b"; nullptr: advice
  };
  // The minimum is half the count rounded down but at least 1, so 1 gives 1 and 3, and 3 gives 1
  // and 9. An absent count is treated as 1, while 2.5 and "three" are no whole numbers and lead to
  // advice.
  for (const Case& c : std::vector<Case>{{1, "1 3"},
                                         {2, "1 6"},
                                         {3, "1 9"},
                                         {5, "2 15"},
                                         {10, "5 30"},
                                         {nullptr, "1 3"},
                                         {2.5, nullptr},
                                         {"three", nullptr}}) {
    SCOPED_TRACE(c.desired.dump());
    Json evidence = {{"cluster_name", "shop"}, {"service_name", "web"}};
    // For the null case the key is left out, so the rule meets a missing count and not a null one.
    if (!c.desired.is_null()) evidence["desired_count"] = c.desired;
    const core::Finding finding = finding_for(evidence);
    const core::Remediation fix = rule.generate_remediation(finding);
    if (!c.bounds) {
      EXPECT_EQ(*fix.openops, remediation::advisory_comment(finding));
      continue;
    }
    const std::string bounds(c.bounds);
    // Splits at the space: "2 15" gives a minimum of "2" and a maximum of "15".
    const std::string min = bounds.substr(0, bounds.find(' '));
    const std::string max = bounds.substr(bounds.find(' ') + 1);
    EXPECT_NE(fix.openops->find("--min-capacity " + min + " \\\n          --max-capacity " + max),
              std::string::npos);
    // The second rollback step restores the count from the evidence, or 1 where there was none.
    EXPECT_TRUE(fix.rollback_steps[1].ends_with("--desired-count " +
                                                (c.desired.is_null() ? "1" : c.desired.dump())));
  }
  // A shell would run the $(id) in this name, so advisory text has to replace the whole script.
  const core::Finding odd = finding_for({{"cluster_name", "shop"}, {"service_name", "web$(id)"}});
  EXPECT_EQ(*rule.generate_remediation(odd).cli_script, remediation::advisory_comment(odd));
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
