/*
 * Runs the unused secret rule against scripted list_secrets answers and checks its findings, log
 * lines and remediation text. The fixture builds listing entries relative to the scan time,
 * scripts them as the service's answer, and returns the findings keyed by secret name. The tests
 * cover the age limits, the confidence arithmetic, paging with malformed entries, and the advice
 * built from a finding's evidence. A response has to be scripted before the scan that consumes it.
 */
#include "tallymere/rules/orphaned/unused_secret.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

class UnusedSecretTest : public RuleTest {
 protected:
  // The rule reads the listing through a paginator, so the fake service has to know list_secrets
  // as a paginated operation.
  UnusedSecretTest() { model_paginators("secretsmanager", {"list_secrets"}); }

  // A listed secret named `name`, last read `days` before the scan (none: never), with more
  // fields merged in (null removes one).
  Json secret(const std::string& name, std::optional<double> days, const Json& fields = {}) const {
    Json entry = {{"ARN", "arn:aws:secretsmanager:us-east-1:111122223333:secret:" + name},
                  {"Name", name},
                  {"CreatedDate", "2024-02-03T04:05:06+00:00"},
                  {"RotationEnabled", false}};
    // Without `days` the key is left out altogether, which is how a secret that was never read
    // looks to the rule. Tests needing raw date text pass it through `fields` instead.
    if (days) entry["LastAccessedDate"] = days_before_scan(*days);
    // The guard matters because merge_patch with a patch that is not an object replaces the whole
    // entry, so the default null would wipe it.
    if (fields.is_object()) entry.merge_patch(fields);
    return entry;
  }
  void listed(const Json& secrets) {
    aws->on("secretsmanager", "list_secrets").returns({{"SecretList", secrets}});
  }
  // Keyed by the name in the evidence, so two findings with the same name collapse into one;
  // secrets within a test need distinct names. Entries listed without a name all land under
  // "unknown".
  std::map<std::string, core::FindingPtr> by_name(const core::ScanOptions& opts) {
    std::map<std::string, core::FindingPtr> found;
    for (auto& f : rule.scan(session, "us-east-1", "acme", opts))
      found[f->evidence["secret_name"]] = f;
    return found;
  }

  UnusedSecret rule;
};

