/*
 * Holds the policy, member-role and CloudFormation generators to expectations built apart from
 * them. Action lists are recomputed as a set union of the permission tables, so they follow the
 * tables, while statement shapes, refusal messages and the template text are written out by hand.
 * The template is first compared as text, then written to a temporary folder and given to two
 * outside programs: PyYAML reads it back for comparison with generate_iam_policy, and cfn-lint
 * judges it. Tests share helpers but no state, so they can run in any order.
 */
#include "tallymere/iam/permission_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere::iam {
namespace {

namespace aws = providers::aws;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::run_command;

// Needs "Action" to be an array of strings, even for one action; a bare string would make the
// conversion throw and fail the calling test.
std::vector<std::string> actions_of(const Json& statement) {
  return statement["Action"].get<std::vector<std::string>>();
}

// The sorted, unique union of the lists, as the read statement must hold it.
std::vector<std::string> union_of(const std::vector<const std::vector<std::string>*>& lists) {
  // The set sorts by byte value and drops repeats: {b, a} and {a} give {a, b}. The lists come in
  // as pointers, so each must be an object that outlives the call, not a temporary.
  std::set<std::string> all;
  for (const auto* list : lists) all.insert(list->begin(), list->end());
  return {all.begin(), all.end()};
}

// Repeats between rules are kept here and go away in union_of. The result is returned by value, so
// callers store it in a local before passing its address on.
std::vector<std::string> every_rule_action() {
  std::vector<std::string> actions;
  for (const auto& [rule_id, rule_actions] : aws::rule_permission_table())
    actions.insert(actions.end(), rule_actions.begin(), rule_actions.end());
  return actions;
}

// Compares whole action names, so "s3:Put" is not found in a list that has only "s3:PutObject".
bool holds(const std::vector<std::string>& actions, const std::string& action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// The bucket name is passed on unchecked, which lets the refusal tests send bad names through to
// the generator.
PolicyOptions archive_in(const std::string& bucket) {
  PolicyOptions options;
  options.include_scan_archive = true;
  options.scan_archive_bucket = bucket;
  return options;
}

// Pins the shape as well as the content of the default policy, including the order of its keys,
// because the printed JSON keeps that order.
TEST(IamPolicy, DefaultsGrantEveryRuleWithPricingInOneSortedStatement) {
  const Json policy = generate_iam_policy();
  EXPECT_EQ(policy.begin().key(), "Version");
  EXPECT_EQ(policy["Version"], "2012-10-17");
  // A fatal check, because the next line indexes the first statement and needs it to exist.
  ASSERT_EQ(policy["Statement"].size(), 1u);
  const Json& read = policy["Statement"][0];
  // Collecting the keys into a vector makes their order part of the check, and an extra key such
  // as a condition would fail it too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : read.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Sid", "Effect", "Action", "Resource"}));
  EXPECT_EQ(read["Sid"], "TallyMereScanReadOnly");
  EXPECT_EQ(read["Effect"], "Allow");
  EXPECT_EQ(read["Resource"], "*");
  // Kept in a local because union_of below takes its address.
  const auto rules = every_rule_action();
  // Sorted and unique: an action that several tables list (ec2:DescribeInstances) once.
  EXPECT_EQ(actions_of(read),
            union_of({&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &rules}));
}

// Each case changes at most one thing from the defaults and names the tables whose union must come
// out. Equality catches a missing action and a surplus one alike. Pricing is on by default, so its
// table is absent only from the "no pricing" case.
TEST(IamPolicy, EachOptionAddsExactlyItsOwnTable) {
  const auto rules = every_rule_action();
  const auto one_rule = aws::rule_permissions("AWS-EBS-001");
  // `include_org` stands beside the setter because it is an argument of generate_iam_policy, not a
  // field of PolicyOptions. `expected` points at the tables and at the two locals above, which
  // must therefore outlive the cases.
  struct Case {
    std::string name;
    std::function<void(PolicyOptions&)> set;
    bool include_org;
    std::vector<const std::vector<std::string>*> expected;
  };
  const std::vector<Case> cases = {
      {"no pricing",
       [](PolicyOptions& o) { o.include_pricing = false; },
       false,
       {&aws::COMMON_PERMISSIONS, &rules}},
      {"ingestion",
       [](PolicyOptions& o) { o.include_ingestion = true; },
       false,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &aws::INGESTION_PERMISSIONS, &rules}},
      {"cur",
       [](PolicyOptions& o) { o.include_cur = true; },
       false,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &aws::CUR_PERMISSIONS, &rules}},
      {"org",
       [](PolicyOptions&) {},
       true,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &aws::ORG_PERMISSIONS, &rules}},
      {"tagging",
       [](PolicyOptions& o) { o.include_tagging = true; },
       false,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &aws::TAGGING_PERMISSIONS, &rules}},
      {"bedrock",
       [](PolicyOptions& o) { o.include_bedrock = true; },
       false,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &aws::BEDROCK_PERMISSIONS, &rules}},
      {"empty rule list means every rule",
       [](PolicyOptions& o) { o.rule_ids = std::vector<std::string>{}; },
       false,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &rules}},
      {"one rule",
       [](PolicyOptions& o) { o.rule_ids = std::vector<std::string>{"AWS-EBS-001"}; },
       false,
       {&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS, &one_rule}},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so that one setter's change cannot leak into the next.
    PolicyOptions options;
    c.set(options);
    const Json policy = generate_iam_policy(options, c.include_org);
    ASSERT_EQ(policy["Statement"].size(), 1u) << c.name;
    EXPECT_EQ(actions_of(policy["Statement"][0]), union_of(c.expected)) << c.name;
  }
}

