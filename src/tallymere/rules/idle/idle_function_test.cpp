/*
 * Runs the AWS-LAMBDA-001 rule against a scripted AWS account and checks its findings, its
 * requests and the remediation it writes. A test describes its functions as Function values,
 * account() turns them into canned listing, tag, metric and concurrency answers, and scan()
 * returns the findings keyed by ARN. Answers have to be scripted before scan() runs; a call
 * scripted again after account() takes precedence over what account() set. Expected ages and
 * windows rest on the fixture's scan time, 2026-01-22T10:30 UTC. The remediation test needs no
 * account, since it starts from a finding built by hand.
 */
#include "tallymere/rules/idle/idle_function.h"

#include <map>

#include "idle_fixture.h"
#include "tallymere/core/evidence_grade.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// The listing, the lookups and the expected texts all build the ARN here, so a finding is found
// under exactly the key the scan gave it.
std::string arn_of(const std::string& name) {
  return "arn:aws:lambda:us-east-1:111122223333:function:" + name;
}

// One function of the scripted account.
struct Function {
  std::string name;
  std::optional<double> invocations = 0;  // the window's Sum; nullopt: no datapoints
  Json tags = Json::object();
  // More than seven months before the scan time, so a case that keeps this default is old enough
  // to reach HIGH.
  Json last_modified = "2025-06-01T08:00:00.000+0000";
  // Left empty, the function has no price: its waste is 0 and it has no adjusted amount.
  std::vector<Json> concurrency = {};  // ProvisionedConcurrencyConfigs, one page
  // Json and not int, so that a case can send null, as fn-default-memory does.
  Json memory = 1024;
};

// GoogleTest builds a new fixture object for each test, so listed starts empty every time.
class IdleLambdaFunctionTest : public IdleRuleTest {
 protected:
  // Adds to listed and then scripts the whole listing in one answer. Tags and concurrency are
  // matched on the function's name, which lets one scan meet different answers for different
  // functions.
  void account(const std::vector<Function>& functions) {
    for (const Function& f : functions) {
      listed.push_back({{"FunctionName", f.name},
                        {"FunctionArn", arn_of(f.name)},
                        {"Runtime", "python3.12"},
                        {"MemorySize", f.memory},
                        {"CodeSize", 2048},
                        {"LastModified", f.last_modified}});
      const Json by_name = {{"FunctionName", f.name}};
      aws->on("lambda", "get_function").when(by_name).returns({{"Tags", f.tags}});
      // CloudWatch may answer with a Sum of 0 or with no datapoint at all. The rule has to read
      // both as no invocations, so nullopt selects the empty array.
      metric("Invocations", dimension("FunctionName", f.name),
             f.invocations ? datapoints("Sum", {*f.invocations}) : Json::array());
      aws->on("lambda", "list_provisioned_concurrency_configs")
          .when(by_name)
          .returns({{"ProvisionedConcurrencyConfigs", f.concurrency}});
    }
    // Comes after the loop so that the answer holds every function. A test that pushes a raw entry
    // into listed later has to script list_functions again.
    aws->on("lambda", "list_functions").returns({{"Functions", listed}});
  }

  Json listed = Json::array();  // the functions of the listing
  // The region has to match the one arn_of() writes into the ARNs.
  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }

  IdleLambdaFunction rule;
};

Json allocated(int units) { return {{"AllocatedProvisionedConcurrentExecutions", units}}; }