TEST_F(UnusedSecretTest, ReportsSecretsUnreadForNinetyDaysOrNever) {
  // The ages sit on both sides of the two limits: 89.9 and 90 around the reporting cutoff, 180 and
  // 180.1 around the higher access score. An age of -1.0 puts the last read one day after the
  // scan.
  listed({secret("read-89.9", 89.9), secret("read-90", 90.0), secret("read-180", 180.0),
          secret("read-180.1", 180.1),
          secret("never-read", std::nullopt, {{"CreatedDate", days_before_scan(1)}}),
          secret("unparseable", std::nullopt, {{"LastAccessedDate", "yesterday-ish"}}),
          secret("naive", std::nullopt, {{"LastAccessedDate", "2024-01-01T00:00:00"}}),
          secret("read-tomorrow", -1.0),
          secret("deleted", std::nullopt, {{"DeletedDate", "2026-01-20T00:00:00+00:00"}}),
          secret("deleted-exempt", std::nullopt,
                 {{"DeletedDate", "2026-01-20T00:00:00+00:00"},
                  {"Tags", tag_list({{"tallymere:exempt", "2027-01-01"}})}}),
          secret("exempt", 400, {{"Tags", tag_list({{"tallymere:exempt", "2027-01-01"}})}})});
  auto found = by_name(options());
  struct Case {
    const char* name;
    // Null and "none" differ: null expects a finding whose age is unknown, "none" expects no
    // finding at all.
    Json days;  // days_since_access; "none" for no finding
    const char* confidence;
  };
  for (const Case& c : std::vector<Case>{{"read-89.9", "none", ""},
                                         {"read-90", 90.0, "HIGH"},
                                         {"read-180", 180.0, "HIGH"},
                                         {"read-180.1", 180.1, "HIGH"},
                                         {"never-read", nullptr, "HIGH"},
                                         {"unparseable", nullptr, "HIGH"},
                                         {"read-tomorrow", "none", ""},
                                         {"deleted", "none", ""},
                                         {"deleted-exempt", "none", ""},
                                         {"exempt", "none", ""}}) {
    SCOPED_TRACE(c.name);
    // An assertion rather than an expectation, because the at() calls below would throw if the
    // finding were absent.
    ASSERT_EQ(found.count(c.name), c.days == "none" ? 0u : 1u);
    if (c.days == "none") continue;
    EXPECT_EQ(found.at(c.name)->evidence["days_since_access"], c.days);
    // These secrets have neither rotation nor owner, so 90 and 180 days score 0.5 * 0.7 + 0.2 +
    // 0.3 = 0.85 and the others 1.0. Both are HIGH, so the level alone does not tell the two
    // access scores apart.
    EXPECT_EQ(found.at(c.name)->confidence.value(), c.confidence);
  }
  // The listed text has no offset; the +00:00 in the evidence shows it was read as UTC.
  EXPECT_EQ(found.at("naive")->evidence["last_accessed_date"], "2024-01-01T00:00:00+00:00");
  EXPECT_TRUE(found.at("unparseable")->evidence["last_accessed_date"].is_null());
  EXPECT_TRUE(log.contains(base::Level::debug,
                           "Could not parse LastAccessedDate for unparseable: yesterday-ish"));
  EXPECT_TRUE(log.contains(base::Level::debug, "Skipping exempt secret exempt"));
  // Covers "deleted-exempt" as well: it would be logged as exempt if the exemption were tested
  // before the deletion date.
  EXPECT_FALSE(log.contains(base::Level::debug, "deleted"));
  // The same listing scanned with the first option off now reports the secret, so its exemption
  // was the only thing that held it back.
  EXPECT_TRUE(by_name(options(false)).count("exempt"));

  const core::Finding& f = *found.at("read-90");
  // Comparing the dumped text pins the order of the keys as well as their values, so reordering
  // the evidence in evaluate fails here. The read date is the scan time of 2026-01-22T10:30 UTC
  // less 90 days.
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"secret_name":"read-90","secret_arn":"arn:aws:secretsmanager:us-east-1:111122223333:secret:read-90",)"
      R"("last_accessed_date":"2025-10-24T10:30:00+00:00","days_since_access":90.0,)"
      R"("created_date":"2024-02-03T04:05:06+00:00","rotation_enabled":false,"lookback_days":90,)"
      R"("impact_scope_reason":"Deleting a secret that is still referenced by applications will )"
      R"(cause authentication failures. Secret names cannot be reused for 7 days after deletion.",)"
      R"("cost_estimate_quality":"exact"})");
  EXPECT_EQ(f.resource_id, "arn:aws:secretsmanager:us-east-1:111122223333:secret:read-90");
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.40);
  // The fixture's estimator takes a tenth off: 0.40 * 0.9 = 0.36. The comparison allows for
  // floating-point rounding.
  EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, 0.36);
  EXPECT_EQ(f.account_id, kAccount);
}

