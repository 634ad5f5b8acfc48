/*
 * Drives the Studio app rule against scripted AWS answers and checks which apps become findings,
 * how they are graded and priced, and what deletion text is written for them. The fixture scripts
 * a general describe_app answer; a test builds listing entries with app(), hands them over with
 * listed(), and scans through by_name(), which returns the findings keyed by app name. Tests that
 * need another instance type or a failure script describe_app for a single name. The remediation
 * test runs no scan and feeds hand-made evidence straight to the rule.
 */
#include "tallymere/rules/orphaned/stale_studio_app.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

class StaleSageMakerStudioAppTest : public RuleTest {
 protected:
  StaleSageMakerStudioAppTest() {
    // The general description lets an app without its own script reach pricing; ml.t3.large is the
    // type behind the 73.0 a month expected in the first test.
    model_paginators("sagemaker", {"list_apps"});
    aws->on("sagemaker", "describe_app")
        .returns({{"ResourceSpec", {{"InstanceType", "ml.t3.large"}}}});
  }

  // An app in service of user profile "analyst-1" in domain d-abc123, created `hours` before
  // the scan, with more listing fields merged in (null removes one).
  Json app(const std::string& name, double hours, const Json& fields = {}) const {
    // days_before_scan takes days, hence the division: 30 hours become 1.25 days, which is
    // 2026-01-21T04:30 for a scan at 2026-01-22T10:30 UTC.
    Json entry = {{"DomainId", "d-abc123"},     {"UserProfileName", "analyst-1"},
                  {"AppType", "JupyterServer"}, {"AppName", name},
                  {"Status", "InService"},      {"CreationTime", days_before_scan(hours / 24)}};
    // The default argument is a null Json, and merge_patch with a patch that is no object replaces
    // the whole target, so without this check a plain app() would come back as null.
    if (fields.is_object()) entry.merge_patch(fields);
    return entry;
  }
  // A later call takes the place of the earlier listing, which lets one test run many scans in a
  // loop.
  void listed(const Json& apps) { aws->on("sagemaker", "list_apps").returns({{"Apps", apps}}); }
  std::map<std::string, core::FindingPtr> by_name(const core::ScanOptions& opts) {
    std::map<std::string, core::FindingPtr> found;
    // Findings that share an app name overwrite each other in the map, so the apps of one listing
    // need distinct names, and duplicates would not show in its size.
    for (auto& f : rule.scan(session, "us-east-1", "acme", opts))
      found[f->evidence["app_name"]] = f;
    return found;
  }
  // The threshold is passed on as raw Json so that a test can also send zero, a negative number or
  // text.
  core::ScanOptions with_stale_hours(const Json& hours) const {
    core::ScanOptions opts = options();
    opts.extras["thresholds"] = {{"AWS-SM-003", {{"stale_hours", hours}}}};
    return opts;
  }

  StaleSageMakerStudioApp rule;
};

