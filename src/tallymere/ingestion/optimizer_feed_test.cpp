/*
 * Checks how Compute Optimizer recommendations turn into findings, first one record at a time and
 * then through a whole ingest. The record tests build JSON with ec2_rec and saving and call the
 * mapping functions directly, covering grading, evidence, records that give nothing and records
 * that throw. The OptimizerIngest tests script a fake AWS by region, operation and page token
 * before calling client.ingest, then compare resource ids in order. They also compare the captured
 * log with client.failure(), since both must report what was skipped.
 */
#include "tallymere/ingestion/optimizer_feed.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::ingestion {
namespace {

// The account, region and id the EC2 test expects are parts of this ARN: 111122223333, eu-west-1
// and i-1. The record carries them nowhere else.
const std::string kInstanceArn = "arn:aws:ec2:eu-west-1:111122223333:instance/i-1";

// A null option leaves recommendationOptions out altogether. Otherwise the given option comes
// first and an m5.large one second; no test expects m5.large, so a mapper that took the second
// option would fail on the recommended type.
Json ec2_rec(Json finding, Json option = nullptr) {
  Json rec{{"instanceArn", kInstanceArn},
           {"currentInstanceType", "m5.2xlarge"},
           {"finding", std::move(finding)},
           {"findingReasonCodes", {"CPUOverprovisioned"}}};
  if (!option.is_null()) rec["recommendationOptions"] = {option, {{"instanceType", "m5.large"}}};
  return rec;
}

Json saving(Json value) {
  return {{"savingsOpportunity",
           {{"estimatedMonthlySavings", {{"currency", "USD"}, {"value", value}}}}}};
}

TEST(OptimizerFeed, Ec2OverProvisionedInstancesBecomeFindingsGradedByPerformanceRisk) {
  struct Case {
    Json finding;
    Json option;                            // null: no options
    std::optional<std::string> confidence;  // nullopt: no finding
    double waste = 0.0;
    // The current type, expected when there is no option or the first one names no instanceType.
    std::string recommended = "m5.2xlarge";
  };
  auto option = [](Json risk, Json value) {
    Json o = saving(std::move(value));
    o["instanceType"] = "m5.xlarge";
    if (!risk.is_null()) o["performanceRisk"] = std::move(risk);
    return o;
  };
  // Risks 2.0 and 2.5 lie on either side of the step from HIGH to MEDIUM, 4 and 4.5 on either side
  // of the step to LOW. An option without a risk is HIGH, no option at all MEDIUM. A saving may be
  // numeric text, and a negative one is kept as -3, not cut to 0. Matching is case-sensitive:
  // "overprovisioned" gives no finding.
  const Case cases[] = {
      {"Overprovisioned", option(2.0, 140.16), "HIGH", 140.16, "m5.xlarge"},
      {"OVER_PROVISIONED", option(nullptr, "12.5"), "HIGH", 12.5, "m5.xlarge"},
      {"Overprovisioned", option(2.5, -3), "MEDIUM", -3.0, "m5.xlarge"},
      {"Overprovisioned", option(4, 1), "MEDIUM", 1.0, "m5.xlarge"},
      {"Overprovisioned", option(4.5, 1), "LOW", 1.0, "m5.xlarge"},
      {"Overprovisioned", {{"performanceRisk", 1}}, "HIGH", 0.0},  // no saving, same type
      {"Overprovisioned", nullptr, "MEDIUM"},                      // no options at all
      {"Underprovisioned", option(1, 5), std::nullopt},
      {"UNDER_PROVISIONED", option(1, 5), std::nullopt},
      {"Optimized", option(1, 5), std::nullopt},
      {"overprovisioned", option(1, 5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding.dump() + " " + c.option.dump());
    const auto f = _map_ec2_recommendation(ec2_rec(c.finding, c.option), "acme");
    ASSERT_EQ(f != nullptr, c.confidence.has_value());
    if (!f) continue;
    EXPECT_EQ(f->confidence.value(), *c.confidence);
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.waste);
    // The whole object is compared, so an extra or missing key fails too. finding_type keeps the
    // spelling that came in: OVER_PROVISIONED is expected unchanged.
    EXPECT_EQ(f->evidence, Json({{"source", "compute-optimizer"},
                                 {"finding_type", c.finding},
                                 {"current_instance_type", "m5.2xlarge"},
                                 {"recommended_instance_type", c.recommended},
                                 {"finding_reasons", {"CPUOverprovisioned"}}}));
  }
  const auto f = _map_ec2_recommendation(ec2_rec("Overprovisioned"), "acme");
  EXPECT_EQ(f->to_dict()["tenant_id"], "acme");
  EXPECT_EQ(f->account_id, "111122223333");
  EXPECT_EQ(f->region, "eu-west-1");
  EXPECT_EQ(f->resource_id, "i-1");
  EXPECT_EQ(f->resource_type, "ec2:instance");
  EXPECT_EQ(f->rule_id, "CO-EC2-RIGHTSIZE");
  EXPECT_EQ(f->category, core::Category::OVERPROVISIONED);
  EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f->tags, Json::object());
  EXPECT_EQ(f->pricing_basis, "actual");
  EXPECT_EQ(f->ownership_signal, core::OwnershipSignal::UNKNOWN);
  EXPECT_FALSE(f->remediation.has_value());
}

