/*
 * Checks the percentile on its own, the scan against scripted AWS answers, and the deletion script
 * both as text and by running it with a stubbed aws command. The fixture supplies prices, a
 * listing, tags and metrics, and a test overrides just the part it is about. The clock is fixed at
 * the scan time, which makes the age of the prices exact. The expected figures mostly follow from
 * one case: 12.5 % use of two units, or 1277.5 wasted hours a month.
 */
#include "tallymere/rules/commitment_mismatch/bedrock_pt_utilisation.h"

#include "tallymere/base/clock.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/testing/rule_fixture.h"
#include "tallymere/rules/testing/script_run.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

using namespace testing;
namespace bpu = bedrock_pt_utilisation;

// Both the end of the model ARN and the key in the price list. The two have to agree for a price
// to be found.
constexpr const char* kHaiku = "anthropic.claude-3-haiku-20240307-v1:0";

// The part after the slash is what the scan is expected to report as the resource id. Called with
// an empty id, it gives the prefix that all these ARNs share.
std::string pt_arn(const std::string& id) {
  return "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/" + id;
}

// The sizes sit around the point where the percentile stops being the largest value.
TEST(BedrockPTPercentile, NearestRankFromTheSortedValues) {
  std::vector<double> twenty, twenty_one, full;
  // Filled from high to low, so the expected result comes out only if the function sorts.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  for (int i = 1; i <= 21; ++i) twenty_one.push_back(i);
  // The number of hourly values in 14 days. Counting from 0 makes each value equal to its index,
  // so the result shows the index directly: 0.95 * 336 = 319.2, cut to 319.
  for (int i = 0; i < 336; ++i) full.push_back(i);
  EXPECT_EQ(bpu::_compute_p95(twenty), 20.0);      // up to 20 values: the largest
  EXPECT_EQ(bpu::_compute_p95(twenty_one), 20.0);  // 21 values: the second largest
  EXPECT_EQ(bpu::_compute_p95(full), 319.0);
  EXPECT_EQ(bpu::_compute_p95({7.5}), 7.5);
  EXPECT_EQ(bpu::_compute_p95({}), std::nullopt);
}

// Holds a working default for prices and tags, so a test only has to list throughputs and give
// them utilisation before it scans.
class BedrockPTUtilisationTest : public RuleTest {
 protected:
  // Thirty days is the oldest age still accepted, so tests that do not set prices get a money
  // figure right at the limit. The empty tag list answers for throughputs that have no answer of
  // their own.
  BedrockPTUtilisationTest() {
    prices_aged(30);
    aws->on("bedrock", "list_tags_for_resource").returns({{"tags", Json::array()}});
  }

  // The test prices with Bedrock prices taken `age_days` whole days before the scan (none
  // without an age).
  void prices_aged(std::optional<int> age_days) {
    Json prices = test_price_list();
    if (age_days) {
      // Only the date part, the first ten characters, goes into the snapshot, so ages come out in
      // whole days.
      const base::DateTime taken = (scan_time - base::days(*age_days)).naive();
      // The two terms have different prices so that a test can tell which was used. The default
      // throughput names no commitment and is priced at 0.4; OneMonth gives 0.3.
      prices["bedrock_provisioned_throughput"] = {
          {"snapshot_date", taken.isoformat().substr(0, 10)},
          {"per", "hour"},
          {"prices", {{"us-east-1", {{kHaiku, {{"NoCommitment", 0.4}, {"OneMonth", 0.3}}}}}}}};
    }
    price_file.write(prices);
    // Has to follow the write: a snapshot that is already loaded would otherwise go on answering
    // with the old prices.
    bpu::_snapshot.reset();
  }
  // In-service throughputs on Claude 3 Haiku with two model units, unless `fields` says
  // otherwise (null removes a field).
  void throughputs(const std::vector<std::pair<std::string, Json>>& listed) {
    // All throughputs go into one answer, so a test lists everything it needs in a single call.
    Json summaries = Json::array();
    for (const auto& [id, fields] : listed) {
      Json pt = {{"provisionedModelArn", pt_arn(id)},
                 {"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/" + std::string(kHaiku)},
                 {"modelUnits", 2},
                 {"status", "InService"}};
      // A merge patch replaces the fields it names and removes those set to null, so an empty
      // object leaves the defaults untouched.
      pt.merge_patch(fields);
      summaries.push_back(pt);
    }
    aws->on("bedrock", "list_provisioned_model_throughputs")
        .returns({{"provisionedModelSummaries", summaries}});
  }
  // Hourly utilisation of a throughput: `count` values of `percent`.
  void utilisation(const std::string& id, double percent, int count = 336) {
    // With the same value at every hour the p95 and the mean both equal `percent`, which lets a
    // test choose the p95 directly. The default count is full coverage, and a count of 0 gives a
    // series without points.
    metric("ProvisionedModelThroughputUtilization", dimension("ProvisionedModelId", id),
           datapoints("Average", std::vector<double>(count, percent)));
  }
  // Keyed by resource id, so a test can look up one throughput and also see that another gave no
  // finding. The order of the findings is lost.
  std::map<std::string, core::FindingPtr> scan_all() {
    return scan_by_id(rule, "us-east-1", options());
  }

