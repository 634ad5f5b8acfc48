/*
 * Runs the rule against a fake AWS account and checks which instances it reports, how it grades
 * and prices them, and what fix it proposes. A test lists its instances through account(), which
 * sets up both the instance listing and the CPU answers, then scans and looks findings up by
 * instance identifier. The clock is fixed a day after the scan time, so a result that used the
 * wrong one of the two shows up. Many cases share one scan, which also shows that instances are
 * judged independently.
 */
#include "tallymere/rules/schedule_blindness/schedule_blind_instance.h"

#include "tallymere/base/clock.h"
#include "tallymere/core/rule_core.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/overprovisioned/oversized_instance.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::schedule_blindness {
namespace {

using namespace testing;
namespace sbi = schedule_blind_instance;

TEST(ScheduleBlindInstanceHours, BusinessHoursAreWeekdaysFromEightToEightOnTheTimesOwnClock) {
  struct Case {
    const char* at;
    bool business;
  };
  // The times straddle both edges of the day: 07:59 and 08:00, 19:59 and 20:00. The last one has
  // no offset and is still judged by its written hour.
  for (const Case& c : std::vector<Case>{
           {"2026-01-16T19:59:00+00:00", true},   // Friday
           {"2026-01-16T20:00:00+00:00", false},  // Friday
           {"2026-01-19T07:59:00+00:00", false},  // Monday
           {"2026-01-17T12:00:00+00:00", false},  // Saturday
           {"2026-01-18T23:00:00+00:00", false},  // Sunday
           {"2026-01-19T08:00:00+00:00", true},   // Monday
           {"2026-01-14T21:30:00+02:00", false},  // 19:30 UTC, but 21:30 as written
           {"2026-01-14T12:00:00", true},
       }) {
    EXPECT_EQ(sbi::_is_business_hours(base::DateTime::parse_iso(c.at)), c.business) << c.at;
  }
}

// Datapoints at the given times with these CPU averages.
Json cpu_points(const std::vector<std::pair<std::string, double>>& points) {
  Json out = Json::array();
  for (const auto& [at, average] : points) out.push_back({{"Timestamp", at}, {"Average", average}});
  return out;
}

// One business-hours datapoint (a Wednesday noon) and one off-hours datapoint (that night).
Json office_hours(double business, double off_hours) {
  // With one sample on each side, each mean equals the number passed in, so a case can be read
  // straight from its arguments.
  return cpu_points(
      {{"2026-01-14T12:00:00+00:00", business}, {"2026-01-14T23:00:00+00:00", off_hours}});
}

// Members are set up before the constructor body runs, so the clock first stands at the scan time
// and is then moved on by a day.
class ScheduleBlindInstanceTest : public RuleTest {
 protected:
  ScheduleBlindInstanceTest() {
    // The instance is judged at the moment of the scan call: a day after the scan began.
    clock->set(scan_time + base::days(1));
    // Clears price state shared with the oversized-instance rule, so that prices from an earlier
    // test do not carry over.
    overprovisioned::oversized_instance::_snapshot.reset();
  }

  // Running m5.large instances (unless `fields` says otherwise), each with its CPU datapoints.
  void account(const std::vector<std::tuple<std::string, Json, Json>>& instances) {
    Json listed = Json::array();
    for (const auto& [id, fields, points] : instances) {
      Json instance = {{"InstanceId", id}, {"InstanceType", "m5.large"}};
      // A merge patch overrides or adds fields and removes any field whose value is null, which is
      // how a test gets an instance without InstanceId.
      instance.merge_patch(fields);
      listed.push_back(instance);
      // Datapoints are filed under the tuple's id, even when the patch has changed or removed the
      // instance's own InstanceId.
      metric("CPUUtilization", dimension("InstanceId", id), points);
    }
    aws->on("ec2", "describe_instances").returns({{"Reservations", {{{"Instances", listed}}}}});
  }
  // Counts reads for one instance by comparing the whole Dimensions value, so tests can show that
  // an instance was never measured.
  std::size_t cpu_reads_of(const std::string& id) const {
    std::size_t reads = 0;
    for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
      if (call.params["Dimensions"] == dimension("InstanceId", id)) ++reads;
    return reads;
  }
  core::ScanOptions options_with_account() const {
    core::ScanOptions opts = options();
    opts.account_id = kAccount;
    return opts;
  }

