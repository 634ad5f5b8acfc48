/*
 * Tests the volume rule in two parts: scans of a scripted account, and remediations made from
 * hand-written findings. For scans, account() turns a list of Volume entries into one
 * describe_volumes answer plus the metric answers for each volume, and has to run before the scan.
 * The scan tests cover thresholds, prices, exemptions, failures and the setting. The remediation
 * tests need no account, since the texts depend on the finding alone, and compare them with
 * expected commands or with the advisory comment.
 */
#include "tallymere/rules/overprovisioned/wrong_volume_type.h"

#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;

// One in-use volume of the scripted account and its hourly operation counts (CloudWatch
// "Sum" per hour; an empty list for no data, "fails" for a refused read).
struct Volume {
  std::string id;
  std::string type;
  // At the test prices the default size costs 10.00 a month on gp2 and 8.00 on gp3.
  int size_gb = 100;
  // Cases that pass {} here store a JSON null instead of an empty array; iterating over it yields
  // nothing, so both mean no data.
  Json reads = Json::array();
  Json writes = Json::array();
  Json fields = Json::object();  // replaces or adds listing fields; null removes one
};

// Hourly sums for a mean of `per_second` operations a second.
Json hourly(double per_second) { return Json::array({per_second * 3600, per_second * 3600}); }

class WrongTypeEBSVolumeTest : public RuleTest {
 protected:
  // Scripts the whole account in one listing page. Metrics are set for each volume whatever its
  // type, so a needless read would succeed and show up in the call counts.
  void account(const std::vector<Volume>& volumes) {
    Json listed = Json::array();
    for (const Volume& v : volumes) {
      Json volume = {
          {"VolumeId", v.id}, {"VolumeType", v.type}, {"Size", v.size_gb}, {"State", "in-use"}};
      // The check is needed because {} arrives as null, and merging a null patch would replace the
      // whole volume with null. In an object patch, a null value removes that one field, which is
      // how the cases drop VolumeType or VolumeId.
      if (v.fields.is_object()) volume.merge_patch(v.fields);
      listed.push_back(volume);
      operations("VolumeReadOps", v.id, v.reads);
      operations("VolumeWriteOps", v.id, v.writes);
    }
    aws->on("ec2", "describe_volumes").returns({{"Volumes", listed}});
  }
  void operations(const std::string& metric_name, const std::string& id, const Json& sums) {
    // The text "fails" in place of a list of sums scripts an error for this one metric and volume.
    if (sums == "fails") return metric_fails(metric_name, dimension("VolumeId", id));
    std::vector<double> values;
    for (const Json& sum : sums) values.push_back(sum.get<double>());
    metric(metric_name, dimension("VolumeId", id), datapoints("Sum", values));
  }
  // Takes JSON and not an integer, so that tests can also pass values of the wrong kind.
  core::ScanOptions with_threshold(const Json& io_threshold) const {
    core::ScanOptions opts = options();
    opts.extras["thresholds"] = {{"AWS-EBS-002", {{"io_threshold", io_threshold}}}};
    return opts;
  }

  WrongTypeEBSVolume rule;
};