  // The clock stands at the scan time: the snapshot's age is counted from it.
  base::ScopedClock scoped_clock{std::make_shared<base::FixedClock>(scan_time)};
  UnderUtilisedBedrockPT rule;
};

// The cases sit on both sides of the limits, where a wrong comparison would show.
TEST_F(BedrockPTUtilisationTest, TheP95SetsTheLevelAndThinDataOrOldPricesCapIt) {
  struct Case {
    std::string id;
    double p95;
    int values;
    const char* confidence;  // nullptr: no finding
    bool thin;               // the evidence says why HIGH was out of reach
  };
  // The first five vary the p95 with full data. The last three vary the number of values around
  // 168, half of the expected 336. A thin series at 60 % stays LOW, since the cap only lowers
  // HIGH, yet still records the reason.
  const std::vector<Case> cases{
      {"p95-80.0", 80.0, 336, nullptr, false},   {"p95-79.99", 79.99, 336, "LOW", false},
      {"p95-50.0", 50.0, 336, "LOW", false},     {"p95-20.0", 20.0, 336, "MEDIUM", false},
      {"p95-19.99", 19.99, 336, "HIGH", false},  {"168-values", 10.0, 168, "HIGH", false},
      {"167-values", 10.0, 167, "MEDIUM", true}, {"167-values-low", 60.0, 167, "LOW", true},
  };
  // Metrics are scripted one throughput at a time, but the listing has to be scripted once, after
  // the loop, with all of them.
  std::vector<std::pair<std::string, Json>> listed;
  for (const Case& c : cases) {
    listed.emplace_back(c.id, Json::object());
    utilisation(c.id, c.p95, c.values);
  }
  throughputs(listed);

  auto found = scan_all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Asserted rather than expected, because the lookups below would throw for a missing id.
    ASSERT_EQ(found.count(c.id), c.confidence ? 1u : 0u);
    if (!c.confidence) continue;
    const core::Finding& f = *found.at(c.id);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.thin);
    EXPECT_EQ(f.evidence["sample_density_sufficient"], !c.thin);
    EXPECT_EQ(f.evidence["pricing_snapshot_stale"], false);
    // Thin data lowers the confidence but does not withhold the money; only the prices and the
    // units decide that.
    EXPECT_TRUE(f.estimated_monthly_waste_usd.has_value());
  }
  // 167 of 336 is 49.7 %, which the message rounds to 50 % while still calling it below the
  // minimum. The exact ratio is checked next.
  EXPECT_EQ(found.at("167-values")->evidence["confidence_downgrade_reason"],
            "Only 167 CloudWatch datapoint(s) over a 14-day window; expected ~336 (24/day × 14d). "
            "Coverage 50% is below the 50% minimum (168 datapoints) required for HIGH confidence "
            "— this likely reflects a recently-deployed resource or a metric gap, not genuine "
            "under-utilisation.");
  EXPECT_EQ(found.at("167-values")->evidence["sample_coverage_ratio"], 0.497);
}

