/*
 * Tests the ECR lifecycle rule against scripted AWS replies, and its generated shell script
 * against a stub of the aws command. Each scan test describes its repositories, lets the fixture
 * script the tag, policy and image replies for them, and then replaces single replies to bring in
 * failures, further pages or missing fields. Such replacements must come after the fixture's own
 * scripting, which answers the same calls. The last test needs no scan: it builds findings by
 * hand, compares the generated texts in full and runs the script once for each answer the policy
 * lookup can give.
 */
#include "tallymere/rules/orphaned/registry_without_lifecycle.h"

#include "tallymere/rules/testing/rule_fixture.h"
#include "tallymere/rules/testing/script_run.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// The same divisor as the rule uses. As a power of two it keeps whole GiB sizes exact in a double,
// so sizes can be compared with plain equality.
constexpr double kGiB = 1073741824.0;

// A repository of the scripted region: its images' sizes and tags; a policy read or an image
// listing that fails when asked.
struct Repository {
  std::string name;
  // One image of 1 GiB unless a test says otherwise, which the rule prices at 0.10 dollars a
  // month.
  std::vector<double> image_bytes = {kGiB};
  Json tags = Json::array();
  std::string policy = "none";  // "none", "present" or an error code
};

// Keeps the listing entry and the scripted replies of a repository in step, as both are built from
// the same Repository value.
class ECRNoLifecyclePolicyTest : public RuleTest {
 protected:
  ECRNoLifecyclePolicyTest() {
    // Names the two listings that the rule reads page by page.
    model_paginators("ecr", {"describe_repositories", "describe_images"});
  }

  // Holds the four fields that the rule reads from a listed repository. script takes the ARN from
  // here, so the tag reply matches what the rule asks for.
  static Json entry(const Repository& r) {
    return {{"repositoryName", r.name},
            {"repositoryArn", "arn:aws:ecr:us-east-1:111122223333:repository/" + r.name},
            {"repositoryUri", "111122223333.dkr.ecr.us-east-1.amazonaws.com/" + r.name},
            {"createdAt", "2024-05-06T07:08:09+00:00"}};
  }

  // Scripts the three calls that evaluate may make for one repository, each tied to that
  // repository's ARN or name so that replies do not mix.
  void script(const Repository& r) {
    aws->on("ecr", "list_tags_for_resource")
        .when({{"resourceArn", entry(r)["repositoryArn"]}})
        .returns({{"tags", r.tags}});
    auto& policy = aws->on("ecr", "get_lifecycle_policy").when({{"repositoryName", r.name}});
    // Text other than "present" and "none" is itself used as the error code, so
    // "AccessDeniedException" makes the policy read fail in a way the rule must not take for a
    // missing policy.
    if (r.policy == "present")
      policy.returns({{"repositoryName", r.name}, {"lifecyclePolicyText", "{}"}});
    else if (r.policy == "none")
      policy.fails("LifecyclePolicyNotFoundException", "Lifecycle policy does not exist");
    else
      policy.fails(r.policy, "refused");
    Json images = Json::array();
    for (double bytes : r.image_bytes) images.push_back({{"imageSizeInBytes", bytes}});
    aws->on("ecr", "describe_images")
        .when({{"repositoryName", r.name}})
        .returns({{"imageDetails", images}});
  }

  // Scripts a region whose repositories all fit in one listing page, in the order given. A later
  // script for the same call replaces what is set here.
  void region(const std::vector<Repository>& repositories) {
    Json listed = Json::array();
    for (const Repository& r : repositories) {
      listed.push_back(entry(r));
      script(r);
    }
    aws->on("ecr", "describe_repositories").returns({{"repositories", listed}});
  }

  ECRNoLifecyclePolicy rule;
};