// The grade depends on ownership and age. An owner tag counts by its key alone, so the empty
// "Team" still lowers fn-team-empty to MEDIUM, while "TEAM" does not match and leaves HIGH.
TEST_F(IdleLambdaFunctionTest, ReportsFunctionsWithoutInvocationsGradedByOwnerAndAge) {
  struct Case {
    Function f;
    std::optional<std::string> confidence;  // nullopt: not reported
    // Compared exactly, so it must be given as the rule rounds it, to four decimals.
    double waste = 0.0;
  };
  // Waste grows with units times memory in GB, at about 12.042432 per GB unit a month.
  // fn-two-configs has 200 units at 1 GB: 2408.4864. fn-requested-only has 5 at 0.5 GB: 30.1061.
  // fn-default-memory gives neither a count nor a memory size, and its 1.5053 matches one unit at
  // 128 MB.
  const std::vector<Case> cases{
      {{.name = "fn-sum-zero"}, "HIGH"},
      {{.name = "fn-sum-one", .invocations = 1}, std::nullopt},
      {{.name = "fn-no-datapoints", .invocations = std::nullopt}, "HIGH"},
      // Lambda's "+0000" offset parses; twelve days of a 30-day window hold HIGH back.
      {{.name = "fn-recent", .last_modified = "2026-01-10T08:00:00.000+0000"}, "MEDIUM"},
      {{.name = "fn-unparsable-date", .last_modified = "last tuesday"}, "HIGH"},
      {{.name = "fn-team-empty", .tags = {{"Team", ""}}}, "MEDIUM"},
      {{.name = "fn-upper-team", .tags = {{"TEAM", "data"}}}, "HIGH"},
      {{.name = "fn-two-configs", .concurrency = {allocated(100), allocated(100)}},
       "HIGH",
       2408.4864},
      {{.name = "fn-requested-only",
        .concurrency = {{{"RequestedProvisionedConcurrentExecutions", 5}}},
        .memory = 512},
       "HIGH",
       30.1061},
      {{.name = "fn-default-memory", .concurrency = {Json::object()}, .memory = nullptr},
       "HIGH",
       1.5053},
      {{.name = "fn-exempt", .tags = {{"tallymere:exempt", "2027-01-01"}}}, std::nullopt},
      {{.name = "fn-parked", .tags = {{"do-not-delete", "yes"}}}, std::nullopt},
  };
  // All cases share one account and one scan, which the call counts further down depend on.
  std::vector<Function> functions;
  for (const auto& c : cases) functions.push_back(c.f);
  account(functions);
  auto found = scan(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.name);
    // An ASSERT, because at() below would throw for a finding that is missing.
    ASSERT_EQ(found.count(arn_of(c.f.name)) == 1, c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(arn_of(c.f.name));
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    EXPECT_EQ(f.ownership_signal, c.f.tags.contains("Team") ? core::OwnershipSignal::OWNED
                                                            : core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // Only a priced function has a discounted amount.
    if (c.waste > 0) {
      EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.waste * 0.9);
    } else {
      EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);
    }
    EXPECT_EQ(f.evidence.contains("has_provisioned_concurrency"), c.waste > 0);
    // MEDIUM alone does not bring this key: fn-team-empty is MEDIUM through its owner tag and has
    // no downgrade reason.
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.f.name == "fn-recent");
  }
  // A date that does not parse counts as the full 30-day window, so age does not hold the
  // confidence back.
  EXPECT_EQ(found.at(arn_of("fn-unparsable-date"))->evidence["age_days_since_last_modified"], 30.0);

  // One 30-day period per function; concurrency is read only for idle functions.
  const Json request = aws->calls("cloudwatch", "get_metric_statistics")[0].params;
  EXPECT_EQ(request["Namespace"], "AWS/Lambda");
  EXPECT_EQ(request["StartTime"], "2025-12-23T10:30:00+00:00");
  EXPECT_EQ(request["EndTime"], "2026-01-22T10:30:00+00:00");
  // 30 times 86400 seconds, the whole span from StartTime to EndTime.
  EXPECT_EQ(request["Period"], 2592000);
  EXPECT_EQ(request["Statistics"], Json::array({"Sum"}));
  // Counted before the second scan below, which adds reads of its own.
  EXPECT_EQ(metric_reads("Invocations"), cases.size() - 2);  // not the exempt or parked one
  // Of the 12 cases, 9 get this far: the exempt and the parked one leave before the metric is
  // read, fn-sum-one after it.
  EXPECT_EQ(aws->count("lambda", "list_provisioned_concurrency_configs"), cases.size() - 3);

  // Without a checker nothing is skipped for its tags.
  EXPECT_EQ(scan(options(false)).count(arn_of("fn-exempt")), 1u);
}

// Compares the dumped text, so a changed key order or number form fails as well, such as 0.0 for
// the invocation total.
TEST_F(IdleLambdaFunctionTest, EvidenceKeepsTheListingsValuesAndAddsConditionalKeysAtTheEnd) {
  // Meets all three conditions for an extra key: a recent change, a provisioned unit and an
  // exemption that ended on 2025-12-31.
  account({{.name = "fn-full",
            .tags = {{"tallymere:exempt", "2025-12-31"}},
            .last_modified = "2026-01-10T08:00:00.000+0000",
            .concurrency = {allocated(1)}}});
  const core::FindingPtr f = scan(options()).at(arn_of("fn-full"));
  // From January 10, 08:00 to the scan is 12 days and 2.5 hours, or 12.104 days. That gives the
  // age 12.1 and, over 30 days, the ratio 0.403 expected below.
  const std::string reason =
      core::assess_resource_age(base::DateTime::utc(2026, 1, 10, 8), scan_time, 30).reason;
  EXPECT_EQ(f->evidence.dump(),
            R"({"function_name":"fn-full","function_arn":")" + arn_of("fn-full") +
                R"(","runtime":"python3.12","memory_mb":1024,"code_size_bytes":2048,)"
                R"("last_modified":"2026-01-10T08:00:00.000+0000","total_invocations_30d":0,)"
                R"("age_days_since_last_modified":12.1,"age_coverage_ratio":0.403,)"
                R"("age_coverage_sufficient":false,"lookback_days":30,"impact_scope_reason":)"
                R"("Function has not been invoked in 30+ days; likely safe to delete but verify )"
                R"(no scheduled triggers","cost_estimate_quality":"approximate",)"
                R"("confidence_downgrade_reason":")" +
                reason + R"(","has_provisioned_concurrency":true,"exempt_expired":true})");
  EXPECT_EQ(f->estimated_monthly_waste_usd, 12.0424);
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f->resource_type, "lambda:function");
  EXPECT_EQ(f->tags, Json({{"tallymere:exempt", "2025-12-31"}}));
}

