/*
 * Runs the notebook rule against a scripted AWS account and checks findings, warnings, generated
 * texts and the requests that were made. A test describes its notebooks as plain values, account()
 * turns them into scripted replies, and scan() returns the findings keyed by notebook name. A
 * reply scripted later for the same call replaces the earlier one, which the failure test relies
 * on. The expected dates and amounts rest on the fixture's scan time, 2026-01-22 10:30 UTC, and
 * its discount of 10 %.
 */
#include "tallymere/rules/idle/idle_notebook.h"

#include <map>

#include "idle_fixture.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// The listing and the scripted tag replies must use the same ARN, or a notebook would not get its
// own tags.
std::string arn_of(const std::string& name) {
  return "arn:aws:sagemaker:us-east-1:111122223333:notebook-instance/" + name;
}

// One notebook instance of the scripted account.
struct Notebook {
  std::string name;
  std::vector<double> cpu = {};  // hourly averages; none: no datapoints
  Json tags = Json::object();
  // Json and not a string, like the status below, so that a case can pass null for a value that
  // AWS left out.
  Json instance_type = "ml.t3.medium";
  Json status = "InService";
};

// Holds the scripted listing and the rule under test. Call account() before scan(), which has
// nothing to list otherwise.
class IdleSageMakerNotebookTest : public IdleRuleTest {
 protected:
  // Appends to listed, so a second call would add to the first account and not replace it.
  void account(const std::vector<Notebook>& notebooks) {
    for (const Notebook& n : notebooks) {
      listed.push_back({{"NotebookInstanceName", n.name},
                        {"NotebookInstanceArn", arn_of(n.name)},
                        {"NotebookInstanceStatus", n.status},
                        {"InstanceType", n.instance_type}});
      // Keyed by ARN so that each notebook gets its own tags, whatever order the rule asks in.
      aws->on("sagemaker", "list_tags")
          .when({{"ResourceArn", arn_of(n.name)}})
          .returns({{"Tags", tag_list(n.tags)}});
      // An empty cpu list scripts a reply without datapoints, which is not the same as a failed
      // read.
      metric("CPUUtilization", dimension("NotebookInstanceName", n.name),
             datapoints("Average", n.cpu));
    }
    // Scripted after the loop, when the listing is complete. A test that adds entries to listed
    // later has to script this call again.
    aws->on("sagemaker", "list_notebook_instances").returns({{"NotebookInstances", listed}});
  }

  // A notebook missing from the map was either judged not idle or skipped after an error; only the
  // warnings tell the two apart.
  std::map<std::string, core::FindingPtr> scan(const core::ScanOptions& opts) {
    return scan_by_id(rule, "us-east-1", opts);
  }

  // Starts from the fixture's usual options and files the settings under this rule's id, the key
  // the rule looks them up by.
  core::ScanOptions with_thresholds(const Json& settings) const {
    core::ScanOptions opts = options();
    opts.extras["thresholds"] = {{"AWS-SM-001", settings}};
    return opts;
  }

  // A member, so that a test can add malformed entries that Notebook cannot express.
  Json listed = Json::array();
  IdleSageMakerNotebook rule;
};

