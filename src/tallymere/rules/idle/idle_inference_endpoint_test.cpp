/*
 * Runs the SageMaker endpoint rule against a scripted AWS account and checks its findings, the
 * calls it makes and the remediation texts it writes. Each scan test first calls account(), which
 * registers the answers for listing, tags, descriptions and metrics, and then scan(), which
 * returns the findings keyed by endpoint name. Tests that need a failure or an odd entry register
 * a further answer after account(), and rely on the later one winning for the same parameters. The
 * calls recorded on aws show which reads the rule left out. The remediation test needs no account,
 * since it builds its findings by hand.
 */
#include "tallymere/rules/idle/idle_inference_endpoint.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// The defaults describe the baseline of the cost figures: one ml.m5.large comes to 93.44 a month
// in the expectations below.
Json variant(const std::string& name, const std::string& type = "ml.m5.large", int count = 1) {
  return {{"VariantName", name}, {"InstanceType", type}, {"InitialInstanceCount", count}};
}

// Carries neither InstanceType nor InitialInstanceCount, so the rule has to recognise it by
// ServerlessConfig or by the absence of the instance fields.
Json serverless(const std::string& name) {
  return {{"VariantName", name},
          {"ServerlessConfig", {{"MemorySizeInMB", 2048}, {"MaxConcurrency", 5}}}};
}

// One endpoint of the scripted account.
struct Endpoint {
  std::string name;
  // The default initializers let a test case name just the fields that differ from an in-service,
  // untagged endpoint with one instance variant.
  Json variants = Json::array({variant("AllTraffic")});
  // A variant missing here gets an empty datapoint list, while an entry of 0 gives one datapoint
  // with the sum 0. The rule must take both as idle, so the two are kept apart.
  std::map<std::string, double> invocations = {};  // per variant; others have no datapoints
  Json tags = Json::object();
  // Held as Json and not as a string so that a case can set it to null.
  Json status = "InService";
};

class IdleSageMakerEndpointTest : public IdleRuleTest {
 protected:
  // The endpoint comes before the variant. JSON arrays compare in order, so the request check in
  // the first test also fixes this order.
  static Json dimensions(const std::string& endpoint, const std::string& variant) {
    Json dims = dimension("EndpointName", endpoint);
    dims.push_back({{"Name", "VariantName"}, {"Value", variant}});
    return dims;
  }

  // Scripts one chain of answers per endpoint: the listing gives name and ARN, the ARN leads to
  // the tags, the name to the configuration name, and that to the variants whose metrics are then
  // registered.
  void account(const std::vector<Endpoint>& endpoints) {
    for (const Endpoint& e : endpoints) {
      // Tags are looked up by this ARN, while the describe calls go by name, so both must be built
      // from the same e.name.
      const std::string arn = "arn:aws:sagemaker:us-east-1:111122223333:endpoint/" + e.name;
      listed.push_back(
          {{"EndpointName", e.name}, {"EndpointArn", arn}, {"EndpointStatus", e.status}});
      aws->on("sagemaker", "list_tags")
          .when({{"ResourceArn", arn}})
          .returns({{"Tags", tag_list(e.tags)}});
      aws->on("sagemaker", "describe_endpoint")
          .when({{"EndpointName", e.name}})
          .returns({{"EndpointName", e.name}, {"EndpointConfigName", e.name + "-config"}});
      aws->on("sagemaker", "describe_endpoint_config")
          .when({{"EndpointConfigName", e.name + "-config"}})
          .returns({{"ProductionVariants", e.variants}});
      for (const Json& v : e.variants) {
        // A variant without a name falls back to the empty string, which lets a malformed variant
        // be scripted without an exception here.
        const std::string name = v.value("VariantName", "");
        auto sum = e.invocations.find(name);
        metric("Invocations", dimensions(e.name, name),
               sum == e.invocations.end() ? Json::array() : datapoints("Sum", {sum->second}));
      }
    }
    // Registered after the loop because the answer takes the list as filled so far. Entries pushed
    // to listed later need another registration.
    aws->on("sagemaker", "list_endpoints").returns({{"Endpoints", listed}});
  }

  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }

  // Kept as a member and not as a local of account() so that a test can append a hand-made entry
  // and register the listing again.
  Json listed = Json::array();
  IdleSageMakerEndpoint rule;
};