// The pages hold 2 and 3 units. Reading only the first would give 24.0849 instead of 60.2122.
TEST_F(IdleLambdaFunctionTest, EveryPageOfConcurrencyConfigurationsCounts) {
  account({{.name = "fn-paged"}});
  aws->paginator("lambda", "list_provisioned_concurrency_configs",
                 {.input_tokens = {"Marker"},
                  .output_tokens = {"NextMarker"},
                  .limit_key = "MaxItems",
                  .result_keys = {"ProvisionedConcurrencyConfigs"},
                  .more_results = std::nullopt});
  aws->on("lambda", "list_provisioned_concurrency_configs")
      .pages({{{"ProvisionedConcurrencyConfigs", {allocated(2)}}},
              {{"ProvisionedConcurrencyConfigs", {allocated(3)}}}});
  EXPECT_EQ(scan(options()).at(arn_of("fn-paged"))->estimated_monthly_waste_usd, 60.2122);
}

// Each broken function fails at a different read, and fn-fine is listed after four of them, so its
// finding shows that one failure does not end the scan.
TEST_F(IdleLambdaFunctionTest, AFunctionWhoseReadsFailOrWhoseEntryIsMalformedIsPassedOver) {
  account({{.name = "fn-tags-denied"},
           {.name = "fn-metric-denied"},
           {.name = "fn-concurrency-denied"},
           {.name = "fn-bad-tags"},
           {.name = "fn-fine"}});
  aws->on("lambda", "get_function")
      .when({{"FunctionName", "fn-tags-denied"}})
      .fails("AccessDeniedException", "not authorized to perform: lambda:GetFunction");
  // A tag value has to be text, so the number 7 makes the whole tag map unusable.
  aws->on("lambda", "get_function")
      .when({{"FunctionName", "fn-bad-tags"}})
      .returns({{"Tags", {{"Owner", 7}}}});
  metric_fails("Invocations", dimension("FunctionName", "fn-metric-denied"));
  aws->on("lambda", "list_provisioned_concurrency_configs")
      .when({{"FunctionName", "fn-concurrency-denied"}})
      .fails("AccessDeniedException", "no");
  listed.push_back({{"FunctionName", "fn-no-arn"}});
  aws->on("lambda", "list_functions").returns({{"Functions", listed}});

  auto found = scan(options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count(arn_of("fn-fine")));
  // Only the start of the message is checked, because the cause that follows differs from one
  // failure to the next.
  for (const char* name :
       {"fn-tags-denied", "fn-metric-denied", "fn-concurrency-denied", "fn-bad-tags"})
    EXPECT_TRUE(warned(std::string("AWS-LAMBDA-001: skipping ") + name + " in us-east-1: "))
        << name;
  EXPECT_TRUE(warned("AWS-LAMBDA-001: skipping fn-no-arn in us-east-1: field \"FunctionArn\""));
}

// The name is in the evidence and the ARN in resource_id, so the output shows which of the two the
// remediation used.
core::Finding finding_for(const std::string& name) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = arn_of(name),
                       .rule_id = "AWS-LAMBDA-001",
                       .evidence = {{"function_name", name}}};
}

TEST_F(IdleLambdaFunctionTest, RemediationDeletesTheFunctionAfterATypedYes) {
  auto fix = rule.generate_remediation(finding_for("my-func"));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-LAMBDA-001: my-func\n"
            "set -euo pipefail\n"
            "\n"
            "read -p \"Delete Lambda function my-func? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws lambda delete-function --function-name 'my-func' --region 'us-east-1'\n"
            "echo \"Deleted Lambda function my-func\"\n");
  // A Terraform label takes underscores, so my-func becomes idle_my_func, while the import id
  // keeps the real name.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-LAMBDA-001: my-func\n"
            "# Import the function into state before destroying:\n"
            "# terraform import aws_lambda_function.idle_my_func my-func\n"
            "removed {\n"
            "  from = aws_lambda_function.idle_my_func\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-my-func\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle Lambda function my-func in us-east-1\n"
            "        Zero invocations in last 30 days\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws lambda delete-function --function-name 'my-func' --region "
            "'us-east-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_FALSE(fix.reversible);
  EXPECT_EQ(fix.estimated_effort_minutes, 20);
  EXPECT_EQ(fix.preconditions.size(), 3u);
  EXPECT_EQ(fix.risk_summary,
            "Function deletion is permanent. Verify no scheduled triggers or API integrations.");

  // Without the name in the evidence the ARN is used; it survives sanitising whole.
  core::Finding by_arn = finding_for("ignored");
  // Takes function_name away and leaves resource_id as the only source of a name.
  by_arn.evidence = Json::object();
  EXPECT_NE(rule.generate_remediation(by_arn).cli_script->find("--function-name '" +
                                                               arn_of("ignored") + "'"),
            std::string::npos);

  // A name that sanitising changes gives advice only.
  fix = rule.generate_remediation(finding_for("fn$(reboot)"));
  // A shell would run $(reboot) inside the double-quoted prompt, so the name cannot be used as it
  // is. The changed name would address a different function, hence no output may carry a delete
  // command.
  EXPECT_FALSE(fix.safe_to_automate);
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_EQ(text->find("delete-function"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tallymere::rules::idle
