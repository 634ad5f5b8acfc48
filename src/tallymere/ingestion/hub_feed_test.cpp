/*
 * Exercises the mapping of Cost Optimization Hub recommendations to findings, and the paging and
 * failure handling around it. The first two tests call _map_recommendation directly, with tables
 * of small JSON records that each vary a few fields. The HubIngest tests script answers into a
 * fake AWS that the fixture and the client's session share, run ingest, and then look at the
 * findings, the requests sent, the captured log and failure(). Scripts have to be set before
 * ingest runs, and recorded calls add up within a test until they are cleared.
 */
#include "tallymere/ingestion/hub_feed.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::ingestion {
namespace {

const std::string kArn = "arn:aws:ec2:eu-west-1:111122223333:instance/i-1";

TEST(HubFeed, TheKindGivesTypeCategoryImpactAndRule) {
  struct Case {
    Json rec;  // besides the ARN
    std::string rule, type, category, impact;
  };
  // The first row has both fields and shows that "currentResourceType" wins over "source"; the
  // second shows "source" used when it stands alone. An unlisted kind such as FooBar is still
  // reported: its type is "hub:" plus the lower-cased kind, with category overprovisioned and
  // impact MEDIUM. A record with no kind follows the same path with empty text.
  const Case cases[] = {
      {{{"currentResourceType", "Ec2Instance"}, {"source", "ComputeOptimizer"}},
       "HUB-Ec2Instance",
       "ec2:instance",
       "overprovisioned",
       "HIGH"},
      {{{"source", "Ec2Instance"}}, "HUB-Ec2Instance", "ec2:instance", "overprovisioned", "HIGH"},
      {{{"currentResourceType", "RdsDbInstance"}},
       "HUB-RdsDbInstance",
       "rds:instance",
       "overprovisioned",
       "HIGH"},
      {{{"currentResourceType", "RdsDbInstanceStorage"}},
       "HUB-RdsDbInstanceStorage",
       "rds:storage",
       "overprovisioned",
       "MEDIUM"},
      {{{"currentResourceType", "ComputeSavingsPlans"}},
       "HUB-ComputeSavingsPlans",
       "ce:savings-plan",
       "commitment_mismatch",
       "LOW"},
      {{{"currentResourceType", "ElastiCacheReservedInstances"}},
       "HUB-ElastiCacheReservedInstances",
       "ce:reservation",
       "commitment_mismatch",
       "LOW"},
      {{{"currentResourceType", "RedshiftReservedNodes"}},
       "HUB-RedshiftReservedNodes",
       "ce:reservation",
       "commitment_mismatch",
       "LOW"},
      {{{"currentResourceType", "FooBar"}},
       "HUB-FooBar",
       "hub:foobar",
       "overprovisioned",
       "MEDIUM"},
      {Json::object(), "HUB-", "hub:", "overprovisioned", "MEDIUM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rec.dump());
    // The cases are const, so a copy takes the ARN. Without an ARN the mapping returns nullptr and
    // the row would stop at the ASSERT.
    Json rec = c.rec;
    rec["resourceArn"] = kArn;
    const auto f = _map_recommendation(rec, "acme");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rule_id, c.rule);
    EXPECT_EQ(f->resource_type, c.type);
    EXPECT_EQ(f->category.value(), c.category);
    EXPECT_EQ(f->impact_scope.value(), c.impact);
  }
}

TEST(HubFeed, PercentageSavingAndArnAreReadAsAwsWritesThem) {
  struct Case {
    Json fields;
    std::string confidence;
    double waste;
  };
  // The rows sit on both sides of the confidence limits, which are inclusive: 50 is HIGH and 49.99
  // MEDIUM, 20 is MEDIUM and 19.9 LOW. They also cover the forms a saving may take: a number, text
  // holding a number, or a map with "value". An empty map or an absent saving counts as 0.0, and a
  // negative saving is kept as it is.
  const Case cases[] = {
      {{{"estimatedSavingsPercentage", 50}, {"estimatedMonthlySavings", 140.16}}, "HIGH", 140.16},
      {{{"estimatedSavingsPercentage", 49.99}, {"estimatedMonthlySavings", "12.5"}},
       "MEDIUM",
       12.5},
      {{{"estimatedSavingsPercentage", 20}, {"estimatedMonthlySavings", {{"value", -4}}}},
       "MEDIUM",
       -4.0},
      {{{"estimatedSavingsPercentage", 19.9}, {"estimatedMonthlySavings", Json::object()}},
       "LOW",
       0.0},
      {Json::object(), "LOW", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    Json rec = c.fields;
    rec["resourceArn"] = kArn;
    const auto f = _map_recommendation(rec, "acme");
    EXPECT_EQ(f->confidence.value(), c.confidence);
    EXPECT_EQ(f->estimated_monthly_waste_usd, c.waste);
    // The evidence holds the percentage itself, 0.0 when absent, so the figure behind the
    // confidence stays visible.
    EXPECT_EQ(f->evidence["estimated_savings_percentage"],
              c.fields.value("estimatedSavingsPercentage", Json(0.0)));
  }

  struct Place {
    Json arns;
    std::optional<std::string> id{}, account{}, region{};  // id nullopt: no finding
  };
  // The id is what follows the last "/" or ":", whichever comes later, so "service/c/web:7" gives
  // "7". Short ARNs fall back to "unknown" and us-east-1. In the savings plan ARN both parts are
  // present but empty: the account stays empty while the region becomes us-east-1. An empty
  // "resourceArn" still counts as present, so the other key is not tried and no finding results.
  const Place places[] = {
      {{{"resourceArn", kArn}}, "i-1", "111122223333", "eu-west-1"},
      {{{"recommendationResourceArn", "arn:aws:lambda:us-west-2:1:function:resize"}},
       "resize",
       "1",
       "us-west-2"},
      {{{"resourceArn", "arn:aws:ecs:us-east-1:1:service/c/web:7"}}, "7", "1", "us-east-1"},
      {{{"resourceArn", "arn:aws:rds:eu-west-1"}}, "eu-west-1", "unknown", "eu-west-1"},
      {{{"resourceArn", "arn:aws"}}, "aws", "unknown", "us-east-1"},
      {{{"resourceArn", "arn:aws:savingsplans:::plan"}}, "plan", "", "us-east-1"},
      {{{"resourceArn", ""}, {"recommendationResourceArn", kArn}}, std::nullopt},
      {{{"recommendationResourceArn", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.arns.dump());
    const auto f = _map_recommendation(p.arns, "acme");
    // Compares both directions, so an unexpected finding fails as well as a missing one; rows
    // without a finding then skip the field checks, which would dereference null.
    ASSERT_EQ(f != nullptr, p.id.has_value());
    if (!f) continue;
    EXPECT_EQ(f->resource_id, *p.id);
    EXPECT_EQ(f->account_id, *p.account);
    EXPECT_EQ(f->region, *p.region);
  }

  const auto f = _map_recommendation({{"resourceArn", kArn},
                                      {"recommendationId", "r-1"},
                                      {"actionType", "Rightsize"},
                                      {"currentResourceSummary", "m5.2xlarge"}},
                                     "acme");
  // Comparing the whole object also catches an added or dropped key. The two fields the record
  // leaves out appear with their defaults, empty text and 0.0.
  EXPECT_EQ(f->evidence, Json({{"source", "cost-optimization-hub"},
                               {"recommendation_id", "r-1"},
                               {"action_type", "Rightsize"},
                               {"current_resource_summary", "m5.2xlarge"},
                               {"recommended_resource_summary", ""},
                               {"estimated_savings_percentage", 0.0}}));
  EXPECT_EQ(f->pricing_basis, "actual");
  EXPECT_EQ(f->tags, Json::object());

  // A percentage given as text is refused even when it reads as a number, whereas a saving given
  // as text is accepted if it parses, as "12.5" is in the table further up.
  for (const Json& bad : {Json{{"resourceArn", kArn}, {"currentResourceType", 7}},
                          Json{{"resourceArn", kArn}, {"estimatedSavingsPercentage", "50"}},
                          Json{{"resourceArn", kArn}, {"estimatedMonthlySavings", "lots"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(_map_recommendation(bad, "acme"), Error);
  }
}

class HubIngest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so the fake has to stand before the
  // client that is built from it.
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  base::LogCapture logs;
  CostOptimizationHubClient client{providers::aws::SafeSession(aws)};

  // Full pages of `size` recommendations; page n carries the token to page n + 1.
  void pages(int count, int size) {
    // With count 2, page 0 answers a request without conditions and carries "t1"; page 1 answers
    // only a request whose nextToken is "t1" and carries no token, which ends the paging.
    for (int n = 0; n < count; ++n) {
      Json items = Json::array();
      for (int i = 0; i < size; ++i)
        items.push_back({{"currentResourceType", "EbsVolume"},
                         {"resourceArn", "arn:aws:ec2:us-east-1:1:volume/vol-" + std::to_string(n) +
                                             "-" + std::to_string(i)}});
      Json page{{"items", items}};
      if (n + 1 < count) page["nextToken"] = "t" + std::to_string(n + 1);
      auto& script = aws->on("cost-optimization-hub", "list_recommendations");
      if (n > 0) script.when({{"nextToken", "t" + std::to_string(n)}});
      script.returns(page);
    }
  }
  // The parameters of each listing call in the order made, so a test can compare the whole paging
  // sequence at once.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& call : aws->calls("cost-optimization-hub", "list_recommendations"))
      out.push_back(call.params);
    return out;
  }
};

TEST_F(HubIngest, StopsAfterThePageThatReachesMaxResults) {
  pages(5, 100);
  // Two pages give 200 findings, still below 250, so a third is read and kept whole, giving 300.
  // That page carries "t3", yet no fourth request follows. The page size sent is capped at 100.
  EXPECT_EQ(client.ingest("acme", 250).size(), 300u);
  EXPECT_EQ(requests(), (std::vector<Json>{{{"maxResults", 100}},
                                           {{"maxResults", 100}, {"nextToken", "t1"}},
                                           {{"maxResults", 100}, {"nextToken", "t2"}}}));
  // One client serves all three pages, and it is made for us-east-1.
  EXPECT_EQ(
      aws->clients(),
      (std::vector<std::pair<std::string, std::string>>{{"cost-optimization-hub", "us-east-1"}}));
  aws->clear_calls();
  // A limit under 100 is sent as the page size itself. The scripted page still holds 100 items,
  // and all are kept because a page is never cut.
  EXPECT_EQ(client.ingest("acme", 40).size(), 100u);
  EXPECT_EQ(requests(), (std::vector<Json>{{{"maxResults", 40}}}));
  EXPECT_FALSE(client.failure());
}

TEST_F(HubIngest, ADenialOrAFailingPageKeepsWhatWasGathered) {
  aws->on("cost-optimization-hub", "list_recommendations")
      .fails("AccessDeniedException", "User is not authorized", "AccessDeniedException");
  EXPECT_TRUE(client.ingest().empty());
  EXPECT_EQ(logs.at(base::Level::warning)[0].message,
            "Access denied for Cost Optimization Hub. Ensure the IAM policy includes "
            "cost-optimization-hub:ListRecommendations");
  // The closing count is logged after a failure too, here with 0.
  EXPECT_TRUE(logs.contains(base::Level::info, "Ingested 0 findings from Cost Optimization Hub"));
  ASSERT_TRUE(client.failure());
  EXPECT_EQ(client.failure()->step, "Cost Optimization Hub ingestion");
  EXPECT_EQ(client.failure()->missing_actions,
            std::vector<std::string>{"cost-optimization-hub:ListRecommendations"});

  logs.clear();
  pages(2, 3);
  // The second page is scripted again to be throttled, so the three findings expected are those of
  // the first page, gathered before the error.
  aws->on("cost-optimization-hub", "list_recommendations")
      .when({{"nextToken", "t1"}})
      .fails("ThrottlingException", "Rate exceeded");
  // A new client is needed because failure() keeps the first failure, which for the old one is the
  // denial.
  CostOptimizationHubClient fresh{providers::aws::SafeSession(aws)};
  EXPECT_EQ(fresh.ingest().size(), 3u);
  EXPECT_TRUE(logs.contains(base::Level::warning,
                            "Cost Optimization Hub ingestion failed: An "
                            "error occurred (ThrottlingException)"));
  EXPECT_TRUE(logs.contains(base::Level::info, "Ingested 3 findings from Cost Optimization Hub"));
  ASSERT_TRUE(fresh.failure());
  // Throttling is not a denial, so no missing action is named.
  EXPECT_TRUE(fresh.failure()->missing_actions.empty());
}

TEST_F(HubIngest, AClientThatCannotBeMadeGivesNothing) {
  aws->fail_client("cost-optimization-hub", AwsError("NoRegionError", "", "no region", ""));
  EXPECT_TRUE(client.ingest().empty());
  EXPECT_EQ(logs.at(base::Level::warning).size(), 1u);
  EXPECT_TRUE(logs.contains(base::Level::warning,
                            "Could not create Cost Optimization Hub client: no region"));
  // Failing to make the client ends ingestion before a listing request is sent.
  EXPECT_TRUE(aws->calls().empty());
}

}  // namespace
}  // namespace tallymere::ingestion
