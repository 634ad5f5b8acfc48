/*
 * Runs the rule against stubbed Lambda answers and checks which functions are reported, with what
 * evidence, and which warnings are logged. The fixture builds function records and registers the
 * listing and tag answers; its `scan` then returns the findings in a map that the tests look up by
 * function ARN. Stubs must be in place before `scan`, and a test may replace one and scan again.
 * The last test goes on from a finding to the remediation generated from its evidence.
 */
#include "tallymere/rules/modernization/arm_function_adoption.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::modernization {
namespace {

using namespace testing;

std::string function_arn(const std::string& name) {
  return "arn:aws:lambda:us-east-1:111122223333:function:" + name;
}

class LambdaGravitonAdoptionTest : public RuleTest {
 protected:
  // A Zip function on x86_64 running python3.12, unless `fields` says otherwise (null removes a
  // field); ListTags answers `tags`.
  static Json function(const std::string& name, const Json& fields = Json::object()) {
    Json record = {{"FunctionName", name},
                   {"FunctionArn", function_arn(name)},
                   {"Runtime", "python3.12"},
                   {"PackageType", "Zip"},
                   {"Architectures", {"x86_64"}}};
    // Merge patch replaces an array as a whole and deletes a member whose patch value is null, so
    // an "Architectures" of ["arm64"] leaves only arm64, and a null "Runtime" removes the runtime.
    record.merge_patch(fields);
    return record;
  }
  // Gives every function with an ARN an empty tag answer. Tests that need other tags call
  // `tags_of` after this, relying on the later registration for the same ARN to win.
  void account(const Json& functions) {
    aws->on("lambda", "list_functions").returns({{"Functions", functions}});
    for (const Json& f : functions)
      if (f.contains("FunctionArn")) tags_of(f["FunctionName"], Json::object());
  }
  void tags_of(const std::string& name, const Json& tags) {
    aws->on("lambda", "list_tags")
        .when({{"Resource", function_arn(name)}})
        .returns({{"Tags", tags}});
  }
  std::map<std::string, core::FindingPtr> scan(bool with_checker = true) {
    return scan_by_id(rule, "us-east-1", options(with_checker));
  }
  bool reported(const std::map<std::string, core::FindingPtr>& found, const std::string& name) {
    return found.count(function_arn(name)) == 1;
  }

