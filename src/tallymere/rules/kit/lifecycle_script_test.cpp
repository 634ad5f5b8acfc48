#include "tallymere/rules/kit/lifecycle_script.h"

#include <gtest/gtest.h>

#include "tallymere/rules/testing/script_run.h"

namespace tallymere::rules {
namespace {

// The messages hold a literal $BUCKET, so the text test sees the variable while the runs see
// logs-1 in its place.
LifecycleScript example() {
  return {
      .comments = {"# Bucket: logs-1", "#"},
      .bucket = "logs-1",
      .rule_id = "tallymere-test",
      .document = {"{\"Rules\": [{\"ID\": \"tallymere-test\", \"Status\": \"Enabled\"}]}"},
      .announcement = "About to add the test rule to $BUCKET",
      .done = "Lifecycle rule applied to $BUCKET",
  };
}

// Compares the whole script, so a change to any line of it, the shared confirmation prompt
// included, must be repeated here.
TEST(LifecycleScript, Text) {
  EXPECT_EQ(guarded_lifecycle_script(example()),
            "#!/bin/bash\n"
            "# Bucket: logs-1\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "BUCKET=\"logs-1\"\n"
            "LIFECYCLE_FILE=$(mktemp)\n"
            "READ_ERRORS=$(mktemp)\n"
            "trap 'rm -f \"$LIFECYCLE_FILE\" \"$READ_ERRORS\"' EXIT\n"
            "\n"
            "# Check for existing lifecycle rules before overwriting\n"
            "if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
            "2>\"$READ_ERRORS\"); then\n"
            "  if ! EXISTING=$(printf '%s\\n' \"$CURRENT\" | python3 -c \"import sys,json; "
            "d=json.load(sys.stdin); rules=[r for r in d.get('Rules',[]) if "
            "r.get('ID')!='tallymere-test']; print(len(rules))\"); then\n"
            "    echo \"ERROR: Cannot count the lifecycle rules of $BUCKET.\"\n"
            "    exit 1\n"
            "  fi\n"
            "elif grep -qF '(NoSuchLifecycleConfiguration)' \"$READ_ERRORS\"; then\n"
            "  EXISTING=0\n"
            "else\n"
            "  echo \"ERROR: Cannot read the lifecycle configuration of $BUCKET:\"\n"
            "  cat \"$READ_ERRORS\"\n"
            "  exit 1\n"
            "fi\n"
            "if [ \"$EXISTING\" != \"0\" ]; then\n"
            "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be "
            "overwritten.\"\n"
            "  echo \"Review and merge them manually, or remove them before re-running.\"\n"
            "  aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "cat > \"$LIFECYCLE_FILE\" << 'LIFECYCLE'\n"
            "{\"Rules\": [{\"ID\": \"tallymere-test\", \"Status\": \"Enabled\"}]}\n"
            "LIFECYCLE\n"
            "\n"
            "echo \"About to add the test rule to $BUCKET\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
            "--lifecycle-configuration \"file://$LIFECYCLE_FILE\"\n"
            "echo \"Lifecycle rule applied to $BUCKET\"\n");
}

// The script with stand-ins for the AWS CLI and python3. The AWS stand-in answers the read as
// STUB_READ says and keeps what a put sends in the file "put"; python3 fails on request.
class LifecycleScriptRun : public ::testing::Test {
 protected:
  LifecycleScriptRun() {
    script.stub("aws", R"(case "$2" in
  get-bucket-lifecycle-configuration)
    case "$STUB_READ" in
      none) echo "An error occurred (NoSuchLifecycleConfiguration) when calling the GetBucketLifecycleConfiguration operation: The lifecycle configuration does not exist" >&2; exit 254 ;;
      denied) echo "An error occurred (AccessDenied) when calling the GetBucketLifecycleConfiguration operation: Access Denied" >&2; exit 254 ;;
      ours) echo '{"Rules": [{"ID": "tallymere-test", "Status": "Disabled"}]}' ;;
      others) echo '{"Rules": [{"ID": "tallymere-test"}, {"Status": "Enabled"}]}' ;;
      garbled) echo 'not json' ;;
    esac ;;
  put-bucket-lifecycle-configuration) cat "${6#file://}" > "$STUB_DIR/put"; echo "$4" >> "$STUB_DIR/put" ;;
esac
)");
    // 127 is the status a shell gives for a command it cannot find; otherwise the real python3
    // runs, so the counting code itself is tested.
    script.stub("python3",
                "[ -z \"$STUB_NO_PYTHON\" ] || exit 127\nexec /usr/bin/python3 \"$@\"\n");
  }

  // Runs the script once, with `answer` as its standard input for the prompt.
  testing_support::CommandResult run(const std::string& read, const std::string& answer = "YES\n",
                                     bool python = true) {
    // One test runs several cases on the same fixture, so a file left by an earlier put would look
    // like the result of this run.
    std::filesystem::remove(script.path("put"));
    return script.run({{"STUB_READ", read}, {"STUB_NO_PYTHON", python ? "" : "1"}}, answer);
  }

  const testing::ScriptRun script{guarded_lifecycle_script(example())};
};

TEST_F(LifecycleScriptRun, PutsTheDocumentOnlyOverNoRulesOrItsOwn) {
  struct Case {
    const char* read;
    bool python;
    int status;
    const char* says;  // in standard output or error
  };
  // "ours" returns our own rule as disabled, and it may be replaced. "others" returns two rules,
  // ours and one without an ID, so the count must be 1. "garbled" is a read that succeeds with
  // text that is not JSON, so the count fails rather than the read, just as it does without
  // python3.
  for (const Case& c : std::vector<Case>{
           {"none", true, 0, "Lifecycle rule applied to logs-1"},
           {"ours", true, 0, "Lifecycle rule applied to logs-1"},
           {"others", true, 1, "Bucket logs-1 has 1 existing lifecycle rule(s)"},
           {"denied", true, 1,
            "Cannot read the lifecycle configuration of logs-1:\n"
            "An error occurred (AccessDenied)"},
           {"garbled", true, 1, "Cannot count the lifecycle rules of logs-1."},
           {"ours", false, 1, "Cannot count the lifecycle rules of logs-1."},
       }) {
    SCOPED_TRACE(std::string(c.read) + (c.python ? "" : " without python3"));
    const auto result = run(c.read, "YES\n", c.python);
    // A wrong status prints the script's error output, which is usually the quickest way to the
    // cause.
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << result.out;
    // What was put: the document, for the bucket.
    EXPECT_EQ(script.read("put"), c.status == 0
                                      ? "{\"Rules\": [{\"ID\": \"tallymere-test\", \"Status\": "
                                        "\"Enabled\"}]}\nlogs-1\n"
                                      : "");
    EXPECT_TRUE(script.temporary_folder_empty());  // the trap removed the temporary files
  }
}

// The answer is compared exactly, so lower-case "yes" is a refusal. Refusing is no error: the
// status is 0, and only the message and the absent put tell it from success.
TEST_F(LifecycleScriptRun, AnythingButYesChangesNothing) {
  const auto result = run("none", "yes\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Aborted."), std::string::npos);
  EXPECT_EQ(script.read("put"), "");
  EXPECT_TRUE(script.temporary_folder_empty());
}

}  // namespace
}  // namespace tallymere::rules
