/*
 * Runs the Cost Explorer reader against a scripted fake of the service, with recorded pauses and
 * captured log lines in place of real waiting and output. A reader test first scripts the answers
 * of an operation, then calls the reader, then checks the rows, the requests the fake counted and
 * the pauses or log lines left behind. The request count tells a cached answer from a fresh one,
 * so several tests ask the same question twice. Loops that need an empty cache make their own fake
 * and reader.
 */
#include "tallymere/providers/aws/spend_api.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"

namespace tallymere::providers::aws {
namespace {

const char* kLogger = "tallymere.providers.aws.spend_api";

// Members are built in the order they stand, and it matters: session wraps aws, scoped_sleeper
// installs sleeper, and ce comes last so that all of them are in place before it. GoogleTest
// builds a new fixture for each test, so no cached answer carries over.
class SpendApiTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  SafeSession session{aws};
  std::shared_ptr<base::RecordingSleeper> sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped_sleeper{sleeper};
  base::LogCapture logs;
  CostExplorerClient ce{session, "eu-west-1"};

  std::size_t requests(const std::string& op) const { return aws->count("ce", op); }
  std::vector<std::string> messages(base::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs.at(level, kLogger)) out.push_back(r.message);
    return out;
  }
};

TEST(MakeDateRange, CountsCalendarDaysBackFromTodayInUtc) {
  // One minute before midnight UTC on 1 March of a leap year: a date taken from a local clock east
  // of UTC would already be 2 March.
  base::ScopedClock clock(
      std::make_shared<base::FixedClock>(base::DateTime::utc(2024, 3, 1, 23, 59)));
  struct Case {
    double days;
    std::string start, end;
  };
  // 30 days back crosses the 29 days of February 2024 and lands on 31 January; 61 days also
  // crosses the year. 2.9 is cut to 2, giving 28 February, where rounding would give the 27th. A
  // negative count is not refused: -1 puts the start a day after the end.
  for (const Case& c : {Case{30, "2024-01-31", "2024-03-01"}, Case{0, "2024-03-01", "2024-03-01"},
                        Case{2.9, "2024-02-28", "2024-03-01"}, Case{61, "2023-12-31", "2024-03-01"},
                        Case{-1, "2024-03-02", "2024-03-01"}}) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(CostExplorerClient::make_date_range(c.days), std::make_pair(c.start, c.end));
  }
}

TEST(CacheKey, IsTheMd5OfTheSortedAsciiJson) {
  EXPECT_EQ(CostExplorerClient::_cache_key("sp_utilization",
                                           {{"start", "2024-01-01"}, {"end", "2024-01-31"}}),
            "bfea173d4100ce093972d1318f6197ec");
  // The en dash has to be hashed as its ASCII escape; hashing its UTF-8 bytes would give another
  // digest. The service is part of the key as well.
  EXPECT_EQ(CostExplorerClient::_cache_key(
                "ri_utilization", {{"start", "2024-01-01"},
                                   {"end", "2024-01-31"},
                                   {"service", "Amazon Elastic Compute Cloud \u2013 Compute"}}),
            "e439124bed892e553015e390acbc88ae");
}

TEST_F(SpendApiTest, RetriesAThrottledRequestAfterOneSecondAndCachesTheAnswer) {
  // The first request is throttled and the second answered, so one reader call makes two requests
  // with the base pause between them. The amount is a string and is rounded to cents.
  aws->on("ce", "get_cost_and_usage")
      .fails("LimitExceededException", "Rate exceeded", "LimitExceededException")
      .returns({{"ResultsByTime", {{{"Total", {{"UnblendedCost", {{"Amount", "12.345"}}}}}}}}});
  EXPECT_EQ(ce.get_total_monthly_spend("2024-01-01", "2024-01-31"), 12.35);
  EXPECT_EQ(sleeper->pauses(), std::vector<double>{1.0});
  EXPECT_EQ(messages(base::Level::warning),
            std::vector<std::string>{
                "CE throttled on get_cost_and_usage (attempt 1/3), retrying in 1.0s"});
  EXPECT_EQ(ce.get_total_monthly_spend("2024-01-01", "2024-01-31"), 12.35);
  EXPECT_EQ(requests("get_cost_and_usage"), 2u);
}