TEST_F(WrongTypeEBSVolumeTest, Gp2AlwaysAndQuietProvisionedIopsVolumesMoveToGp3) {
  struct Case {
    Volume volume;
    const char* confidence;  // nullptr: no finding
    std::optional<double> monthly;
  };
  // With the threshold at 100, 59.9 + 40.0 = 99.9 is still reported and 60.0 + 40.0 = 100 is not.
  // Confidence falls as the load nears the threshold: HIGH at 20, MEDIUM at 50, LOW at 99.9. The
  // saving depends on size alone, so all three reported 500 GB io1 volumes show 22.5, or 0.045 a
  // GB. vol-quiet has no data in either metric and is left out, while vol-20-iops has reads only
  // and its writes count as zero.
  const std::vector<Case> cases{
      {{"vol-gp2", "gp2"}, "HIGH", 2.0},  // 100 GB: 10.00 on gp2 against 8.00 on gp3
      {{"vol-gp3", "gp3"}, nullptr, std::nullopt},
      {{"vol-st1", "st1"}, nullptr, std::nullopt},
      {{"vol-untyped", "", 100, {}, {}, {{"VolumeType", nullptr}}}, nullptr, std::nullopt},
      {{"vol-just-under", "io1", 500, hourly(59.9), hourly(40.0)}, "LOW", 22.5},
      {{"vol-at-threshold", "io1", 500, hourly(60.0), hourly(40.0)}, nullptr, std::nullopt},
      {{"vol-20-iops", "io1", 500, hourly(20.0)}, "HIGH", 22.5},
      {{"vol-50-iops", "io1", 500, hourly(25.0), hourly(25.0)}, "MEDIUM", 22.5},
      {{"vol-quiet", "io1", 500}, nullptr, std::nullopt},
      {{"vol-io2-reads", "io2", 200, hourly(12.34)}, "HIGH", std::nullopt},  // io2 unpriced
  };
  std::vector<Volume> volumes;
  for (const Case& c : cases) volumes.push_back(c.volume);
  account(volumes);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume.id);
    // Stops the test here on a mismatch; otherwise at() below would throw for a missing finding.
    ASSERT_EQ(found.count(c.volume.id), c.confidence ? 1u : 0u);
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.volume.id);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    // An unknown saving must leave the adjusted amount unset too, not turn it into zero.
    EXPECT_EQ(f.adjusted_monthly_waste_usd,
              c.monthly ? std::optional<double>(*c.monthly * 0.9) : std::nullopt);
    EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  }
  // The dump fixes the key order as well. It holds no operation counts, lookback or threshold,
  // since none of them plays a part for gp2.
  EXPECT_EQ(found.at("vol-gp2")->evidence.dump(),
            R"({"volume_type":"gp2","size_gb":100,"recommended_type":"gp3","reason":"gp3 is )"
            R"(always cheaper than gp2 at same size and provides better baseline performance",)"
            R"("impact_scope_reason":"Volume type change has no downstream dependencies",)"
            R"("cost_estimate_quality":"approximate"})");
  // Covers the mixed case: reads of 12.34 are rounded to 12.3 in the fields and to 12 in the
  // sentence, and writes without data appear as null, not 0.0.
  EXPECT_EQ(found.at("vol-io2-reads")->evidence.dump(),
            R"({"volume_type":"io2","size_gb":200,"avg_read_ops":12.3,"avg_write_ops":null,)"
            R"("total_avg_iops":12.3,"recommended_type":"gp3","reason":"Provisioned IOPS volume )"
            R"(averaging 12 IOPS (threshold: 100) — gp3 provides 3000 baseline free",)"
            R"("lookback_days":14,"io_threshold":100,)"
            R"("impact_scope_reason":"Volume type change has no downstream dependencies",)"
            R"("cost_estimate_quality":"approximate"})");
  // Operations are read as hourly sums, and only for provisioned-IOPS volumes.
  const auto reads = aws->calls("cloudwatch", "get_metric_statistics");
  // Guards the indexing of reads[0] below.
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].params["Statistics"], Json::array({"Sum"}));
  EXPECT_EQ(reads[0].params["Period"], 3600);
  // Six of the ten volumes are io1 or io2, including the quiet one and the one at the threshold;
  // the gp2, gp3, st1 and untyped volumes cause no read.
  EXPECT_EQ(metric_reads("VolumeReadOps"), 6u);
  EXPECT_EQ(aws->calls("ec2", "describe_volumes")[0].params["Filters"],
            Json::parse(R"([{"Name": "status", "Values": ["in-use"]}])"));

  // Without a cost estimator the finding and its confidence stay the same and only the amount is
  // missing.
  auto unpriced = scan_by_id(rule, "us-east-1", options(true, false));
  EXPECT_EQ(unpriced.at("vol-gp2")->confidence, core::Confidence::HIGH);
  EXPECT_EQ(unpriced.at("vol-gp2")->estimated_monthly_waste_usd, std::nullopt);
}

