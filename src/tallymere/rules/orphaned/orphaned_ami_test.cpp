/*
 * Describes images and launch templates in short form, turns them into scripted EC2 replies and
 * checks what the AMI rule reports, which calls it makes and what remediation it writes. account()
 * scripts the image pages and one instance reply per image, and templates() scripts the template
 * listing and each latest version; both go before scan_by_id. A later script for the same call and
 * parameters replaces the earlier one, which is how tests turn a single reply into a failure. The
 * remediation test needs no replies and builds its findings by hand.
 */
#include "tallymere/rules/orphaned/orphaned_ami.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// One image of the account, backed by one EBS snapshot per size given.
struct Image {
  // The defaults describe an image that gets reported: past 30 days, one snapshot, no instances. A
  // test therefore states only what makes its image differ.
  std::string id;
  double age_days = 60;
  std::vector<Json> snapshot_gb = {8};  // null: a mapping with a snapshot but no size
  int instances = 0;
  Json fields = Json::object();  // replaces or adds listing fields; null removes one
};

class OrphanedAMITest : public RuleTest {
 protected:
  // The price loader outlives a test, so it is reset on both sides: prices loaded elsewhere do not
  // leak in, and those loaded here do not leak out.
  OrphanedAMITest() { orphaned_ami::_ami_snapshot.reset(); }
  ~OrphanedAMITest() override { orphaned_ami::_ami_snapshot.reset(); }

  static Json image_record(const Image& i, const std::string& creation_date) {
    // Each image starts with an instance-store mapping that has no "Ebs" map, so the tests also
    // show that such a mapping adds neither a snapshot nor a size.
    Json mappings = Json::array({{{"DeviceName", "/dev/sdb"}, {"VirtualName", "ephemeral0"}}});
    for (std::size_t n = 0; n < i.snapshot_gb.size(); ++n) {
      Json ebs = {{"SnapshotId", "snap-" + i.id + "-" + std::to_string(n)}};
      // A null size leaves the key out altogether, instead of listing it as null.
      if (!i.snapshot_gb[n].is_null()) ebs["VolumeSize"] = i.snapshot_gb[n];
      mappings.push_back({{"DeviceName", "/dev/xvd" + std::to_string(n)}, {"Ebs", ebs}});
    }
    Json image = {{"ImageId", i.id},
                  {"Name", "image " + i.id},
                  {"CreationDate", creation_date},
                  {"BlockDeviceMappings", mappings}};
    // In a JSON merge patch a null removes the key, which is how a test drops "CreationDate". A
    // patch that is no object would replace the whole record, so it is not applied.
    if (i.fields.is_object()) image.merge_patch(i.fields);
    return image;
  }

  // The images, listed on pages of two.
  void account(const std::vector<Image>& images) {
    std::vector<Json> pages;
    for (std::size_t n = 0; n < images.size(); ++n) {
      const Image& i = images[n];
      // An even index opens a new page: 7 images make pages of 2, 2, 2 and 1, hence the 4 listing
      // calls expected below.
      if (n % 2 == 0) pages.push_back({{"Images", Json::array()}});
      pages.back()["Images"].push_back(image_record(i, days_before_scan(i.age_days)));
      Json instances = Json::array();
      // The instances are listed as stopped, so a rule that counted only running ones would fail
      // the tests.
      for (int k = 0; k < i.instances; ++k)
        instances.push_back(
            {{"InstanceId", "i-" + std::to_string(k)}, {"State", {{"Name", "stopped"}}}});
      // Scripted per image id, even with no instances, so each image has its own answer to the
      // count.
      on_instances_of(i.id).returns({{"Reservations", Json::array({{{"Instances", instances}}})}});
    }
    // Without images the reply is one page that lacks the "Images" key, which the rule must read
    // as an empty list.
    aws->on("ec2", "describe_images")
        .pages(pages.empty() ? std::vector<Json>{Json::object()} : pages);
  }
  // Ties the reply to the exact filter the rule sends for this image. The script is returned so
  // that the caller decides between an answer and a failure.
  fake::Script& on_instances_of(const std::string& image_id) {
    return aws->on("ec2", "describe_instances")
        .when({{"Filters",
                Json::array({{{"Name", "image-id"}, {"Values", Json::array({image_id})}}})}});
  }

