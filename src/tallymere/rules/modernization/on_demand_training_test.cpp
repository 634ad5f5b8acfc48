/*
 * Tests the on-demand training rule against a stubbed AWS client. Each test describes its jobs as
 * small patches over one default job, account() turns them into answers for the list, describe and
 * tag calls, and scan() returns the findings keyed by job name. Covered are the price arithmetic,
 * the look-back window, ownership and exemption, jobs that cannot be read, and the exact text of a
 * finding and its advice. Several checks count the recorded calls, so a further scan placed before
 * such a check would change its result.
 */
#include "tallymere/rules/modernization/on_demand_training.h"

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::modernization {
namespace {

using namespace testing;

// Summaries, descriptions and tag stubs all build the ARN here, because the tag stub answers only
// for the exact ARN that the rule read from the summary.
std::string job_arn(const std::string& name) {
  return "arn:aws:sagemaker:us-east-1:111122223333:training-job/" + name;
}

// One completed job and its description: one ml.m5.xlarge for an hour unless `fields` says
// otherwise (null removes a field).
struct Job {
  std::string name;
  Json fields = Json::object();
  // Served by the list_tags stub and not put into the description; a job with tags in its
  // description sets them through `fields`.
  Json tags = Json::object();
};

class OnDemandTrainingJobAdvisoryTest : public RuleTest {
 protected:
  // Registers one describe and one tag answer per job, then a single page with all the summaries.
  // The listing answer is not tied to parameters, so the window does not filter jobs here.
  void account(const std::vector<Job>& jobs) {
    Json summaries = Json::array();
    for (const Job& job : jobs) {
      summaries.push_back({{"TrainingJobName", job.name},
                           {"TrainingJobArn", job_arn(job.name)},
                           {"TrainingJobStatus", "Completed"}});
      Json description = {
          {"TrainingJobName", job.name},
          {"TrainingJobArn", job_arn(job.name)},
          {"ResourceConfig",
           {{"InstanceType", "ml.m5.xlarge"}, {"InstanceCount", 1}, {"VolumeSizeInGB", 30}}},
          {"BillableTimeInSeconds", 3600},
          {"EnableManagedSpotTraining", false}};
      // A merge patch works into nested objects: a case that gives only InstanceType keeps the
      // default InstanceCount of 1, and a null ResourceConfig removes the whole object.
      description.merge_patch(job.fields);
      aws->on("sagemaker", "describe_training_job")
          .when({{"TrainingJobName", job.name}})
          .returns(description);
      aws->on("sagemaker", "list_tags")
          .when({{"ResourceArn", job_arn(job.name)}})
          .returns({{"Tags", tag_list(job.tags)}});
    }
    aws->on("sagemaker", "list_training_jobs").returns({{"TrainingJobSummaries", summaries}});
  }
  // Puts the value under the rule's own id in the thresholds. It is taken as Json so that tests
  // can pass values of the wrong type.
  core::ScanOptions with_lookback(const Json& days) const {
    core::ScanOptions opts = options();
    opts.extras["thresholds"] = {{"AWS-SM-004", {{"lookback_days", days}}}};
    return opts;
  }
  // Without the checker the options carry no exemption logic, so an exemption tag has no effect.
  std::map<std::string, core::FindingPtr> scan(bool with_checker = true) {
    return scan_by_id(rule, "us-east-1", options(with_checker));
  }

  OnDemandTrainingJobAdvisory rule;
};

TEST_F(OnDemandTrainingJobAdvisoryTest, PricesEachJobOnDemandAndItsSpotSaving) {
  struct Case {
    Job job;
    Json instance_type, instance_count, seconds, hours;
    double on_demand, saving;
  };
  // Removing the billed time forces the rule to fall back to the start and end times, here 3600
  // seconds apart.
  const Json one_hour_apart = {{"BillableTimeInSeconds", nullptr},
                               {"TrainingStartTime", "2026-01-20T08:00:00+00:00"},
                               {"TrainingEndTime", "2026-01-20T09:00:00+00:00"}};
  // Expected figures follow price * count * hours, rounded to cents, then 70% of that rounded
  // cost. For p4d, 37.688 * 1 * 10 = 376.88 and the saving is 263.816, so 263.82. For odd-seconds,
  // 5400.7 / 3600 * 0.275 is about 0.4126, so 0.41, and 0.287 gives 0.29. A job without an end
  // time has no usable duration and costs 0, but is still reported.
  const std::vector<Case> cases{
      {{"m5-4x-two",
        {{"ResourceConfig", {{"InstanceType", "ml.m5.4xlarge"}, {"InstanceCount", 2}}},
         {"BillableTimeInSeconds", 10800}}},
       "ml.m5.4xlarge",
       2,
       10800,
       3.0,
       6.6,
       4.62},
      {{"p4d",
        {{"ResourceConfig", {{"InstanceType", "ml.p4d.24xlarge"}}},
         {"BillableTimeInSeconds", 36000}}},
       "ml.p4d.24xlarge",
       1,
       36000,
       10.0,
       376.88,
       263.82},
      {{"times-only", one_hour_apart}, "ml.m5.xlarge", 1, 3600, 1.0, 0.28, 0.2},
      {{"no-end",
        {{"BillableTimeInSeconds", nullptr}, {"TrainingStartTime", "2026-01-20T08:00:00+00:00"}}},
       "ml.m5.xlarge",
       1,
       0,
       0,
       0.0,
       0.0},
      {{"odd-seconds", {{"BillableTimeInSeconds", 5400.7}}},
       "ml.m5.xlarge",
       1,
       5400,
       1.5,
       0.41,
       0.29},
      {{"unlisted-type", {{"ResourceConfig", {{"InstanceType", "ml.x9.huge"}}}}},
       "ml.x9.huge",
       1,
       3600,
       1.0,
       0.28,
       0.2},
      {{"no-resource-config", {{"ResourceConfig", nullptr}}}, "unknown", 1, 3600, 1.0, 0.28, 0.2},
  };
  std::vector<Job> jobs;
  for (const Case& c : cases) jobs.push_back(c.job);
  // The one job that must give no finding; it is kept out of `cases` so that the sizes compared
  // below differ by one.
  jobs.push_back({"spot", {{"EnableManagedSpotTraining", true}}});
  account(jobs);

  auto found = scan();
  EXPECT_EQ(found.size(), cases.size());
  EXPECT_EQ(found.count("spot"), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.name);
    const Json& e = found.at(c.job.name)->evidence;
    EXPECT_EQ(e["instance_type"], c.instance_type);
    EXPECT_EQ(e["instance_count"], c.instance_count);
    // Compared as text because Json treats 0 and 0.0 as equal, while the report must show whole
    // seconds, and hours such as 3.0 or a plain 0.
    EXPECT_EQ(e["billable_seconds"].dump(), c.seconds.dump());
    EXPECT_EQ(e["billable_hours"].dump(), c.hours.dump());
    EXPECT_EQ(e["estimated_on_demand_cost_usd"], c.on_demand);
    EXPECT_EQ(e["estimated_spot_savings_usd"], c.saving);
  }
  // Spot jobs are described too: the flag is in the description.
  EXPECT_EQ(aws->count("sagemaker", "describe_training_job"), jobs.size());
  // One call fewer than the descriptions: the spot job is dropped before its tags are needed.
  EXPECT_EQ(aws->count("sagemaker", "list_tags"), cases.size());
}

// Checks which setting controls the window, how it is turned into the listing parameter, and that
// bad values stop the rule early.
TEST_F(OnDemandTrainingJobAdvisoryTest, TheWindowComesFromTheRulesOwnSetting) {
  account({{"recent"}});
  auto opts = with_lookback(7);
  opts.extras["lookback_days"] = 90;  // the scan-wide setting is not this rule's
  auto findings = rule.scan(session, "us-east-1", "acme", opts);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]->evidence["lookback_days"], 7);
  // The fixture's scan time is 2026-01-22T10:30, and 7 days earlier is January 15 at the same
  // time.
  EXPECT_EQ(aws->calls("sagemaker", "list_training_jobs")[0].params,
            Json::parse(R"({"CreationTimeAfter": "2026-01-15T10:30:00+00:00",
                            "StatusEquals": "Completed"})"));
  // Runs with the default of 30 days, which reaches back to December 23. It is the second listing,
  // hence index 1 below.
  scan();
  EXPECT_EQ(aws->calls("sagemaker", "list_training_jobs")[1].params["CreationTimeAfter"],
            "2025-12-23T10:30:00+00:00");

  // A window that is no number above 0 fails the rule before any call.
  for (const Json& bad : {Json(0), Json(-3), Json("7"), Json(true)}) {
    SCOPED_TRACE(bad.dump());
    // The scans above have recorded calls; without clearing them, the check for no calls at the
    // end of the loop would fail.
    aws->clear_calls();
    try {
      rule.scan(session, "us-east-1", "acme", with_lookback(bad));
      // Reached only if scan did not throw, so a value wrongly accepted fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // The message has to name both the rule and the setting, so that a user can find the wrong
      // value.
      EXPECT_NE(std::string(e.what()).find("AWS-SM-004"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("lookback_days"), std::string::npos);
    }
    EXPECT_TRUE(aws->calls().empty());
  }
}