TEST_F(ECRNoLifecyclePolicyTest, ReportsRepositoriesWithoutAPolicy) {
  // Two of the six are to be reported, no-policy and parked. with-policy and exempt are dropped
  // without a word, and policy-denied and tags-denied are passed over with a warning.
  region({
      {"no-policy"},
      {"with-policy", {kGiB}, Json::array(), "present"},
      {"policy-denied", {kGiB}, Json::array(), "AccessDeniedException"},
      {"exempt", {kGiB}, Json::parse(R"([{"Key": "tallymere:exempt", "Value": "2026-09-01"}])")},
      {"parked", {kGiB}, Json::parse(R"([{"Key": "backup", "Value": "true"}])")},
      {"tags-denied"},
  });
  // Stands after region(), which has already scripted a good tag reply for this ARN.
  aws->on("ecr", "list_tags_for_resource")
      .when({{"resourceArn", "arn:aws:ecr:us-east-1:111122223333:repository/tags-denied"}})
      .fails("AccessDeniedException", "denied");
  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("no-policy"));
  EXPECT_TRUE(found.count("parked"));  // only an exemption counts here
  EXPECT_TRUE(warned("AWS-ECR-001: skipping policy-denied in us-east-1: "));
  EXPECT_TRUE(warned("AWS-ECR-001: skipping tags-denied in us-east-1: "));
  // Images are listed only for repositories without a policy; an exempt one has no policy read.
  std::vector<std::string> listed;
  for (const auto& call : aws->calls("ecr", "describe_images"))
    listed.push_back(call.params["repositoryName"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"no-policy", "parked"}));
  // The four reads are for no-policy, with-policy, policy-denied and parked. exempt and
  // tags-denied end before the policy is read.
  EXPECT_EQ(aws->calls("ecr", "get_lifecycle_policy").size(), 4u);

  const core::Finding& f = *found.at("no-policy");
  // Comparing the dumped text fixes the order of the keys and the number formats as well, such as
  // 1.0 for the size but 1 for the count.
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"repository_name":"no-policy",)"
      R"("repository_uri":"111122223333.dkr.ecr.us-east-1.amazonaws.com/no-policy",)"
      R"("image_count":1,"total_size_gb":1.0,"created_at":"2024-05-06T07:08:09+00:00",)"
      R"("has_lifecycle_policy":false,"lookback_days":0,)"
      R"("impact_scope_reason":"Adding a lifecycle policy prunes old images; active images )"
      R"(referenced by running containers are not affected","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(f.resource_type, "ecr:repository");
  // 1 GiB * 0.1 = 0.10 dollars. The default options bring an estimator that takes a tenth off,
  // hence 0.09 in the next line, compared with a tolerance because it comes from a multiplication.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.1);
  EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, 0.09);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.account_id, kAccount);

  // Without the listing there is no single repository to pass over, so the error has to reach the
  // caller and not look like an empty region.
  aws->on("ecr", "describe_repositories").fails("AccessDeniedException", "denied");
  EXPECT_THROW(scan_by_id(rule, "us-east-1", options()), AwsError);
}

// Follows sizes through to price and confidence, with two cases too small to have a price.
TEST_F(ECRNoLifecyclePolicyTest, SizedFromEveryImageAndPriced) {
  struct Case {
    Repository r;
    Json size_gb;
    std::optional<double> monthly;
    const char* confidence;
  };
  // three-gib adds 1 and 2 GiB to 3.0, priced at 0.3. crumbs holds 3000 bytes, about 0.000003 GiB,
  // so size and price both round to zero and no amount is set. ten-gib is past the 5 GiB at which
  // size counts in full, which lifts it to HIGH; three-gib reaches only 3 / 5 = 0.6 of that.
  const std::vector<Case> cases{
      {{"empty", {}}, 0.0, std::nullopt, "MEDIUM"},
      {{"three-gib", {kGiB, 2 * kGiB}}, 3.0, 0.3, "MEDIUM"},
      {{"ten-gib", {10 * kGiB}}, 10.0, 1.0, "HIGH"},
      {{"crumbs", {1000, 2000}}, 0.0, std::nullopt, "MEDIUM"},
  };
  std::vector<Repository> repositories;
  for (const Case& c : cases) repositories.push_back(c.r);
  region(repositories);
  // The second flag leaves out the cost estimator, so a price can be present without an adjusted
  // one.
  auto found = scan_by_id(rule, "us-east-1", options(true, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r.name);
    const core::Finding& f = *found.at(c.r.name);
    EXPECT_EQ(f.evidence["total_size_gb"], c.size_gb);
    EXPECT_EQ(f.evidence["image_count"], c.r.image_bytes.size());
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);  // no estimator
    EXPECT_EQ(f.confidence.value(), c.confidence);
  }
  // With an estimator an empty repository still has no adjusted amount, since the rule sets both
  // amounts under the same check.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options()).at("empty")->adjusted_monthly_waste_usd,
            std::nullopt);
}

