/*
 * Checks the io1 to io2 rule in three steps: what a scan reports from a fake AWS account, the
 * exact text of the proposed change, and how that text behaves when bash runs it. The scan test
 * feeds volume pages through the fixture's `aws` and `session` and reads the findings back by
 * volume id. The text tests skip the scan and build a finding by hand, so they depend on its id
 * and region alone. The last test runs the generated script against a small `aws` program, which
 * shows that the guard in the script stops the change when the volume no longer fits.
 */
#include "tallymere/rules/modernization/provisioned_iops_migration.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tallymere/rules/testing/rule_fixture.h"
#include "tests/support/run_command.h"

namespace tallymere::rules::modernization {
namespace {

using namespace rules::testing;
namespace fs = std::filesystem;

class Io1ToIo2MigrationTest : public RuleTest {
 protected:
  Io1ToIo2Migration rule;
};

// Most of the second page's volumes have no VolumeType, and the rule still reports those that are
// otherwise valid. The restriction to io1 therefore rests on the filter sent with the request,
// which is why the filter itself is checked further down.
TEST_F(Io1ToIo2MigrationTest, EveryListedIo1VolumeIsAFreeHighConfidenceChange) {
  aws->on("ec2", "describe_volumes")
      .pages({Json::parse(R"({"Volumes": [
                {"VolumeId": "vol-inuse", "VolumeType": "io1", "Size": 500, "Iops": 10000,
                 "State": "in-use", "Tags": [{"Key": "team", "Value": ""}]},
                {"VolumeId": "vol-free", "VolumeType": "io1", "Size": 100, "State": "available"}]})"),
              Json::parse(R"({"Volumes": [
                {"VolumeId": "vol-bare", "VolumeType": "io1", "State": "creating"},
                {"VolumeId": "vol-exempt", "Tags": [{"Key": "tallymere:exempt", "Value": "2099-01-01"}]},
                {"VolumeId": "vol-lapsed", "Tags": [{"Key": "tallymere:exempt", "Value": "2020-01-01"}]},
                {"VolumeId": "vol-parked", "Tags": [{"Key": "backup", "Value": "true"}]},
                {"VolumeId": "vol-bad-tag", "Tags": [{"Key": "Owner"}]},
                {"VolumeId": "vol-bad-size", "Size": "large"},
                {"Size": 8}]})")});
  auto found = scan_by_id(rule, "us-east-1", options());
  // The map is ordered by id, so the joined string does not depend on the page order: vol-bare
  // comes first although it is on the second page. One comparison shows both what is reported and
  // what is left out. The lapsed exemption date no longer protects its volume, and a backup tag
  // does not drop one.
  std::string ids;
  for (const auto& [id, finding] : found) ids += id + " ";
  EXPECT_EQ(ids, "vol-bare vol-free vol-inuse vol-lapsed vol-parked ");
  for (const auto& [id, f] : found) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f->confidence, core::Confidence::HIGH);
    EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::LOW);
    // The waste is a known zero, since the price stays the same, and not an unset value; the
    // adjusted figure is the one left unset.
    EXPECT_EQ(f->estimated_monthly_waste_usd, 0.0);
    EXPECT_EQ(f->adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(f->resource_type, "ec2:volume");
  }
  // Comparing the dump pins the order of the keys as well as their values.
  EXPECT_EQ(found.at("vol-inuse")->evidence.dump(),
            R"({"current_volume_type":"io1","recommended_volume_type":"io2",)"
            R"("volume_size_gb":500,"provisioned_iops":10000,"impact_scope_reason":)"
            R"("Online volume type modification — no detach or downtime required",)"
            R"("cost_estimate_quality":"exact","lookback_days":0})");
  // The team tag has an empty value and still counts as an owner: the key decides.
  EXPECT_EQ(found.at("vol-inuse")->ownership_signal, core::OwnershipSignal::OWNED);
  EXPECT_EQ(found.at("vol-free")->ownership_signal, core::OwnershipSignal::UNOWNED);
  // A missing Size or Iops is reported as 0, while a Size of the wrong type makes the rule skip
  // the volume with a warning.
  EXPECT_EQ(found.at("vol-bare")->evidence["volume_size_gb"], 0);
  EXPECT_EQ(found.at("vol-bare")->evidence["provisioned_iops"], 0);
  for (const char* id : {"vol-bad-tag", "vol-bad-size", "a resource without VolumeId"})
    EXPECT_TRUE(warned(std::string("AWS-EBS-003: skipping ") + id + " in us-east-1: ")) << id;
  // Two calls for two pages: the listing is followed to its end.
  const auto calls = aws->calls("ec2", "describe_volumes");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["Filters"],
            Json::parse(R"([{"Name": "volume-type", "Values": ["io1"]}])"));
  // Without the exemption checker the tag has no effect, so the exempt volume is reported.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).count("vol-exempt"), 1u);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::LOW);

  // A refused listing leaves the scan as an exception; an empty result would look like a region
  // without io1 volumes.
  aws->on("ec2", "describe_volumes").fails("UnauthorizedOperation", "not allowed");
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);
}