// Checks that ownership depends on the presence of an owner key, and that only the exemption tag
// removes a job.
TEST_F(OnDemandTrainingJobAdvisoryTest, OwnersAndExemptions) {
  struct Case {
    std::string name;
    Json tags;
    bool reported;
    const char* confidence = "HIGH";
    core::OwnershipSignal owner = core::OwnershipSignal::UNOWNED;
  };
  // CreatedBy does not count as an owner key, so that job stays UNOWNED and HIGH. An owner key
  // with an empty value still counts as OWNED and lowers the confidence to MEDIUM. The backup tag
  // does not exempt a job.
  const std::vector<Case> cases{
      {"untagged", Json::object(), true},
      {"creator-only", {{"CreatedBy", "ci"}}, true},
      {"empty-owner", {{"owner", ""}}, true, "MEDIUM", core::OwnershipSignal::OWNED},
      {"exempt", {{"tallymere:exempt", "2099-01-01"}}, false},
      {"parked", {{"backup", "yes"}}, true},
  };
  std::vector<Job> jobs;
  for (const Case& c : cases) jobs.push_back({c.name, Json::object(), c.tags});
  // Tags a description carries are used without a call.
  jobs.push_back({"described-tags", {{"Tags", tag_list({{"Team", "ml"}})}}});
  account(jobs);

  auto found = scan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(found.count(c.name), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(found.at(c.name)->confidence.value(), c.confidence);
    EXPECT_EQ(found.at(c.name)->ownership_signal, c.owner);
    EXPECT_EQ(found.at(c.name)->tags, c.tags);
  }
  EXPECT_EQ(found.at("described-tags")->ownership_signal, core::OwnershipSignal::OWNED);
  // Five calls for six jobs, since described-tags needs none. This has to be checked before the
  // next scan, which adds its own calls.
  EXPECT_EQ(aws->count("sagemaker", "list_tags"), cases.size());
  // The same tag is ignored when no exemption checker is set, so the job is reported.
  EXPECT_EQ(scan(/*with_checker=*/false).count("exempt"), 1u);
}