// The same throughput is scanned three times and only the prices change, so each difference comes
// from their age.
TEST_F(BedrockPTUtilisationTest, PricesOlderThanThirtyDaysGiveNoMoney) {
  throughputs({{"idle", Json::object()}});
  utilisation("idle", 12.5);
  struct Case {
    std::optional<int> age;
    bool stale;
  };
  // 30 days is the last fresh age and 31 the first stale one. A price list without Bedrock prices
  // has no age and counts as stale too.
  for (const Case& c : std::vector<Case>{{30, false}, {31, true}, {std::nullopt, true}}) {
    // A trace of -1 marks the case without an age.
    SCOPED_TRACE(c.age.value_or(-1));
    prices_aged(c.age);
    const core::FindingPtr f = scan_all().at("idle");
    // At 12.5 % with full data the level would be HIGH, so MEDIUM here can only come from the
    // prices.
    EXPECT_EQ(f->confidence.value(), c.stale ? "MEDIUM" : "HIGH");
    EXPECT_EQ(f->evidence["pricing_snapshot_stale"], c.stale);
    EXPECT_EQ(f->evidence["pricing_snapshot_age_days"], c.age ? Json(*c.age) : Json());
    // The hours and the price are still worked out and recorded.
    EXPECT_EQ(f->evidence["wasted_mu_hours_per_month"], 1277.5);
    // A price that is too old is still shown. It is null only when there are no Bedrock prices at
    // all.
    EXPECT_EQ(f->evidence["hourly_mu_price_usd"], c.age ? Json(0.4) : Json());
    // 1277.5 hours at 0.4 for a unit without commitment.
    EXPECT_EQ(f->evidence["monthly_waste_usd"], c.stale ? Json() : Json(511.0));
    EXPECT_EQ(f->evidence["cost_estimate_quality"], c.stale ? "rough" : "approximate");
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.stale ? std::nullopt : std::optional(511.0));
    EXPECT_EQ(f->adjusted_monthly_waste_usd,
              c.stale ? std::nullopt : std::optional(estimator.apply_discount(511.0)));
  }
}

// Follows one throughput with a one-month commitment through to the complete evidence, including
// the order of its keys.
TEST_F(BedrockPTUtilisationTest, TheWorkedExampleInFull) {
  throughputs({{"pt-chat", {{"commitmentDuration", "OneMonth"}, {"status", "InService"}}}});
  utilisation("pt-chat", 12.5);
  // Applies to this ARN only and takes the place of the fixture's empty tag list.
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", pt_arn("pt-chat")}})
      .returns({{"tags", Json::array({{{"key", "CostCentre"}, {"value", ""}}})}});
  core::ScanOptions opts = options();
  opts.account_id = kAccount;
  const core::FindingPtr f = scan_by_id(rule, "us-east-1", opts).at("pt-chat");

  EXPECT_EQ(f->confidence, core::Confidence::HIGH);
  EXPECT_EQ(f->estimated_monthly_waste_usd, 383.25);  // 1277.5 hours at 0.3 a one-month unit
  EXPECT_EQ(f->adjusted_monthly_waste_usd, estimator.apply_discount(383.25));
  // Comparing the whole text catches a key that is added, dropped or moved. No downgrade reason
  // appears, because 336 values are full coverage.
  EXPECT_EQ(f->evidence.dump(),
            R"({"provisioned_model_arn":"arn:aws:bedrock:us-east-1:111122223333:)"
            R"(provisioned-model/pt-chat","provisioned_model_id":"pt-chat",)"
            R"("model_id":"anthropic.claude-3-haiku-20240307-v1:0","model_units":2,)"
            R"("commitment_duration":"OneMonth","status":"InService","p95_utilization_pct":12.5,)"
            R"("mean_utilization_pct":12.5,"utilization_datapoints":336,)"
            R"("wasted_mu_hours_per_month":1277.5,"monthly_waste_usd":383.25,)"
            R"("hourly_mu_price_usd":0.3,"pricing_snapshot_stale":false,)"
            R"("pricing_snapshot_age_days":30,"lookback_days":14,"threshold_high_pct":20.0,)"
            R"("threshold_medium_pct":50.0,"threshold_low_pct":80.0,)"
            R"("sample_coverage_ratio":1.0,"sample_density_sufficient":true,)"
            R"("impact_scope_reason":"Deleting an active Provisioned Throughput reservation )"
            R"(before its commitment term ends may incur AWS early-termination charges. Traffic )"
            R"(currently routed to this PT will need on-demand failover or will receive HTTP 429 )"
            R"(errors. No customer data is destroyed.","cost_estimate_quality":"approximate"})");
  EXPECT_EQ(f->ownership_signal, core::OwnershipSignal::OWNED);  // a key with no value counts
  EXPECT_EQ(f->account_id, kAccount);
  EXPECT_EQ(f->pricing_basis, "bedrock-pt-snapshot");
  EXPECT_EQ(f->category, core::Category::COMMITMENT_MISMATCH);
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f->scanned_at, scan_time.isoformat());
}