TEST_F(SpendApiTest, GivesUpAfterThreeThrottledAttemptsWithoutAThirdPause) {
  aws->on("ce", "get_savings_plans_coverage")
      .fails("LimitExceededException", "Rate exceeded", "LimitExceededException");
  EXPECT_THROW(ce.get_savings_plan_coverage("2024-01-01", "2024-01-31"), AwsError);
  // The pause doubles once, and the last attempt is followed by the error, not by another 4.0 s of
  // waiting. Pauses and log lines are checked before the second call because both lists grow with
  // it.
  EXPECT_EQ(sleeper->pauses(), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(messages(base::Level::warning),
            (std::vector<std::string>{
                "CE throttled on get_savings_plans_coverage (attempt 1/3), retrying in 1.0s",
                "CE throttled on get_savings_plans_coverage (attempt 2/3), retrying in 2.0s"}));
  EXPECT_EQ(messages(base::Level::error),
            std::vector<std::string>{"CE call get_savings_plans_coverage failed after 3 retries"});
  // Nothing was stored: the same question is asked again.
  EXPECT_THROW(ce.get_savings_plan_coverage("2024-01-01", "2024-01-31"), AwsError);
  EXPECT_EQ(requests("get_savings_plans_coverage"), 6u);
}

TEST_F(SpendApiTest, ADenialIsAnEmptyAnswerThatKeepsItsError) {
  aws->on("ce", "get_savings_plans_utilization_details")
      .fails("AccessDeniedException", "User is not authorized", "AccessDeniedException");
  // An empty listing that was not denied: it must leave denied_error unset although it holds no
  // data either.
  aws->on("ce", "get_savings_plans_coverage").returns({{"SavingsPlansCoverages", Json::array()}});

  EXPECT_EQ(ce.get_savings_plan_utilization("2024-01-01", "2024-01-31"), Json::array());
  ASSERT_TRUE(ce.denied_error());
  EXPECT_EQ(ce.denied_error()->code(), "AccessDeniedException");
  EXPECT_EQ(messages(base::Level::warning),
            std::vector<std::string>{"CE access denied for get_savings_plans_utilization_details "
                                     "\xe2\x80\x94 commitment rules require ce:Get* permissions. "
                                     "Returning empty results."});
  EXPECT_TRUE(sleeper->pauses().empty());

  // From the cache: no request, no second warning, the denial still known.
  EXPECT_EQ(ce.get_savings_plan_utilization("2024-01-01", "2024-01-31"), Json::array());
  // The stored answer carries its denial along, so a rule that rethrows it behaves the same on a
  // cached answer as on the first.
  EXPECT_TRUE(ce.denied_error());
  EXPECT_EQ(requests("get_savings_plans_utilization_details"), 1u);
  EXPECT_EQ(messages(base::Level::warning).size(), 1u);

  ce.get_savings_plan_coverage("2024-01-01", "2024-01-31");
  // denied_error speaks of the last reader answer only, so this successful read clears it; a
  // caller has to look before making the next call.
  EXPECT_FALSE(ce.denied_error());
}

TEST_F(SpendApiTest, OtherErrorsLeaveAtOnceWithoutALogLine) {
  // Two kinds of failure: an error the service answers with, and a connection error that carries
  // no service code. Neither is throttling or a denial, so both reach the caller.
  aws->on("ce", "get_cost_and_usage").fails("ValidationException", "bad dates");
  aws->on("ce", "get_savings_plans_coverage")
      .raises(
          AwsError("EndpointConnectionError", "", "Could not connect", "GetSavingsPlansCoverage"));
  EXPECT_THROW(ce.get_total_monthly_spend("2024-01-01", "2024-01-31"), AwsError);
  EXPECT_THROW(ce.get_savings_plan_coverage("2024-01-01", "2024-01-31"), AwsError);
  EXPECT_EQ(requests("get_cost_and_usage"), 1u);
  EXPECT_TRUE(logs.at(base::Level::warning).empty());
  EXPECT_TRUE(logs.at(base::Level::error).empty());
}

TEST_F(SpendApiTest, SavingsPlanRowsReadEachDetail) {
  // The listing spans two pages, and amounts come as strings or numbers. The plan's ARN may stand
  // in the detail itself or, as for arn:sp-3, in its Attributes.
  aws->on("ce", "get_savings_plans_utilization_details")
      .pages({{{"SavingsPlansUtilizationDetails",
                {{{"SavingsPlanArn", "arn:sp-1"},
                  {"Attributes", {{"SavingsPlansType", "ComputeSavingsPlans"}}},
                  {"Utilization", {{"TotalCommitment", "100"}, {"UtilizationPercentage", "62.55"}}},
                  {"AmortizedCommitment", {{"TotalAmortizedCommitment", "100.004"}}}}}}},
              {{"SavingsPlansUtilizationDetails",
                {{{"Utilization", {{"TotalCommitment", 50}, {"UtilizationPercentage", 120}}},
                  {"AmortizedCommitment", {{"TotalAmortizedCommitment", 50}}}},
                 {{"Attributes", {{"SavingsPlanArn", "arn:sp-3"}}},
                  {"AmortizedCommitment", {{"TotalAmortizedCommitment", "20"}}}}}}}});
  Json rows = ce.get_savings_plan_utilization("2024-01-01", "2024-01-31");
  // Used is the commitment times the unrounded percentage: 100 at 62.55 % is 62.55, where 62.5
  // would give 62.50. The percentage shown is 62.5, not 62.6, because the double nearest 62.55
  // lies just below it. At 120 % of 50 the use is 60, and unused stops at 0 rather than -10.
  // Without a Utilization nothing counts as used, so the whole 20 is unused.
  EXPECT_EQ(rows, Json::parse(R"([
    {"plan_arn": "arn:sp-1", "plan_type": "ComputeSavingsPlans", "commitment_usd": 100.0,
     "used_usd": 62.55, "unused_usd": 37.45, "utilization_pct": 62.5},
    {"plan_arn": "unknown", "plan_type": "unknown", "commitment_usd": 50.0,
     "used_usd": 60.0, "unused_usd": 0.0, "utilization_pct": 120.0},
    {"plan_arn": "arn:sp-3", "plan_type": "unknown", "commitment_usd": 20.0,
     "used_usd": 0.0, "unused_usd": 20.0, "utilization_pct": 0.0}])"));
  EXPECT_EQ(aws->calls("ce", "get_savings_plans_utilization_details")[0].params,
            Json({{"TimePeriod", {{"Start", "2024-01-01"}, {"End", "2024-01-31"}}}}));
}

TEST_F(SpendApiTest, ReservationRowsAreGroupedPerReservationAndScaledToAMonth) {
  // The groups keep their fields in different places. ri-1 has its id in Value and one total fee,
  // 72 over 720 hours or 0.10 an hour. ri-2 has its id in Attributes and its fee in two parts, 5 +
  // 5 over 100 hours, again 0.10. ri-3 has a fee but no purchased hours to divide it by.
  aws->on("ce", "get_reservation_utilization")
      .returns({{"UtilizationsByTime",
                 {{{"Groups",
                    {{{"Key", "SUBSCRIPTION_ID"},
                      {"Value", "ri-1"},
                      {"Attributes",
                       {{"service", "Amazon EC2"},
                        {"instanceType", "m5.large"},
                        {"region", "eu-west-1"}}},
                      {"Utilization",
                       {{"PurchasedHours", "720"},
                        {"TotalActualHours", "540"},
                        {"UnusedHours", "180"},
                        {"UtilizationPercentage", "75"},
                        {"TotalAmortizedFee", "72"}}}},
                     {{"Attributes", {{"reservationId", "ri-2"}}},
                      {"Utilization",
                       {{"PurchasedHours", "100"},
                        {"UsedHours", "50"},
                        {"UnusedHours", "50"},
                        {"AmortizedRecurringFee", "5"},
                        {"AmortizedUpfrontFee", "5"}}}},
                     {{"Value", "ri-3"},
                      {"Utilization",
                       {{"PurchasedHours", "0"},
                        {"UnusedHours", "10"},
                        {"TotalAmortizedFee", "9"}}}}}}}}}});
  Json rows = ce.get_reservation_utilization("2024-01-01", "2024-01-31");
  ASSERT_EQ(rows.size(), 3u);
  // 180 unused hours x 0.10 $/h = 18 over 30 days -> 18.264 a month of 30.44 days.
  EXPECT_EQ(rows[0], Json::parse(R"({"reservation_id": "ri-1", "service": "Amazon EC2",
    "instance_type": "m5.large", "region": "eu-west-1", "purchased_hours": 720.0,
    "used_hours": 540.0, "unused_hours": 180.0, "utilization_pct": 75.0,
    "monthly_waste_usd": 18.26})"));
  EXPECT_EQ(rows[1]["reservation_id"], "ri-2");
  EXPECT_EQ(rows[1]["service"], "unknown");
  EXPECT_EQ(rows[1]["used_hours"], 50.0);
  EXPECT_EQ(rows[1]["monthly_waste_usd"], 5.07);  // 50 x 0.1 / 30 x 30.44
  // No purchased hours means no hourly rate, so the waste is 0 despite 10 unused hours and a fee
  // of 9.
  EXPECT_EQ(rows[2]["monthly_waste_usd"], 0.0);

  EXPECT_EQ(aws->calls("ce", "get_reservation_utilization")[0].params,
            Json::parse(R"({"TimePeriod": {"Start": "2024-01-01", "End": "2024-01-31"},
                            "GroupBy": [{"Type": "DIMENSION", "Key": "SUBSCRIPTION_ID"}]})"));
}

TEST_F(SpendApiTest, ReservationServiceFilterAndItsCacheKeys) {
  aws->on("ce", "get_reservation_utilization")
      .returns({{"UtilizationsByTime", {{{"TimePeriod", {}}}}}});
  EXPECT_EQ(ce.get_reservation_utilization("2024-01-01", "2024-01-31", "Amazon EC2"),
            Json::array());
  // An empty service sends no filter, just like an absent one, yet has a cache key of its own. Of
  // the four calls only the last repeats a question.
  ce.get_reservation_utilization("2024-01-01", "2024-01-31", "");
  ce.get_reservation_utilization("2024-01-01", "2024-01-31");
  ce.get_reservation_utilization("2024-01-01", "2024-01-31");
  auto calls = aws->calls("ce", "get_reservation_utilization");
  ASSERT_EQ(calls.size(), 3u);  // "", absent and "Amazon EC2" are three questions
  EXPECT_EQ(calls[0].params["Filter"],
            Json::parse(R"({"Dimensions": {"Key": "SERVICE", "Values": ["Amazon EC2"]}})"));
  EXPECT_FALSE(calls[1].params.contains("Filter"));
  EXPECT_FALSE(calls[2].params.contains("Filter"));
}

TEST_F(SpendApiTest, CoverageSumsEveryElement) {
  struct Case {
    Json elements;
    Json expected;
  };
  // Amounts are added up first and the percentage is taken once from the sums: 120 / 150 is 80 %,
  // where the mean of the elements' own 40 % and 160 % would be 100 %. Cover above the cost is not
  // clamped, so 15 against 10 leaves -5 uncovered. With a total of 0 the percentage is 0, which
  // avoids the division.
  const Case cases[] = {
      {Json::array(),
       {{"total_spend_usd", 0.0},
        {"covered_spend_usd", 0.0},
        {"uncovered_spend_usd", 0.0},
        {"coverage_pct", 0.0}}},
      {{{{"Coverage", {{"TotalCost", "100"}, {"SpendCoveredBySavingsPlans", "40"}}}},
        {{"Coverage", {{"TotalCost", "50"}, {"SpendCoveredBySavingsPlans", "80"}}}}},
       {{"total_spend_usd", 150.0},
        {"covered_spend_usd", 120.0},
        {"uncovered_spend_usd", 30.0},
        {"coverage_pct", 80.0}}},
      {{{{"Coverage", {{"TotalCost", "10"}, {"SpendCoveredBySavingsPlans", "15"}}}}},
       {{"total_spend_usd", 10.0},
        {"covered_spend_usd", 15.0},
        {"uncovered_spend_usd", -5.0},
        {"coverage_pct", 150.0}}},
      {{{{"Coverage", {{"TotalCost", "0"}, {"SpendCoveredBySavingsPlans", "5"}}}}},
       {{"total_spend_usd", 0.0},
        {"covered_spend_usd", 5.0},
        {"uncovered_spend_usd", -5.0},
        {"coverage_pct", 0.0}}},
  };
  // Each case gets its own start month, which keeps the shared reader's cache from answering with
  // an earlier case. The fixed "0" in the date holds for up to nine cases.
  int month = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements.dump());
    std::string start = "2024-0" + std::to_string(month++) + "-01";
    aws->on("ce", "get_savings_plans_coverage")
        .when({{"TimePeriod", {{"Start", start}}}})
        .returns({{"SavingsPlansCoverages", c.elements}});
    EXPECT_EQ(ce.get_savings_plan_coverage(start, "2024-12-31"), c.expected);
  }
}