// Each bad job fails at a different step: the describe call, the tag call, parsing of the times,
// and reading the ARN from the summary. One good job shows that the scan goes on.
TEST_F(OnDemandTrainingJobAdvisoryTest, AJobThatCannotBeReadIsSkipped) {
  account({{"ok"},
           {"hidden"},
           {"tags-denied"},
           {"bad-time",
            {{"BillableTimeInSeconds", nullptr},
             {"TrainingStartTime", "soon"},
             {"TrainingEndTime", "later"}}}});
  aws->on("sagemaker", "describe_training_job")
      .when({{"TrainingJobName", "hidden"}})
      .fails("AccessDeniedException", "not allowed");
  // Without its tags the rule cannot tell whether a job is exempt, so it reports nothing for it.
  aws->on("sagemaker", "list_tags")
      .when({{"ResourceArn", job_arn("tags-denied")}})
      .fails("ThrottlingException", "slow down");
  // A summary without its ARN is passed over too.
  Json summaries = Json::array();
  for (const char* name : {"ok", "hidden", "tags-denied", "bad-time"})
    summaries.push_back({{"TrainingJobName", name}, {"TrainingJobArn", job_arn(name)}});
  summaries.push_back({{"TrainingJobName", "no-arn"}});
  // Set after account(), so that this list, with the summary that lacks an ARN, is the one the
  // scan sees.
  aws->on("sagemaker", "list_training_jobs").returns({{"TrainingJobSummaries", summaries}});

  auto found = scan();
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count("ok"), 1u);
  for (const char* skipped : {"hidden", "tags-denied", "bad-time", "no-arn"})
    EXPECT_TRUE(warned(std::string("AWS-SM-004: skipping ") + skipped + " in us-east-1: "))
        << skipped;
  EXPECT_TRUE(
      warned("AWS-SM-004: skipping hidden in us-east-1: An error occurred "
             "(AccessDeniedException) when calling the DescribeTrainingJob operation"));

  // An error in the listing is not tied to one job, so it must leave scan instead of becoming a
  // warning and an empty result.
  aws->on("sagemaker", "list_training_jobs").fails("AccessDeniedException");
  EXPECT_THROW(scan(), AwsError);
}