// The list is not empty, so it must not fall back to every rule even though no identifier in it is
// known: only the common and pricing actions remain. Naming the rule twice shows that the warning
// is given once per identifier, not once per entry.
TEST(IamPolicy, AnUnknownRuleIsLeftOutWithOneWarningNamingIt) {
  // Must exist before the generator runs, or the warning would not be captured.
  base::LogCapture log;
  PolicyOptions options;
  options.rule_ids = {"AWS-NOPE-001", "AWS-NOPE-001"};
  const Json policy = generate_iam_policy(options);
  EXPECT_EQ(actions_of(policy["Statement"][0]),
            union_of({&aws::COMMON_PERMISSIONS, &aws::PRICING_PERMISSIONS}));
  // Filtering by level and logger name keeps messages from other parts of the program out of the
  // count.
  const auto warnings = log.at(base::Level::warning, "tallymere.iam.permission_template");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0].message, HasSubstr("'AWS-NOPE-001'"));
}

TEST(IamPolicy, TheArchiveGetsItsOwnStatementOnTheBucketOnly) {
  const Json policy = generate_iam_policy(archive_in("scan-history"));
  ASSERT_EQ(policy["Statement"].size(), 2u);
  const Json& bucket = policy["Statement"][1];
  EXPECT_EQ(bucket["Sid"], "TallyMereScanHistoryBucket");
  EXPECT_EQ(bucket["Effect"], "Allow");
  // A sorted copy, since the generated list is sorted and the table's own order need not be.
  std::vector<std::string> archive = aws::SCAN_ARCHIVE_PERMISSIONS;
  std::sort(archive.begin(), archive.end());
  EXPECT_EQ(actions_of(bucket), archive);
  EXPECT_EQ(bucket["Resource"],
            Json::array({"arn:aws:s3:::scan-history", "arn:aws:s3:::scan-history/*"}));
  // The archive's writes never reach the statement on every resource.
  EXPECT_FALSE(holds(actions_of(policy["Statement"][0]), "s3:PutObject"));
}