  LambdaGravitonAdoption rule;
};

// The rejected names probe the edges of the prefix match: "provided" is shorter than
// "provided.al2", "nodejs16.x" and "java8.al2" share only a beginning with accepted names,
// "PYTHON3.12" differs in case, and the empty name matches no prefix.
TEST_F(LambdaGravitonAdoptionTest, RuntimesOfferedOnArm64) {
  const std::vector<std::pair<std::string, bool>> runtimes{
      {"python3.12", true},  {"nodejs18.x", true},   {"nodejs20.x", true},
      {"nodejs22.x", true},  {"java11", true},       {"java17", true},
      {"java21", true},      {"dotnet6", true},      {"dotnet8", true},
      {"ruby3.2", true},     {"provided.al2", true}, {"provided.al2023", true},
      {"nodejs16.x", false}, {"java8", false},       {"java8.al2", false},
      {"go1.x", false},      {"provided", false},    {"PYTHON3.12", false},
      {"", false},
  };
  Json functions = Json::array();
  for (const auto& [runtime, expected] : runtimes)
    functions.push_back(function("fn-" + runtime, {{"Runtime", runtime}}));
  // Null removes the member, so this record has no runtime at all, unlike the "fn-" record whose
  // runtime is empty text.
  functions.push_back(function("no-runtime", {{"Runtime", nullptr}}));
  account(functions);

  auto found = scan();
  for (const auto& [runtime, expected] : runtimes)
    EXPECT_EQ(reported(found, "fn-" + runtime), expected) << runtime;
  EXPECT_FALSE(reported(found, "no-runtime"));
  EXPECT_EQ(found.at(function_arn("fn-java21"))->evidence["runtime"], "java21");
}

TEST_F(LambdaGravitonAdoptionTest, PackagesAndArchitectures) {
  // The "image", "arm", "both" and "empty-architectures" records are turned down as not
  // applicable, while "architecture-text" and "no-arn" are malformed and should be skipped with a
  // warning.
  account({function("zip"), function("no-package-type", {{"PackageType", nullptr}}),
           function("image", {{"PackageType", "Image"}}),
           function("no-architectures", {{"Architectures", nullptr}}),
           function("arm", {{"Architectures", {"arm64"}}}),
           function("both", {{"Architectures", {"x86_64", "arm64"}}}),
           function("empty-architectures", {{"Architectures", Json::array()}}),
           function("architecture-text", {{"Architectures", "x86_64"}}),
           function("no-arn", {{"FunctionArn", nullptr}})});
  // An "Architectures" member that is null is a malformed record, unlike a missing one.
  Json functions = Json::array({function("null-architectures")});
  // Assigned directly because a null given to `function` would delete the member.
  functions[0]["Architectures"] = nullptr;
  tags_of("null-architectures", Json::object());

  auto found = scan();
  std::set<std::string> names;
  for (const auto& [id, f] : found) names.insert(f->evidence["function_name"]);
  // These three names also explain the tag call count below: the other six records return or throw
  // before their tags are looked up.
  EXPECT_EQ(names, (std::set<std::string>{"zip", "no-package-type", "no-architectures"}));
  EXPECT_EQ(found.at(function_arn("no-package-type"))->evidence["package_type"], "Zip");
  EXPECT_TRUE(warned("AWS-LAMBDA-003: skipping " + function_arn("architecture-text") +
                     " in us-east-1: field \"Architectures\" is not a list"));
  EXPECT_TRUE(warned("AWS-LAMBDA-003: skipping a resource without FunctionArn in us-east-1: "));
  // Only a function that could move costs a tag call.
  EXPECT_EQ(aws->count("lambda", "list_tags"), 3u);

  // Replaces the listing with the one record whose member is present but null. That is not a list,
  // so the scan yields a warning and no finding.
  aws->on("lambda", "list_functions").returns({{"Functions", functions}});
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(warned("AWS-LAMBDA-003: skipping " + function_arn("null-architectures")));
}

TEST_F(LambdaGravitonAdoptionTest, TagsOwnersAndExemptions) {
  // The defaults describe a function without an owner key: HIGH confidence and UNOWNED. A case
  // states the last two fields only when its tags change them.
  struct Case {
    std::string name;
    Json tags;
    bool reported;
    const char* confidence = "HIGH";
    core::OwnershipSignal owner = core::OwnershipSignal::UNOWNED;
  };
  // "empty-owner" is OWNED although its value is empty, since this rule judges by the key.
  // "tallymere:parked" neither exempts a function nor marks an owner.
  const std::vector<Case> cases{
      {"untagged", Json::object(), true},
      {"empty-owner", {{"Owner", ""}}, true, "MEDIUM", core::OwnershipSignal::OWNED},
      {"team", {{"team", "data"}}, true, "MEDIUM", core::OwnershipSignal::OWNED},
      {"exempt", {{"tallymere:exempt", "2099-12-31"}}, false},
      {"parked", {{"tallymere:parked", "true"}}, true},
  };
  Json functions = Json::array();
  for (const Case& c : cases) functions.push_back(function(c.name));
  // Tags the listing already carries are used without a call.
  functions.push_back(function("listed-tags", {{"Tags", {{"Team", "web"}}}}));
  functions.push_back(function("tags-denied"));
  account(functions);
  // Must follow `account`, which has just registered empty tags for these same functions.
  for (const Case& c : cases) tags_of(c.name, c.tags);
  aws->on("lambda", "list_tags")
      .when({{"Resource", function_arn("tags-denied")}})
      .fails("AccessDeniedException", "no lambda:ListTags");

  auto found = scan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(reported(found, c.name), c.reported);
    if (!c.reported) continue;
    const core::Finding& f = *found.at(function_arn(c.name));
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.ownership_signal, c.owner);
    EXPECT_EQ(f.tags, c.tags);
  }
  EXPECT_EQ(found.at(function_arn("listed-tags"))->ownership_signal, core::OwnershipSignal::OWNED);
  // Six calls: five for the cases, one for "tags-denied" and none for "listed-tags". The exempt
  // case counts too, since its tags must be fetched before it can be judged.
  EXPECT_EQ(aws->calls("lambda", "list_tags").size(), cases.size() + 1);
  EXPECT_FALSE(reported(found, "tags-denied"));
  EXPECT_TRUE(warned("AWS-LAMBDA-003: skipping " + function_arn("tags-denied") +
                     " in us-east-1: An error occurred (AccessDeniedException)"));

  // Without a checker nothing is exempt.
  EXPECT_TRUE(reported(scan(/*with_checker=*/false), "exempt"));
  // A refused listing is the rule's failure.
  aws->on("lambda", "list_functions").fails("AccessDeniedException");
  // The failure arises while pages are fetched, outside the evaluation of single records, so it is
  // not reduced to a skipped function.
  EXPECT_THROW(scan(), AwsError);
}

