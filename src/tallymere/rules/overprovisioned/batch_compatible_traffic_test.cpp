/*
 * Checks the batch-traffic rule against scripted CloudWatch and Cost Explorer answers. The fixture
 * scripts a default cost. Each test then scripts its models' hourly invocations with traffic(),
 * overrides costs or failures where needed, and scans through scan_one(), which reduces the result
 * to one finding or null. The scripted answers live in the shared aws double and stay until
 * replaced, so a test with several steps must script a working answer again after a failing one.
 * Expected call counts matter as much as findings, since a region is meant to drop out before the
 * next read is made.
 */
#include "tallymere/rules/overprovisioned/batch_compatible_traffic.h"

#include <cstdio>

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace testing;
namespace bct = batch_compatible_traffic;

// The region is part of the resource id below, so the two constants have to change together.
const char* const kRegion = "us-east-1";
const char* const kResource = "bedrock-ondemand-us-east-1";

// Invocations at an hour of the day (UTC) on a day of the window.
struct Point {
  // Sums of several points at one hour add up, whatever their day: 60 on day 20 and 30 on day 21
  // at hour 3 make 90.
  int hour;
  double sum;
  // Day of January 2026. The scan's window starts on 8 January at 10:30 and lasts 14 days, so the
  // default and the neighbouring days used in the cases fall inside it.
  int day = 20;
};

// Extends the common rule fixture with the two data sources this rule reads. Helpers only script
// answers; nothing runs until scan_one() or rule.scan() is called.
class BatchCompatibleTrafficTest : public RuleTest {
 protected:
  BatchCompatibleTrafficTest() {
    page_cost_and_usage();
    // The default amount is chosen to land exactly on the MEDIUM threshold: 98.5545... x 30.44 /
    // 30 = 100.0. Tests that say nothing about cost therefore expect a spend of 100.0 and a saving
    // of 50.0.
    costs({{"USE1-Claude3Sonnet-input-tokens", "98.55453350854138"}});
  }

  // Builds the CloudWatch datapoints in the order given, with no sorting or merging, so two points
  // at one hour reach the rule as separate entries and it has to add them itself.
  static Json points(const std::vector<Point>& values) {
    Json out = Json::array();
    for (const Point& p : values) {
      // A formatted time takes 25 characters plus the terminator, for example
      // 2026-01-20T03:00:00+00:00, so 40 leaves room.
      char at[40];
      std::snprintf(at, sizeof at, "2026-01-%02dT%02d:00:00+00:00", p.day, p.hour);
      out.push_back({{"Timestamp", at}, {"Sum", p.sum}});
    }
    return out;
  }

  // Models with an Invocations metric, each with its datapoints.
  void traffic(const std::vector<std::pair<std::string, Json>>& models) {
    // The listing and the per-model statistics are scripted from the same dimensions. If they
    // differed, the rule would ask for statistics that have no scripted answer.
    Json metrics = Json::array();
    for (const auto& [model, datapoints] : models) {
      metrics.push_back({{"Namespace", "AWS/Bedrock"},
                         {"MetricName", "Invocations"},
                         {"Dimensions", dimension("ModelId", model)}});
      metric("Invocations", dimension("ModelId", model), datapoints);
    }
    // Set once after the loop because this single answer must name all models; scripting it per
    // model would leave just the last one listed. A later traffic() call replaces the listing, so
    // models of an earlier call are no longer found.
    aws->on("cloudwatch", "list_metrics").returns({{"Metrics", metrics}});
  }