// Each throughput lacks or changes one field of the default summary, to show which value takes
// over.
TEST_F(BedrockPTUtilisationTest, ModelUnitsAndModelFromTheSummaryFields) {
  // A unit count of zero gives way to the desired count, while a missing count with no desired one
  // stays at zero. The model is taken from the foundation model's ARN when its own is missing.
  throughputs({
      {"desired-units", {{"modelUnits", 0}, {"desiredModelUnits", 3}}},
      {"no-units", {{"modelUnits", nullptr}}},
      {"foundation-arn",
       {{"modelArn", nullptr},
        {"foundationModelArn",
         "arn:aws:bedrock:us-east-1::foundation-model/" + std::string(kHaiku)}}},
      {"no-model", {{"modelArn", nullptr}}},
      {"", {{"provisionedModelArn", ""}}},
  });
  // The throughput with an empty ARN gets its metric under "unknown", because the scan queries
  // with the replacement id.
  for (const char* id : {"desired-units", "no-units", "foundation-arn", "no-model", "unknown"})
    utilisation(id, 12.5);

  auto found = scan_all();
  EXPECT_EQ(found.at("desired-units")->evidence["model_units"], 3);
  // Three units: 0.875 * 3 * 730 = 1916.25 hours, at 0.4 each.
  EXPECT_EQ(found.at("desired-units")->estimated_monthly_waste_usd, 766.5);
  // Without units the hours are a plain 0, but the money is left empty and not shown as zero.
  EXPECT_EQ(found.at("no-units")->evidence["wasted_mu_hours_per_month"], 0.0);
  EXPECT_EQ(found.at("no-units")->estimated_monthly_waste_usd, std::nullopt);
  EXPECT_EQ(found.at("no-units")->evidence["cost_estimate_quality"], "rough");
  EXPECT_EQ(found.at("foundation-arn")->evidence["model_id"], kHaiku);
  EXPECT_EQ(found.at("foundation-arn")->estimated_monthly_waste_usd, 511.0);
  EXPECT_EQ(found.at("no-model")->evidence["model_id"], "unknown");
  // No price is listed for the model "unknown", so the evidence holds null.
  EXPECT_EQ(found.at("no-model")->evidence["hourly_mu_price_usd"], nullptr);
  EXPECT_EQ(found.at("unknown")->evidence["provisioned_model_arn"], "");
}