TEST_F(LambdaGravitonAdoptionTest, TheFindingAndItsAdvice) {
  // The array is spelled out because braces around a single Json value may copy it instead of
  // wrapping it.
  account(Json::array({function("resize")}));
  const auto found = scan();
  const core::Finding& f = *found.at(function_arn("resize"));
  EXPECT_EQ(f.account_id, kAccount);
  EXPECT_EQ(f.resource_type, "lambda:function");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.remediation, std::nullopt);
  EXPECT_EQ(f.scanned_at, "2026-01-22T10:30:00+00:00");
  // Compared as text, so the order of the evidence members counts as well as their values.
  EXPECT_EQ(f.evidence.dump(),
            R"({"function_name":"resize","function_arn":")" + function_arn("resize") +
                R"(","runtime":"python3.12","current_architecture":"x86_64",)"
                R"("recommended_architecture":"arm64","estimated_savings_pct":"up to 20%",)"
                R"("package_type":"Zip","compatibility_unknown":true,"impact_scope_reason":)"
                R"("Architecture change from x86_64 to arm64. Native compiled dependencies )"
                R"(must be rebuilt for ARM. Requires testing.","cost_estimate_quality":)"
                R"("approximate","lookback_days":0})");

  // No script is proposed, so stamping headers must leave all three script fields empty.
  const core::Remediation fix = rule.stamp_proposal_headers(rule.generate_remediation(f));
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(fix.openops, std::nullopt);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Verify all Lambda layers are available for arm64",
                                      "Test function with arm64 architecture in non-production",
                                      "Rebuild any native compiled dependencies for ARM"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{
                "Update function configuration to set Architectures back to x86_64: aws lambda "
                "update-function-configuration --function-name 'resize' --architectures "
                "x86_64"}));
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary,
            "Architecture change. Native dependencies must support ARM. AWS reports ~20% cost "
            "improvement.");
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "eu-west-1"),
            core::BlastRadiusLevel::HIGH);

  core::Finding unsafe = f;
  // A command would read a name with a leading dash as an option, so the whole step is expected to
  // give way to manual handling. `rfind` at position 0 tests for a prefix.
  unsafe.evidence["function_name"] = "-f";
  EXPECT_EQ(rule.generate_remediation(unsafe).rollback_steps[0].rfind("# Manual handling", 0), 0u);
  unsafe.evidence = Json::object();
  EXPECT_NE(rule.generate_remediation(unsafe).rollback_steps[0].find("--function-name 'unknown'"),
            std::string::npos);
}

}  // namespace
}  // namespace tallymere::rules::modernization