  // Must be declared before scoped_clock, which is built from it: members are initialised in
  // declaration order.
  std::shared_ptr<base::FixedClock> clock = std::make_shared<base::FixedClock>(scan_time);
  base::ScopedClock scoped_clock{clock};
  ScheduleBlindEC2Instance rule;
};

TEST_F(ScheduleBlindInstanceTest, ReportsQuietNightsAndBusyDaysGradedByTheNights) {
  struct Case {
    std::string id;
    Json points;
    const char* confidence;  // nullptr: no finding
  };
  // The limits are tried on both sides: 5.0 against 4.99 and 15.0 against 15.01. For the grade,
  // off-hours of 2.0 score 0.5 * (1 - 2.0 / 5) + 0.3 + 0.2 = 0.8 and read HIGH, while 2.01 scores
  // 0.799 and reads MEDIUM.
  const std::vector<Case> cases{
      {"i-off-5.0", office_hours(40.0, 5.0), nullptr},
      {"i-off-4.99", office_hours(40.0, 4.99), "MEDIUM"},
      {"i-business-15.0", office_hours(15.0, 1.0), nullptr},
      {"i-business-15.01", office_hours(15.01, 1.0), "HIGH"},
      {"i-off-2.0", office_hours(40.0, 2.0), "HIGH"},
      {"i-off-2.01", office_hours(40.0, 2.01), "MEDIUM"},
      {"i-business-only", cpu_points({{"2026-01-14T09:00:00+00:00", 60.0}}), nullptr},
      {"i-off-hours-only", cpu_points({{"2026-01-17T09:00:00+00:00", 0.0}}), nullptr},
      {"i-no-data", Json::array(), nullptr},
      // Means of several datapoints; one without an average counts as 0.0.
      {"i-means", Json::parse(R"([{"Timestamp": "2026-01-15T09:00:00+00:00", "Average": 40.0},
                       {"Timestamp": "2026-01-15T10:00:00+00:00"},
                       {"Timestamp": "2026-01-15T22:00:00+00:00", "Average": 6.0},
                       {"Timestamp": "2026-01-16T02:00:00+00:00"}])"),
       "MEDIUM"},
      // Datapoints without a time are passed over, not taken as an unreadable answer.
      {"i-untimed", Json::parse(R"([{"Timestamp": "2026-01-14T12:00:00+00:00", "Average": 40.0},
                       {"Average": 90.0}, {"Timestamp": null, "Average": 90.0},
                       {"Timestamp": "2026-01-14T23:00:00+00:00", "Average": 1.0}])"),
       "HIGH"},
  };
  std::vector<std::tuple<std::string, Json, Json>> instances;
  for (const Case& c : cases) instances.emplace_back(c.id, Json::object(), c.points);
  account(instances);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // An ASSERT, so that a missing finding ends the test here before at() throws on the absent
    // key.
    ASSERT_EQ(found.count(c.id), c.confidence ? 1u : 0u);
    if (c.confidence) {
      EXPECT_EQ(found.at(c.id)->confidence.value(), c.confidence);
    }
  }
  // By day (40 + 0) / 2 = 20 and by night (6 + 0) / 2 = 3. Leaving out the datapoints without an
  // average would give 40 and 6, and 6 is too high for a finding.
  EXPECT_EQ(found.at("i-means")->evidence["avg_business_cpu_pct"], 20.0);
  EXPECT_EQ(found.at("i-means")->evidence["avg_offhours_cpu_pct"], 3.0);
  // One CPU read each, over the 14 days up to the moment of the call, not the scan time.
  EXPECT_EQ(metric_reads("CPUUtilization"), cases.size());
  const Json read = aws->calls("cloudwatch", "get_metric_statistics").front().params;
  // The clock stands still during the test, so both ends of the window can be compared exactly.
  EXPECT_EQ(read["EndTime"], clock->now().isoformat());
  EXPECT_EQ(read["StartTime"], (clock->now() - base::days(14)).isoformat());
  EXPECT_EQ(read["Period"], 3600);
  EXPECT_EQ(read["Statistics"], Json::array({"Average"}));
  // The scan must not ask AWS who the caller is.
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
}