// Two kinds of refusal are told apart: no bucket at all, absent or empty, gives the long guard
// text, while a bucket that is given but malformed gives a message naming the command-line option.
TEST(IamPolicy, BadArchiveBucketsAreRefusedNamingTheOption) {
  const std::string guard =
      "include_scan_archive=True requires scan_archive_bucket to be a non-empty bucket name. "
      "The S3 statement is scoped to that bucket so s3:PutObject/s3:GetObject/s3:ListBucket "
      "are never paired with Resource: '*'. Pass --s3-store-bucket NAME (or omit --s3-store).";
  // Built by hand because archive_in always sets a bucket, and this case needs the optional left
  // empty.
  PolicyOptions absent;
  absent.include_scan_archive = true;
  struct Case {
    PolicyOptions options;
    std::string message;  // the whole message, or a part of it after "..."
  };
  // Each bad name breaks the form in its own way: "b: c" has a colon and a space, "Upper" a
  // capital, "ab" is one character short of three, and "bucket-" ends in a hyphen. The "b: c" case
  // also checks that the refused value is quoted back.
  const std::vector<Case> cases = {
      {absent, guard},
      {archive_in(""), guard},
      {archive_in("b: c"), "...(--s3-store-bucket); got \"b: c\""},
      {archive_in("   "), "...(--s3-store-bucket)"},
      {archive_in("Upper"), "...(--s3-store-bucket)"},
      {archive_in("ab"), "...(--s3-store-bucket)"},
      {archive_in("bucket-"), "...(--s3-store-bucket)"},
  };
  for (const auto& c : cases) {
    try {
      generate_iam_policy(c.options);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the other names are still tried.
      ADD_FAILURE() << "accepted " << c.options.scan_archive_bucket.value_or("<absent>");
    } catch (const ValueError& e) {
      // Dropping the three marker characters turns "...(--s3-store-bucket)" into the part to
      // search for. Without the marker, the whole message must match.
      if (c.message.starts_with("..."))
        EXPECT_THAT(e.what(), HasSubstr(c.message.substr(3)));
      else
        EXPECT_EQ(e.what(), c.message);
    }
    // The template must refuse the same options instead of returning text with a bad bucket in it.
    EXPECT_THROW(generate_single_account_cfn(c.options), ValueError);
  }
}

TEST(MemberRole, TrustsTheManagementAccountUnderTheScannerSessionName) {
  const Json plain = generate_member_role_policy("123456789012");
  const Json expected_trust = Json::parse(R"({
    "Version": "2012-10-17",
    "Statement": [{
      "Sid": "AllowManagementAccountAssume",
      "Effect": "Allow",
      "Principal": {"AWS": "arn:aws:iam::123456789012:root"},
      "Action": "sts:AssumeRole",
      "Condition": {"StringEquals": {"sts:RoleSessionName": "tallymere-scanner"}}
    }]})");
  // Comparing the whole document also shows that no sts:ExternalId condition appears when no id
  // was given.
  EXPECT_EQ(plain["trust_policy"], expected_trust);
  std::vector<std::string> keys;
  for (const auto& [key, value] : plain.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"role_name", "trust_policy", "permissions_policy"}));
  EXPECT_EQ(plain["role_name"], "TallyMereReadOnly");

  // The external id joins the session name in the same StringEquals block. IAM requires every key
  // of a condition to match, so the id narrows the trust and does not open a second way in.
  const Json with_id = generate_member_role_policy("123456789012", "Scanner", "ext-42");
  EXPECT_EQ(with_id["role_name"], "Scanner");
  EXPECT_EQ(with_id["trust_policy"]["Statement"][0]["Condition"]["StringEquals"],
            Json::parse(R"({"sts:RoleSessionName": "tallymere-scanner",
                            "sts:ExternalId": "ext-42"})"));
  // An empty external id is no external id.
  EXPECT_EQ(generate_member_role_policy("123456789012", "TallyMereReadOnly", "")["trust_policy"],
            expected_trust);
}

