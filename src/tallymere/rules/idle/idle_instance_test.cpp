/*
 * Runs the stopped-instance rule against a fake AWS client with the scan time at 2026-01-22 10:30
 * UTC, so expected day counts can be worked out by hand. A test sets listing and volume answers on
 * the fake, scans through the fixture's helpers and checks the findings, requests or warnings.
 * Answers must be in place before the scan. The last two tests do not scan: they pass hand-made
 * findings to the remediation generator and check its texts.
 */
#include "tallymere/rules/idle/idle_instance.h"

#include "idle_fixture.h"
#include "tallymere/base/numbers.h"

namespace tallymere::rules::idle {
namespace {

using namespace testing;

// Adds instance builders and a short scan call to the shared rule fixture, which supplies aws,
// session, options() and warned(). In the calls below the first argument of options() turns the
// exemption checker on, the second the cost estimator.
class IdleEC2InstanceTest : public IdleRuleTest {
 protected:
  // A stopped m5.large with the given fields added.
  static Json instance(const std::string& id, const Json& fields = Json::object()) {
    Json i = {{"InstanceId", id}, {"InstanceType", "m5.large"}, {"State", {{"Name", "stopped"}}}};
    // Given fields are written last, so a test can replace a default such as State as well as add
    // keys.
    for (const auto& [key, value] : fields.items()) i[key] = value;
    return i;
  }
  void instances(const Json& list) {
    aws->on("ec2", "describe_instances")
        .returns({{"Reservations", Json::array({{{"Instances", list}}})}});
  }
  static Json stopped_at(const std::string& when) {
    return {{"StateTransitionReason", "User initiated (" + when + " GMT)"}};
  }
  core::FindingList scan(const core::ScanOptions& opts) {
    return rule.scan(session, "us-east-1", "acme", opts);
  }
  core::FindingPtr only(const core::FindingList& findings) {
    EXPECT_EQ(findings.size(), 1u);
    // EXPECT_EQ does not end the test, so an empty list gives nullptr for the caller's ASSERT_TRUE
    // to stop on before anything is dereferenced.
    return findings.empty() ? nullptr : findings.front();
  }