// Spreads repositories and images over several pages and makes one image listing fail halfway.
TEST_F(ECRNoLifecyclePolicyTest, EveryPageOfRepositoriesAndImages) {
  const Repository big{"big"}, failing{"failing"}, second{"second-page"};
  // Gives all three a one-page image listing first; the scripts below replace it for big and
  // failing, and second-page keeps it.
  for (const Repository& r : {big, failing, second}) script(r);
  aws->on("ecr", "describe_repositories")
      .pages(
          {{{"repositories", {entry(big), entry(failing)}}}, {{"repositories", {entry(second)}}}});
  // Three images of 1 GiB and one entry without a size: the expected result is 4 images but 3.0
  // GiB.
  aws->on("ecr", "describe_images")
      .when({{"repositoryName", "big"}})
      .pages({{{"imageDetails", {{{"imageSizeInBytes", kGiB}}, {{"imageSizeInBytes", kGiB}}}}},
              {{"imageDetails", {{{"imageSizeInBytes", kGiB}}, Json::object()}}}});
  // Two pages are scripted so that the rule asks for a second one. The script after this turns
  // exactly that request, known by its token, into a failure.
  aws->on("ecr", "describe_images")
      .when({{"repositoryName", "failing"}})
      .pages({{{"imageDetails", {{{"imageSizeInBytes", kGiB}}}}}, Json::object()});
  aws->on("ecr", "describe_images")
      .when({{"repositoryName", "failing"}, {"nextToken", "page-1"}})
      .fails("ThrottlingException", "Rate exceeded");
  auto found = scan_by_id(rule, "us-east-1", options());
  // second-page is listed after failing, so finding it shows that the error stopped one repository
  // and not the scan.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("big")->evidence["image_count"], 4);
  EXPECT_EQ(found.at("big")->evidence["total_size_gb"], 3.0);
  EXPECT_TRUE(found.count("second-page"));
  // A census that fails on its second page is no census: the repository is passed over.
  EXPECT_TRUE(
      warned("AWS-ECR-001: skipping failing in us-east-1: An error occurred "
             "(ThrottlingException)"));
}

TEST_F(ECRNoLifecyclePolicyTest, TagsOwnersAndMissingFields) {
  region({{"owner-empty", {kGiB}, Json::parse(R"([{"Key": "owner", "Value": ""}])")},
          {"creator-only", {kGiB}, Json::parse(R"([{"Key": "CreatedBy", "Value": "ci"}])")},
          {"half-tags", {kGiB}, Json::parse(R"([{"Key": "Team"}, {"Value": "orphan"}])")}});
  // Replaces the listing made by region() with entries that lack a URI and, but for creator-only,
  // a creation time. The ARNs must equal those from entry(), because the tag replies are matched
  // on them.
  aws->on("ecr", "describe_repositories")
      .returns(Json::parse(R"({"repositories": [{"repositoryName": "owner-empty",
          "repositoryArn": "arn:aws:ecr:us-east-1:111122223333:repository/owner-empty"},
          {"repositoryName": "creator-only",
           "repositoryArn": "arn:aws:ecr:us-east-1:111122223333:repository/creator-only",
           "createdAt": "not a time"},
          {"repositoryName": "half-tags",
           "repositoryArn": "arn:aws:ecr:us-east-1:111122223333:repository/half-tags"}]})"));
  auto found = scan_by_id(rule, "us-east-1", options());
  // The presence of the owner key is enough, even with an empty value; a CreatedBy key, checked
  // below, does not count as an owner.
  EXPECT_EQ(found.at("owner-empty")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("owner-empty")->evidence["repository_uri"], "");
  EXPECT_TRUE(found.at("owner-empty")->evidence["created_at"].is_null());
  EXPECT_EQ(found.at("creator-only")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("creator-only")->evidence["created_at"], "not a time");
  // A tag without a value keeps its key with empty text, and one without a key is stored under the
  // empty key.
  EXPECT_EQ(found.at("half-tags")->tags, Json::parse(R"({"Team": "", "": "orphan"})"));
  EXPECT_EQ(found.at("half-tags")->ownership_signal, core::OwnershipSignal::OWNED);
}

// The resource id is fixed at my-app whatever the evidence says, so the cases below can show that
// the rule takes the name from the evidence.
core::Finding finding_for(const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = "my-app",
                       .rule_id = "AWS-ECR-001",
                       .evidence = evidence,
                       .finding_id = "f-0104"};
}

