/*
 * Tests the generated bash by running it with a fake aws program placed first on the PATH, and the
 * command list by its exact text. For each case of a table, a script is generated and run, and its
 * exit status and the order of logged calls are compared. The fake reports one fixed state for a
 * whole run, even after a stop, which is enough because the script asks for the state once.
 */
#include "tallymere/rules/kit/type_change.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tallymere/remediation/sanitize.h"
#include "tests/support/run_command.h"

namespace tallymere::rules {
namespace {

namespace fs = std::filesystem;

// The cases vary stopped_too alone; the names need no sanitising, so args should stay unaltered.
InstanceTypeChange change(bool stopped_too) {
  return {.instance_id = "i-0abc",
          .region = "eu-west-1",
          .target_type = "m5.large",
          .stopped_too = stopped_too,
          .question = "Resize i-0abc to m5.large?",
          .done_message = "Resized i-0abc"};
}

// Runs a proposed script against a stand-in `aws` program that logs each call, answers the
// state query with `state` and fails every call that holds `failing`.
class ScriptRun {
 public:
  // The process ID keeps test processes that run side by side out of each other's folder. Within
  // one process the name is the same each time, so two runners must not live at once.
  ScriptRun()
      : folder_(fs::temp_directory_path() / ("tallymere-type-change-" + std::to_string(getpid()))) {
    fs::create_directories(folder_);
    // The call is logged before it can fail, so a failed call shows up in the list as well. The
    // failing text is matched anywhere in the arguments, and the test for an empty one is needed
    // because an empty pattern would match each call.
    std::ofstream(folder_ / "aws")
        << "#!/bin/bash\n"
           "echo \"$1 $2\" >> \"$AWS_LOG\"\n"
           "if [ -n \"$AWS_FAIL\" ] && [[ \"$*\" == *\"$AWS_FAIL\"* ]]; "
           "then exit 254; fi\n"
           "if [ \"$2\" = describe-instances ]; then echo \"$AWS_STATE\"; fi\n";
    // The fake must be executable, or bash would not run it as the aws command.
    fs::permissions(folder_ / "aws", fs::perms::owner_all);
  }
  // Clears the shared folder name for the runner of the next case.
  ~ScriptRun() { fs::remove_all(folder_); }

  struct Outcome {
    int status;
    std::string calls;  // "ec2 stop-instances;ec2 wait;..."
  };
  Outcome run(const std::string& script, const std::string& state, const std::string& failing,
              const std::string& answer) {
    // The fake appends to its log, so calls left from an earlier run would be counted again.
    fs::remove(folder_ / "calls");
    std::ofstream(folder_ / "script.sh") << script;
    // The fake's folder leads the PATH, ahead of an installed aws; the system folders stay for the
    // other programs a script may use. The answer ends in a line feed, as a typed one does.
    auto result = testing_support::run_command({"/bin/bash", (folder_ / "script.sh").string()},
                                               {{"PATH", folder_.string() + ":/usr/bin:/bin"},
                                                {"AWS_LOG", (folder_ / "calls").string()},
                                                {"AWS_STATE", state},
                                                {"AWS_FAIL", failing}},
                                               answer + "\n");
    // If no call was made the file does not exist; the loop then reads nothing and calls stays
    // empty.
    std::ifstream log(folder_ / "calls");
    std::string calls, line;
    while (std::getline(log, line)) calls += line.substr(4) + ";";  // without "ec2 "
    return {result.status, calls};
  }