  // Launch templates by id, each with the image its "$Latest" version names.
  void templates(const std::vector<std::pair<std::string, std::string>>& latest_images) {
    Json listed = Json::array();
    for (const auto& [id, image] : latest_images) {
      listed.push_back({{"LaunchTemplateId", id}});
      // Each template gets its own versions reply, separate from the listing, so one of them can
      // be made to fail alone.
      on_latest_of(id).returns({{"LaunchTemplateVersions",
                                 Json::array({{{"LaunchTemplateData", {{"ImageId", image}}}}})}});
    }
    aws->on("ec2", "describe_launch_templates").returns({{"LaunchTemplates", listed}});
  }
  // Bound to "$Latest", so this reply does not answer a request for a numbered version.
  fake::Script& on_latest_of(const std::string& template_id) {
    return aws->on("ec2", "describe_launch_template_versions")
        .when({{"LaunchTemplateId", template_id}, {"Versions", Json::array({"$Latest"})}});
  }

  OrphanedAMI rule;
};

TEST_F(OrphanedAMITest, ReportsImagesFromThirtyDaysOnThatNoInstanceUses) {
  struct Case {
    Image i;
    std::optional<std::string> confidence;  // nullopt: not reported
  };
  // The scores are 0.5 plus up to 0.3 for age and 0.2 for snapshots. 45 days with 1 snapshot gives
  // 0.5 + 0.15 + 0.067 = 0.717, still MEDIUM. At 120 days the age part is capped at 0.3, so 1
  // snapshot gives 0.867, HIGH.
  const std::vector<Case> cases{
      {{"ami-29.9d", 29.9, {}}, std::nullopt},
      {{"ami-30d", 30, {}}, "MEDIUM"},  // 0.6
      {{"ami-45d-1snap", 45, {8}}, "MEDIUM"},
      {{"ami-60d-2snap", 60, {8, 8}}, "HIGH"},  // 0.833
      {{"ami-120d-1snap", 120, {8}}, "HIGH"},
      {{"ami-no-date", 400, {8}, 0, {{"CreationDate", nullptr}}}, std::nullopt},
      {{"ami-stopped-instance", 400, {8}, 1}, std::nullopt},
  };
  std::vector<Image> images;
  for (const Case& c : cases) images.push_back(c.i);
  // The cases share one scan, so they also show that images do not affect each other's result.
  account(images);
  templates({});
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i.id);
    ASSERT_EQ(found.count(c.i.id) == 1, c.confidence.has_value());
    if (c.confidence) {
      EXPECT_EQ(found.at(c.i.id)->confidence.value(), *c.confidence);
    }
  }
  // Every page of images is read; the instance count covers instances in any state.
  EXPECT_EQ(aws->count("ec2", "describe_images"), 4u);
  EXPECT_EQ(aws->calls("ec2", "describe_images")[0].params["Owners"], Json::array({"self"}));
  // Seven images less the one of 29.9 days and the one without a date, whose age counts as 0. The
  // image with the stopped instance is among the five, as only this call can rule it out.
  EXPECT_EQ(aws->count("ec2", "describe_instances"), 5u);  // the images from 30 days on
}