// All cases share one account and one scan, so the test also shows that one notebook's result does
// not leak into the next and lets the requests be counted at the end.
TEST_F(IdleSageMakerNotebookTest, ReportsInServiceNotebooksWhoseMeanHourlyCpuIsBelowTheThreshold) {
  struct Case {
    Notebook n;
    std::optional<std::string> confidence;  // nullopt: not reported
    double avg_cpu = 0.0;
    // The price of the default type: ml.t3.medium at 0.05 x 730 hours.
    double waste = 36.5;
  };
  // Without an owner the ownership signal adds 0.4, so the CPU score decides the level: a mean of
  // 3 gives 0.6 x 0.4 + 0.4 = 0.64, MEDIUM, and 4.99 gives 0.6 x 0.002 + 0.4 = 0.4012, LOW. A Team
  // tag counts as an owner even when its value is empty, but TEAM in capitals does not. The
  // unlisted type takes the default price, 0.115 x 730 = 83.95.
  const std::vector<Case> cases{
      {{.name = "nb-no-datapoints"}, "HIGH"},
      {{.name = "nb-mean-three", .cpu = {1, 2, 6}}, "MEDIUM", 3.0},
      {{.name = "nb-at-threshold", .cpu = {5, 5}}, std::nullopt},
      {{.name = "nb-just-below", .cpu = {4.99}}, "LOW", 4.99},
      {{.name = "nb-team-empty", .tags = {{"Team", ""}}}, "MEDIUM"},
      {{.name = "nb-upper-team", .tags = {{"TEAM", "ml"}}}, "HIGH"},
      {{.name = "nb-no-type", .instance_type = nullptr}, "HIGH"},
      {{.name = "nb-unlisted-type", .instance_type = "ml.r5.large"}, "HIGH", 0.0, 83.95},
      {{.name = "nb-gpu", .instance_type = "ml.g4dn.xlarge"}, "HIGH", 0.0, 537.28},
      {{.name = "nb-exempt", .tags = {{"tallymere:exempt", "2027-01-01"}}}, std::nullopt},
      {{.name = "nb-parked", .tags = {{"tallymere:parked", "preserve"}}}, std::nullopt},
      {{.name = "nb-stopped", .status = "Stopped"}, std::nullopt},
      {{.name = "nb-pending", .status = "Pending"}, std::nullopt},
      {{.name = "nb-no-status", .status = nullptr}, std::nullopt},
  };
  std::vector<Notebook> notebooks;
  for (const auto& c : cases) notebooks.push_back(c.n);
  account(notebooks);
  auto found = scan(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.name);
    // An assertion and not an expectation, because found.at() below would throw for a notebook
    // that is missing.
    ASSERT_EQ(found.count(c.n.name) == 1, c.confidence.has_value());
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.n.name);
    EXPECT_EQ(f.confidence.value(), *c.confidence);
    EXPECT_EQ(f.evidence["avg_cpu_pct"], c.avg_cpu);
    // contains() matches the exact spelling, so the TEAM case is expected to be unowned.
    EXPECT_EQ(f.ownership_signal, c.n.tags.contains("Team") ? core::OwnershipSignal::OWNED
                                                            : core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // The fixture's discount leaves 90 %: 36.50 becomes 32.85.
    EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, c.waste * 0.9);
  }
  // The evidence names the type that was assumed for the price, not the null from the listing.
  EXPECT_EQ(found.at("nb-no-type")->evidence["instance_type"], "ml.t3.medium");

  // Notebook instances out of service cost no tag or metric read; exempt and parked ones no
  // metric read. The read asks for hourly averages over the 7 days before the scan.
  EXPECT_EQ(aws->count("sagemaker", "list_tags"), cases.size() - 3);
  // 14 cases less three out of service, one exempt and one parked leave 9 metric reads; the tag
  // reads above come to 11.
  EXPECT_EQ(metric_reads("CPUUtilization"), cases.size() - 5);
  const Json request = aws->calls("cloudwatch", "get_metric_statistics")[0].params;
  EXPECT_EQ(request["Namespace"], "AWS/SageMaker");
  EXPECT_EQ(request["StartTime"], "2026-01-15T10:30:00+00:00");
  EXPECT_EQ(request["Period"], 3600);
  EXPECT_EQ(request["Statistics"], Json::array({"Average"}));
}