TEST_F(WrongTypeEBSVolumeTest, PricesThatSaveNothingAndUnreadableVolumes) {
  // Turns the usual price order around: at 100 GB, gp3 costs 12.5, gp2 10.0 and io1 8.0, so a move
  // to gp3 would save nothing.
  Json prices = test_price_list();
  prices["kinds"]["ec2_volume"]["prices"]["us-east-1"] = {
      {"gp2", 0.10}, {"gp3", 0.125}, {"io1", 0.08}};
  const pricing::CostEstimator dear_gp3(0.1, std::make_shared<const pricing::SnapshotLoader>(
                                                 pricing::SnapshotLoader::from_json(prices)));
  // Eight volumes, of which four may be reported: vol-gp2, vol-io1, vol-parked and vol-owned. The
  // others are refused a metric, exempt, wrongly tagged or without an ID. vol-write-denied has
  // readable reads, which must not be enough to judge it.
  account({{"vol-gp2", "gp2"},
           {"vol-io1", "io1", 100, hourly(5.0), hourly(5.0)},
           {"vol-write-denied", "io1", 100, hourly(5.0), "fails"},
           {"vol-exempt",
            "io1",
            100,
            hourly(5.0),
            hourly(5.0),
            {{"Tags", tag_list({{"tallymere:exempt", "2099-01-01"}})}}},
           {"vol-parked", "gp2", 100, {}, {}, {{"Tags", tag_list({{"backup", "true"}})}}},
           {"vol-owned", "gp2", 100, {}, {}, {{"Tags", tag_list({{"Owner", ""}})}}},
           {"vol-bad-tag", "gp2", 100, {}, {}, {{"Tags", Json::parse(R"([{"Key": "a"}])")}}},
           {"", "gp2", 100, {}, {}, {{"VolumeId", nullptr}}}});
  core::ScanOptions opts = options();
  // The options hold a pointer, so the estimator has to live until the scan is done.
  opts.cost_estimator = &dear_gp3;
  auto found = scan_by_id(rule, "us-east-1", opts);
  EXPECT_EQ(found.size(), 4u);
  EXPECT_EQ(found.at("vol-gp2")->estimated_monthly_waste_usd, 0.0);  // floored, with a warning
  EXPECT_TRUE(
      warned("AWS-EBS-002: no saving for vol-gp2 in us-east-1: the recommended price "
             "12.5 is above the current price 10.0"));
  // The io1 branch reports a missing gain as no amount at all, where gp2 reports 0.0.
  EXPECT_EQ(found.at("vol-io1")->estimated_monthly_waste_usd, std::nullopt);
  // A backup tag neither hides the volume nor counts as an owner; the empty Owner tag on the next
  // one does count.
  EXPECT_EQ(found.at("vol-parked")->ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(found.at("vol-owned")->ownership_signal, core::OwnershipSignal::OWNED);
  // Each of the three fails at a different step: a metric read, the tag list and the ID. A volume
  // without an ID is named in the log by the field it lacks.
  for (const char* id : {"vol-write-denied", "vol-bad-tag", "a resource without VolumeId"})
    EXPECT_TRUE(warned(std::string("AWS-EBS-002: skipping ") + id + " in us-east-1: ")) << id;
  // The exemption must be decided before CloudWatch is asked, not merely before the finding is
  // made.
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
    EXPECT_NE(call.params["Dimensions"][0]["Value"], "vol-exempt");
}

TEST_F(WrongTypeEBSVolumeTest, TheIoThresholdSetting) {
  // Forty operations a second lie below both the default of 100 and the 50 set here, so it is the
  // evidence that shows the setting was used.
  account({{"vol-gp2", "gp2"}, {"vol-40-iops", "io1", 100, hourly(40.0)}});
  auto at_50 = scan_by_id(rule, "us-east-1", with_threshold(50));
  const Json& evidence = at_50.at("vol-40-iops")->evidence;
  EXPECT_EQ(evidence["io_threshold"], 50);
  EXPECT_EQ(evidence["reason"],
            "Provisioned IOPS volume averaging 40 IOPS (threshold: 50) — gp3 "
            "provides 3000 baseline free");
  auto at_0 = scan_by_id(rule, "us-east-1", with_threshold(0));
  EXPECT_EQ(at_0.size(), 1u);  // no volume does fewer than 0 operations; gp2 still moves
  EXPECT_TRUE(at_0.count("vol-gp2"));
  // A fraction, a boolean, a numeric text and a null are all refused without conversion. The error
  // leaves scan(), because the setting is read outside the per-volume handling that would turn it
  // into a warning.
  for (const Json& wrong : {Json(50.5), Json(true), Json("50"), Json(nullptr)}) {
    SCOPED_TRACE(wrong.dump());
    EXPECT_THROW(rule.scan(session, "us-east-1", "acme", with_threshold(wrong)), TypeError);
  }
  // The same bad value goes unnoticed when no volume is listed, since the setting is not read
  // then.
  aws->on("ec2", "describe_volumes").returns({{"Volumes", Json::array()}});
  EXPECT_TRUE(rule.scan(session, "us-east-1", "acme", with_threshold(50.5)).empty());
}

// Supplies the fields the remediation reads: the ID, the region and the evidence. No amount is
// set, as the texts for a volume do not quote one.
core::Finding finding_for(const std::string& id, const Json& evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-EBS-002",
                       .evidence = evidence,
                       .finding_id = "f-0003"};
}