TEST_F(ECRNoLifecyclePolicyTest, RemediationReadsThePolicyBeforePuttingOne) {
  auto fix = rule.generate_remediation(finding_for({{"repository_name", "my-app"}}));
  // Written out again because the rule's own constant is private to its source file. It is used
  // for the script text here and for what the stub receives further down.
  const std::string policy =
      R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days",)"
      R"("selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days",)"
      R"("countNumber":14},"action":{"type":"expire"}}]})";
  EXPECT_EQ(
      *fix.cli_script,
      "#!/bin/bash\n"
      "# TallyMere — AWS-ECR-001: Add lifecycle policy to my-app\n"
      "set -euo pipefail\n"
      "\n"
      "POLICY='" +
          policy +
          "'\n"
          "\n"
          "# Stop when the repository has a lifecycle policy: putting one would replace it\n"
          "if ERRORS=$(aws ecr get-lifecycle-policy --repository-name 'my-app' --region "
          "'us-east-1' 2>&1 >/dev/null); then\n"
          "  echo \"ERROR: Repository my-app already has a lifecycle policy. Review it instead "
          "of replacing it.\"\n"
          "  exit 1\n"
          "elif [[ \"$ERRORS\" != *\"(LifecyclePolicyNotFoundException)\"* ]]; then\n"
          "  echo \"ERROR: Cannot read the lifecycle policy of my-app:\"\n"
          "  echo \"$ERRORS\"\n"
          "  exit 1\n"
          "fi\n"
          "\n"
          "read -p \"Add lifecycle policy to my-app? Type YES: \" CONFIRM\n"
          "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
          "\n"
          "aws ecr put-lifecycle-policy --repository-name 'my-app' --lifecycle-policy-text "
          "\"$POLICY\" --region 'us-east-1'\n"
          "echo \"Lifecycle policy added to my-app\"\n");
  // Only the resource label turns the hyphen into an underscore; the repository argument keeps the
  // real name.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-ECR-001: my-app\n"
            "# Add lifecycle policy to ECR repository:\n"
            "# resource \"aws_ecr_lifecycle_policy\" \"my_app\" {\n"
            "#   repository = \"my-app\"\n"
            "#   policy     = jsonencode({\n"
            "#     rules = [{\n"
            "#       rulePriority = 1\n"
            "#       description  = \"Expire untagged images after 14 days\"\n"
            "#       selection = {\n"
            "#         tagStatus   = \"untagged\"\n"
            "#         countType   = \"sinceImagePushed\"\n"
            "#         countUnit   = \"days\"\n"
            "#         countNumber = 14\n"
            "#       }\n"
            "#       action = { type = \"expire\" }\n"
            "#     }]\n"
            "#   })\n"
            "# }\n");
  EXPECT_EQ(*fix.openops,
            "name: add-lifecycle-my-app\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"ECR repository my-app has no lifecycle policy\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ecr put-lifecycle-policy --repository-name 'my-app' --region "
            "'us-east-1' --lifecycle-policy-text '...'\n");
  EXPECT_TRUE(fix.safe_to_automate);
  EXPECT_FALSE(fix.requires_approval);

  // Run against a stand-in CLI: only a repository that still has no policy gets one.
  const ScriptRun run(*fix.cli_script);
  // The stub picks its answer by $2, as $1 is the word ecr. For the put call $4 is the repository
  // name and $6 the policy text, which it writes to a file so the test can see what was sent. The
  // lookup failures exit with a nonzero status and print to stderr, the stream the script
  // captures.
  run.stub("aws", R"(case "$2" in
  get-lifecycle-policy)
    case "$STUB_POLICY" in
      present) echo '{"lifecyclePolicyText": "{}"}' ;;
      none) echo "An error occurred (LifecyclePolicyNotFoundException) when calling the GetLifecyclePolicy operation: Lifecycle policy does not exist" >&2; exit 254 ;;
      *) echo "An error occurred (AccessDeniedException) when calling the GetLifecyclePolicy operation: denied" >&2; exit 254 ;;
    esac ;;
  put-lifecycle-policy) echo "$4 $6" > "$STUB_DIR/put" ;;
esac
)");
  struct Case {
    const char* policy;
    int status;
    const char* says;
  };
  for (const Case& c :
       std::vector<Case>{{"none", 0, "Lifecycle policy added to my-app"},
                         {"present", 1, "Repository my-app already has a lifecycle policy"},
                         {"denied", 1,
                          "Cannot read the lifecycle policy of my-app:\nAn error occurred "
                          "(AccessDeniedException)"}}) {
    SCOPED_TRACE(c.policy);
    // Removes what an earlier case wrote, so that a file found afterwards comes from this run.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(run.path("put"));
    // The typed YES is offered in each case, but only the run without a policy gets as far as the
    // prompt.
    const auto result = run.run({{"STUB_POLICY", c.policy}}, "YES\n");
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    // On success the file holds the name, a space, the policy and the newline from echo. In the
    // other cases nothing may have been put, so the read gives empty text.
    EXPECT_EQ(run.read("put"), c.status == 0 ? "my-app " + policy + "\n" : "");
  }

  // Evidence without a name falls back to unknown and not to the finding's resource id.
  fix = rule.generate_remediation(finding_for(Json::object()));
  EXPECT_NE(fix.cli_script->find("--repository-name 'unknown'"), std::string::npos);
  fix = rule.generate_remediation(finding_for({{"repository_name", "team/app@v2"}}));
  // rfind with position 0 tests for a prefix: the script must open with the manual-handling note,
  // as quoting had to alter this name.
  EXPECT_EQ(fix.cli_script->rfind("# Manual handling needed for AWS-ECR-001 finding f-0104", 0),
            0u);
  EXPECT_FALSE(fix.safe_to_automate);
}

}  // namespace
}  // namespace tallymere::rules::orphaned
