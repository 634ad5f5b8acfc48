// `tallymere iam-policy` as a user runs it: the documents it writes and the mistakes it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tallymere/base/json.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace tallymere {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::run_command;

// Each test runs the built program as a separate process and judges it from outside: by exit
// status, standard output, standard error and the file named with -o. The fixture puts the program
// and its subcommand in front of a test's options and lends a temporary folder for output.
// Accepted runs end with status 0, even when a warning is printed. Refused runs end with status 2
// and leave both standard output and the output file untouched.
const std::string kTallymere = TALLYMERE_BUILD_DIR "/bin/tallymere";

class IamPolicyCommand : public ::testing::Test {
 protected:
  testing_support::CommandResult iam_policy(std::vector<std::string> args) {
    // The vector was taken by value, so the caller's list stays as it was. The program path must
    // come first, then the subcommand, then the options.
    args.insert(args.begin(), {kTallymere, "iam-policy"});
    return run_command(args);
  }

  testing_support::TempFolder folder_{"tallymere-iam-e2e"};
  // Bound from folder_, so it must stay declared after it: members are initialized in declaration
  // order.
  const fs::path& dir_ = folder_.path();
};

TEST_F(IamPolicyCommand, WritesTheCloudFormationTemplateToAFile) {
  const std::string file = (dir_ / "role.yaml").string();
  const auto r = iam_policy({"--cfn", "--role-name", "Scanner", "-o", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::ifstream in(file);
  // The empty braces stand for the end-of-stream iterator, so the whole file is read, line breaks
  // included.
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(text.starts_with("AWSTemplateFormatVersion: '2010-09-09'\n")) << text;
  EXPECT_THAT(text, HasSubstr("    Default: Scanner\n"));
  EXPECT_TRUE(text.ends_with("    Value: !Ref TallyMereReadOnlyRole\n"));
}

TEST_F(IamPolicyCommand, PrintsThePolicyAndTheMemberRoleAsJson) {
  // One known and one unknown rule: the unknown one costs a message on standard error, not the
  // exit status, and the policy is still written for the other.
  const auto policy = iam_policy({"--rules", "AWS-EBS-001,AWS-NOPE-001", "--no-pricing"});
  EXPECT_EQ(policy.status, 0) << policy.err;
  const Json document = base::parse_json(policy.out);
  // JSON arrays compare in order, so this also pins the sorting of the actions, not just their
  // presence.
  EXPECT_EQ(document["Statement"][0]["Action"],
            Json::parse(R"(["ce:GetCostAndUsage", "ec2:DescribeRegions", "ec2:DescribeSnapshots",
                            "ec2:DescribeVolumes", "sts:GetCallerIdentity"])"));
  EXPECT_THAT(policy.err, HasSubstr("'AWS-NOPE-001'"));  // the unknown rule is named

  const auto role = iam_policy(
      {"--member-role", "--management-account", "123456789012", "--external-id", "ext-42"});
  EXPECT_EQ(role.status, 0) << role.err;
  const Json result = base::parse_json(role.out);
  // No --role-name was given, so this is the default name.
  EXPECT_EQ(result["role_name"], "TallyMereReadOnly");
  EXPECT_EQ(result["trust_policy"]["Statement"][0]["Condition"]["StringEquals"]["sts:ExternalId"],
            "ext-42");
  EXPECT_EQ(result["permissions_policy"]["Statement"].size(), 1u);

  // An empty external id is none: the role is written without the condition, and that is said.
  const auto empty_id =
      iam_policy({"--member-role", "--management-account", "123456789012", "--external-id", ""});
  EXPECT_EQ(empty_id.status, 0) << empty_id.err;
  EXPECT_FALSE(
      base::parse_json(empty_id.out)["trust_policy"]["Statement"][0]["Condition"]["StringEquals"]
          .contains("sts:ExternalId"));
  // Compared whole, so a second warning or a changed word fails the test.
  EXPECT_EQ(empty_id.err,
            "Warning: --external-id is empty: the trust policy requires no external ID\n");
}

TEST_F(IamPolicyCommand, MistakesEndWithTheUsageStatusBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages ending in a line break pin the full wording, the shorter ones just the part that
  // matters. In the role name case the line break typed by the user is expected back as a
  // backslash and an n, so the message stays on one line.
  const std::vector<Case> cases = {
      {{"--s3-store"},
       "Error: --s3-store needs --s3-store-bucket NAME: the archive's statement is limited to "
       "that bucket, so its S3 writes are never granted on every resource\n"},
      {{"--s3-store", "--s3-store-bucket", ""}, "Error: --s3-store needs --s3-store-bucket NAME"},
      {{"--s3-store", "--s3-store-bucket", "b: c"},
       "Error: --s3-store-bucket must be an S3 bucket name: 3 to 63 characters of a-z, 0-9, "
       "\".\" and \"-\", starting and ending with a letter or digit; got \"b: c\"\n"},
      {{"--s3-store-bucket", "scan-history"}, "--s3-store"},
      {{"--cfn", "--role-name", "R\n  Evil: x"},
       "Error: --role-name must be 1 to 64 letters, digits or characters of \"+=,.@_-\"; got "
       "\"R\\n  Evil: x\"\n"},
      {{"--member-role", "--management-account", "123456789012", "--role-name", "a b"},
       "Error: --role-name must be"},
      {{"--role-name", "Scanner"}, "--role-name"},
      {{"--cfn", "--org"}, "--org"},
      {{"--member-role"}, "--management-account"},
      {{"--management-account", "123456789012"}, "--member-role"},
      {{"--external-id", "x"}, "--member-role"},
      {{"--member-role", "--management-account", "1234"},
       "Error: --management-account must be a 12-digit AWS account id; got \"1234\"\n"},
      {{"--member-role", "--management-account", "123456789012", "--rules", "AWS-EBS-001"},
       "--rules"},
      {{"-o", (fs::temp_directory_path() / "no-such-folder" / "x.json").string()}, "no folder"},
  };
  const std::string file = (dir_ / "out.json").string();
  for (const auto& c : cases) {
    auto args = c.args;
    // The case that brings its own -o keeps it, because its missing folder is the mistake under
    // test. The others get a writable path, so an absent file shows that the refusal came first.
    if (c.args.front() != "-o") args.insert(args.end(), {"-o", file});
    const auto r = iam_policy(args);
    EXPECT_EQ(r.status, 2) << c.args.front();
    // In the words of the options typed: no parameter name of the library's.
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args.front();
    // These names have underscores where options have hyphens, so "--role-name" in a message does
    // not match "role_name".
    for (const char* internal :
         {"include_scan_archive", "scan_archive_bucket", "role_name", "management_account_id"})
      EXPECT_THAT(r.err, Not(HasSubstr(internal))) << r.err;
    EXPECT_EQ(r.out, "");
    // The cases share this path, so a file written by one would fail the later ones too.
    EXPECT_FALSE(fs::exists(file)) << c.args.front();
  }
}

}  // namespace
}  // namespace tallymere