TEST_F(OrphanedAMITest, EvidenceAndTheSnapshotsItKeepsBilled) {
  // The age of 0 is a filler, since the listing scripted below gives this image a fixed date.
  Image dated{"ami-0abc12", 0, {8, 12}};
  Image bare{"ami-bare", 45, {}};
  Image unsized{"ami-unsized", 45, {Json()}};
  // Still needed although its image listing is replaced next: it scripts the instance reply of
  // each image.
  account({dated, bare, unsized});
  // An exact creation date as EC2 writes it.
  aws->on("ec2", "describe_images")
      .returns({{"Images", Json::array({image_record(dated, "2024-01-01T00:00:00.000Z"),
                                        image_record(bare, days_before_scan(45)),
                                        image_record(unsized, days_before_scan(45))})}});
  templates({});
  // A price file without any kinds forces the built-in fallback price. It must be written before
  // the scan, because the loader reads on first use.
  price_file.write(
      Json::parse(R"({"snapshot_date": "2025-06-01", "currency": "USD", "kinds": {}})"));
  // The second flag leaves out the cost estimator, which takes away the discounted amount but not
  // the monthly one.
  auto found = scan_by_id(rule, "eu-west-1", options(true, false));

  const core::Finding& dated_f = *found.at("ami-0abc12");
  // The full text pins key order and number form: the age is rounded to one decimal, and the sizes
  // 8 and 12 add up to a real, 20.0.
  EXPECT_EQ(dated_f.evidence.dump(),
            R"({"ami_id":"ami-0abc12","name":"image ami-0abc12",)"
            R"("creation_date":"2024-01-01T00:00:00.000Z","age_days":752.4,"instance_count":0,)"
            R"("snapshot_count":2,"total_snapshot_gb":20.0,)"
            R"("snapshot_ids":["snap-ami-0abc12-0","snap-ami-0abc12-1"],"lookback_days":90,)"
            R"("impact_scope_reason":"No active instances or launch templates use this AMI",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(dated_f.estimated_monthly_waste_usd, 1.0);          // 20 GB at the fallback 0.05
  EXPECT_EQ(dated_f.adjusted_monthly_waste_usd, std::nullopt);  // no estimator
  EXPECT_EQ(dated_f.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(dated_f.resource_type, "ec2:image");
  EXPECT_TRUE(warned("Using hardcoded fallback price $0.050/GB for EBS snapshot in eu-west-1"));

  // An image without snapshots gets zeros and an empty list, not nulls. Its cost is a known 0.0,
  // which differs from having no estimate.
  const core::Finding& bare_f = *found.at("ami-bare");
  EXPECT_EQ(bare_f.evidence["snapshot_count"], 0);
  EXPECT_EQ(bare_f.evidence["total_snapshot_gb"], 0.0);
  EXPECT_EQ(bare_f.evidence["snapshot_ids"], Json::array());
  EXPECT_EQ(bare_f.estimated_monthly_waste_usd, 0.0);
  // A snapshot without a size adds no GB but counts as a snapshot.
  EXPECT_EQ(found.at("ami-unsized")->evidence["snapshot_count"], 1);
  EXPECT_EQ(found.at("ami-unsized")->evidence["total_snapshot_gb"], 0.0);
}

TEST_F(OrphanedAMITest, OnlyTheLatestVersionOfATemplateRaisesTheImpact) {
  account({{"ami-in-latest"}, {"ami-in-older-version"}, {"ami-after-gone-template"}});
  templates({{"lt-latest", "ami-in-latest"},
             {"lt-gone", "ami-after-gone-template"},
             {"lt-newer", "ami-something-else"},
             {"lt-after", "ami-after-gone-template"}});
  // Replaces the answer that templates() has just scripted for this template. As "lt-after" names
  // the same image, HIGH for it proves that reading goes on past the deleted template.
  on_latest_of("lt-gone").fails("InvalidLaunchTemplateId.NotFound", "deleted");
  // Version 1 of this template names the older image, but the rule asks for "$Latest" alone, so
  // the image stays LOW.
  aws->on("ec2", "describe_launch_template_versions")
      .when({{"LaunchTemplateId", "lt-newer"}, {"Versions", Json::array({"1"})}})
      .returns({{"LaunchTemplateVersions",
                 Json::array({{{"LaunchTemplateData", {{"ImageId", "ami-in-older-version"}}}}})}});
  auto found = scan_by_id(rule, "us-east-1", options());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("ami-in-latest")->impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(found.at("ami-in-latest")->evidence["impact_scope_reason"],
            "AMI referenced by launch templates");
  EXPECT_EQ(found.at("ami-in-older-version")->impact_scope, core::BlastRadiusLevel::LOW);
  // A template deleted while the templates are read names nothing; the others still count.
  EXPECT_EQ(found.at("ami-after-gone-template")->impact_scope, core::BlastRadiusLevel::HIGH);

  // Called on its own, outside a scan, the method must reach the same verdict from the same
  // replies.
  EXPECT_EQ(rule.assess_impact_scope(session, {{"ImageId", "ami-in-latest"}}, "us-east-1"),
            core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(rule.assess_impact_scope(session, {{"ImageId", "ami-unknown"}}, "us-east-1"),
            core::BlastRadiusLevel::LOW);
}

// The templates are read once per scan, however many images ask: the calls grow as images
// plus templates, not as their product.
TEST_F(OrphanedAMITest, TemplatesAreReadOncePerScanWhenTheFirstCandidateNeedsThem) {
  std::vector<Image> images;
  for (int n = 0; n < 6; ++n) images.push_back({"ami-" + std::to_string(n)});
  // Too young to be a candidate, so it must add neither a finding nor an instance call to the six.
  images.push_back({"ami-young", 3});
  account(images);
  std::vector<std::pair<std::string, std::string>> launch_templates;
  for (int n = 0; n < 4; ++n) launch_templates.push_back({"lt-" + std::to_string(n), "ami-x"});
  templates(launch_templates);
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options()).size(), 6u);
  EXPECT_EQ(aws->count("ec2", "describe_instances"), 6u);
  EXPECT_EQ(aws->count("ec2", "describe_launch_templates"), 1u);
  // One call per template. Had each of the 6 images read the 4 templates itself, there would be
  // 24.
  EXPECT_EQ(aws->count("ec2", "describe_launch_template_versions"), 4u);

  // A region whose images are all too young reads no template.
  aws->clear_calls();
  // Replaces the image listing only: the templates stay scripted, so the zero below means that
  // nobody asked for them.
  account({{"ami-young", 3}});
  EXPECT_TRUE(scan_by_id(rule, "us-east-1", options()).empty());
  EXPECT_EQ(aws->count("ec2", "describe_launch_templates"), 0u);
}

TEST_F(OrphanedAMITest, AFailedReadSkipsTheImagesThatNeedIt) {
  // Four outcomes side by side: a refused instance count, a valid exemption, an unreadable date
  // and an image that is reported. Unlike a missing date, which counts as age 0, a date that
  // cannot be parsed is an error and earns a warning.
  account({{"ami-instances-denied"},
           {"ami-exempt", 60, {8}, 0, {{"Tags", tag_list({{"tallymere:exempt", "2030-01-01"}})}}},
           {"ami-bad-date", 60, {8}, 0, {{"CreationDate", "yesterday"}}},
           {"ami-fine"}});
  templates({{"lt-1", "ami-x"}});
  // Replaces the instance reply that account() scripted for this image and leaves the others as
  // they were.
  on_instances_of("ami-instances-denied").fails("UnauthorizedOperation", "not allowed");
  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("ami-fine"));
  for (const char* id : {"ami-instances-denied", "ami-bad-date"})
    EXPECT_TRUE(warned(std::string("AWS-AMI-001: skipping ") + id + " in us-east-1: ")) << id;

  // Templates that cannot be read leave no image judged on half the templates.
  log.clear();
  // The only template now fails, so "ami-fine", reported by the scan before, must disappear
  // instead of being rated LOW.
  on_latest_of("lt-1").fails("RequestLimitExceeded", "slow down");
  found = scan_by_id(rule, "us-east-1", options());
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(
      warned("AWS-AMI-001: skipping ami-fine in us-east-1: An error occurred "
             "(RequestLimitExceeded)"));
}