TEST(WrongTypeEBSVolumeRemediation, ChecksTheStateAndChangesTheTypeOnline) {
  const WrongTypeEBSVolume rule;
  // At 100 GB the volume lies under both size limits, so the command carries neither --iops nor
  // --throughput.
  const core::Remediation fix = rule.generate_remediation(finding_for(
      "vol-0abc", {{"volume_type", "gp2"}, {"size_gb", 100}, {"recommended_type", "gp3"}}));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-EBS-002: Migrate vol-0abc\n"
            "# Current: gp2 -> Recommended: gp3\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws ec2 describe-volumes --volume-ids 'vol-0abc' --region 'us-east-1' "
            "--query 'Volumes[0].State' --output text)\n"
            "if [ \"$STATUS\" != \"in-use\" ]; then\n"
            "  echo \"Volume vol-0abc is $STATUS, not in-use. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Migrate vol-0abc from gp2 to gp3? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 modify-volume --volume-id 'vol-0abc' --volume-type 'gp3' --region "
            "'us-east-1'\n"
            "echo \"Migration initiated for vol-0abc to gp3\"\n");
  // Every line is a comment, so the text changes nothing if it is pasted into a configuration as
  // it stands.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-EBS-002: vol-0abc\n"
            "# Migrate from gp2 to gp3\n"
            "# Update the type attribute in your Terraform config:\n"
            "# resource \"aws_ebs_volume\" \"...\" {\n"
            "#   type = \"gp3\"\n"
            "# }\n");
  // The action repeats the script's modify command word for word.
  EXPECT_EQ(*fix.openops,
            "name: migrate-volume-vol-0abc\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"gp2 volume vol-0abc — recommend gp3\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ec2 modify-volume --volume-id 'vol-0abc' --volume-type 'gp3' "
            "--region 'us-east-1'\n");
  EXPECT_EQ(fix.preconditions[1], "No pending volume modification for vol-0abc");
  EXPECT_EQ(fix.estimated_effort_minutes, 20);
  EXPECT_EQ(fix.risk_summary, "No downtime — online volume modification");
}

// Tests each limit from both sides: 170 against 171 GB for throughput and 1000 against 1001 GB for
// IOPS. The largest case would come to 3 * 6000 = 18000 IOPS and is held at 16000. The io1 volume
// is large but gets no extra settings, as the baseline rule applies to gp2. The evidence names no
// recommended type, so these cases also rely on the default of gp3.
TEST(WrongTypeEBSVolumeRemediation, LargeGp2VolumesKeepTheirBaselineOnGp3) {
  const WrongTypeEBSVolume rule;
  struct Case {
    Json evidence;
    const char* flags;  // after --volume-type 'gp3'; nullptr: advice
  };
  for (const Case& c : std::vector<Case>{
           {{{"volume_type", "gp2"}, {"size_gb", 170}}, ""},
           {{{"volume_type", "gp2"}, {"size_gb", 171}}, " --throughput 250"},
           {{{"volume_type", "gp2"}, {"size_gb", 1000}}, " --throughput 250"},
           {{{"volume_type", "gp2"}, {"size_gb", 1001}}, " --iops 3003 --throughput 250"},
           {{{"volume_type", "gp2"}, {"size_gb", 6000}}, " --iops 16000 --throughput 250"},
           {{{"volume_type", "io1"}, {"size_gb", 2000}}, ""},
           {Json::object(), ""},  // "unknown" to "gp3"
           {{{"volume_type", "gp2"}, {"size_gb", "big"}}, nullptr},
       }) {
    SCOPED_TRACE(c.evidence.dump());
    const core::Finding finding = finding_for("vol-1", c.evidence);
    const core::Remediation fix = rule.generate_remediation(finding);
    // A size that is not a number must replace the script as a whole, not just drop the flags.
    if (!c.flags) {
      EXPECT_EQ(*fix.cli_script, remediation::advisory_comment(finding));
      continue;
    }
    // The flags stand between the type and the region. Searching with the line end included makes
    // sure that nothing else follows the command.
    const std::string modify = "aws ec2 modify-volume --volume-id 'vol-1' --volume-type 'gp3'" +
                               std::string(c.flags) + " --region 'us-east-1'";
    EXPECT_NE(fix.cli_script->find(modify + "\n"), std::string::npos);
    EXPECT_NE(fix.openops->find("action: " + modify + "\n"), std::string::npos);
    // The Terraform hint must mention the throughput exactly when the command sets it.
    EXPECT_EQ(fix.terraform->find("throughput = 250") != std::string::npos,
              std::string(c.flags).find("throughput") != std::string::npos);
  }
  // The semicolon would end a shell command, so this ID cannot be used as it is; the workflow, and
  // not just the script, must become advice.
  const core::Finding odd = finding_for("vol-1;reboot", {{"volume_type", "gp2"}});
  EXPECT_EQ(*rule.generate_remediation(odd).openops, remediation::advisory_comment(odd));
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