// Puts the whole table into one account and scans once, so a case also shows that its neighbours
// in the listing do not disturb it.
TEST_F(IdleSageMakerEndpointTest, ReportsInServiceEndpointsWhoseVariantsHadNoInvocations) {
  struct Case {
    Endpoint e;
    std::optional<std::string> confidence;  // nullopt: not reported
    // The monthly cost of one ml.m5.large, which most cases use.
    double waste = 93.44;
  };
  // The waste is the sum over variants of price times count. Three of the unlisted type give
  // 280.32 = 3 x 93.44, so an unknown type is priced like ml.m5.large. Two ml.m5.xlarge beside a
  // serverless variant give 373.76 = 2 x 186.88, with nothing added for the serverless one. A
  // count of 0 is kept as 0 and still reported, whereas a missing count is taken as 1.
  const std::vector<Case> cases{
      {{.name = "ep-idle"}, "HIGH"},
      {{.name = "ep-zero-sum", .invocations = {{"AllTraffic", 0}}}, "HIGH"},
      {{.name = "ep-one-call", .invocations = {{"AllTraffic", 1}}}, std::nullopt},
      // A busy variant beside an idle one: the endpoint is in use.
      {{.name = "ep-half-busy",
        .variants = {variant("blue"), variant("green")},
        .invocations = {{"green", 40}}},
       std::nullopt},
      {{.name = "ep-mixed",
        .variants = {variant("small", "ml.t2.medium"), variant("large", "ml.c5.large", 2)}},
       "HIGH",
       221.19},
      {{.name = "ep-unlisted-type", .variants = {variant("v", "ml.inf1.xlarge", 3)}},
       "HIGH",
       280.32},
      {{.name = "ep-no-count", .variants = {{{"VariantName", "v"}}}}, "HIGH"},
      {{.name = "ep-zero-instances", .variants = {variant("v", "ml.m5.xlarge", 0)}}, "HIGH", 0.0},
      // Serverless variants bill per request: they add nothing, and alone give no finding.
      {{.name = "ep-serverless", .variants = {serverless("s1"), serverless("s2")}}, std::nullopt},
      {{.name = "ep-serverless-beside-instances",
        .variants = {serverless("s"), variant("i", "ml.m5.xlarge", 2)}},
       "HIGH",
       373.76},
      {{.name = "ep-team-empty", .tags = {{"Team", ""}}}, "MEDIUM"},
      {{.name = "ep-upper-team", .tags = {{"TEAM", "ml"}}}, "HIGH"},
      {{.name = "ep-exempt", .tags = {{"tallymere:exempt", "2027-01-01"}}}, std::nullopt},
      {{.name = "ep-parked", .tags = {{"backup", "true"}}}, std::nullopt},
      {{.name = "ep-creating", .status = "Creating"}, std::nullopt},
      {{.name = "ep-out-of-service", .status = "OutOfService"}, std::nullopt},
      {{.name = "ep-no-status", .status = nullptr}, std::nullopt},
  };
  std::vector<Endpoint> endpoints;
  for (const auto& c : cases) endpoints.push_back(c.e);
  account(endpoints);
  auto found = scan(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.name);
    // An ASSERT and not an EXPECT: after a mismatch the lookup by name below could throw and hide
    // which case failed.
    ASSERT_EQ(found.count(c.e.name) == 1, c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.e.name);
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    // The key must be spelled "Team" for the endpoint to count as owned. An empty value is enough,
    // as in ep-team-empty, but "TEAM" is not.
    EXPECT_EQ(f.ownership_signal, c.e.tags.contains("Team") ? core::OwnershipSignal::OWNED
                                                            : core::OwnershipSignal::UNOWNED);
    // Compared exactly, so the rule has to deliver the rounded figure, such as 221.19, and not the
    // raw sum.
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // The adjusted figure is nine tenths of the monthly one, for example 84.096 for 93.44. The
    // product may differ in its last bits, hence the tolerant comparison.
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.waste * 0.9);
  }
  // A serverless variant stays in the evidence with a null type and a count of 0, so a reader sees
  // the full set of variants and not just the priced ones.
  EXPECT_EQ(found.at("ep-serverless-beside-instances")->evidence["production_variants"],
            Json::parse(R"([{"variant_name": "s", "instance_type": null, "instance_count": 0},
                            {"variant_name": "i", "instance_type": "ml.m5.xlarge", "instance_count": 2}])"));
  EXPECT_EQ(found.at("ep-no-count")->evidence["production_variants"],
            Json::parse(
                R"([{"variant_name": "v", "instance_type": "ml.m5.large", "instance_count": 1}])"));

  // Endpoints not in service cost no further call; exempt and parked ones no describe or
  // metric read; an endpoint of serverless variants no metric read.
  for (const auto& call : aws->calls()) {
    // These calls are made for the region or the account and not for a single endpoint, so they
    // are left out of the search.
    if (call.operation == "list_endpoints" || call.service == "sts") continue;
    // Searching the serialized parameters finds an endpoint whether a call names it directly, in
    // its ARN, in its configuration name or in a metric dimension.
    const std::string text = call.params.dump();
    for (const char* quiet : {"ep-creating", "ep-out-of-service", "ep-no-status"}) {
      EXPECT_EQ(text.find(quiet), std::string::npos) << call.operation;
    }
    for (const char* quiet : {"ep-exempt", "ep-parked"}) {
      // The exemption and parking marks are tags themselves, so the tag read is the one call these
      // endpoints may cost.
      if (call.operation != "list_tags") {
        EXPECT_EQ(text.find(quiet), std::string::npos);
      }
    }
    if (call.service == "cloudwatch") {
      // The closing quote belongs to the search text. Without it the name would also match
      // ep-serverless-beside-instances, whose metrics are read.
      EXPECT_EQ(text.find("ep-serverless\""), std::string::npos);
    }
  }
  // Both variants of an endpoint are read, each with its endpoint and variant, over 7 days.
  EXPECT_EQ(metric_reads("Invocations"), 14u);
  // The first read belongs to ep-idle, the first endpoint listed. The period of 604800 seconds is
  // 7 x 86400, the whole window, so one datapoint can cover it.
  const Json request = aws->calls("cloudwatch", "get_metric_statistics")[0].params;
  EXPECT_EQ(request["Namespace"], "AWS/SageMaker");
  EXPECT_EQ(request["Dimensions"], dimensions("ep-idle", "AllTraffic"));
  EXPECT_EQ(request["Period"], 604800);
  EXPECT_EQ(request["StartTime"], "2026-01-15T10:30:00+00:00");
  EXPECT_EQ(request["Statistics"], Json::array({"Sum"}));
}

