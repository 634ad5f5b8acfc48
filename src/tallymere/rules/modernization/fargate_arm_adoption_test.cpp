/*
 * Runs the Fargate architecture rule against scripted ECS answers and checks its findings, its
 * warnings and how many calls it makes. account() scripts a whole listing, from clusters through
 * services to tags and task definitions. A test then scripts single answers again to replace the
 * ones that should differ, so account() has to come first. scan() returns the findings keyed by
 * task definition ARN, which is why lookups go through task_def_arn(). Other cases call the label
 * helper and generate_remediation() directly, partly with hand-written input.
 */
#include "tallymere/rules/modernization/fargate_arm_adoption.h"

#include <set>

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::modernization {
namespace {

using namespace testing;
using fargate_arm_adoption::_task_definition_label;

const std::string kArn = "arn:aws:ecs:us-east-1:111122223333:";

std::string cluster_arn(const std::string& cluster) { return kArn + "cluster/" + cluster; }
// The cluster is part of the ARN, so services of the same name in two clusters stay distinct, as
// in service/blue/api and service/green/api.
std::string service_arn(const std::string& cluster, const std::string& name) {
  return kArn + "service/" + cluster + "/" + name;
}
std::string task_def_arn(const std::string& family_revision) {
  return kArn + "task-definition/" + family_revision;
}

// A service running "family:revision" on Fargate, untagged unless the case says otherwise.
struct Service {
  std::string name;
  // Written as family:revision. account() splits it at the colon and passes the rest to std::stoi,
  // which throws when it finds no number there.
  std::string task_def;
  Json fields = Json::object();  // replaces or adds record fields; null removes one
  Json tags = Json::object();
};
using Cluster = std::pair<std::string, std::vector<Service>>;

class ECSTasksNotUsingGravitonTest : public RuleTest {
 protected:
  // Every cluster with its services, described ten at a time; each task definition on
  // X86_64 with 256 CPU units and 512 MiB unless task_definition() says otherwise.
  void account(const std::vector<Cluster>& clusters) {
    Json cluster_arns = Json::array();
    for (const auto& [cluster, services] : clusters) {
      cluster_arns.push_back(cluster_arn(cluster));
      std::vector<Json> arns, described;
      for (const Service& s : services) {
        Json record = {{"serviceName", s.name},
                       {"serviceArn", service_arn(cluster, s.name)},
                       {"launchType", "FARGATE"},
                       {"taskDefinition", task_def_arn(s.task_def)}};
        // A case that passes {} for fields leaves a null Json here, not an empty object. A merge
        // patch that is not an object replaces its whole target, so without this check the service
        // record would become null.
        if (s.fields.is_object()) record.merge_patch(s.fields);
        arns.push_back(service_arn(cluster, s.name));
        described.push_back(record);
        aws->on("ecs", "list_tags_for_resource")
            .when({{"resourceArn", service_arn(cluster, s.name)}})
            .returns({{"tags", ecs_tags(s.tags)}});
        const auto colon = s.task_def.find(':');
        task_definition(s.task_def, {{"family", s.task_def.substr(0, colon)},
                                     {"revision", std::stoi(s.task_def.substr(colon + 1))}});
      }
      aws->on("ecs", "list_services")
          .when({{"cluster", cluster_arn(cluster)}})
          .returns({{"serviceArns", arns}});
      // DescribeServices accepts at most ten services in a call. With 25 services the ranges are 0
      // to 10, 10 to 20 and 20 to 25, end not included. Each answer is tied to the exact list of
      // its batch, so a rule that grouped or ordered the ARNs differently would not get these
      // records.
      for (std::size_t first = 0; first < arns.size(); first += 10) {
        const std::size_t last = std::min(arns.size(), first + 10);
        aws->on("ecs", "describe_services")
            .when({{"cluster", cluster_arn(cluster)},
                   {"services", std::vector<Json>(arns.begin() + first, arns.begin() + last)}})
            .returns({{"services",
                       std::vector<Json>(described.begin() + first, described.begin() + last)}});
      }
    }
    aws->on("ecs", "list_clusters").returns({{"clusterArns", cluster_arns}});
  }
  // Scripts the answer for one task definition; tests call it again after account() to replace the
  // default. Fields are merged, so a new cpu leaves memory as it was, a null runtimePlatform drops
  // the block, and a nested cpuArchitecture replaces that entry.
  void task_definition(const std::string& family_revision, const Json& fields) {
    Json definition = {{"taskDefinitionArn", task_def_arn(family_revision)},
                       {"cpu", "256"},
                       {"memory", "512"},
                       {"runtimePlatform", {{"cpuArchitecture", "X86_64"}}}};
    definition.merge_patch(fields);
    aws->on("ecs", "describe_task_definition")
        .when({{"taskDefinition", task_def_arn(family_revision)}})
        .returns({{"taskDefinition", definition}});
  }
  static Json ecs_tags(const Json& tags) {
    Json list = Json::array();
    for (const auto& [key, value] : tags.items()) list.push_back({{"key", key}, {"value", value}});
    return list;
  }
  std::map<std::string, core::FindingPtr> scan(bool with_checker = true) {
    return scan_by_id(rule, "us-east-1", options(with_checker));
  }

  ECSTasksNotUsingGraviton rule;
};

TEST_F(ECSTasksNotUsingGravitonTest, JudgesTheTaskDefinitionsOfFargateServices) {
  // The null removes the launch type that account() fills in. With no capacity provider strategy
  // either, nothing marks this service as Fargate, and the test expects it to be left out.
  const Json no_launch_type = {{"launchType", nullptr}};
  account(
      {{"shop",
        {{"fargate", "web:7"},
         {"spot",
          "spot:1",
          {{"launchType", nullptr},
           {"capacityProviderStrategy", {{{"capacityProvider", "fargate_spot"}}}}}},
         {"ec2", "ec2:1", {{"launchType", "EC2"}}},
         {"ec2-provider",
          "asg:1",
          {{"launchType", nullptr}, {"capacityProviderStrategy", {{{"capacityProvider", "asg"}}}}}},
         {"no-launch-type", "bare:1", no_launch_type},
         {"arm", "arm:2"},
         {"lower-arm", "lower:3"},
         {"no-platform", "old:4"},
         {"no-task-definition", "none:1", {{"taskDefinition", nullptr}}}}}});
  task_definition("arm:2", {{"runtimePlatform", {{"cpuArchitecture", "ARM64"}}}});
  // The lower-case spelling is not taken for ARM64: the expected map below lists this service with
  // arm64 as its current architecture.
  task_definition("lower:3", {{"runtimePlatform", {{"cpuArchitecture", "arm64"}}}});
  task_definition("old:4", {{"runtimePlatform", nullptr}});

  auto found = scan();
  std::map<std::string, std::string> architectures;
  for (const auto& [id, f] : found)
    architectures[f->evidence["service_name"]] = f->evidence["current_architecture"];
  EXPECT_EQ(architectures, (std::map<std::string, std::string>{{"fargate", "X86_64"},
                                                               {"spot", "X86_64"},
                                                               {"lower-arm", "arm64"},
                                                               {"no-platform", "X86_64"}}));
  // Only Fargate services cost a description, and only a task definition not on ARM64 a tag
  // call.
  EXPECT_EQ(aws->count("ecs", "describe_task_definition"), 5u);
  // The five described are web:7, spot:1, arm:2, lower:3 and old:4; the service with none:1 has no
  // task definition ARN to describe. Leaving out arm:2 gives the four tag reads.
  EXPECT_EQ(aws->count("ecs", "list_tags_for_resource"), 4u);
}

TEST_F(ECSTasksNotUsingGravitonTest, ATaskDefinitionIsJudgedOnceForItsFirstService) {
  // Both clusters run api:5, but of its two services just the one in blue carries a team tag, so
  // an OWNED finding shows whose tags were used.
  account({{"blue", {{"api", "api:5", {}, {{"team", "web"}}}}},
           {"green", {{"api-copy", "api:5"}, {"worker", "worker:2"}}}});
  auto found = scan();
  ASSERT_EQ(found.size(), 2u);
  const core::Finding& api = *found.at(task_def_arn("api:5"));
  EXPECT_EQ(api.evidence["service_name"], "api");
  EXPECT_EQ(api.evidence["cluster_name"], "blue");
  EXPECT_EQ(api.ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(aws->count("ecs", "describe_task_definition"), 2u);

  // The first service is exempt: no finding, though the second one is not.
  aws->on("ecs", "list_tags_for_resource")
      .when({{"resourceArn", service_arn("blue", "api")}})
      .returns({{"tags", ecs_tags({{"tallymere:exempt", "2099-01-01"}})}});
  // A second scan with the same rule object has to judge api:5 afresh, so nothing remembered from
  // the first scan may carry over.
  found = scan();
  EXPECT_EQ(found.count(task_def_arn("api:5")), 0u);
  EXPECT_EQ(found.count(task_def_arn("worker:2")), 1u);
}

TEST_F(ECSTasksNotUsingGravitonTest, DescribesTwentyFiveServicesInThreeCalls) {
  std::vector<Service> services;
  for (int i = 0; i < 25; ++i)
    services.push_back({"svc-" + std::to_string(i), "td" + std::to_string(i) + ":1"});
  account({{"big", services}});
  std::vector<Json> second;
  // Services 10 to 19 form the second batch. Their answer from account() is replaced by a failure,
  // while the first and third batches stay intact.
  for (int i = 10; i < 20; ++i) second.push_back(service_arn("big", "svc-" + std::to_string(i)));
  aws->on("ecs", "describe_services").when({{"services", second}}).fails("ThrottlingException");

  EXPECT_EQ(scan().size(), 15u);
  const auto calls = aws->calls("ecs", "describe_services");
  // The failed batch neither ends the scan nor is requested again.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["services"].size(), 10u);
  EXPECT_EQ(calls[2].params["services"].size(), 5u);
  EXPECT_TRUE(warned("AWS-ECS-002: skipping " + service_arn("big", "svc-15") + " in us-east-1: "));
}

TEST_F(ECSTasksNotUsingGravitonTest, AFailedReadSkipsItsTaskDefinition) {
  account({{"shop", {{"a", "broken:1"}, {"b", "broken:1"}, {"c", "untagged:1"}, {"d", "ok:1"}}}});
  aws->on("ecs", "describe_task_definition")
      .when({{"taskDefinition", task_def_arn("broken:1")}})
      .fails("AccessDeniedException", "no describe");
  aws->on("ecs", "list_tags_for_resource")
      .when({{"resourceArn", service_arn("shop", "c")}})
      .fails("AccessDeniedException", "no tags");

  auto found = scan();
  // Without tags neither the owner nor an exemption of service c can be told, so untagged:1 is
  // skipped and not reported as unowned.
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count(task_def_arn("ok:1")), 1u);
  EXPECT_TRUE(warned("AWS-ECS-002: skipping " + task_def_arn("broken:1") +
                     " in us-east-1: An error occurred (AccessDeniedException)"));
  EXPECT_TRUE(warned("AWS-ECS-002: skipping " + task_def_arn("untagged:1") + " in us-east-1: "));
  // Not tried again through the second service that runs it.
  EXPECT_EQ(aws->count("ecs", "describe_task_definition"), 3u);

  // A refused listing is the rule's failure.
  aws->on("ecs", "list_services").fails("AccessDeniedException");
  // Unlike the failed reads above, this error leaves scan() instead of turning into a warning.
  EXPECT_THROW(scan(), AwsError);
}

TEST_F(ECSTasksNotUsingGravitonTest, OwnersExemptionsAndParkedServices) {
  struct Case {
    std::string name;
    Json tags;
    bool reported;
    const char* confidence = "HIGH";
    core::OwnershipSignal owner = core::OwnershipSignal::UNOWNED;
  };
  // An owner is recognised by the tag key: an empty team value still gives OWNED, while CreatedBy
  // does not count. An owned service lowers the confidence to MEDIUM. The later exemption date
  // still holds at the scan time and the earlier one has lapsed. The do-not-delete value is also
  // accepted in upper case.
  const std::vector<Case> cases{
      {"untagged", Json::object(), true},
      {"creator-only", {{"CreatedBy", "ci"}}, true},
      {"empty-team", {{"team", ""}}, true, "MEDIUM", core::OwnershipSignal::OWNED},
      {"owner", {{"Owner", "web"}}, true, "MEDIUM", core::OwnershipSignal::OWNED},
      {"exempt", {{"tallymere:exempt", "2099-01-01"}}, false},
      {"lapsed", {{"tallymere:exempt", "2020-01-01"}}, true},
      {"parked", {{"do-not-delete", "TRUE"}}, false},
  };
  std::vector<Service> services;
  for (const Case& c : cases) services.push_back({c.name, c.name + ":1", {}, c.tags});
  // The listing still names this service, but its described record has no ARN to read tags with.
  services.push_back({"no-arn", "no-arn:1", {{"serviceArn", nullptr}}});
  account({{"shop", services}});

  auto found = scan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(found.count(task_def_arn(c.name + ":1")), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const core::Finding& f = *found.at(task_def_arn(c.name + ":1"));
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal, c.owner);
    EXPECT_EQ(f.tags, c.tags);
  }
  const core::Finding& no_arn = *found.at(task_def_arn("no-arn:1"));
  EXPECT_EQ(no_arn.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(aws->count("ecs", "list_tags_for_resource"), cases.size());  // none without an ARN

  // Without a checker nothing is exempt or parked.
  EXPECT_EQ(scan(/*with_checker=*/false).size(), cases.size() + 1);
}

TEST_F(ECSTasksNotUsingGravitonTest, LabelsAFamilyWithItsRevision) {
  // The ARN carries revision 3, which none of the family cases use, so a label shows where it came
  // from: web:7 can only stem from the fields and web:3 only from the ARN.
  const std::string arn = task_def_arn("web:3");
  struct Case {
    Json task_definition;
    std::string label;
  };
  // A revision of 0 or an empty string counts as absent, and the label then stays at the family
  // without borrowing the 3 from the ARN. A revision given as text is accepted.
  const std::vector<Case> cases{
      {{{"family", "web"}, {"revision", 7}}, "web:7"},
      {{{"family", "web"}}, "web"},
      {{{"family", "web"}, {"revision", 0}}, "web"},
      {{{"family", "web"}, {"revision", ""}}, "web"},
      {{{"family", "web"}, {"revision", "9"}}, "web:9"},
      {Json::object(), "web:3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_task_definition_label(c.task_definition, arn), c.label) << c.task_definition;
}

TEST_F(ECSTasksNotUsingGravitonTest, TheFindingAndItsAdvice) {
  account({{"shop", {{"checkout", "checkout:12"}}}});
  task_definition("checkout:12", {{"cpu", "1024"}, {"memory", "2048"}});
  auto found = scan();
  const core::Finding& f = *found.at(task_def_arn("checkout:12"));
  EXPECT_EQ(f.account_id, kAccount);
  EXPECT_EQ(f.resource_type, "ecs:task-definition");
  EXPECT_EQ(f.category, core::Category::MODERNIZATION);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_EQ(f.remediation, std::nullopt);
  EXPECT_EQ(f.scanned_at, "2026-01-22T10:30:00+00:00");
  // Comparing the dumped text fixes the key order and the value types as well: cpu and memory stay
  // strings, as ECS returns them, while lookback_days is a number.
  EXPECT_EQ(f.evidence.dump(),
            R"({"cluster_name":"shop","service_name":"checkout","task_definition_arn":")" +
                task_def_arn("checkout:12") +
                R"(","task_definition":"checkout:12","current_architecture":"X86_64",)"
                R"("recommended_architecture":"ARM64","cpu":"1024","memory":"2048",)"
                R"("estimated_savings_pct":"~20%","compatibility_unknown":true,)"
                R"("impact_scope_reason":"Architecture change from X86_64 to ARM64. Container )"
                R"(images must be rebuilt for ARM.","cost_estimate_quality":"approximate",)"
                R"("lookback_days":0})");

  const core::Remediation fix = rule.stamp_proposal_headers(rule.generate_remediation(f));
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(fix.openops, std::nullopt);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{
                "Verify all container images used by this task definition have ARM64 variants",
                "Test service with an ARM64 task definition revision in a non-production "
                "environment",
                "Rebuild any native compiled dependencies (e.g., C extensions, shared "
                "libraries) for ARM"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 60);
  // Cluster and service come from the evidence and stand in single quotes. The evidence does not
  // hold the previous revision, so the command keeps a placeholder for the operator to fill in.
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{
                "Update the ECS service to use the previous X86_64 task definition revision: aws "
                "ecs update-service --cluster 'shop' --service 'checkout' --task-definition "
                "<previous-revision>"}));
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary,
            "Architecture change on checkout:12. Container images must support ARM64. AWS "
            "reports ~20% cost reduction for equivalent Fargate Graviton tasks.");
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::HIGH);
}