// Each app that is left out fails a single gate: its type, its status or its missing creation
// time. The type is compared with case, so "jupyterserver" does not count. The app with an
// exemption tag is still reported, because this rule reads no tags.
TEST_F(StaleSageMakerStudioAppTest, BillableAppsInServiceForTheThreshold) {
  listed(
      {app("jupyter", 30), app("kernel", 30, {{"AppType", "KernelGateway"}}),
       app("lab", 30, {{"AppType", "JupyterLab"}}), app("editor", 30, {{"AppType", "CodeEditor"}}),
       app("lower-case", 30, {{"AppType", "jupyterserver"}}),
       app("rstudio", 30, {{"AppType", "RStudioServerPro"}}),
       app("pending", 30, {{"Status", "Pending"}}), app("failed", 30, {{"Status", "Failed"}}),
       app("deleting", 30, {{"Status", "Deleting"}}), app("deleted", 30, {{"Status", "Deleted"}}),
       app("no-time", 30, {{"CreationTime", nullptr}}),
       app("exempt", 30, {{"Tags", tag_list({{"tallymere:exempt", "2027-01-01"}})}})});
  auto found = by_name(options());
  std::set<std::string> names;
  for (const auto& [name, f] : found) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"jupyter", "kernel", "lab", "editor", "exempt"}));
  // Only apps past every gate are described.
  EXPECT_EQ(aws->count("sagemaker", "describe_app"), 5u);

  const core::Finding& f = *found.at("jupyter");
  // The id joins domain, owner, type and name, so apps with equal names under different owners
  // stay apart.
  EXPECT_EQ(f.resource_id, "d-abc123/analyst-1/JupyterServer/jupyter");
  // Comparing the dumped text pins the order of the keys and the form of the numbers too: the
  // hours are a fraction (30.0), the default threshold a whole number (24).
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"app_type":"JupyterServer","app_name":"jupyter","domain_id":"d-abc123",)"
      R"("user_profile_or_space":"analyst-1","instance_type":"ml.t3.large","hours_running":30.0,)"
      R"("stale_hours_threshold":24,"creation_time":"2026-01-21T04:30:00+00:00","lookback_days":0,)"
      R"("impact_scope_reason":"Deleting a running app closes the user's notebook session; )"
      R"(unsaved work in the kernel is lost but persistent files remain",)"
      R"("cost_estimate_quality":"approximate","owner_kind":"user_profile"})");
  // The amount stands for a whole month at the instance price, not for the 30 hours the app has
  // run; the adjusted figure below is nine tenths of it.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 73.0);
  EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, 65.7);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.tags, Json::object());
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  // Equality of the whole request also proves that no SpaceName is sent along for an app that
  // belongs to a user profile.
  EXPECT_EQ(
      aws->calls("sagemaker", "describe_app")[0].params,
      Json::parse(R"({"DomainId": "d-abc123", "AppType": "JupyterServer", "AppName": "jupyter",
                            "UserProfileName": "analyst-1"})"));
}