TEST_F(IdleSageMakerEndpointTest, EvidenceNamesTheConfigurationAndTheWindow) {
  // The exemption date lies before the scan time, so the endpoint is reported again and the
  // evidence carries exempt_expired.
  account({{.name = "ep-a", .tags = {{"tallymere:exempt", "2025-06-01"}}}});
  core::ScanOptions opts = options();
  // The threshold of another rule stands beside the right one to show that the setting is looked
  // up by rule id: 14 must win, not 3.
  opts.extras["thresholds"] = {{"AWS-SM-002", {{"lookback_days", 14}}},
                               {"AWS-SM-001", {{"lookback_days", 3}}}};
  const core::FindingPtr f = scan(opts).at("ep-a");
  // Comparing the dumped text fixes the key order and the number kinds too: a total of 0.0 in
  // place of 0 would fail.
  EXPECT_EQ(f->evidence.dump(),
            R"({"endpoint_name":"ep-a","endpoint_arn":"arn:aws:sagemaker:us-east-1:111122223333:)"
            R"(endpoint/ep-a","endpoint_config_name":"ep-a-config","status":"InService",)"
            R"("production_variants":[{"variant_name":"AllTraffic","instance_type":"ml.m5.large",)"
            R"("instance_count":1}],"total_invocations_lookback":0,"lookback_days":14,)"
            R"("impact_scope_reason":"Endpoints serve client inference traffic; deletion breaks )"
            R"(any caller still invoking it even if CloudWatch shows zero invocations",)"
            R"("cost_estimate_quality":"approximate","exempt_expired":true})");
  // 14 x 86400 seconds, so the configured window reaches the metric request as well as the
  // evidence.
  EXPECT_EQ(aws->calls("cloudwatch", "get_metric_statistics")[0].params["Period"], 1209600);
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f->resource_type, "sagemaker:endpoint");
  // The remediation has no access to the scan options. It takes the number of days from the
  // evidence of the finding.
  EXPECT_NE(rule.generate_remediation(*f).openops->find("Zero invocations over last 14 days\n"),
            std::string::npos);
}

TEST_F(IdleSageMakerEndpointTest, ALookbackThatIsNoWholeNumberAboveZeroFailsTheScanAtStart) {
  account({{.name = "ep-a"}});
  // Covers zero, a negative number, a number given as text and a fraction, each of which must be
  // refused and not rounded or converted.
  for (const Json& bad : {Json(0), Json(-7), Json("7"), Json(2.5)}) {
    core::ScanOptions opts = options();
    opts.extras["thresholds"] = {{"AWS-SM-002", {{"lookback_days", bad}}}};
    try {
      scan(opts);
      // Reached only when scan() returns normally. An exception of another type is not caught
      // below and fails the test by itself.
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("AWS-SM-002: threshold 'lookback_days'"),
                std::string::npos);
    }
  }
  // The setting has to be checked before the first request, so not even the account lookup may
  // have been made.
  EXPECT_TRUE(aws->calls().empty());
}