// Evidence stays empty, so the proposal has to be built from the region and the resource id.
core::Finding finding_for(const std::string& id, const std::string& region) {
  return core::Finding{.region = region,
                       .resource_id = id,
                       .rule_id = "AWS-EBS-002",  // another rule's: the texts name this one
                       .finding_id = "f-0005"};
}

const std::string kModify =
    "aws ec2 modify-volume --volume-id 'vol-0abc' --volume-type io2 --region 'eu-west-1'";
// The lines are shared by the script and the OpenOps action, which must make the same check. The
// volume is read into a variable first: under `set -e` a failed read in a plain assignment ends
// the script, whereas a failure inside the here-string would go unnoticed. `read` then splits the
// text output at the tab into type and state.
const std::vector<std::string> kCheck{
    "VOLUME=$(aws ec2 describe-volumes --volume-ids 'vol-0abc' --region 'eu-west-1' --query "
    "'Volumes[0].[VolumeType,State]' --output text)",
    "read -r TYPE STATE <<< \"$VOLUME\"",
    "if [ \"$TYPE\" != \"io1\" ] || { [ \"$STATE\" != \"in-use\" ] && [ \"$STATE\" != "
    "\"available\" ]; }; then",
    "  echo \"Volume vol-0abc is $TYPE and $STATE, not an in-use or available io1 volume. "
    "Aborting.\"",
    "  exit 1",
    "fi",
};

TEST(Io1ToIo2MigrationRemediation, ReadsTheVolumeAgainBeforeTheOnlineChange) {
  const Io1ToIo2Migration rule;
  const core::Remediation fix = rule.generate_remediation(finding_for("vol-0abc", "eu-west-1"));
  std::string script =
      "#!/bin/bash\n"
      "# TallyMere — AWS-EBS-003: Migrate vol-0abc from io1 to io2\n"
      "set -euo pipefail\n"
      "\n";
  std::string action;
  for (const std::string& line : kCheck) {
    script += line + "\n";
    // Eight spaces put each line deeper than the `action: |` key at six, which keeps it inside the
    // YAML block.
    action += "        " + line + "\n";
  }
  script += kModify + "\n" +
            "echo \"Volume vol-0abc migration to io2 initiated (online, no downtime)\"\n";
  EXPECT_EQ(*fix.cli_script, script);
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-EBS-003: vol-0abc\n"
            "# Change volume type from io1 to io2\n"
            "# resource \"aws_ebs_volume\" \"...\" {\n"
            "#   type = \"io2\"\n"
            "# }\n");
  EXPECT_EQ(*fix.openops,
            "name: migrate-io1-to-io2-vol-0abc\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"io1 volume vol-0abc — recommend io2 migration (same price, better "
            "durability)\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n" +
                action + "        " + kModify + "\n");
  EXPECT_TRUE(fix.safe_to_automate);
  EXPECT_FALSE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            std::vector<std::string>{"Verify no application-level io1 assumptions"});
  EXPECT_EQ(fix.estimated_effort_minutes, 10);
  // The rollback is the same command with the old type; it has no state check in front.
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{"aws ec2 modify-volume --volume-id 'vol-0abc' --volume-type "
                                     "io1 --region 'eu-west-1'"});
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary,
            "Online migration with no downtime. io2 is a strict improvement over io1.");

  // A quote in the id, a command substitution in the region and an empty id each have to give
  // manual advice in place of a command. `rfind` with position 0 tests for a prefix. The prefix
  // carries the finding's own rule id, unlike the normal script, which names AWS-EBS-003.
  for (const auto& [id, region] :
       std::vector<std::pair<std::string, std::string>>{{"vol-0abc'; rm -rf /", "eu-west-1"},
                                                        {"vol-0abc", "eu-west-1$(id)"},
                                                        {"", "eu-west-1"}}) {
    const core::Remediation advice = rule.generate_remediation(finding_for(id, region));
    EXPECT_EQ(
        advice.cli_script->rfind("# Manual handling needed for AWS-EBS-002 finding f-0005", 0), 0u)
        << id << " " << region;
    EXPECT_FALSE(advice.safe_to_automate);
  }
}