// The mean of 7.5 lies between the default threshold of 5 and the configured 10, so a finding
// proves that the setting was used. The exemption ended before the scan time and no longer shields
// the notebook.
TEST_F(IdleSageMakerNotebookTest, ConfiguredThresholdAndWindowReachSignalEvidenceAndRequests) {
  account({{.name = "nb-busy-ish", .cpu = {7.5}, .tags = {{"tallymere:exempt", "2025-12-01"}}}});
  const core::FindingPtr f =
      scan(with_thresholds({{"cpu_threshold_pct", 10}, {"lookback_days", 90}})).at("nb-busy-ish");
  // Comparing the dumped text also fixes the order of the keys and the form of the numbers: 10 and
  // 90 must not turn into 10.0 and 90.0.
  EXPECT_EQ(f->evidence.dump(),
            R"({"notebook_name":"nb-busy-ish","notebook_arn":")" + arn_of("nb-busy-ish") +
                R"(","instance_type":"ml.t3.medium","status":"InService","avg_cpu_pct":7.5,)"
                R"("cpu_threshold_pct":10,"lookback_days":90,"impact_scope_reason":"Notebook can )"
                R"(be stopped without data loss; EBS volume persists independently and can be )"
                R"(reattached when restarted","cost_estimate_quality":"approximate",)"
                R"("exempt_expired":true})");
  // CPU score 1 - 7.5 / 10 = 0.25: (0.6 x 0.25 + 0.4 x 1.0) = 0.55.
  EXPECT_EQ(f->confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::LOW);

  // 90 days of hours are 2,160 datapoints: two requests of at most 1,440 hours each.
  const auto reads = aws->calls("cloudwatch", "get_metric_statistics");
  ASSERT_EQ(reads.size(), 2u);
  // The first part covers 1,440 hours, which is 60 days, and the second the remaining 30. The
  // second starts exactly where the first ends, so no hour is lost between them.
  EXPECT_EQ(reads[0].params["StartTime"], "2025-10-24T10:30:00+00:00");
  EXPECT_EQ(reads[0].params["EndTime"], "2025-12-23T10:30:00+00:00");
  EXPECT_EQ(reads[1].params["StartTime"], "2025-12-23T10:30:00+00:00");
  EXPECT_EQ(reads[1].params["EndTime"], "2026-01-22T10:30:00+00:00");

  // The defaults hold when the settings are for another rule.
  core::ScanOptions others = options();
  others.extras["thresholds"] = {{"AWS-SM-002", {{"cpu_threshold_pct", 10}}}};
  // Back at the default of 5.0, a mean of 7.5 is not idle.
  EXPECT_TRUE(scan(others).empty());
}

TEST_F(IdleSageMakerNotebookTest, ASettingThatIsNoNumberAboveZeroFailsTheScanAtStart) {
  account({{.name = "nb-a"}});
  struct Bad {
    Json settings;
    std::string setting;
  };
  // One case for each way to be wrong: zero, a number written as text, a negative number and a
  // boolean.
  for (const Bad& bad : std::vector<Bad>{{{{"cpu_threshold_pct", 0}}, "cpu_threshold_pct"},
                                         {{{"cpu_threshold_pct", "5"}}, "cpu_threshold_pct"},
                                         {{{"lookback_days", -1}}, "lookback_days"},
                                         {{{"lookback_days", false}}, "lookback_days"}}) {
    try {
      scan(with_thresholds(bad.settings));
      // Reached only if scan did not throw. It records the failure without leaving the loop, so
      // the other cases still run.
      ADD_FAILURE() << "accepted " << bad.settings.dump();
    } catch (const ValueError& e) {
      // The message has to name both the rule and the setting, or the user could not tell which
      // entry to correct.
      EXPECT_NE(std::string(e.what()).find("AWS-SM-001: threshold '" + bad.setting + "'"),
                std::string::npos)
          << e.what();
    }
  }
  // Settings are checked before the first request, so a bad one costs no call at all.
  EXPECT_TRUE(aws->calls().empty());
}