TEST_F(ECSTasksNotUsingGravitonTest, AdviceWithoutACommandWhenANameIsNotSafe) {
  core::Finding f;
  f.rule_id = "AWS-ECS-002";
  f.finding_id = "f-1";
  f.resource_id = task_def_arn("web:1");
  // Shell syntax in the service name and a line break in the task definition are examples of text
  // that must not reach a command or a one-line summary as it is.
  f.evidence = {{"cluster_name", "shop"},
                {"service_name", "api; rm -rf /"},
                {"task_definition", "web:1\n$(x)"}};
  const core::Remediation fix = rule.generate_remediation(f);
  // One step remains, but it is a shell comment that asks for manual work. Calling rfind with
  // position 0 is a prefix test, so the step has to begin with that text.
  ASSERT_EQ(fix.rollback_steps.size(), 1u);
  EXPECT_EQ(fix.rollback_steps[0].rfind("# Manual handling needed for AWS-ECS-002 finding f-1", 0),
            0u);
  EXPECT_EQ(fix.rollback_steps[0].find("update-service"), std::string::npos);
  EXPECT_EQ(fix.risk_summary.find('\n'), std::string::npos);

  // Without the three entries the names read "unknown".
  f.evidence = Json::object();
  // Absent names are not treated like unusable ones: the command is still written, with unknown in
  // both places.
  const core::Remediation plain = rule.generate_remediation(f);
  EXPECT_NE(plain.rollback_steps[0].find("--cluster 'unknown' --service 'unknown'"),
            std::string::npos);
  EXPECT_EQ(plain.risk_summary.rfind("Architecture change on unknown.", 0), 0u);
}

}  // namespace
}  // namespace tallymere::rules::modernization