// The evidence is passed in because the delete commands and the snapshot count of the message are
// read from it.
core::Finding finding_for(const std::string& id, Json evidence, std::optional<double> waste) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-AMI-001",
                       .evidence = std::move(evidence),
                       .estimated_monthly_waste_usd = waste};
}

TEST_F(OrphanedAMITest, RemediationDeregistersThenDeletesEachBackingSnapshot) {
  auto fix = rule.generate_remediation(finding_for(
      "ami-0abc12", {{"snapshot_count", 2}, {"snapshot_ids", {"snap-1", "snap-2"}}}, 1.5));
  // Pins the order of the commands too: the image is deregistered before its snapshots are
  // deleted. The snapshot ids stand as quoted literals, while image and region go through the
  // variables set at the top.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere Remediation — AWS-AMI-001\n"
            "# Resource: ami-0abc12\n"
            "# Est. Monthly Waste: $1.5\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "AMI_ID=\"ami-0abc12\"\n"
            "REGION=\"us-east-1\"\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DEREGISTER AMI $AMI_ID and delete 2 backing snapshots\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws ec2 deregister-image --image-id \"$AMI_ID\" --region \"$REGION\"\n"
            "echo \"Deregistered AMI $AMI_ID\"\n"
            "\n"
            "# Delete backing snapshots\n"
            "aws ec2 delete-snapshot --snapshot-id 'snap-1' --region \"$REGION\"\n"
            "aws ec2 delete-snapshot --snapshot-id 'snap-2' --region \"$REGION\"\n"
            "echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // Hyphens of the image id turn into underscores in the Terraform name.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-AMI-001\n"
            "# Resource: ami-0abc12\n"
            "\n"
            "removed {\n"
            "  from = aws_ami.orphaned_ami_0abc12\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  // The message is a YAML block of three lines, each of which must keep its indentation to stay
  // inside it.
  EXPECT_EQ(*fix.openops,
            "name: remediate-ami-0abc12\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Orphaned AMI ami-0abc12 in us-east-1\n"
            "        2 backing snapshots\n"
            "        Monthly waste: $1.5\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws ec2 deregister-image --image-id 'ami-0abc12' --region "
            "'us-east-1'\n");
  // False even when each identifier passes unchanged, because a deregistered image cannot be
  // brought back.
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_EQ(fix.estimated_effort_minutes, 15);

  // Without backing snapshots one empty line stands where the deletions would.
  fix = rule.generate_remediation(finding_for("ami-bare", Json::object(), 0.0));
  // Evidence without "snapshot_ids" means no snapshots, so the commands are kept and the count
  // reads 0.
  EXPECT_NE(fix.cli_script->find("and delete 0 backing snapshots\"\n"), std::string::npos);
  EXPECT_NE(fix.cli_script->find("# Delete backing snapshots\n\necho \"Cleanup"),
            std::string::npos);
  // A missing "snapshot_count" also reads as 0, and a waste of 0.0 is shown as "N/A".
  EXPECT_NE(fix.openops->find("        0 backing snapshots\n        Monthly waste: $N/A\n"),
            std::string::npos);

  // A snapshot id that sanitising changes, or one that is no text, gives advice only.
  for (const Json& ids :
       {Json::array({"snap-1", "snap-2;reboot"}), Json::array({"snap-1", 7}), Json("snap-1")}) {
    // Three ways to spoil the list: an id with shell characters, a number among the ids, and plain
    // text in place of the list. In the first two "snap-1" is a good id, yet its delete command
    // must go as well.
    fix = rule.generate_remediation(
        finding_for("ami-0abc12", {{"snapshot_count", 2}, {"snapshot_ids", ids}}, 1.5));
    EXPECT_EQ(fix.cli_script->find("delete-snapshot"), std::string::npos) << ids;
    EXPECT_FALSE(fix.safe_to_automate);
  }
}

}  // namespace
}  // namespace tallymere::rules::orphaned