// Three pages linked by tokens, each with one throughput, show that the listing goes on until the
// tokens end.
TEST_F(BedrockPTUtilisationTest, ListsEveryPageAHundredAtATime) {
  // The model ARN here has a bare "x/" in front, as the text after the slash is all that is needed
  // for the model id.
  const auto page = [](const char* id, const char* next) {
    Json answer = {
        {"provisionedModelSummaries", Json::array({{{"provisionedModelArn", pt_arn(id)},
                                                    {"modelArn", std::string("x/") + kHaiku},
                                                    {"modelUnits", 1},
                                                    {"status", "InService"}}})}};
    if (next) answer["nextToken"] = next;
    return answer;
  };
  const auto listing = [&]() -> fake::Script& {
    return aws->on("bedrock", "list_provisioned_model_throughputs");
  };
  // Answers the first call, which carries no token. The two answers below apply only to calls with
  // a matching token.
  listing().returns(page("pt-a", "t1"));
  listing().when({{"nextToken", "t1"}}).returns(page("pt-b", "t2"));
  // An empty token ends the listing just as a missing one does; if it were followed, there would
  // be a fourth call.
  listing().when({{"nextToken", "t2"}}).returns(page("pt-c", ""));
  for (const char* id : {"pt-a", "pt-b", "pt-c"}) utilisation(id, 30.0);

  // Scans directly and not through scan_all(), whose map would hide the order of the findings.
  const core::FindingList findings = rule.scan(session, "us-east-1", "acme", options());
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0]->resource_id, "pt-a");
  EXPECT_EQ(findings[1]->resource_id, "pt-b");
  EXPECT_EQ(findings[2]->resource_id, "pt-c");
  const auto calls = aws->calls("bedrock", "list_provisioned_model_throughputs");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.params["maxResults"], 100);
}

// Seven throughputs go in and one finding comes out. The others fall out at different stages,
// which the call counts and log messages below tell apart.
TEST_F(BedrockPTUtilisationTest, WhatIsPassedOverAndWhatIsSkippedWithAWarning) {
  throughputs({{"creating", {{"status", "Creating"}}},
               {"exempt", Json::object()},
               {"no-data", Json::object()},
               {"no-averages", Json::object()},
               {"tags-denied", Json::object()},
               {"metric-denied", Json::object()},
               {"good", Json::object()}});
  // The exemption carries a date far in the future, so it still holds at the scan time.
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", pt_arn("exempt")}})
      .returns({{"tags", Json::array({{{"key", "tallymere:exempt"}, {"value", "2099-01-01"}}})}});
  aws->on("bedrock", "list_tags_for_resource")
      .when({{"resourceARN", pt_arn("tags-denied")}})
      .fails("AccessDeniedException", "not authorized: bedrock:ListTagsForResource");
  utilisation("no-data", 0.0, 0);
  // This series has points but no averages, so it passes the check for an empty series and is
  // dropped at the next one. Unlike the throughput without data, it is not expected in the log.
  metric("ProvisionedModelThroughputUtilization", dimension("ProvisionedModelId", "no-averages"),
         datapoints("Maximum", {1.0, 2.0}));
  // A failed metric read, like the denied tag read above, must cost only its own throughput.
  metric_fails("ProvisionedModelThroughputUtilization",
               dimension("ProvisionedModelId", "metric-denied"));
  utilisation("good", 30.0);

  auto found = scan_all();
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at("good")->ownership_signal, core::OwnershipSignal::UNOWNED);
  // Throughputs not in service and exempt ones cost no metric read.
  EXPECT_EQ(metric_reads("ProvisionedModelThroughputUtilization"), 4u);
  // Six of the seven: only the one being created stops before its tags are read. The metric count
  // of four leaves out the exempt one and the one whose tags were denied as well.
  EXPECT_EQ(aws->count("bedrock", "list_tags_for_resource"), 6u);
  EXPECT_TRUE(log.contains(base::Level::debug,
                           "AWS-BEDROCK-001: No CloudWatch data for PT no-data — skipping"));
  // With an empty id this is the start of the message up to the slash, to which each check adds
  // the id.
  const std::string listed_as = "AWS-BEDROCK-001: skipping " + pt_arn("");
  EXPECT_TRUE(warned(listed_as + "tags-denied in us-east-1: "));
  EXPECT_TRUE(warned(listed_as + "metric-denied in us-east-1: "));
  // Exactly two, so the throughputs passed over for status, exemption or lack of data raise no
  // warning.
  EXPECT_EQ(
      log.at(base::Level::warning, "tallymere.rules.commitment_mismatch.bedrock_pt_utilisation")
          .size(),
      2u);
}