  IdleEC2Instance rule;
};

// Untagged rows give MEDIUM at 7 and 8 days and HIGH at 10 and 14; an owner or team tag lowers the
// grade by one step, so 14 days gives MEDIUM and 7 days LOW. The threshold is inclusive: a stop at
// 10:30 on the 15th is exactly 7.0 days and is reported, while 12:54 that day is 6.9 days and is
// not.
TEST_F(IdleEC2InstanceTest, ReportsInstancesStoppedAtLeastTheThresholdGradedByDaysAndOwner) {
  struct Case {
    const char* name;
    Json fields;
    std::optional<std::string> confidence;  // nullopt: not reported
    double days = 0;
    std::string stopped_since{};
    std::string ownership = "UNOWNED";
  };
  // The date 2026-13-01 has the GMT form but names no real month, so the launch time of 2026-01-12
  // is used and gives 10.0 days. An owner tag with an empty value still counts as owned, while
  // created-by does not. A Backup value of " Yes " is accepted despite its capital and blanks.
  const std::vector<Case> cases{
      {"gmt stop time, exactly 7 days", stopped_at("2026-01-15 10:30:00"), "MEDIUM", 7.0,
       "2026-01-15T10:30:00+00:00"},
      {"no gmt time: launch time",
       {{"StateTransitionReason", "User initiated"}, {"LaunchTime", "2026-01-14T10:30:00+00:00"}},
       "MEDIUM",
       8.0,
       "2026-01-14T10:30:00+00:00"},
      {"launch time without offset is UTC",
       {{"LaunchTime", "2026-01-12T10:30:00"}},
       "HIGH",
       10.0,
       "2026-01-12T10:30:00+00:00"},
      {"impossible stop date: launch time",
       {{"StateTransitionReason", "User initiated (2026-13-01 10:30:00 GMT)"},
        {"LaunchTime", "2026-01-12T10:30:00Z"}},
       "HIGH",
       10.0,
       "2026-01-12T10:30:00+00:00"},
      {"no stop or launch time", Json::object(), std::nullopt},
      {"just under 7 days", stopped_at("2026-01-15 12:54:00"), std::nullopt},
      {"twice the threshold, untagged", stopped_at("2026-01-08 10:30:00"), "HIGH", 14.0,
       "2026-01-08T10:30:00+00:00"},
      {"empty owner tag counts, twice the threshold",
       {{"StateTransitionReason", "User initiated (2026-01-08 10:30:00 GMT)"},
        {"Tags", tag_list({{"owner", ""}})}},
       "MEDIUM",
       14.0,
       "2026-01-08T10:30:00+00:00",
       "OWNED"},
      {"team tag, exactly the threshold",
       {{"StateTransitionReason", "User initiated (2026-01-15 10:30:00 GMT)"},
        {"Tags", tag_list({{"Team", "data"}})}},
       "LOW",
       7.0,
       "2026-01-15T10:30:00+00:00",
       "OWNED"},
      {"created-by is no owner here",
       {{"StateTransitionReason", "User initiated (2026-01-08 10:30:00 GMT)"},
        {"Tags", tag_list({{"created-by", "ci"}})}},
       "HIGH",
       14.0,
       "2026-01-08T10:30:00+00:00"},
      {"exempt until later",
       {{"StateTransitionReason", "User initiated (2026-01-08 10:30:00 GMT)"},
        {"Tags", tag_list({{"tallymere:exempt", "2026-12-31"}})}},
       std::nullopt},
      {"parked",
       {{"StateTransitionReason", "User initiated (2026-01-08 10:30:00 GMT)"},
        {"Tags", tag_list({{"Backup", " Yes "}})}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Replacing the fake keeps the answers of one row from reaching the next. The session must
    // then be rebuilt on it and the account answer set again before the scan.
    aws = std::make_shared<fake::FakeAws>();
    session = providers::aws::SafeSession(aws);
    aws->on("sts", "get_caller_identity").returns({{"Account", kAccount}});
    instances(Json::array({instance("i-0abc", c.fields)}));
    auto findings = scan(options(true, false));
    if (!c.confidence) {
      EXPECT_TRUE(findings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(findings.size(), 1u) << c.name;
    const core::Finding& f = *findings[0];
    EXPECT_EQ(f.confidence.value(), *c.confidence) << c.name;
    EXPECT_EQ(f.evidence["days_stopped"], c.days) << c.name;
    EXPECT_EQ(f.evidence["stopped_since"], c.stopped_since) << c.name;
    EXPECT_EQ(f.ownership_signal.value(), c.ownership) << c.name;
  }
}

TEST_F(IdleEC2InstanceTest, FindingFieldsAndEvidence) {
  instances(Json::array({instance("i-0abc", stopped_at("2026-01-15 10:30:00"))}));
  auto f = only(scan(options(true, false)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tenant_id, "acme");
  EXPECT_EQ(f->account_id, kAccount);
  EXPECT_EQ(f->region, "us-east-1");
  EXPECT_EQ(f->resource_id, "i-0abc");
  EXPECT_EQ(f->resource_type, "ec2:instance");
  EXPECT_EQ(f->rule_id, "AWS-EC2-001");
  EXPECT_EQ(f->category, core::Category::IDLE);
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f->pricing_basis, "on-demand");
  EXPECT_EQ(f->scanned_at, "2026-01-22T10:30:00+00:00");
  // Comparing the dumped text fixes the key order and the number form as well as the values:
  // days_stopped is the double 7.0, the default threshold the integer 7. The lookback of 14 is
  // twice that threshold.
  EXPECT_EQ(
      f->evidence.dump(),
      R"({"instance_type":"m5.large","state":"stopped","days_stopped":7.0,)"
      R"("stopped_since":"2026-01-15T10:30:00+00:00","attached_volumes":0,)"
      R"("total_volume_gb":null,"volume_types":null,"lookback_days":14,)"
      R"("idle_days_threshold":7,"impact_scope_reason":"Stopped instance; EBS volumes persist independently",)"
      R"("cost_estimate_quality":"rough"})");
  // Only stopped instances are asked for.
  EXPECT_EQ(aws->calls("ec2", "describe_instances")[0].params["Filters"],
            Json::parse(R"([{"Name": "instance-state-name", "Values": ["stopped"]}])"));
}

// Both instances were launched about 21 days before the scan and are old enough to report, so only
// the tag decides. The date 2026-01-01 has passed at scan time, 2027-01-01 has not.
TEST_F(IdleEC2InstanceTest, LapsedExemptionIsRecordedAndNoCheckerSkipsNothing) {
  instances(Json::array({
      instance("i-lapsed", {{"LaunchTime", "2026-01-01T00:00:00Z"},
                            {"Tags", tag_list({{"tallymere:exempt", "2026-01-01"}})}}),
      instance("i-exempt", {{"LaunchTime", "2026-01-01T00:00:00Z"},
                            {"Tags", tag_list({{"tallymere:exempt", "2027-01-01"}})}}),
  }));
  auto with_checker = scan(options(true, false));
  ASSERT_EQ(with_checker.size(), 1u);
  EXPECT_EQ(with_checker[0]->resource_id, "i-lapsed");
  EXPECT_TRUE(with_checker[0]->evidence.contains("exempt_expired"));
  EXPECT_EQ(with_checker[0]->evidence.back(), true);  // the last key

  // Without a checker the exemption tag is not judged at all: the exempt instance is reported too,
  // and the lapsed one gets no exempt_expired entry.
  auto without = scan(options(false, false));
  ASSERT_EQ(without.size(), 2u);
  for (const auto& f : without) EXPECT_FALSE(f->evidence.contains("exempt_expired"));
}

TEST_F(IdleEC2InstanceTest, IdleDaysThresholdIsReadAndChecked) {
  instances(Json::array({instance("i-20", stopped_at("2026-01-02 10:30:00")),
                         instance("i-60", stopped_at("2025-11-23 10:30:00"))}));
  core::ScanOptions opts = options(true, false);
  // Settings are keyed by rule id. Had the other rule's value of 1 been taken, i-20, stopped for
  // 20 days, would be reported as well and the size check would fail.
  opts.extras["thresholds"] = {{"AWS-EC2-001", {{"idle_days", 30}}},
                               {"AWS-OTHER-001", {{"idle_days", 1}}}};
  auto findings = scan(opts);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]->resource_id, "i-60");
  EXPECT_EQ(findings[0]->evidence["lookback_days"], 60);
  EXPECT_EQ(findings[0]->evidence["idle_days_threshold"], 30);

  // A fractional threshold is accepted and doubled as it stands, 7.5 to 15.0, where the integer 30
  // gave 60. Both instances pass this limit, so index 0 exists and either would show the same
  // lookback.
  opts.extras["thresholds"]["AWS-EC2-001"]["idle_days"] = 7.5;
  EXPECT_EQ(scan(opts)[0]->evidence["lookback_days"].dump(), "15.0");

  // Zero and -3 are numbers but not above 0, and true is refused too rather than being taken as 1.
  // A bad setting stops the scan instead of falling back to the default of 7.
  for (const Json& bad : {Json(0), Json(-3), Json("seven"), Json(true)}) {
    opts.extras["thresholds"]["AWS-EC2-001"]["idle_days"] = bad;
    try {
      scan(opts);
      ADD_FAILURE() << "accepted idle_days " << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("AWS-EC2-001: threshold 'idle_days'"), std::string::npos)
          << e.what();
    }
  }
}

// Without an estimator the amount is a flat 2.0 per mapping, so three give 6.0, whatever sizes are
// described. With one it follows size and type, and a volume with no details is taken as 20 GB of
// gp2. Quality depends on the description alone: approximate when volumes came back, rough when
// none did.
TEST_F(IdleEC2InstanceTest, PricesTheVolumesThatOutliveTheInstance) {
  struct Case {
    const char* name;
    Json mappings;
    std::optional<Json> volumes;  // describe_volumes answer; nullopt: never asked
    bool with_estimator;
    std::optional<double> monthly;
    Json total_gb;
    Json types;
    const char* quality;
  };
  auto mapping = [](const std::string& id) {
    return Json{{"DeviceName", "/dev/sda"}, {"Ebs", {{"VolumeId", id}}}};
  };
  const Json three = Json::array({mapping("vol-1"), mapping("vol-2"), mapping("vol-3")});
  const Json two = Json::array({mapping("vol-1"), mapping("vol-2")});
  const Json described = Json::parse(
      R"([{"VolumeId": "vol-1", "VolumeType": "gp3", "Size": 100}, {"VolumeId": "vol-2", "VolumeType": "io1", "Size": 50}])");
  // Two undescribed volumes cost 4.0 for 2 x 20 GB, which is 0.10 per GB; one volume lacking type
  // and size costs 2.0 at the same rate. The assumed 20 GB goes into the price only: that row's
  // evidence keeps a total of 0 and the type "unknown". The last row's mapping has no volume id,
  // so it is counted and priced at 2.0 without a describe_volumes call.
  const std::vector<Case> cases{
      {"no estimator, nothing described", three, Json::array(), false, 6.0, nullptr, nullptr,
       "rough"},
      {"no estimator, volumes described", two, described, false, 4.0, 150,
       Json::array({"gp3", "io1"}), "approximate"},
      {"estimator, described sizes and types", two, described, true, 14.25, 150,
       Json::array({"gp3", "io1"}), "approximate"},
      {"estimator, nothing described: 20 GB gp2 each", two, Json::array(), true, 4.0, nullptr,
       nullptr, "rough"},
      {"estimator without a price", two, Json::parse(R"([{"VolumeType": "gp9", "Size": 10}])"),
       true, std::nullopt, 10, Json::array({"gp9"}), "approximate"},
      {"missing type and size: gp2, 20 GB", two, Json::parse(R"([{"VolumeId": "vol-1"}])"), true,
       2.0, 0, Json::array({"unknown"}), "approximate"},
      {"no mappings", Json::array(), std::nullopt, true, std::nullopt, nullptr, nullptr, "rough"},
      {"mapping without a volume id, no estimator", Json::array({{{"DeviceName", "/dev/sdb"}}}),
       std::nullopt, false, 2.0, nullptr, nullptr, "rough"},
  };
  for (const Case& c : cases) {
    // Calls recorded for earlier rows would spoil the counts below.
    aws->clear_calls();
    instances(Json::array(
        {instance("i-0abc", {{"StateTransitionReason", "User initiated (2026-01-08 10:30:00 GMT)"},
                             {"BlockDeviceMappings", c.mappings}})}));
    if (c.volumes) aws->on("ec2", "describe_volumes").returns({{"Volumes", *c.volumes}});
    auto f = only(scan(options(true, c.with_estimator)));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(aws->count("ec2", "describe_volumes"), c.volumes ? 1u : 0u) << c.name;
    if (c.volumes) {  // one call with all of the instance's volume ids
      Json ids = Json::array();
      for (const Json& m : c.mappings) ids.push_back(m["Ebs"]["VolumeId"]);
      EXPECT_EQ(aws->calls("ec2", "describe_volumes")[0].params["VolumeIds"], ids) << c.name;
    }
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.monthly) << c.name;
    EXPECT_EQ(f->evidence["attached_volumes"], c.mappings.size()) << c.name;
    EXPECT_EQ(f->evidence["total_volume_gb"], c.total_gb) << c.name;
    EXPECT_EQ(f->evidence["volume_types"], c.types) << c.name;
    EXPECT_EQ(f->evidence["cost_estimate_quality"], c.quality) << c.name;
    if (c.monthly && c.with_estimator) {
      EXPECT_DOUBLE_EQ(*f->adjusted_monthly_waste_usd, *c.monthly * 0.9) << c.name;
      // The stop was 14 days before the scan, so 14.25 a month becomes 14.25 x 14 / 30.44 = 6.55
      // so far. This uses the monthly amount before the 0.9 discount.
      EXPECT_EQ(f->cumulative_waste_usd, base::round_to(*c.monthly * (14.0 / 30.44), 2)) << c.name;
    } else {
      EXPECT_EQ(f->adjusted_monthly_waste_usd, std::nullopt) << c.name;
      EXPECT_EQ(f->cumulative_waste_usd, std::nullopt) << c.name;
    }
  }
}

// One bad instance must not cost the others their findings: a refused volume read, a missing
// InstanceId and an unreadable launch time each drop that instance with a warning. i-fine has no
// volumes, so the failing describe_volumes answer does not touch it.
TEST_F(IdleEC2InstanceTest, SkipsWithAWarningWhatItCannotRead) {
  instances(Json::array({
      instance("i-novols",
               {{"LaunchTime", "2026-01-01T00:00:00Z"},
                {"BlockDeviceMappings", Json::parse(R"([{"Ebs": {"VolumeId": "vol-9"}}])")}}),
      {{"InstanceType", "t3.micro"}, {"LaunchTime", "2026-01-01T00:00:00Z"}},
      instance("i-badtime", {{"LaunchTime", "last tuesday"}}),
      instance("i-fine", {{"LaunchTime", "2026-01-01T00:00:00Z"}}),
  }));
  aws->on("ec2", "describe_volumes").fails("UnauthorizedOperation", "You are not authorized");
  auto findings = scan(options());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]->resource_id, "i-fine");
  EXPECT_TRUE(warned(
      "AWS-EC2-001: skipping i-novols in us-east-1: An error occurred (UnauthorizedOperation)"));
  EXPECT_TRUE(warned("AWS-EC2-001: skipping an instance without InstanceId in us-east-1: "));
  EXPECT_TRUE(warned("AWS-EC2-001: skipping i-badtime in us-east-1: "));
}