TEST(MemberRole, PermissionsCoverEveryRuleWithPricingIngestionAndCurOnly) {
  const Json permissions = generate_member_role_policy("123456789012")["permissions_policy"];
  // Pricing is already on by default, so these two switches complete the set. The organisation
  // argument stays false in the comparison below.
  PolicyOptions expected;
  expected.include_ingestion = true;
  expected.include_cur = true;
  EXPECT_EQ(permissions, generate_iam_policy(expected));
  const auto actions = actions_of(permissions["Statement"][0]);
  // Checked by name because the equality above would still hold if both generators gained the same
  // unwanted action.
  for (const auto* absent : {"organizations:ListAccounts", "sts:AssumeRole", "tag:GetResources"})
    EXPECT_FALSE(holds(actions, absent)) << absent;
  // The Bedrock rules' own entries bring the Bedrock actions into member accounts.
  for (const auto& action : aws::BEDROCK_PERMISSIONS) EXPECT_TRUE(holds(actions, action)) << action;
}

TEST(MemberRole, RefusesValuesThatAreNoAccountIdOrRoleName) {
  struct Case {
    std::string account;
    std::string role;
    std::string option;
  };
  // The values sit close to the accepted forms: "12345678901a" has the right length but a letter,
  // the trailing line break makes thirteen characters, and 65 letters is one over the limit. The
  // role with a line break would otherwise start a new line in a YAML document.
  const std::vector<Case> cases = {
      {"1234", "TallyMereReadOnly", "--management-account"},
      {"12345678901a", "TallyMereReadOnly", "--management-account"},
      {"123456789012\n", "TallyMereReadOnly", "--management-account"},
      {"123456789012", "R\n  Evil: x", "--role-name"},
      {"123456789012", "", "--role-name"},
      {"123456789012", std::string(65, 'r'), "--role-name"},
  };
  for (const auto& c : cases) {
    try {
      generate_member_role_policy(c.account, c.role);
      ADD_FAILURE() << c.account << " / " << c.role;
    } catch (const ValueError& e) {
      // The parentheses tie the message to the option at fault, so a bad role name cannot be
      // blamed on the account.
      EXPECT_THAT(e.what(), HasSubstr("(" + c.option + ")")) << c.account << " / " << c.role;
    }
  }
}

TEST(PolicyJson, IsIndentedByTwoWithAsciiEscapes) {
  const std::string text = format_policy_json(
      {{"Version", "2012-10-17"}, {"Statement", Json::array()}, {"Note", "caf\xc3\xa9"}});
  // The two UTF-8 bytes c3 a9 are the single code point U+00E9, so they must come out as one
  // escape, not two. The empty array stays on its line as [].
  EXPECT_EQ(text,
            "{\n"
            "  \"Version\": \"2012-10-17\",\n"
            "  \"Statement\": [],\n"
            "  \"Note\": \"caf\\u00e9\"\n"
            "}");
  // A real policy shows the nesting: a statement object sits two levels deep and so starts after
  // four spaces.
  const std::string policy = format_policy_json(generate_iam_policy());
  EXPECT_TRUE(policy.starts_with("{\n  \"Version\": \"2012-10-17\",\n  \"Statement\": [\n    {\n"));
  EXPECT_TRUE(policy.ends_with("\n}"));
}