// Runs the proposed script with a stand-in `aws` first on PATH that answers the volume read
// with `volume` ("io1\tin-use") and logs the subcommand of every call.
TEST(Io1ToIo2MigrationRemediation, TheScriptChangesOnlyAVolumeThatIsStillAnUsableIo1) {
  // The process id keeps test runs in parallel out of each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("tallymere-io2-script-" + std::to_string(getpid()));
  fs::create_directories(folder);
  // `$2` is the subcommand, because `$1` is `ec2`. It is logged before the possible exit, so a
  // failed read is recorded too. `%b` turns the `\t` of a case into a real tab. The temporary
  // stream closes at the end of the statement, so the file is complete before it is run.
  std::ofstream(folder / "aws") << "#!/bin/bash\n"
                                   "echo \"$2\" >> \"$AWS_LOG\"\n"
                                   "if [ \"$2\" = describe-volumes ]; then\n"
                                   "  [ -n \"$AWS_VOLUME\" ] || exit 254\n"
                                   "  printf '%b\\n' \"$AWS_VOLUME\"\n"
                                   "fi\n";
  fs::permissions(folder / "aws", fs::perms::owner_all);
  std::ofstream(folder / "script.sh")
      << *Io1ToIo2Migration().generate_remediation(finding_for("vol-0abc", "eu-west-1")).cli_script;

  struct Case {
    const char* volume;  // empty: the read fails
    int status;
    // The subcommands in call order, each followed by a semicolon.
    const char* calls;
  };
  // Both accepted states go on to modify-volume. A changed type or a state such as deleting stops
  // at the guard with status 1, as does "None", which leaves STATE empty. In the last case the
  // read itself fails, and `set -e` passes its 254 on.
  for (const Case& c : std::vector<Case>{
           {"io1\\tin-use", 0, "describe-volumes;modify-volume;"},
           {"io1\\tavailable", 0, "describe-volumes;modify-volume;"},
           {"io2\\tin-use", 1, "describe-volumes;"},
           {"io1\\tdeleting", 1, "describe-volumes;"},
           {"None", 1, "describe-volumes;"},
           {"", 254, "describe-volumes;"},
       }) {
    SCOPED_TRACE(c.volume);
    // The fake program appends to the log, so lines of the previous case would otherwise be
    // counted again.
    fs::remove(folder / "calls");
    const auto run = testing_support::run_command({"/bin/bash", (folder / "script.sh").string()},
                                                  {{"PATH", folder.string() + ":/usr/bin:/bin"},
                                                   {"AWS_LOG", (folder / "calls").string()},
                                                   {"AWS_VOLUME", c.volume}});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::ifstream log(folder / "calls");
    std::string calls, line;
    while (std::getline(log, line)) calls += line + ";";
    EXPECT_EQ(calls, c.calls);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tallymere::rules::modernization