// Goes through the failures from the outside in: no client, no endpoint, a refused listing, and
// last a price file that cannot be used. Each step scripts the listing anew over the one before.
TEST_F(BedrockPTUtilisationTest, RegionsWithoutBedrockAreQuietButRefusalsAndBadPricesFailTheRule) {
  // Here the client itself cannot be made, which is logged as a warning and gives no findings.
  aws->fail_client("bedrock", AwsError("NoRegionError", "", "no such region", ""), "ap-east-9");
  EXPECT_TRUE(rule.scan(session, "ap-east-9", "acme", options()).empty());
  EXPECT_TRUE(
      warned("AWS-BEDROCK-001: Bedrock client not available in ap-east-9 (NoRegionError). "
             "Bedrock may not be GA in this region."));

  // The client exists but its endpoint cannot be reached. This counts as a region without Bedrock
  // and is logged at debug level only.
  aws->on("bedrock", "list_provisioned_model_throughputs")
      .raises(AwsError("EndpointConnectionError", "",
                       "Could not connect to the endpoint URL: \"https://bedrock.me-south-1."
                       "amazonaws.com/provisioned-model-throughputs\"",
                       "ListProvisionedModelThroughputs"));
  EXPECT_TRUE(rule.scan(session, "me-south-1", "acme", options()).empty());
  EXPECT_TRUE(log.contains(base::Level::debug,
                           "AWS-BEDROCK-001: Skipping me-south-1: Bedrock unavailable"));

  aws->on("bedrock", "list_provisioned_model_throughputs")
      .fails("AccessDeniedException", "not authorized: bedrock:ListProvisionedModelThroughputs");
  // A refusal says nothing about whether throughputs exist, so it must not pass for an empty
  // region.
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), AwsError);

  // A throughput in service and below 80 % is needed here, because the prices are read only after
  // those checks. With an empty listing the bad file would go unnoticed.
  throughputs({{"good", Json::object()}});
  utilisation("good", 30.0);
  // Valid JSON of the wrong shape. The reset makes the next scan load it instead of keeping the
  // earlier prices.
  price_file.write(Json("not a price snapshot"));
  bpu::_snapshot.reset();
  EXPECT_THROW(rule.scan(session, "us-east-1", "acme", options()), IoError);
}

// Carries just the evidence that generate_remediation reads, under the keys evaluate writes, so
// the script can be tested without a scan.
core::Finding chat_finding(const std::string& id) {
  return core::Finding{.region = "us-east-1",
                       .resource_id = id,
                       .rule_id = "AWS-BEDROCK-001",
                       .evidence = {{"provisioned_model_id", id},
                                    {"model_id", kHaiku},
                                    {"model_units", 2},
                                    {"commitment_duration", "OneMonth"},
                                    {"p95_utilization_pct", 12.5}},
                       .finding_id = "f-1"};
}