// The template as a reader expects it, with the action lines written out here.
std::string expected_template(const std::string& role, const std::vector<std::string>& actions,
                              const std::string& bucket_block) {
  // Each action brings its own leading line break, so "Action:" and the last entry carry none.
  // `bucket_block` follows the same pattern, and an empty one leaves the text unchanged.
  std::string lines;
  for (const auto& action : actions) lines += "\n                  - " + action;
  return "AWSTemplateFormatVersion: '2010-09-09'\n"
         "Description: >-\n"
         "  TallyMere read-only IAM role for single-account scanning.\n"
         "  Generated by tallymere iam-policy --cfn.\n"
         "\n"
         "Parameters:\n"
         "  RoleName:\n"
         "    Type: String\n"
         "    Default: " +
         role +
         "\n"
         "    Description: Name of the IAM role to create\n"
         "\n"
         "Resources:\n"
         "  TallyMereReadOnlyRole:\n"
         "    Type: AWS::IAM::Role\n"
         "    Properties:\n"
         "      RoleName: !Ref RoleName\n"
         "      AssumeRolePolicyDocument:\n"
         "        Version: '2012-10-17'\n"
         "        Statement:\n"
         "          - Sid: AllowLocalAssume\n"
         "            Effect: Allow\n"
         "            Principal:\n"
         "              AWS: !Sub 'arn:aws:iam::${AWS::AccountId}:root'\n"
         "            Action: sts:AssumeRole\n"
         "      Policies:\n"
         "        - PolicyName: TallyMereScanReadOnly\n"
         "          PolicyDocument:\n"
         "            Version: '2012-10-17'\n"
         "            Statement:\n"
         "              - Sid: TallyMereScanReadOnly\n"
         "                Effect: Allow\n"
         "                Action:" +
         lines +
         "\n"
         "                Resource: '*'" +
         bucket_block +
         "\n"
         "      Tags:\n"
         "        - Key: tallymere:managed\n"
         "          Value: 'true'\n"
         "        - Key: tallymere:purpose\n"
         "          Value: single-account-scan\n"
         "\n"
         "Outputs:\n"
         "  RoleArn:\n"
         "    Description: ARN of the TallyMere read-only role\n"
         "    Value: !GetAtt TallyMereReadOnlyRole.Arn\n"
         "  RoleName:\n"
         "    Description: Name of the TallyMere read-only role\n"
         "    Value: !Ref TallyMereReadOnlyRole\n";
}

TEST(CloudFormation, DefaultTemplateIsTheFixedTextWithOneLinePerAction) {
  // The actions come from the policy generator, whose list has its own tests; this test is about
  // the text around them, down to the spacing and the final line break.
  const auto actions = actions_of(generate_iam_policy()["Statement"][0]);
  EXPECT_EQ(generate_single_account_cfn(), expected_template("TallyMereReadOnly", actions, ""));
}

TEST(CloudFormation, TheArchiveBlockFollowsTheReadOnlyPolicy) {
  const PolicyOptions options = archive_in("scan-history");
  // Taken from the default policy on purpose: turning the archive on must not change the read
  // policy's actions.
  const auto actions = actions_of(generate_iam_policy()["Statement"][0]);
  const std::string block =
      "\n"
      "        - PolicyName: TallyMereScanHistoryBucket\n"
      "          PolicyDocument:\n"
      "            Version: '2012-10-17'\n"
      "            Statement:\n"
      "              - Sid: TallyMereScanHistoryBucket\n"
      "                Effect: Allow\n"
      "                Action:\n"
      "                  - s3:DeleteObject\n"
      "                  - s3:GetBucketLocation\n"
      "                  - s3:GetObject\n"
      "                  - s3:ListBucket\n"
      "                  - s3:PutObject\n"
      "                Resource:\n"
      "                  - arn:aws:s3:::scan-history\n"
      "                  - arn:aws:s3:::scan-history/*";
  // The other role name may appear only as the parameter's default; the resource keeps its logical
  // id TallyMereReadOnlyRole.
  EXPECT_EQ(generate_single_account_cfn(options, "Scanner"),
            expected_template("Scanner", actions, block));
}

TEST(CloudFormation, NeverHoldsOrganisationActions) {
  // Switches on every optional group PolicyOptions has, so an organisation action has the most
  // ways to slip in.
  PolicyOptions everything = archive_in("scan-history");
  everything.include_ingestion = everything.include_cur = true;
  everything.include_tagging = everything.include_bedrock = true;
  const std::string text = generate_single_account_cfn(everything);
  // The dash and line break make the search match a whole list entry, so a longer action with the
  // same beginning does not count.
  for (const auto& action : aws::ORG_PERMISSIONS)
    EXPECT_THAT(text, ::testing::Not(HasSubstr("- " + action + "\n"))) << action;
}