TEST_F(IdleSageMakerEndpointTest, AnEndpointWhoseReadsFailOrWhoseEntryIsMalformedIsPassedOver) {
  account({{.name = "ep-tags-denied"},
           {.name = "ep-describe-denied"},
           {.name = "ep-config-denied"},
           {.name = "ep-metric-denied"},
           {.name = "ep-variant-without-name", .variants = Json::array({Json::object()})},
           // Without a variant there are no invocations to read: nothing says it is idle.
           {.name = "ep-no-variants", .variants = Json::array()},
           {.name = "ep-no-config"},
           {.name = "ep-fine"}});
  // From here on single answers of the account are replaced, which is why these registrations must
  // follow account(). This one leaves out EndpointConfigName.
  aws->on("sagemaker", "describe_endpoint")
      .when({{"EndpointName", "ep-no-config"}})
      .returns({{"EndpointName", "ep-no-config"}});
  aws->on("sagemaker", "list_tags")
      .when({{"ResourceArn", "arn:aws:sagemaker:us-east-1:111122223333:endpoint/ep-tags-denied"}})
      .fails("AccessDeniedException", "not authorized to perform: sagemaker:ListTags");
  aws->on("sagemaker", "describe_endpoint")
      .when({{"EndpointName", "ep-describe-denied"}})
      .fails("AccessDeniedException", "no");
  aws->on("sagemaker", "describe_endpoint_config")
      .when({{"EndpointConfigName", "ep-config-denied-config"}})
      .fails("ValidationException", "Could not find endpoint configuration");
  metric_fails("Invocations", dimensions("ep-metric-denied", "AllTraffic"));
  // This entry has a name but no ARN. It is added to the list that account() filled, and the
  // listing is registered again to include it.
  listed.push_back({{"EndpointName", "ep-no-arn"}, {"EndpointStatus", "InService"}});
  aws->on("sagemaker", "list_endpoints").returns({{"Endpoints", listed}});

  auto found = scan(options());
  // ep-fine comes after the failing endpoints in the listing, so finding it shows that one bad
  // endpoint does not end the scan.
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("ep-fine"));
  for (const char* name :
       {"ep-tags-denied", "ep-describe-denied", "ep-config-denied", "ep-metric-denied",
        "ep-variant-without-name", "ep-no-variants", "ep-no-config", "ep-no-arn"})
    EXPECT_TRUE(warned(std::string("AWS-SM-002: skipping ") + name + " in us-east-1: ")) << name;
}

// Fills the fields the remediation texts draw on and leaves out tags and costs.
core::Finding finding_for(const std::string& name) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = name,
                       .rule_id = "AWS-SM-002",
                       .evidence = {{"lookback_days", 7}}};
}

TEST_F(IdleSageMakerEndpointTest, RemediationDeletesTheEndpointKeepingItsConfiguration) {
  auto fix = rule.generate_remediation(finding_for("churn-model"));
  // The whole script is compared, so its order is fixed too: the status check and the typed YES
  // come before the delete command.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-SM-002: churn-model\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws sagemaker describe-endpoint --endpoint-name 'churn-model' --region "
            "'us-east-1' --query 'EndpointStatus' --output text)\n"
            "if [ \"$STATUS\" != \"InService\" ]; then\n"
            "  echo \"Endpoint churn-model is $STATUS, not InService. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete endpoint churn-model? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker delete-endpoint --endpoint-name 'churn-model' --region 'us-east-1'\n"
            "echo \"Deleted endpoint churn-model. EndpointConfig and Model objects persist and "
            "can redeploy.\"\n");
  // Hyphens of the name become underscores in the resource label, so churn-model gives
  // idle_churn_model.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-SM-002: churn-model\n"
            "removed {\n"
            "  from = aws_sagemaker_endpoint.idle_churn_model\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-churn-model\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle SageMaker endpoint churn-model in us-east-1\n"
            "        Zero invocations over last 7 days\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws sagemaker delete-endpoint --endpoint-name 'churn-model' --region "
            "'us-east-1'\n");
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.estimated_effort_minutes, 15);
  EXPECT_EQ(fix.rollback_steps.size(), 2u);

  // Evidence without the window, or a rule id with a line break, cannot break the texts.
  core::Finding restored = finding_for("churn-model");
  // Stands for a finding whose evidence lacks lookback_days: the text must then show a question
  // mark in place of the number.
  restored.evidence = Json::object();
  restored.rule_id = "AWS-SM-002\nrm -rf /";
  fix = rule.generate_remediation(restored);
  EXPECT_NE(fix.openops->find("Zero invocations over last ? days\n"), std::string::npos);
  // The line break in the rule id must not survive into the header comment, or the rest of the id
  // would start a command line of its own.
  EXPECT_EQ(fix.cli_script->find("\nrm -rf"), std::string::npos);

  // A name with a leading hyphen could be read as an option by the command line tool. The expected
  // answer is a remediation in which none of the three texts contains the delete command.
  fix = rule.generate_remediation(finding_for("-model"));
  EXPECT_FALSE(fix.safe_to_automate);
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_EQ(text->find("delete-endpoint"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tallymere::rules::idle