TEST_F(ScheduleBlindInstanceTest, ScheduledAndExemptInstancesCostNoMetricRead) {
  struct Case {
    std::string id;
    Json tags;
    bool reported;
  };
  // Empty values and the upper-case key show that only the key's name counts, in any case.
  // "scheduled" is one letter longer than a listed key and must not match, since whole keys are
  // compared.
  const std::vector<Case> cases{
      {"i-schedule", {{"Schedule", ""}}, false},
      {"i-auto-stop", {{"AUTO:STOP", "19:00"}}, false},
      {"i-tallymere", {{"tallymere:schedule", ""}}, false},
      {"i-asg", {{"aws:autoscaling:groupname", "web"}}, false},
      {"i-exempt", {{"tallymere:exempt", "2099-01-01"}}, false},
      // Exempt at the scan time, but no longer when the instance is judged.
      {"i-lapsed-since-scan", {{"tallymere:exempt", "2026-01-23T00:00:00+00:00"}}, true},
      {"i-scheduler-elsewhere", {{"scheduled", "yes"}, {"Owner", "web"}}, true},
      {"i-parked", {{"backup", "true"}}, true},  // parking does not silence this rule
  };
  std::vector<std::tuple<std::string, Json, Json>> instances;
  // Every instance gets CPU figures that would be reported, so only its tags can keep it out.
  for (const Case& c : cases)
    instances.emplace_back(c.id, Json{{"Tags", tag_list(c.tags)}}, office_hours(40.0, 1.0));
  account(instances);

  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(found.count(c.id), c.reported ? 1u : 0u);
    // Exactly one read for a reported instance and none for a silenced one pins the tag checks
    // ahead of the metric call.
    EXPECT_EQ(cpu_reads_of(c.id), c.reported ? 1u : 0u);
  }
  // The owner tag changes nothing: ownership is never known to this rule.
  EXPECT_EQ(found.at("i-scheduler-elsewhere")->ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(found.at("i-scheduler-elsewhere")->tags,
            (Json{{"scheduled", "yes"}, {"Owner", "web"}}));
  // The same instance is reported when the options leave exemptions out.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options(false)).count("i-exempt"), 1u);
}

TEST_F(ScheduleBlindInstanceTest, PricesTheOffHoursFromTheSharedEC2Lookup) {
  Json prices = test_price_list();
  // Only two types are listed, so c5.large has to come from the built-in table, with a warning,
  // and x9.weird from the rule's own fallback of 0.1.
  prices["kinds"]["ec2_instance"] = {
      {"per", "hour"}, {"prices", {{"us-east-1", {{"m5.large", 0.096}, {"z1.large", 0}}}}}};
  price_file.write(prices);
  // The constructor's reset ran before this price file was written, so the state is cleared again
  // for the scan to see the new prices.
  overprovisioned::oversized_instance::_snapshot.reset();
  struct Case {
    std::string id, type;
    double hourly, monthly;
  };
  // Each monthly figure is the hourly price * 556.19 * 0.9: 0.1 gives 50.06 and 0.085 gives 42.55.
  // The type listed at 0 shows that a known zero is kept and the instance is still reported.
  const std::vector<Case> cases{
      {"i-priced", "m5.large", 0.096, 48.05},
      {"i-unknown-type", "x9.weird", 0.1, 50.06},
      {"i-free", "z1.large", 0.0, 0.0},
      {"i-builtin-table", "c5.large", 0.085, 42.55},
  };
  std::vector<std::tuple<std::string, Json, Json>> instances;
  for (const Case& c : cases)
    instances.emplace_back(c.id, Json{{"InstanceType", c.type}}, office_hours(40.0, 1.0));
  account(instances);

  auto found = scan_by_id(rule, "us-east-1", options_with_account());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.evidence["current_hourly_price_usd"], c.hourly);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);  // no discount is applied
  }
  EXPECT_TRUE(warned("Using hardcoded us-east-1 price for c5.large (region us-east-1 not in"));

  const core::Finding& f = *found.at("i-priced");
  // Comparing the dumped text pins the order of the keys as well as their values. 76.2 is 0.7619 *
  // 100 rounded to one decimal.
  EXPECT_EQ(f.evidence.dump(),
            R"({"instance_type":"m5.large","avg_business_cpu_pct":40.0,)"
            R"("avg_offhours_cpu_pct":1.0,"business_hours_definition":"Mon-Fri 08:00-20:00 UTC",)"
            R"("off_hours_pct":76.2,"lookback_days":14,"has_schedule_tags":false,)"
            R"("current_hourly_price_usd":0.096,)"
            R"("impact_scope_reason":"Scheduling change requires coordination with workload )"
            R"(owners","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(f.account_id, kAccount);
  EXPECT_EQ(f.category, core::Category::SCHEDULE_BLINDNESS);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  // Made when the instance was judged, not at the scan time.
  EXPECT_EQ(f.scanned_at, clock->now().isoformat());

  core::ScanOptions no_account = options();
  // With no account in the options, the finding carries the word "unknown" and the scan still
  // succeeds.
  no_account.account_id.reset();
  EXPECT_EQ(scan_by_id(rule, "us-east-1", no_account).at("i-priced")->account_id, "unknown");
}