  // Cost Explorer groups (usage type, amount); a null usage type: a group without keys.
  void costs(const std::vector<std::pair<Json, Json>>& groups) {
    // Both halves of a pair are Json so that a case can pass a null usage type or an amount that
    // is no number. An empty list gives one period without groups, the answer for a region with no
    // Bedrock cost.
    Json list = Json::array();
    for (const auto& [usage, amount] : groups) {
      Json group = {{"Metrics", {{"AmortizedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
      // The Keys member is left out altogether for a null usage type, not set to null, so the rule
      // meets a group that cannot be classified by name.
      if (!usage.is_null()) group["Keys"] = {usage};
      list.push_back(group);
    }
    aws->on("ce", "get_cost_and_usage").returns({{"ResultsByTime", {{{"Groups", list}}}}});
  }

  // Scans the test region as tenant acme. More than one finding fails the test but does not stop
  // it, and the first is still returned; null stands for an empty result, so callers assert on it
  // before reading fields.
  core::FindingPtr scan_one(const core::ScanOptions& opts) {
    auto found = rule.scan(session, kRegion, "acme", opts);
    EXPECT_LE(found.size(), 1u);
    return found.empty() ? nullptr : found[0];
  }

  BatchCompatibleBedrockTraffic rule;
};

TEST_F(BatchCompatibleTrafficTest, ReportsTrafficHeldInAFewHoursOfTheDay) {
  // An empty window means no finding is expected, and pct is then not looked at.
  struct Case {
    const char* name;
    std::vector<Point> a, b;  // two models' datapoints, added into one profile
    std::optional<int> window;
    double pct = 0.0;
  };
  // The cases sit on both sides of the two limits. Hours 8 to 11 hold 500 + 450 of 1000, exactly
  // 95 %, and pass. With 949 at hour 8 and 1 at hour 12, four hours hold 94.9 % and the 95 % is
  // reached only with a fifth. Five even hours put 80 % into any four. The wrapping case needs all
  // of 22, 23, 0 and 1, since three of them hold 75 %.
  const std::vector<Case> cases{
      {"one hour", {{3, 60}, {3, 30, 21}}, {{3, 10}}, 1, 100.0},
      {"22 to 01 wraps past midnight", {{22, 25}, {23, 25}}, {{0, 25}, {1, 25}}, 4, 100.0},
      {"five even hours", {{10, 20}, {11, 20}, {12, 20}}, {{13, 20}, {14, 20}}, std::nullopt},
      {"exactly 95 % in 4 h", {{8, 500}, {20, 50}}, {{11, 450}}, 4, 95.0},
      {"94.9 % in 4 h, 95 % in 5", {{8, 949}, {20, 50}}, {{12, 1}}, std::nullopt},
      {"even over the day", {}, {}, std::nullopt},
      {"no positive sums", {{3, 0}, {4, -5}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> a = c.a;
    // Filled in here because 24 equal points are awkward in the table. Any four hours then hold 40
    // of 240, about 16.7 %.
    if (std::string(c.name) == "even over the day")
      for (int h = 0; h < 24; ++h) a.push_back({h, 10});
    traffic({{"anthropic.claude-3-sonnet", points(a)}, {"amazon.titan-text", points(c.b)}});
    // Calls add up across cases, so the record is emptied to let the count below speak for this
    // scan alone.
    aws->clear_calls();
    auto finding = scan_one(options());
    // Has to be an assertion that stops the test, because the lines after it dereference both the
    // finding and the expected window.
    ASSERT_EQ(finding != nullptr, c.window.has_value());
    // Cost Explorer is billed: only batch-shaped regions ask it.
    EXPECT_EQ(aws->count("ce", "get_cost_and_usage"), c.window ? 1u : 0u);
    if (!finding) continue;
    EXPECT_EQ(finding->evidence["window_hours"], *c.window);
    EXPECT_EQ(finding->evidence["concentration_pct"], c.pct);
  }
}

TEST_F(BatchCompatibleTrafficTest, FindingEvidenceAndAdvice) {
  // Hour 2 gets 700.5 + 60 = 760.5 from two days and hour 3 gets 200. With the 40 at hour 9 the
  // total is 1000.5, so hour 2 alone holds 76 % and hours 2 and 3 hold 960.5 / 1000.5 = 96.0 %, a
  // window of 2. The total is reported as 1000.
  traffic({{"anthropic.claude-3-sonnet", points({{2, 700.5}, {3, 200}, {2, 60, 19}})},
           {"amazon.titan-text",
            // Points without a sum or without a time add nothing.
            Json::parse(R"([{"Timestamp": "2026-01-20T04:00:00+00:00", "Sum": null},
              {"Timestamp": "2026-01-20T06:00:00+00:00"},
              {"Sum": 500}, {"Timestamp": null, "Sum": 500},
              {"Timestamp": "2026-01-20T09:00:00+00:00", "Sum": 40}])")},
           {"idle.model", Json::array()}});
  core::ScanOptions opts = options();
  opts.account_id = "444455556666";
  auto finding = scan_one(opts);
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->resource_id, kResource);
  EXPECT_EQ(finding->account_id, "444455556666");
  EXPECT_EQ(finding->confidence, core::Confidence::MEDIUM);
  // The possible saving is reported in the evidence only. Both waste fields stay empty, so the
  // finding claims no measured waste.
  EXPECT_EQ(finding->estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(finding->adjusted_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(finding->pricing_basis, "ce-amortized");
  EXPECT_EQ(finding->ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(finding->impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(finding->tags, Json::object());
  // Comparing the dumped text also fixes the order of the keys and the form of the numbers. The
  // models appear sorted by name although they were scripted in another order, and the idle one is
  // listed too.
  EXPECT_EQ(finding->evidence.dump(),
            R"({"models_observed":["amazon.titan-text","anthropic.claude-3-sonnet","idle.model"],)"
            R"("total_invocations_14d":1000,"concentration_pct":96.0,"window_hours":2,)"
            R"("concentration_threshold_pct":95.0,"window_threshold_hours":4,)"
            R"("on_demand_monthly_spend_usd":100.0,"potential_batch_savings_usd":50.0,)"
            R"("batch_savings_ratio":0.5,"lookback_days":14,"impact_scope_reason":"Moving a )"
            R"(workload from on-demand invoke to Batch Inference introduces asynchronous )"
            R"(processing and latency-tolerance requirements the application may not currently )"
            R"(handle. No data is destroyed. Cutover requires application-level changes, not )"
            R"(infrastructure changes — hence MEDIUM rather than HIGH.",)"
            R"("cost_estimate_quality":"rough"})");
  // The scan attaches the advice itself; it carries no command to stamp.
  ASSERT_TRUE(finding->remediation);
  const core::Remediation& fix = *finding->remediation;
  // Generating the advice again from the finished finding must give the attached one, which holds
  // only if it depends on nothing but the finding.
  EXPECT_EQ(fix, rule.generate_remediation(*finding));
  EXPECT_EQ(fix.cli_script, std::nullopt);
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(*fix.openops,
            "# Bedrock Batch Inference Opportunity\n"
            "# Observed concentration: 96.0% of invocations in 2h window\n"
            "# Estimated savings (up to 50% of on-demand): ~$50.0/mo\n"
            "# Actions to evaluate:\n"
            "#   1. Identify which workloads can tolerate batch latency\n"
            "#   2. Review Bedrock Batch Inference prerequisites and limits\n"
            "#   3. Pilot batch mode on one workload, compare results + cost\n"
            "#   4. Migrate approved workloads; keep on-demand for interactive\n"
            "# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_EQ(fix.estimated_effort_minutes, 60);
  EXPECT_TRUE(fix.rollback_steps.empty());

  // The hourly Sum of each model over the 14 days before the scan.
  const auto reads = aws->calls("cloudwatch", "get_metric_statistics");
  // One read per listed model, the idle one included.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].params["Statistics"], Json({"Sum"}));
  // A period of 3600 seconds gives one sum per hour, the grain that the hour-of-day profile needs.
  EXPECT_EQ(reads[0].params["Period"], 3600);
  EXPECT_EQ(reads[0].params["StartTime"], "2026-01-08T10:30:00+00:00");
  EXPECT_EQ(aws->calls("cloudwatch", "list_metrics")[0].params,
            Json::parse(R"({"Namespace": "AWS/Bedrock", "MetricName": "Invocations"})"));

  // Without the option the account is unknown; STS is never asked.
  EXPECT_EQ(scan_one(options())->account_id, "unknown");
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
}

TEST_F(BatchCompatibleTrafficTest, SpendIsOnDemandCostScaledToAMonth) {
  struct Case {
    const char* name;
    std::vector<std::pair<Json, Json>> groups;
    double spend, savings;
    core::Confidence confidence;
  };
  // The amounts are scaled by 30.44 / 30. In the third case the commitment and provisioned groups
  // are left out whatever their letter case, the unreadable amount adds nothing, and the group
  // without keys still counts, so 30 becomes 30.44. The first two cases straddle the confidence
  // threshold: 100.0 is MEDIUM and 99.99 is LOW. Half of 99.99 is 49.995, expected as 49.99.
  const std::vector<Case> cases{
      {"100.0", {{"USE1-Input", "98.55453350854138"}}, 100.0, 50.0, core::Confidence::MEDIUM},
      {"99.99", {{"USE1-Input", "98.54467805519053"}}, 99.99, 49.99, core::Confidence::LOW},
      {"commitments and provisioned throughput are no on-demand use",
       {{"USE1-CommitmentFee", "500"},
        {"USW2-ProvisionedThroughput-Units", "500"},
        {"eu-provisionedTHROUGHPUT", "1"},
        {"USE1-COMMIT-x", "2"},
        {nullptr, "30"},
        {"USE1-Output", "not a number"}},
       30.44,
       15.22,
       core::Confidence::LOW},
      {"no Bedrock cost", {}, 0.0, 0.0, core::Confidence::LOW},
  };
  // All invocations in one hour, so the shape test passes in each case and only the cost varies.
  traffic({{"anthropic.claude-3-sonnet", points({{5, 10}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    costs(c.groups);
    auto finding = scan_one(options());
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->evidence["on_demand_monthly_spend_usd"], c.spend);
    EXPECT_EQ(finding->evidence["potential_batch_savings_usd"], c.savings);
    EXPECT_EQ(finding->confidence, c.confidence);
  }
}

TEST_F(BatchCompatibleTrafficTest, FailedReadsGiveNoFinding) {
  // The second model stays readable and batch-shaped, which shows that the rule does not judge a
  // region from part of its models.
  traffic({{"a.model", points({{5, 10}})}, {"b.model", points({{5, 10}})}});
  // A model whose statistics cannot be read: the region is skipped, Cost Explorer unasked.
  metric_fails("Invocations", dimension("ModelId", "a.model"));
  // Skips are recorded only while the scope below is open, so the later failures in this test do
  // not reach this recorder.
  core::SkipRecorder recorder;
  {
    const core::SkipScope scope(&recorder);
    EXPECT_EQ(scan_one(options()), nullptr);
  }
  EXPECT_TRUE(warned("AWS-BEDROCK-004: skipping bedrock-ondemand-us-east-1 in us-east-1"));
  EXPECT_EQ(aws->count("ce", "get_cost_and_usage"), 0u);
  ASSERT_EQ(recorder.skipped().size(), 1u);

  // A failed cost query: no finding rather than a spend of 0.
  traffic({{"a.model", points({{5, 10}})}});
  aws->on("ce", "get_cost_and_usage").fails("AccessDeniedException", "no ce:GetCostAndUsage");
  // The log keeps the warnings of the earlier steps. Counting from here shows that the failed
  // query adds exactly one.
  const std::size_t warnings = log.at(base::Level::warning).size();
  EXPECT_EQ(scan_one(options()), nullptr);
  EXPECT_EQ(log.at(base::Level::warning).size(), warnings + 1);
  EXPECT_TRUE(warned("AccessDeniedException"));

  // More invocations than a count holds is no answer: no finding, Cost Explorer unasked.
  traffic({{"a.model", points({{5, 1e300}})}});
  aws->clear_calls();
  EXPECT_EQ(scan_one(options()), nullptr);
  EXPECT_TRUE(
      warned("AWS-BEDROCK-004: skipping bedrock-ondemand-us-east-1 in us-east-1: the "
             "invocations of 14 days is no count: 1e+300"));
  EXPECT_EQ(aws->count("ce", "get_cost_and_usage"), 0u);

  // The model listing is the rule's own: its failure is the rule's.
  aws->on("cloudwatch", "list_metrics").fails("AccessDenied", "no cloudwatch:ListMetrics");
  // Calls the rule directly: the exception must leave scan() and not turn into an empty result,
  // which would look like a region without traffic.
  EXPECT_THROW(rule.scan(session, kRegion, "acme", options()), AwsError);

  // No active model: nothing else is read.
  aws->on("cloudwatch", "list_metrics").returns({{"Metrics", Json::array()}});
  aws->clear_calls();
  EXPECT_EQ(scan_one(options()), nullptr);
  EXPECT_EQ(aws->count("cloudwatch", "get_metric_statistics"), 0u);

  // Done last, because from here on no CloudWatch client can be had. Unlike the failed listing,
  // this ends in a warning and an empty result.
  aws->fail_client("cloudwatch", AwsError("NoRegionError", "", "no region", ""));
  EXPECT_EQ(scan_one(options()), nullptr);
  EXPECT_TRUE(
      warned("AWS-BEDROCK-004: CloudWatch client not available in us-east-1 (NoRegionError)"));
}

TEST_F(BatchCompatibleTrafficTest, HourOfATimestampAsWritten) {
  // The third case tells reading from converting: 05:00 at +05:00 is midnight UTC, yet 5 is
  // expected. A number is taken as seconds since the epoch and read in UTC.
  const std::vector<std::pair<Json, int>> cases{
      {"2026-01-20T07:15:00+00:00", 7},
      {"2026-01-20T23:59:59Z", 23},
      {"2026-01-20T05:00:00+05:00", 5},
      {"yesterday", 0},
      {1768892400, 7},  // 2026-01-20T07:00:00Z
  };
  for (const auto& [timestamp, hour] : cases) {
    SCOPED_TRACE(timestamp.dump());
    EXPECT_EQ(bct::_timestamp_to_hour(timestamp), hour);
  }
  // An empty profile has no total to divide by, so it gets the widest window and a share of zero,
  // which can never pass the threshold.
  EXPECT_EQ(bct::_compute_concentration({}), std::make_pair(0.0, 24));
}

TEST_F(BatchCompatibleTrafficTest, AdviceFromMissingOrMalformedEvidence) {
  core::Finding finding;
  // The text contains a line break. Copied as it is, its second half would start a line of its own
  // without the leading # sign, so the advice must show a question mark instead. The window and
  // the saving are missing here and read as 0.
  finding.evidence = {{"concentration_pct", "97%\nrm -rf /"}};
  const std::string lines =
      "# Observed concentration: ?% of invocations in 0h window\n"
      "# Estimated savings (up to 50% of on-demand): ~$0/mo\n";
  const std::string advice = *rule.generate_remediation(finding).openops;
  // Skips the title line and compares just the two lines that are built from evidence.
  EXPECT_EQ(advice.substr(advice.find('\n') + 1, lines.size()), lines);
  EXPECT_EQ(rule.assess_impact_scope(session, Json::object(), kRegion),
            core::BlastRadiusLevel::MEDIUM);
}

}  // namespace
}  // namespace tallymere::rules::overprovisioned