 private:
  fs::path folder_;
};

TEST(KitTypeChange, TheScriptChecksTheTypeFirstAndRestartsTheInstanceWhenAStepFails) {
  struct Case {
    const char* name;
    bool stopped_too;
    const char* state;
    const char* failing;
    const char* answer;
    int status;
    // The word "cycle" stands for the full round held in the variable of that name.
    const char* calls;
  };
  // Both come before the confirmation, so they are logged even when the answer is no.
  const std::string checks = "describe-instances;describe-instance-types;";
  const std::string cycle = "stop-instances;wait;modify-instance-attribute;start-instances;";
  // In the failed wait, the trap skips the type change and goes straight to the start. In the
  // failed start, the script's own start fails, the trap calls it again and that fails too, which
  // gives two start-instances calls and status 1.
  for (const Case& c : std::vector<Case>{
           {"a running instance is changed", false, "running", "", "YES", 0, "cycle"},
           {"an unknown type stops nothing", false, "running", "describe-instance-types", "YES", 1,
            ""},
           {"no YES, no change", false, "running", "", "no", 0, ""},
           {"a failed change starts it again", false, "running", "modify-instance-attribute", "YES",
            1, "stop-instances;wait;modify-instance-attribute;start-instances;"},
           {"a failed wait starts it again", false, "running", "wait", "YES", 1,
            "stop-instances;wait;start-instances;"},
           {"a failed start is tried once more", false, "running", "start-instances", "YES", 1,
            "stop-instances;wait;modify-instance-attribute;start-instances;start-instances;"},
           {"only a running instance", false, "stopped", "", "YES", 1, "-"},
           {"a stopped instance stays stopped", true, "stopped", "", "YES", 0,
            "modify-instance-attribute;"},
           // Nothing to undo: the failed command's own status ends the script.
           {"nor is it started after a failure", true, "stopped", "modify-instance-attribute",
            "YES", 254, "modify-instance-attribute;"},
           {"a running one goes round the cycle", true, "running", "", "YES", 0, "cycle"},
           {"and is started after a failure", true, "running", "modify-instance-attribute", "YES",
            1, "stop-instances;wait;modify-instance-attribute;start-instances;"},
           {"other states are refused", true, "pending", "", "YES", 1, "-"},
       }) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that an altered value in one cannot mark the next.
    remediation::CommandArgs args;
    const std::string script = type_change_script({"# title"}, change(c.stopped_too), args);
    ScriptRun runner;
    auto outcome = runner.run(script, c.state, c.failing, c.answer);
    EXPECT_EQ(outcome.status, c.status);
    // "-": the state query alone; otherwise the checks, then these calls.
    const std::string after_checks = std::string(c.calls) == "cycle" ? cycle : c.calls;
    EXPECT_EQ(outcome.calls,
              std::string(c.calls) == "-" ? "describe-instances;" : checks + after_checks);
    EXPECT_FALSE(args.altered());
  }
}

TEST(KitTypeChange, TheWorkflowCommandsCheckTheTypeBeforeTheStop) {
  remediation::CommandArgs args;
  // The whole text is compared to pin the quoting, above all the double quotes of the JSON inside
  // the single quotes of the type change.
  EXPECT_EQ(type_change_commands(change(false), args),
            (std::vector<std::string>{
                "aws ec2 describe-instance-types --instance-types 'm5.large' --region 'eu-west-1'",
                "aws ec2 stop-instances --instance-ids 'i-0abc' --region 'eu-west-1'",
                "aws ec2 wait instance-stopped --instance-ids 'i-0abc' --region 'eu-west-1'",
                "aws ec2 modify-instance-attribute --instance-id 'i-0abc' --instance-type "
                "'{\"Value\": \"m5.large\"}' --region 'eu-west-1'",
                "aws ec2 start-instances --instance-ids 'i-0abc' --region 'eu-west-1'",
            }));
  EXPECT_FALSE(args.altered());
  InstanceTypeChange odd = change(false);
  // A semicolon separates commands in a shell, so this value cannot go in unchanged.
  odd.target_type = "m5.large;reboot";
  // The commands are dropped, as the mark left on args is what counts here.
  type_change_commands(odd, args);
  EXPECT_TRUE(args.altered());  // the proposal must give advice
}

TEST(KitTypeChange, AProposedTypeIsAnyTextButUnknown) {
  const Json evidence = Json::parse(
      R"({"to": "m5.large", "none": null, "unknown": "unknown", "empty": "", "number": 5})");
  EXPECT_EQ(proposed_type(evidence, "to"), "m5.large");
  // The number is present but is no text, and "absent" is not in the object; both give the same
  // result as null.
  for (const char* key : {"none", "unknown", "empty", "number", "absent"})
    EXPECT_EQ(proposed_type(evidence, key), std::nullopt) << key;
}

}  // namespace
}  // namespace tallymere::rules