// With no listing there is no single instance to skip, so the error reaches the caller instead of
// looking like an empty result.
TEST_F(IdleEC2InstanceTest, FailedListingOrAccountLookupLeavesTheScan) {
  aws->on("ec2", "describe_instances").fails("UnauthorizedOperation", "no");
  EXPECT_THROW(scan(options()), AwsError);
  aws->on("sts", "get_caller_identity").fails("AccessDenied", "no");
  EXPECT_THROW(scan(options()), AwsError);
}

core::Finding finding_for(const std::string& id, Json evidence) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-EC2-001",
                       .evidence = std::move(evidence)};
}

// The full text is compared, so the order is fixed too: the state is read and anything but stopped
// exits with 1 before the prompt, and an answer other than YES exits with 0 before
// terminate-instances is reached.
TEST_F(IdleEC2InstanceTest, RemediationTerminatesAfterAStateCheckAndATypedYes) {
  auto fix = rule.generate_remediation(finding_for("i-0abc", {{"days_stopped", 12.0}}));
  EXPECT_EQ(
      *fix.cli_script,
      "#!/bin/bash\n"
      "# TallyMere — AWS-EC2-001: i-0abc\n"
      "set -euo pipefail\n"
      "\n"
      "STATE=$(aws ec2 describe-instances --instance-ids 'i-0abc' --region 'us-east-1' --query "
      "'Reservations[0].Instances[0].State.Name' --output text)\n"
      "if [ \"$STATE\" != \"stopped\" ]; then\n"
      "  echo \"Instance i-0abc is $STATE, not stopped. Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "read -p \"Terminate instance i-0abc? Type YES: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n"
      "aws ec2 terminate-instances --instance-ids 'i-0abc' --region 'us-east-1'\n"
      "echo \"Terminated i-0abc\"\n");
  // Hyphens in the id become underscores in the resource name, i-0abc to idle_i_0abc.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-EC2-001: i-0abc\n"
            "removed {\n"
            "  from = aws_instance.idle_i_0abc\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(
      *fix.openops,
      "name: remediate-i-0abc\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Idle EC2 i-0abc stopped 12.0 days\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n"
      "      action: aws ec2 terminate-instances --instance-ids 'i-0abc' --region 'us-east-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Instance is still in stopped state",
                                      "No attached volumes contain irreplaceable data"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 30);
  EXPECT_EQ(fix.rollback_steps,
            (std::vector<std::string>{"Create AMI from instance before termination",
                                      "Relaunch instance from AMI backup"}));
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary, "Application downtime; create AMI before termination");

  // Without the days the message shows a question mark.
  EXPECT_NE(rule.generate_remediation(finding_for("i-0abc", Json::object()))
                .openops->find("stopped ? days"),
            std::string::npos);
}

// The ids hold shell characters, start with a hyphen that a command could take for an option, or
// are empty. A cleaned-up id might name a different instance, so no command may be printed with
// it, and all three texts must carry advice instead.
TEST_F(IdleEC2InstanceTest, AnIdentifierThatSanitisingChangesGetsAdviceInsteadOfCommands) {
  for (const char* id : {"i-0abc; rm -rf /", "-i-0abc", ""}) {
    auto fix = rule.generate_remediation(finding_for(id, {{"days_stopped", 12.0}}));
    EXPECT_FALSE(fix.safe_to_automate) << id;
    for (const auto& text : {fix.cli_script, fix.terraform, fix.openops}) {
      ASSERT_TRUE(text) << id;
      EXPECT_EQ(text->find("aws ec2"), std::string::npos) << id << ": " << *text;
      EXPECT_NE(text->find("Manual handling"), std::string::npos) << id << ": " << *text;
    }
  }
}

}  // namespace
}  // namespace tallymere::rules::idle