// Pins the whole finding and the whole remediation, so a change of wording, rounding or key order
// shows up here.
TEST_F(OnDemandTrainingJobAdvisoryTest, TheFindingAndItsAdvice) {
  account({{"xgb-nightly",
            {{"ResourceConfig", {{"InstanceType", "ml.m5.4xlarge"}, {"InstanceCount", 2}}},
             {"BillableTimeInSeconds", 10800}}}});
  const auto found = scan();
  const core::Finding& f = *found.at("xgb-nightly");
  EXPECT_EQ(f.account_id, kAccount);
  EXPECT_EQ(f.resource_type, "sagemaker:training-job");
  // Unset, not 0: the job has ended, so there is no monthly cost to report.
  EXPECT_EQ(f.estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.confidence.value(), "HIGH");
  EXPECT_EQ(f.remediation, std::nullopt);
  EXPECT_EQ(f.scanned_at, "2026-01-22T10:30:00+00:00");
  // Compares the dumped text, which also fixes the order of the keys and the number formats, such
  // as 3.0 hours beside 10800 seconds.
  EXPECT_EQ(f.evidence.dump(),
            R"({"training_job_name":"xgb-nightly","training_job_arn":")" + job_arn("xgb-nightly") +
                R"(","instance_type":"ml.m5.4xlarge","instance_count":2,)"
                R"("billable_seconds":10800,"billable_hours":3.0,)"
                R"("enable_managed_spot_training":false,"estimated_on_demand_cost_usd":6.6,)"
                R"("estimated_spot_savings_usd":4.62,"spot_savings_pct":70,"lookback_days":30,)"
                R"("impact_scope_reason":"Advisory only — existing job is complete; )"
                R"(recommendation applies to future training jobs. Spot training requires )"
                R"(checkpointing support.","cost_estimate_quality":"approximate"})");

  const core::Remediation fix = rule.stamp_proposal_headers(rule.generate_remediation(f));
  // Holds for an empty finding too, which shows that the advice does not depend on the job and
  // that stamping headers leaves it unchanged when it has no script.
  EXPECT_EQ(fix, rule.generate_remediation(core::Finding{}));
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.openops, std::nullopt);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{
                "Training code supports checkpointing and resuming from checkpoints",
                "Model training tolerates 2-minute interruption notice",
                "S3 checkpoint path is configured in the estimator"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 60);
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{"Revert EnableManagedSpotTraining=False on affected "
                                      "estimators if interruption rate proves unworkable"}));
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary,
            "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future training job "
            "configs. Expect ~70% compute savings. Jobs can be interrupted; ensure the training "
            "script checkpoints progress.");
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), "us-east-1"),
            core::BlastRadiusLevel::LOW);
}

}  // namespace
}  // namespace tallymere::rules::modernization