// Covers four ways for a single notebook to fail: a denied tag read, a denied metric read, an
// entry without an ARN and a tag without a value. The healthy notebook must still be reported.
TEST_F(IdleSageMakerNotebookTest, ANotebookWhoseReadsFailOrWhoseEntryIsMalformedIsPassedOver) {
  account({{.name = "nb-tags-denied"}, {.name = "nb-metric-denied"}, {.name = "nb-fine"}});
  aws->on("sagemaker", "list_tags")
      .when({{"ResourceArn", arn_of("nb-tags-denied")}})
      .fails("AccessDeniedException", "not authorized to perform: sagemaker:ListTags");
  metric_fails("CPUUtilization", dimension("NotebookInstanceName", "nb-metric-denied"));
  listed.push_back(
      {{"NotebookInstanceName", "nb-no-arn"}, {"NotebookInstanceStatus", "InService"}});
  listed.push_back({{"NotebookInstanceName", "nb-bad-tag"},
                    {"NotebookInstanceArn", arn_of("nb-bad-tag")},
                    {"NotebookInstanceStatus", "InService"}});
  // A tag with a key but no value is an error here and is not taken for an untagged notebook.
  aws->on("sagemaker", "list_tags")
      .when({{"ResourceArn", arn_of("nb-bad-tag")}})
      .returns({{"Tags", {{{"Key", "Owner"}}}}});
  // account() scripted the listing before the two malformed entries were added.
  aws->on("sagemaker", "list_notebook_instances").returns({{"NotebookInstances", listed}});

  auto found = scan(options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("nb-fine"));
  // Being absent is not enough: each skipped notebook must leave a warning with its name and
  // region.
  for (const char* name : {"nb-tags-denied", "nb-metric-denied", "nb-no-arn", "nb-bad-tag"})
    EXPECT_TRUE(warned(std::string("AWS-SM-001: skipping ") + name + " in us-east-1: ")) << name;
}

// Sets the id, region, rule and evidence that the remediation reads, so these tests need no
// scripted account and no scan.
core::Finding finding_for(const std::string& name) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = name,
                       .rule_id = "AWS-SM-001",
                       .evidence = {{"avg_cpu_pct", 1.23}, {"lookback_days", 7}}};
}

// Compares the generated texts as a whole, so a change in quoting, wording or line order shows up.
TEST_F(IdleSageMakerNotebookTest, RemediationStopsTheNotebookAndTerraformOnlyAdvises) {
  auto fix = rule.generate_remediation(finding_for("research-nb"));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-SM-001: research-nb\n"
            "set -euo pipefail\n"
            "\n"
            "STATUS=$(aws sagemaker describe-notebook-instance --notebook-instance-name "
            "'research-nb' --region 'us-east-1' --query 'NotebookInstanceStatus' --output text)\n"
            "if [ \"$STATUS\" != \"InService\" ]; then\n"
            "  echo \"Notebook research-nb is $STATUS, not InService. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Stop notebook instance research-nb? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws sagemaker stop-notebook-instance --notebook-instance-name 'research-nb' "
            "--region 'us-east-1'\n"
            "echo \"Stop requested for research-nb. Poll describe-notebook-instance for "
            "Status=Stopped.\"\n");
  // Terraform would destroy the notebook and its volume: comment lines only.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-SM-001: research-nb\n"
            "# Consider removing the notebook from Terraform or adding an\n"
            "# idle-shutdown lifecycle configuration instead of destroying.\n"
            "# The stop is done outside Terraform (see the script); keep\n"
            "# aws_sagemaker_notebook_instance.idle_research_nb in the configuration,\n"
            "# since destroying it deletes the notebook and its volume.\n");
  // The CPU and day numbers come from the finding's evidence, and the action is the same stop
  // command as in the script.
  EXPECT_EQ(*fix.openops,
            "name: remediate-research-nb\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Idle SageMaker notebook research-nb in us-east-1\n"
            "        Avg CPU 1.23% over last 7 days\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws sagemaker stop-notebook-instance --notebook-instance-name "
            "'research-nb' --region 'us-east-1'\n");
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.estimated_effort_minutes, 10);
  EXPECT_EQ(fix.risk_summary,
            "Stopping an InService notebook interrupts any running kernels. EBS volume and files "
            "persist, so restarting is safe.");

  // Text in place of a number and a missing key must both print as "?".
  core::Finding restored = finding_for("research-nb");
  restored.evidence = {{"avg_cpu_pct", "high"}};
  EXPECT_NE(rule.generate_remediation(restored).openops->find("Avg CPU ?% over last ? days\n"),
            std::string::npos);

  // The semicolon forces a change to the name, which switches to advice only. All three texts must
  // exist, since each is dereferenced, and none may contain the stop command.
  fix = rule.generate_remediation(finding_for("nb;halt"));
  EXPECT_FALSE(fix.safe_to_automate);
  for (const auto& text : {fix.cli_script, fix.terraform, fix.openops})
    EXPECT_EQ(text->find("stop-notebook-instance"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tallymere::rules::idle