TEST(OptimizerFeed, VolumesAndFunctionsGiveFindingsWhenNotOptimized) {
  // The configuration has no IOPS entry; the evidence must then say 0 instead of leaving the key
  // out.
  const Json volume{{"volumeArn", "arn:aws:ec2:us-east-1:111122223333:volume/vol-1"},
                    {"finding", "NotOptimized"},
                    {"currentConfiguration", {{"volumeType", "io1"}, {"volumeSize", 500}}},
                    {"volumeRecommendationOptions", {saving(296.5)}}};
  const auto v = _map_ebs_recommendation(volume, "acme");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->resource_id, "vol-1");
  EXPECT_EQ(v->resource_type, "ec2:volume");
  EXPECT_EQ(v->rule_id, "CO-EBS-RIGHTSIZE");
  EXPECT_EQ(v->confidence, core::Confidence::MEDIUM);
  EXPECT_EQ(v->impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(v->estimated_monthly_waste_usd, 296.5);
  EXPECT_EQ(v->evidence, Json({{"source", "compute-optimizer"},
                               {"finding_type", "NotOptimized"},
                               {"current_volume_type", "io1"},
                               {"current_size_gb", 500},
                               {"current_iops", 0}}));

  struct Case {
    std::string arn, id;
  };
  // The name is expected whether the ARN ends in a qualifier, ends in the name, or lacks the
  // function part. Taking just the last segment would give $LATEST for the first.
  for (const Case& c :
       {Case{"arn:aws:lambda:us-east-1:111122223333:function:resize:$LATEST", "resize"},
        Case{"arn:aws:lambda:us-east-1:111122223333:function:resize", "resize"},
        Case{"arn:aws:lambda:us-east-1:111122223333:resize", "resize"}}) {
    SCOPED_TRACE(c.arn);
    const auto f = _map_lambda_recommendation(
        {{"functionArn", c.arn}, {"finding", "NotOptimized"}, {"currentMemorySize", 1024}}, "acme");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->resource_id, c.id);
    EXPECT_EQ(f->resource_type, "lambda:function");
    EXPECT_EQ(f->rule_id, "CO-LAMBDA-RIGHTSIZE");
    EXPECT_EQ(f->impact_scope, core::BlastRadiusLevel::LOW);
    EXPECT_EQ(f->estimated_monthly_waste_usd, 0.0);
    EXPECT_EQ(f->evidence, Json({{"source", "compute-optimizer"},
                                 {"finding_type", "NotOptimized"},
                                 {"current_memory_mb", 1024}}));
  }

  // No resource, or a classification that gives none.
  for (const Json& rec :
       {Json{{"finding", "NotOptimized"}}, Json{{"volumeArn", ""}, {"finding", "NotOptimized"}},
        Json{{"volumeArn", nullptr}, {"finding", "NotOptimized"}},
        Json{{"volumeArn", "arn:aws:ec2:us-east-1:1:volume/vol-2"}, {"finding", "Optimized"}},
        Json{{"volumeArn", "arn:aws:ec2:us-east-1:1:volume/vol-2"}}}) {
    SCOPED_TRACE(rec.dump());
    // A missing, empty or null ARN and a missing finding all give nullptr, not an exception;
    // during ingest an exception would end the rest of the kind in that region.
    EXPECT_EQ(_map_ebs_recommendation(rec, "acme"), nullptr);
  }
}