TEST(CloudFormation, RefusesARoleNameThatWouldChangeTheTemplate) {
  // The line break could add a key of its own to the YAML, the space and "#" are outside the
  // characters IAM accepts, and the empty name is below the minimum of one.
  for (const std::string role : {"R\n  Evil: x", "a b", "role#1", ""}) {
    try {
      generate_single_account_cfn({}, role);
      ADD_FAILURE() << role;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("(--role-name)"));
    }
  }
}

// A folder of files for the YAML and lint peers, removed with the fixture.
class TemplateFiles : public ::testing::Test {
 protected:
  // Writing a name again replaces the earlier content, which the loops over "role.yaml" rely on.
  // The stream is a temporary, so the file is flushed and closed before the path is returned to be
  // read by another process.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (folder_.path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // GoogleTest builds a new fixture for each test, so tests never see each other's files.
  testing_support::TempFolder folder_{"tallymere-cfn"};
};

// Reads a template with Debian's PyYAML, CloudFormation's short tags accepted, and prints the
// parameter default and the role's inline policy statements as JSON.
constexpr const char* kReadTemplate = R"(
import json, sys, yaml
class Loader(yaml.SafeLoader):
    pass
for tag in ('!Ref', '!Sub', '!GetAtt'):
    Loader.add_constructor(tag, lambda loader, node: {'tag': node.tag, 'value': loader.construct_scalar(node)})
doc = yaml.load(open(sys.argv[1]), Loader=Loader)
role = doc['Resources']['TallyMereReadOnlyRole']['Properties']
print(json.dumps({
    'default': doc['Parameters']['RoleName']['Default'],
    'statements': [p['PolicyDocument']['Statement'][0] for p in role['Policies']],
    'role_name': role['RoleName'],
}))
)";

Json read_with_pyyaml(const std::string& path) {
  // With -c, the path after the script text arrives as sys.argv[1].
  const auto r = run_command({"/usr/bin/python3", "-c", kReadTemplate, path});
  EXPECT_EQ(r.status, 0) << r.err;
  // Exceptions are turned off, so output that is not JSON gives a discarded value, which the
  // caller can detect, instead of a throw.
  return Json::parse(r.out, nullptr, false);
}

TEST_F(TemplateFiles, PyYamlReadsTheSamePolicyStatements) {
  // Without the archive there is one inline policy, with it two. The script takes the first
  // statement of each, which lines up with the one or two entries of the policy's "Statement".
  for (const bool archive : {false, true}) {
    const PolicyOptions options = archive ? archive_in("scan-history") : PolicyOptions{};
    const Json doc = read_with_pyyaml(write("role.yaml", generate_single_account_cfn(options)));
    // Stops before the lookups by key, which need an object; a failed run of the script ends here.
    ASSERT_TRUE(doc.is_object()) << archive;
    EXPECT_EQ(doc["statements"], generate_iam_policy(options)["Statement"]) << archive;
    EXPECT_EQ(doc["default"], "TallyMereReadOnly");
    // The loader keeps the tag, so this tells a reference to the parameter from the literal text
    // "RoleName".
    EXPECT_EQ(doc["role_name"], Json::parse(R"({"tag": "!Ref", "value": "RoleName"})"));
  }
}

// All of these are valid IAM names that plain YAML could misread: PyYAML would take an unquoted
// 0777 as octal 511 and No as false, and would reject @ops. The generator has to write them so
// that they are read back as strings.
TEST_F(TemplateFiles, RoleNamesYamlWouldRetypeStayText) {
  for (const std::string role :
       {"0777", "true", "null", "No", "@ops", ",x", "-x", "=", "1e3", "+1", ".5", "a,b"}) {
    const Json doc = read_with_pyyaml(write("role.yaml", generate_single_account_cfn({}, role)));
    // A default that was read as a number, boolean or null would not equal the string, so the type
    // is checked along with the value.
    EXPECT_EQ(doc["default"], role);
  }
}