TEST_F(UnusedSecretTest, ConfidenceFromAccessRotationAndOwner) {
  struct Case {
    const char* name;
    std::optional<double> days;
    bool rotation;
    Json tags;
    const char* confidence;
  };
  // The trailing numbers are the weighted sums. "never-off-owned" is 0.5 + 0.2 + 0.3 * 0.3 = 0.79,
  // and "recent-on-untagged" is 0.35 + 0.06 + 0.3 = 0.71. The tags also pin the owner match:
  // "Owner" counts even with an empty value, while "OWNER" does not count.
  const std::vector<Case> cases{
      {"never-off-untagged", std::nullopt, false, Json::object(), "HIGH"},  // 1.0
      {"never-off-owned", std::nullopt, false, {{"Owner", ""}}, "MEDIUM"},  // 0.79
      {"never-on-untagged", std::nullopt, true, Json::object(), "HIGH"},    // 0.86
      {"recent-off-untagged", 120, false, Json::object(), "HIGH"},          // 0.85
      {"recent-on-untagged", 120, true, {{"OWNER", "x"}}, "MEDIUM"},        // 0.71
      {"recent-on-owned", 120, true, {{"created-by", "ci"}}, "MEDIUM"},     // exactly 0.5
  };
  Json secrets = Json::array();
  for (const Case& c : cases)
    secrets.push_back(
        secret(c.name, c.days, {{"RotationEnabled", c.rotation}, {"Tags", tag_list(c.tags)}}));
  listed(secrets);
  // The second argument leaves out the cost estimator, so the adjusted waste below must stay
  // unset.
  auto found = by_name(options(true, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Finding& f = *found.at(c.name);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    // The expected owner is read from the end of the case name, so a new row has to end in "owned"
    // exactly when its tags name an owner.
    const bool owned = std::string(c.name).ends_with("owned");
    EXPECT_EQ(f.ownership_signal,
              owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);  // no estimator
  }
}

TEST_F(UnusedSecretTest, PagesMissingFieldsAndMalformedEntries) {
  // The middle page has no "SecretList" at all, and the last page mixes an entry without name or
  // ARN with one whose flag is text. This shows that neither an empty page nor a bad entry stops
  // the scan.
  aws->on("secretsmanager", "list_secrets")
      .pages({{{"SecretList", {secret("first", std::nullopt)}}},
              Json::object(),
              {{"SecretList",
                {Json::parse(R"({"RotationEnabled": true})"),
                 secret("bad-flag", std::nullopt, {{"RotationEnabled", "yes"}}),
                 secret("half-tag", std::nullopt, {{"Tags", {{{"Key", "Team"}}}}}),
                 secret("no-created", std::nullopt, {{"CreatedDate", nullptr}})}}}});
  auto found = by_name(options());
  // Five entries are listed after the first page's one loses nothing: "first", "unknown",
  // "half-tag" and "no-created" remain, and "bad-flag" is dropped.
  EXPECT_EQ(found.size(), 4u);
  EXPECT_EQ(found.at("unknown")->resource_id, "unknown");
  EXPECT_EQ(found.at("unknown")->evidence["rotation_enabled"], true);
  EXPECT_EQ(found.at("half-tag")->tags, Json({{"Team", ""}}));
  // "Team" counts as an owner key though its value came out empty, since only the key is looked
  // at.
  EXPECT_EQ(found.at("half-tag")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("no-created")->evidence["created_date"], "");
  EXPECT_TRUE(warned("AWS-SECRETS-001: skipping bad-flag in us-east-1: "));
  // One call for each page, the empty one included.
  EXPECT_EQ(aws->count("secretsmanager", "list_secrets"), 3u);

  aws->on("secretsmanager", "list_secrets")
      .fails("AccessDeniedException",
             "User is not authorized to perform: secretsmanager:ListSecrets");
  // A denied listing must reach the caller; an empty result would look like a region with no
  // unused secrets.
  EXPECT_THROW(by_name(options()), AwsError);
}

TEST_F(UnusedSecretTest, AdviceWithARestoreCommandForASafeName) {
  // Built by hand without a scan, since the remediation takes what it needs from the evidence.
  core::Finding finding{.tenant_id = "acme",
                        .region = "us-east-1",
                        .resource_id = "arn:aws:secretsmanager:us-east-1:1:secret:prod/db",
                        .rule_id = "AWS-SECRETS-001",
                        .evidence = {{"secret_name", "prod/db"}},
                        .finding_id = "f-0201"};
  auto fix = rule.generate_remediation(finding);
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{"Restore the secret within the 7-30 day recovery window "
                                     "using: aws secretsmanager restore-secret --secret-id "
                                     "\"prod/db\""});
  EXPECT_EQ(fix.preconditions, (std::vector<std::string>{
                                   "Search codebase for references to this secret name/ARN",
                                   "Verify no Lambda functions or ECS tasks reference this secret",
                                   "Check CloudTrail for recent GetSecretValue API calls"}));
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(fix.openops, std::nullopt);
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_EQ(fix.estimated_effort_minutes, 20);
  // With no script, Terraform or OpenOps text in the proposal, stamping must leave it unchanged.
  EXPECT_EQ(rule.stamp_proposal_headers(fix), fix);

  // Evidence without a name falls back to "unknown", which passes the sanitiser and so still gets
  // a command.
  finding.evidence = Json::object();
  EXPECT_NE(rule.generate_remediation(finding).rollback_steps[0].find("--secret-id \"unknown\""),
            std::string::npos);
  // Secret names may hold characters the sanitiser removes: then no command at all.
  finding.evidence = {{"secret_name", "api-key@prod"}};
  EXPECT_EQ(rule.generate_remediation(finding).rollback_steps[0],
            "Restore the secret within the 7-30 day recovery window with aws secretsmanager "
            "restore-secret; its name holds characters that are not safe in a command, so no "
            "command is proposed.");
}

}  // namespace
}  // namespace tallymere::rules::orphaned