// Compares the full text first, then runs the script to show that its checks really hold back the
// delete.
TEST(BedrockPTRemediation, AGuardedDeleteThatWarnsAboutTheCommitmentTerm) {
  const UnderUtilisedBedrockPT rule;
  const core::Remediation fix = rule.generate_remediation(chat_finding("pt-chat"));
  // A change of wording in the script has to be repeated here. The id and region occur as assigned
  // values, and the aws commands refer to them by variable.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere — AWS-BEDROCK-001: Delete Provisioned Throughput pt-chat\n"
            "# Model: anthropic.claude-3-haiku-20240307-v1:0 | Units: 2 | Commitment: OneMonth\n"
            "# p95 utilisation (14d): 12.5%\n"
            "#\n"
            "# WARNING: If this PT is still inside its OneMonth commitment term,\n"
            "# AWS may charge early-termination fees. Verify commitment end-date\n"
            "# before running this script. When in doubt, let the term expire and\n"
            "# simply do not renew.\n"
            "set -euo pipefail\n"
            "\n"
            "PT_ID=\"pt-chat\"\n"
            "REGION=\"us-east-1\"\n"
            "\n"
            "# Preflight: confirm PT is InService\n"
            "STATUS=$(aws bedrock get-provisioned-model-throughput \\\n"
            "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\" \\\n"
            "    --query 'status' --output text)\n"
            "if [ \"$STATUS\" != \"InService\" ]; then\n"
            "  echo \"PT $PT_ID is in state '$STATUS', not InService. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete PT $PT_ID (irreversible; may incur term-end fees)? Type YES: \" "
            "CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws bedrock delete-provisioned-model-throughput \\\n"
            "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\"\n"
            "echo \"Deleted PT $PT_ID.\"\n");
  EXPECT_EQ(fix.terraform, std::nullopt);
  EXPECT_EQ(*fix.openops,
            "# Bedrock PT Utilisation Alert\n"
            "# PT: pt-chat (anthropic.claude-3-haiku-20240307-v1:0, 2 MU, OneMonth)\n"
            "# p95 utilisation: 12.5% over 14 days\n"
            "# Action: do not renew at term end; route traffic to on-demand.\n");
  EXPECT_EQ(fix.preconditions.size(), 4u);
  EXPECT_EQ(fix.estimated_effort_minutes, 45);
  EXPECT_FALSE(fix.reversible || fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  // A search limited to position 0 tests for a prefix: the proposal header has to come right after
  // the "#!" line, which must stay first for the script to start under bash.
  EXPECT_EQ(rule.stamp_proposal_headers(fix).cli_script->rfind(
                "#!/bin/bash\n" + core::PROPOSAL_HEADER_BASH, 0),
            0u);

  // The guard: only an in-service throughput is deleted, and only after a typed YES.
  const ScriptRun run(*fix.cli_script);
  // The script calls "aws bedrock <command> --provisioned-model-id ID --region REGION", so $2 is
  // the command, $4 the id and $6 the region. A delete leaves a file behind, which shows both that
  // it ran and on what.
  run.stub("aws", R"(case "$2" in
  get-provisioned-model-throughput) echo "$STUB_STATUS" ;;
  delete-provisioned-model-throughput) echo "$4 $6" > "$STUB_DIR/deleted" ;;
esac
)");
  struct Case {
    const char* status;
    const char* answer;
    int exit_status;
    bool deleted;
  };
  // Declining is a normal end with status 0. A wrong state ends with status 1 although a YES is
  // waiting, because the prompt is never reached.
  for (const Case& c : std::vector<Case>{{"InService", "YES\n", 0, true},
                                         {"InService", "no\n", 0, false},
                                         {"Updating", "YES\n", 1, false}}) {
    SCOPED_TRACE(std::string(c.status) + " " + c.answer);
    // Clears the mark of the previous case, which would otherwise make a held-back delete look as
    // if it had run.
    std::filesystem::remove(run.path("deleted"));
    const auto result = run.run({{"STUB_STATUS", c.status}}, c.answer);
    EXPECT_EQ(result.status, c.exit_status) << result.err;
    EXPECT_EQ(run.read("deleted"), c.deleted ? "pt-chat us-east-1\n" : "");
  }
}

// Covers the two unusual inputs of generate_remediation: an id that cleaning changes, and a
// finding with no evidence.
TEST(BedrockPTRemediation, AnIdentifierTheSanitiserAltersGetsAdvice) {
  const UnderUtilisedBedrockPT rule;
  // Inside double quotes the shell would still run the part in "$( )", so this id cannot go into
  // the script as it is.
  const core::Finding unsafe = chat_finding("pt-$(reboot)");
  const core::Remediation fix = rule.generate_remediation(unsafe);
  // Both texts are replaced, not only the script, so neither carries a command or note built from
  // the altered id.
  EXPECT_EQ(*fix.cli_script, remediation::advisory_comment(unsafe));
  EXPECT_EQ(*fix.openops, remediation::advisory_comment(unsafe));
  EXPECT_FALSE(fix.safe_to_automate);

  // Without evidence the numbers read 0 and the model and term "unknown".
  const core::Finding bare{
      .region = "us-east-1", .resource_id = "pt-1", .rule_id = "AWS-BEDROCK-001"};
  // Searches for the two header lines that hold all four defaults. The number formatter is
  // expected to print a missing value as a plain 0.
  EXPECT_NE(rule.generate_remediation(bare).cli_script->find(
                "# Model: unknown | Units: 0 | Commitment: unknown\n# p95 utilisation (14d): 0%"),
            std::string::npos);
}

}  // namespace
}  // namespace tallymere::rules::commitment_mismatch