// The machine image's pip cfn-lint; CI must fail, not skip, when it is missing.
std::vector<std::string> cfn_lint_command() {
  // An unset PATH counts as empty, since building a string from a null pointer is not allowed.
  for (const std::string& dir : base::split(getenv("PATH") ? getenv("PATH") : "", ':')) {
    const std::string candidate = dir + "/cfn-lint";
    // An empty PATH entry would turn into "/cfn-lint" in the root folder, so it is passed over.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return {candidate};
  }
  // Falls back to the Python module when there is no executable. The trailing "cfn-lint" becomes
  // the shell's $0, so the arguments that lint appends later start at $1 and reach the module
  // through "$@".
  if (run_command({"/bin/sh", "-c", "python3 -m cfnlint --version"}).status == 0)
    return {"/bin/sh", "-c", "exec python3 -m cfnlint \"$@\"", "cfn-lint"};
  // Empty means that neither form was found; lint turns this into a test failure.
  return {};
}

// cfn-lint's messages for each file, in its parseable form "file:line:col:...:RULE:message".
std::map<std::string, std::string> lint(const std::vector<std::string>& files) {
  auto argv = cfn_lint_command();
  if (argv.empty()) {
    ADD_FAILURE() << "cfn-lint is missing: install the pip package cfn-lint";
    return {};
  }
  // The "--" ends the options, so everything after it is taken as a file.
  argv.insert(argv.end(), {"--format", "parseable", "--"});
  argv.insert(argv.end(), files.begin(), files.end());
  const auto r = run_command(argv);
  // The exit status is not checked, because cfn-lint also exits non-zero when it merely has
  // findings, as the broken templates are meant to cause.
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::map<std::string, std::string> messages;
  // Gives every file an entry, so one without findings maps to an empty text.
  for (const auto& file : files) messages[file];
  // A finding belongs to a file when the line starts with its path and a colon; the colon keeps a
  // path from matching a longer one that begins the same way.
  for (const auto& line : base::split(r.out, '\n'))
    for (const auto& file : files)
      if (line.starts_with(file + ":")) messages[file] += line + "\n";
  return messages;
}

// The two broken copies are controls: they show that the linter does check identifiers and action
// names, which gives the silence about the two generated templates its meaning.
TEST_F(TemplateFiles, CfnLintPassesTheTemplatesAndCatchesBrokenOnes) {
  PolicyOptions everything = archive_in("scan-history");
  everything.include_ingestion = everything.include_cur = true;
  everything.include_tagging = everything.include_bedrock = true;
  const std::string plain = generate_single_account_cfn();
  const std::string every_rule = write("every-rule.yaml", plain);
  const std::string with_archive =
      write("with-archive.yaml", generate_single_account_cfn(everything));
  const std::string bad_sid =
      write("bad-sid.yaml",
            base::replace_all(plain, "- Sid: TallyMereScanReadOnly", "- Sid: Tally Mere!"));
  // The added line has the same 18 spaces as the other entries, so the file stays valid YAML and
  // only the action is wrong.
  const std::string unknown_action =
      write("unknown-action.yaml", base::replace_all(plain, "- pricing:GetProducts",
                                                     "- pricing:GetProducts\n"
                                                     "                  - ec2:DescribeNothing"));
  // One run covers all four files. If cfn-lint is missing, the map is empty and the two
  // comparisons with "" hold, but lint has already recorded a failure.
  auto messages = lint({every_rule, with_archive, bad_sid, unknown_action});
  EXPECT_EQ(messages[every_rule], "");
  EXPECT_EQ(messages[with_archive], "");
  EXPECT_THAT(messages[bad_sid], HasSubstr(":E3510:"));
  EXPECT_THAT(messages[unknown_action], HasSubstr(":W3037:"));
}

}  // namespace
}  // namespace tallymere::iam