TEST_F(SpendApiTest, TotalSpendFollowsPagesAndRoundsOnce) {
  auto bucket = [](Json amount) {
    return Json{{"Total", {{"UnblendedCost", {{"Amount", amount}}}}}};
  };
  // 0.004 + 0.004 + 0 + 1 is 1.008, which rounds to 1.01; rounding each bucket first would give
  // 1.00. A Total without UnblendedCost counts as 0.
  aws->on("ce", "get_cost_and_usage")
      .pages({{{"ResultsByTime", {bucket("0.004"), bucket("0.004")}}},
              {{"ResultsByTime", {{{"Total", Json::object()}}, bucket(1)}}}});
  aws->paginator("ce", "get_cost_and_usage",
                 {{"NextPageToken"}, {"NextPageToken"}, std::nullopt, {}, std::nullopt});
  EXPECT_EQ(ce.get_total_monthly_spend("2024-01-01", "2024-03-01"), 1.01);
  EXPECT_EQ(requests("get_cost_and_usage"), 2u);
}

TEST_F(SpendApiTest, APageTokenSentBeforeStopsTheReaderInsteadOfPagingForever) {
  auto page = [](const char* token) {
    return Json{{"SavingsPlansCoverages", Json::array()}, {"NextToken", token}};
  };
  struct Case {
    const char* label;
    std::vector<Json> pages;  // in turn; the last repeats
    std::size_t requests;
  };
  // The first request carries no token. In the first case the second request sends "again" and
  // gets it back, so the reader stops at 2. In the cycle the third request sends "b" and is handed
  // "a", sent before, so it stops at 3; comparing with the latest token alone would miss that.
  const Case cases[] = {
      {"the same token again", {page("again")}, 2},
      {"a cycle of two", {page("a"), page("b"), page("a")}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto fresh = std::make_shared<fake::FakeAws>();
    auto& script = fresh->on("ce", "get_savings_plans_coverage");
    for (const Json& p : c.pages) script.returns(p);
    CostExplorerClient reader(SafeSession(fresh), "eu-west-1");
    try {
      reader.get_savings_plan_coverage("2024-01-01", "2024-01-31");
      ADD_FAILURE() << "paged to the end";
    } catch (const AwsError& e) {
      EXPECT_EQ(e.kind(), "PaginationError");
      EXPECT_NE(std::string(e.what()).find("get_savings_plans_coverage"), std::string::npos);
    }
    EXPECT_EQ(fresh->count("ce", "get_savings_plans_coverage"), c.requests);
  }
}

TEST_F(SpendApiTest, ANonNumericMemberFailsTheReaderAndStoresNothing) {
  // The first is no number at all, the next two name values that are not finite, and 1e999
  // overflows a double. One of them in the sum would spoil the whole spend figure, so the reader
  // throws.
  for (const char* amount : {"n/a", "NaN", "-Infinity", "1e999"}) {
    SCOPED_TRACE(amount);
    auto fresh = std::make_shared<fake::FakeAws>();
    fresh->on("ce", "get_cost_and_usage")
        .returns({{"ResultsByTime", {{{"Total", {{"UnblendedCost", {{"Amount", amount}}}}}}}}});
    CostExplorerClient reader(SafeSession(fresh), "eu-west-1");
    EXPECT_THROW(reader.get_total_monthly_spend("2024-01-01", "2024-01-31"), ValueError);
    EXPECT_THROW(reader.get_total_monthly_spend("2024-01-01", "2024-01-31"), ValueError);
    // One request per call: the error is neither retried nor cached.
    EXPECT_EQ(fresh->count("ce", "get_cost_and_usage"), 2u);
  }
}

}  // namespace
}  // namespace tallymere::providers::aws