TEST(OptimizerFeed, ARecommendationThatCannotBeReadIsAnError) {
  // Four unreadable records: the record itself is text, the saving is text that is no number, the
  // risk is text, and an option is text instead of a map.
  for (const Json& rec : {Json("not a map"), ec2_rec("Overprovisioned", saving("a lot")),
                          ec2_rec("Overprovisioned", {{"performanceRisk", "low"}}), [] {
                            Json r = ec2_rec("Overprovisioned");
                            r["recommendationOptions"] = {"m5.large"};
                            return r;
                          }()}) {
    SCOPED_TRACE(rec.dump());
    EXPECT_THROW(_map_ec2_recommendation(rec, "acme"), Error);
  }
}

class OptimizerIngest : public ::testing::Test {
 protected:
  // Shared with the session inside client, so answers scripted after construction still reach it.
  // It must stay declared before client, because members are initialised in declaration order and
  // client is built from it.
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  base::LogCapture logs;
  ComputeOptimizerClient client{providers::aws::SafeSession(aws)};

  void answer(const std::string& operation, const std::string& region, Json answer,
              Json when = Json::object()) {
    aws->on("compute-optimizer", operation)
        .in_region(region)
        .when(std::move(when))
        .returns(std::move(answer));
  }
  // The records have no options, so their findings carry no saving. A null next leaves nextToken
  // out, which ends the paging. The ARNs say us-east-1 whatever region the page is scripted for,
  // so use this where only ids are compared.
  static Json instances(std::vector<std::string> ids, Json next = nullptr) {
    Json recs = Json::array();
    for (const auto& id : ids)
      recs.push_back({{"instanceArn", "arn:aws:ec2:us-east-1:111122223333:instance/" + id},
                      {"finding", "Overprovisioned"}});
    Json page{{"instanceRecommendations", recs}};
    if (!next.is_null()) page["nextToken"] = next;
    return page;
  }
  std::vector<std::string> ids(const core::FindingList& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f->resource_id);
    return out;
  }
};