// The grade depends on the threshold and not on the hours alone: 60 hours are HIGH over 24 but
// MEDIUM over 48. An app exactly at the threshold is reported, as the 24.0 row shows against 23.9.
TEST_F(StaleSageMakerStudioAppTest, ConfidenceFromHoursOverTheThreshold) {
  struct Case {
    double hours;
    Json stale_hours;        // null: the default
    const char* confidence;  // nullptr: no finding
  };
  const std::vector<Case> cases{
      {23.9, nullptr, nullptr}, {24.0, nullptr, "LOW"}, {25, nullptr, "LOW"},
      {40, nullptr, "MEDIUM"},  {60, nullptr, "HIGH"},  {500, nullptr, "HIGH"},
      {30, 48, nullptr},        {50, 48, "LOW"},        {60, 48, "MEDIUM"},
      {120, 48, "HIGH"},        {13, 12.5, "LOW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hours) + " h over " + c.stale_hours.dump());
    // Json::array keeps the single app inside a list; a bare brace list around one Json value can
    // be taken as a copy of that value.
    listed(Json::array({app("app", c.hours)}));
    auto found = by_name(c.stale_hours.is_null() ? options() : with_stale_hours(c.stale_hours));
    ASSERT_EQ(found.size(), c.confidence ? 1u : 0u);
    if (!c.confidence) continue;
    EXPECT_EQ(found.at("app")->confidence.value(), c.confidence);
    // The evidence repeats the threshold in force, fractions included, so 12.5 is not rounded.
    EXPECT_EQ(found.at("app")->evidence["stale_hours_threshold"],
              c.stale_hours.is_null() ? Json(24) : c.stale_hours);
  }
  // A threshold that is no number above 0 fails the scan before any call.
  aws->clear_calls();
  // The record of calls was emptied just before, so the check after the loop speaks for these
  // scans alone. The text "48" is refused and not converted to a number.
  for (const Json& bad : {Json(0), Json(-5), Json("48")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(by_name(with_stale_hours(bad)), ValueError);
  }
  EXPECT_TRUE(aws->calls().empty());
}

TEST_F(StaleSageMakerStudioAppTest, PricedByInstanceType) {
  listed({app("small", 30), app("gpu", 30), app("odd", 30), app("unspecified", 30),
          app("server", 30), app("described-denied", 30)});
  // An answer tied to an AppName wins over the general one from the fixture, so each app here gets
  // its own instance type.
  auto describe = [&](const std::string& name) -> fake::Script& {
    return aws->on("sagemaker", "describe_app").when({{"AppName", name}});
  };
  describe("small").returns({{"ResourceSpec", {{"InstanceType", "ml.t3.medium"}}}});
  describe("gpu").returns({{"ResourceSpec", {{"InstanceType", "ml.p3.2xlarge"}}}});
  describe("odd").returns({{"ResourceSpec", {{"InstanceType", "ml.r5.large"}}}});
  // This answer has no ResourceSpec. The rule then falls back to ml.t3.medium, both for the price
  // and for the type named in the evidence.
  describe("unspecified").returns({{"AppName", "unspecified"}});
  describe("server").returns({{"ResourceSpec", {{"InstanceType", "system"}}}});
  describe("described-denied").fails("AccessDeniedException", "denied");
  // With these options the findings carry an estimate but no adjusted amount, which the loop below
  // checks as nullopt.
  auto found = by_name(options(true, false));
  struct Case {
    const char* name;
    const char* instance;
    double monthly;
  };
  for (const Case& c : std::vector<Case>{{"small", "ml.t3.medium", 36.5},
                                         {"gpu", "ml.p3.2xlarge", 2792.25},
                                         {"odd", "ml.r5.large", 83.95},
                                         {"unspecified", "ml.t3.medium", 36.5}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found.at(c.name)->evidence["instance_type"], c.instance);
    EXPECT_EQ(found.at(c.name)->estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(found.at(c.name)->adjusted_monthly_waste_usd, std::nullopt);
  }
  // A server app bills no compute; an app whose description cannot be read is passed over.
  EXPECT_FALSE(found.count("server"));
  EXPECT_FALSE(found.count("described-denied"));
  // The expected text ends before the error itself, so the check does not depend on how the
  // failure is worded.
  EXPECT_TRUE(warned("AWS-SM-003: skipping described-denied in us-east-1: "));
  // The "system" instance is dropped quietly, which separates an app that costs nothing from one
  // that could not be read.
  EXPECT_FALSE(warned("skipping server"));
}

// An empty profile name counts as absent, so the space becomes the owner. Times with "Z" and times
// without an offset are both read as UTC; text that is no time skips the app with a warning.
TEST_F(StaleSageMakerStudioAppTest, AppsOfProfilesAndSpacesAndTheirTimes) {
  listed({app("of-space", 30, {{"UserProfileName", ""}, {"SpaceName", "team-space"}}),
          app("of-nobody", 30, {{"UserProfileName", nullptr}}),
          app("zulu", 30, {{"CreationTime", "2026-01-20T10:30:00Z"}}),
          app("naive", 30, {{"CreationTime", "2026-01-20T10:30:00"}}),
          app("bad-time", 30, {{"CreationTime", "Tuesday"}})});
  auto found = by_name(options());
  // A space name takes the same place in the id as a profile name, so only owner_kind in the
  // evidence tells the two apart.
  EXPECT_EQ(found.at("of-space")->resource_id, "d-abc123/team-space/JupyterServer/of-space");
  EXPECT_EQ(found.at("of-space")->evidence["owner_kind"], "space");
  // With neither owner the middle part stays empty, which leaves two slashes in a row, and the app
  // is still reported.
  EXPECT_EQ(found.at("of-nobody")->resource_id, "d-abc123//JupyterServer/of-nobody");
  EXPECT_EQ(found.at("zulu")->evidence["creation_time"], "2026-01-20T10:30:00+00:00");
  // From 2026-01-20T10:30 to the scan at 2026-01-22T10:30 is exactly 48 hours, which holds only if
  // the time is taken as UTC.
  EXPECT_EQ(found.at("naive")->evidence["hours_running"], 48.0);
  EXPECT_FALSE(found.count("bad-time"));
  EXPECT_TRUE(warned("AWS-SM-003: skipping bad-time in us-east-1: "));
  const auto described = aws->calls("sagemaker", "describe_app");
  // Descriptions follow the order of the listing: index 0 is "of-space" and index 1 is
  // "of-nobody", which is asked for under an empty space name.
  EXPECT_EQ(described[0].params["SpaceName"], "team-space");
  EXPECT_FALSE(described[0].params.contains("UserProfileName"));
  EXPECT_EQ(described[1].params["SpaceName"], "");
}

// The resource id stays the same whatever the evidence, so any change in the result comes from the
// evidence a test passes in.
core::Finding finding_for(const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .region = "us-east-1",
                       .resource_id = "d-abc123/analyst-1/JupyterServer/default",
                       .rule_id = "AWS-SM-003",
                       .evidence = evidence,
                       .finding_id = "f-0202"};
}

TEST_F(StaleSageMakerStudioAppTest, RemediationDeletesTheAppOfItsOwner) {
  Json evidence = {{"app_type", "JupyterServer"}, {"app_name", "default"},
                   {"domain_id", "d-abc123"},     {"user_profile_or_space", "analyst-1"},
                   {"hours_running", 30.5},       {"owner_kind", "user_profile"}};
  auto fix = rule.generate_remediation(finding_for(evidence));
  // Any answer but an exact YES leaves with status 0 before the delete. Because of "set -e", a
  // read that meets the end of input also stops the script there.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-SM-003: default\n"
            "set -euo pipefail\n"
            "\n"
            "read -p \"Delete SageMaker Studio app default (JupyterServer)? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker delete-app --domain-id 'd-abc123' --user-profile-name 'analyst-1' "
            "--app-type 'JupyterServer' --app-name 'default' --region 'us-east-1'\n"
            "echo \"Delete requested for default. User will need to relaunch to resume work.\"\n");
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-SM-003: default\n"
            "# SageMaker Studio apps are ephemeral session resources and typically\n"
            "# not managed in Terraform. Prefer the AWS CLI for cleanup.\n");
  EXPECT_EQ(*fix.openops,
            "name: remediate-default\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Stale SageMaker Studio app default (JupyterServer) in us-east-1\n"
            "        Running for 30.5 hours\n"
            "  - approve:\n"
            "      timeout: 24h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws sagemaker delete-app --domain-id 'd-abc123' --user-profile-name "
            "'analyst-1' --app-type 'JupyterServer' --app-name 'default' --region 'us-east-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);

  // The owner's name is unchanged, so the switch to --space-name shows that the flag comes from
  // owner_kind. The whole number 48 is still printed as 48.0.
  evidence["owner_kind"] = "space";
  evidence["hours_running"] = 48;
  fix = rule.generate_remediation(finding_for(evidence));
  EXPECT_NE(fix.cli_script->find("--domain-id 'd-abc123' --space-name 'analyst-1' "),
            std::string::npos);
  EXPECT_NE(fix.openops->find("Running for 48.0 hours\n"), std::string::npos);
  evidence.erase("hours_running");
  EXPECT_NE(rule.generate_remediation(finding_for(evidence)).openops->find("Running for ? hours\n"),
            std::string::npos);

  // No owner, an owner of unknown kind or a name sanitising changes: advice only.
  struct Case {
    const char* key;
    // A null value here means that the key is removed from the evidence, not that it is set to
    // null.
    Json value;
    const char* reason;
  };
  // An empty owner gets the same reason as unusual characters, while a missing owner_kind has a
  // reason of its own, since either flag could be the right one.
  for (const Case& c : std::vector<Case>{
           {"user_profile_or_space", "", "an identifier holds characters that are not safe"},
           {"owner_kind", nullptr, "the finding does not say whether a user profile or a space"},
           {"app_name", "my app;reboot", "an identifier holds characters that are not safe"}}) {
    SCOPED_TRACE(c.key);
    // Each case starts from a fresh copy, so exactly one key differs from evidence that gave a
    // full script above.
    Json changed = evidence;
    if (c.value.is_null())
      changed.erase(c.key);
    else
      changed[c.key] = c.value;
    fix = rule.generate_remediation(finding_for(changed));
    // rfind with position 0 returns 0 only when the text starts with the phrase, so the advice has
    // to open the script.
    EXPECT_EQ(fix.cli_script->rfind("# Manual handling needed for AWS-SM-003 finding f-0202", 0),
              0u);
    EXPECT_NE(fix.cli_script->find(c.reason), std::string::npos) << *fix.cli_script;
    // The workflow is replaced as well, so its execute step does not outlive the script.
    EXPECT_EQ(*fix.openops, *fix.cli_script);
  }
}

}  // namespace
}  // namespace tallymere::rules::orphaned