TEST_F(ScheduleBlindInstanceTest, UnreadableInstancesAreSkippedAndTheOthersKept) {
  // Four of the five fail for different reasons: a refused CPU read, a tag without its Value, a
  // time that cannot be parsed, and an InstanceId removed by the null. A time that is present but
  // unreadable fails the instance, unlike a missing one, which is passed over.
  account({
      {"i-good", Json::object(), office_hours(40.0, 1.0)},
      {"i-cpu-denied", Json::object(), office_hours(40.0, 1.0)},
      {"i-bad-tag", {{"Tags", Json::parse(R"([{"Key": "Owner"}])")}}, office_hours(40.0, 1.0)},
      {"i-bad-time", Json::object(), cpu_points({{"last tuesday", 40.0}})},
      {"", {{"InstanceId", nullptr}}, office_hours(40.0, 1.0)},
  });
  // account() has already given this instance good datapoints; the failure set afterwards is what
  // the scan meets.
  metric_fails("CPUUtilization", dimension("InstanceId", "i-cpu-denied"));

  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.count("i-good"), 1u);
  // The last entry is the label the warning uses when there is no identifier to print.
  for (const char* id :
       {"i-cpu-denied", "i-bad-tag", "i-bad-time", "a resource without InstanceId"})
    EXPECT_TRUE(warned(std::string("AWS-EC2-003: skipping ") + id + " in us-east-1: ")) << id;
}

TEST_F(ScheduleBlindInstanceTest, ProposesAScheduleTagInItsRegion) {
  // The off-hours figure has a decimal so that the alert text can be checked for the evidence
  // value as it stands, 3.4%.
  account({{"i-0abc", Json::object(), office_hours(40.0, 3.4)}});
  const core::FindingPtr f = scan_by_id(rule, "eu-west-1", options()).at("i-0abc");
  const std::string command =
      "aws ec2 create-tags --resources 'i-0abc' --tags Key=Schedule,Value=office-hours "
      "--region 'eu-west-1'";
  const std::string terraform =
      "# Add schedule tag to instance i-0abc\n"
      "resource \"aws_ec2_tag\" \"schedule\" {\n"
      "  resource_id = \"i-0abc\"\n"
      "  key         = \"Schedule\"\n"
      "  value       = \"office-hours\"\n"
      "}\n";
  const core::Remediation& fix = *f->remediation;
  // A finding from a scan carries the proposal headers, because evaluate stamps them; the direct
  // generate_remediation calls further down return text without them.
  EXPECT_EQ(*fix.cli_script, core::PROPOSAL_HEADER_BASH + command);
  EXPECT_EQ(*fix.terraform, core::PROPOSAL_HEADER_TF + terraform);
  EXPECT_EQ(*fix.openops,
            "# Schedule-Blind Instance Alert\n"
            "# Instance: i-0abc\n"
            "# Off-hours CPU: 3.4%\n"
            "# Business CPU: 40.0%\n"
            "# Action: Configure Instance Scheduler or add schedule tags\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions,
            (std::vector<std::string>{"Verify application can tolerate nightly stops",
                                      "Confirm business hours alignment with team timezone"}));
  EXPECT_EQ(fix.estimated_effort_minutes, 20);
  EXPECT_EQ(fix.rollback_steps,
            std::vector<std::string>{"Remove the Schedule tag from the instance"});
  EXPECT_TRUE(fix.reversible);
  EXPECT_EQ(fix.risk_summary, "None — tagging is non-destructive");
  // The proposed tag silences the next scan.
  EXPECT_TRUE(sbi::_has_schedule_tags({{"Schedule", "office-hours"}}));

  // Without its evidence the CPU lines read 0; an identifier the sanitiser alters gets advice.
  core::Finding bare{.region = "eu-west-1", .resource_id = "i-0abc", .rule_id = "AWS-EC2-003"};
  EXPECT_NE(
      rule.generate_remediation(bare).openops->find("# Off-hours CPU: 0%\n# Business CPU: 0%"),
      std::string::npos);
  core::Finding unsafe = bare;
  // The semicolon makes the sanitiser change the identifier, so the command and the Terraform are
  // both replaced by the advice text.
  unsafe.resource_id = "i-0abc;reboot";
  const core::Remediation advice = rule.generate_remediation(unsafe);
  EXPECT_EQ(*advice.cli_script, remediation::advisory_comment(unsafe));
  EXPECT_EQ(*advice.terraform, remediation::advisory_comment(unsafe));
}

}  // namespace
}  // namespace tallymere::rules::schedule_blindness