TEST_F(OptimizerIngest, ReadsRegionsInTurnAndKindsInOrderAndKeepsPagesBeforeAFailure) {
  // Both regions get a first EC2 page pointing to p2, one volume, and an empty Lambda answer,
  // which must read as no recommendations.
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    answer("get_ec2_instance_recommendations", region,
           instances({std::string("i-a-") + region}, "p2"));
    answer("get_ebs_volume_recommendations", region,
           {{"volumeRecommendations",
             {{{"volumeArn", std::string("arn:aws:ec2:") + region + ":1:volume/vol-" + region},
               {"finding", "NotOptimized"}}}}});
    answer("get_lambda_function_recommendations", region, Json::object());
  }
  answer("get_ec2_instance_recommendations", "us-east-1", instances({"i-b"}),
         {{"nextToken", "p2"}});
  // In eu-west-1 the second EC2 page is refused. The first page's finding must survive, and EBS
  // must still be read afterwards.
  aws->on("compute-optimizer", "get_ec2_instance_recommendations")
      .in_region("eu-west-1")
      .when({{"nextToken", "p2"}})
      .fails("AccessDeniedException", "not allowed", "AccessDeniedException");

  const auto found = client.ingest("acme", std::vector<std::string>{"us-east-1", "eu-west-1"});
  // us-east-1 gives 2 instances and 1 volume, eu-west-1 gives 1 instance and 1 volume: the 5
  // findings the log line below counts.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"i-a-us-east-1", "i-b", "vol-us-east-1",
                                                  "i-a-eu-west-1", "vol-eu-west-1"}));
  const auto warnings = logs.at(base::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].message.rfind("EC2 Compute Optimizer failed in eu-west-1: An error occurred "
                                "(AccessDeniedException)",
                                0),
      0u);
  EXPECT_TRUE(logs.contains(base::Level::info, "Ingested 5 findings from Compute Optimizer"));
  ASSERT_TRUE(client.failure());
  EXPECT_EQ(client.failure()->step, "Compute Optimizer ingestion");
  EXPECT_EQ(client.failure()->error, warnings[0].message);
  // The action is the IAM name of the refused operation, with EC2 in capitals, not the snake_case
  // name the fake is scripted with.
  EXPECT_EQ(client.failure()->missing_actions,
            std::vector<std::string>{"compute-optimizer:GetEC2InstanceRecommendations"});
}

TEST_F(OptimizerIngest, RegionsDefaultToUsEast1AndAnEmptyListReadsNothing) {
  aws->answer_unscripted_with(Json::object());
  EXPECT_TRUE(client.ingest("acme").empty());
  // One client serves all three kinds of the region; with a single empty page each, that makes 3
  // calls.
  EXPECT_EQ(aws->clients(),
            (std::vector<std::pair<std::string, std::string>>{{"compute-optimizer", "us-east-1"}}));
  EXPECT_EQ(aws->calls().size(), 3u);
  aws->clear_calls();
  EXPECT_TRUE(client.ingest("acme", std::vector<std::string>{}).empty());
  EXPECT_TRUE(aws->calls().empty());
  EXPECT_TRUE(logs.contains(base::Level::info, "Ingested 0 findings from Compute Optimizer"));
  EXPECT_FALSE(client.failure());
}

TEST_F(OptimizerIngest, AClientThatCannotBeMadeCostsItsRegionOnly) {
  aws->fail_client("compute-optimizer", AwsError("InvalidRegionError", "", "bad region", ""),
                   "us-east-1");
  answer("get_ec2_instance_recommendations", "eu-west-1", instances({"i-1"}));
  aws->answer_unscripted_with(Json::object());
  const auto found = client.ingest("acme", std::vector<std::string>{"us-east-1", "eu-west-1"});
  EXPECT_EQ(ids(found), std::vector<std::string>{"i-1"});
  EXPECT_TRUE(logs.contains(base::Level::warning,
                            "Could not create Compute Optimizer client for us-east-1: bad region"));
  ASSERT_TRUE(client.failure());
  // The failure is recorded, but it was no access denial, so there is no action to name.
  EXPECT_TRUE(client.failure()->missing_actions.empty());
}

TEST_F(OptimizerIngest, AnUnreadableSavingEndsItsKindWithAWarningNamingTheValue) {
  Json page = instances({"i-1"});
  // The unreadable record follows a good one on the same page. i-1 must still come back, so
  // findings are kept one by one and not only once their page is complete.
  page["instanceRecommendations"].push_back(ec2_rec("Overprovisioned", saving("twelve dollars")));
  answer("get_ec2_instance_recommendations", "us-east-1", page);
  aws->answer_unscripted_with(Json::object());
  EXPECT_EQ(ids(client.ingest("acme")), std::vector<std::string>{"i-1"});
  EXPECT_TRUE(logs.contains(base::Level::warning,
                            "EC2 Compute Optimizer failed in us-east-1: estimatedMonthlySavings "
                            "value is not a number: \"twelve dollars\""));
  EXPECT_TRUE(client.failure());
}

}  // namespace
}  // namespace tallymere::ingestion
