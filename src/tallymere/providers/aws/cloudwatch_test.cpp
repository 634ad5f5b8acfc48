/*
 * Runs the CloudWatch reader against a scripted AWS client and checks both what it sends and what
 * it makes of the answers. The collector tests share a fixture: a test scripts answers on the
 * fake, reads through a collector built on the same fake, then inspects the recorded calls, the
 * returned datapoints and the captured warnings. Answers must be scripted before the read that
 * needs them, and because the collector memoises, the number of recorded calls is itself a result
 * under test. Window splitting, reduction to mean and maximum, and the memo key are tested
 * directly as plain functions, without a client.
 */
#include "tallymere/providers/aws/cloudwatch.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"

namespace tallymere::providers::aws {
namespace {

using base::DateTime;

// Midnight UTC, so expected window edges are whole days: 14 days back is 2024-05-01, and 90 days
// back is 2024-02-15 because 2024 has a 29 February.
const DateTime kScanTime = DateTime::utc(2024, 5, 15);
const Json kInstance = Json::array({{{"Name", "InstanceId"}, {"Value", "i-0abc"}}});

// Builds one datapoint in the JSON shape of a service answer. The timestamp stays text, so a test
// can choose how the zone is written.
Json point(const std::string& ts, double avg, double max) {
  return {{"Timestamp", ts}, {"Average", avg}, {"Maximum", max}, {"Unit", "Percent"}};
}

class CollectorTest : public ::testing::Test {
 protected:
  // Must stay declared before the session: members are initialised in declaration order, and the
  // session is built from this pointer. Both refer to the same fake, so answers scripted here
  // reach the collector's client.
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  SafeSession session{aws};
  base::LogCapture logs;

  // Gives a new collector with an empty memo and the default checks, which refuse untimed and
  // negative datapoints.
  CloudWatchMetricsCollector collector() {
    return CloudWatchMetricsCollector(session, "eu-west-1");
  }
  // Returns the calls recorded so far by value; a test that reads again must call this again to
  // see the new total.
  std::vector<fake::Call> reads() const {
    return aws->calls("cloudwatch", "get_metric_statistics");
  }
};

TEST_F(CollectorTest, SendsOneRequestForTheWindowEndingAtScanTime) {
  aws->on("cloudwatch", "get_metric_statistics").returns({{"Datapoints", Json::array()}});
  auto cw = collector();
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", kInstance, std::nullopt, 3600, 14,
                           kScanTime);
  // Differs from the first read in statistics, period and window, so the memo cannot answer it and
  // a second request goes out.
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", kInstance, std::vector<std::string>{}, 300,
                           0, DateTime::from_fields(2024, 5, 15, 12));

  auto calls = reads();
  // Asserted rather than expected, because indexing calls below would be out of range with fewer
  // entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].region, "eu-west-1");
  EXPECT_EQ(calls[0].params, Json({{"Namespace", "AWS/EC2"},
                                   {"MetricName", "CPUUtilization"},
                                   {"Dimensions", kInstance},
                                   {"StartTime", "2024-05-01T00:00:00+00:00"},
                                   {"EndTime", "2024-05-15T00:00:00+00:00"},
                                   {"Period", 3600},
                                   {"Statistics", {"Average", "Maximum"}}}));
  // An empty statistics list is sent as it is; a zone-less scan time stays zone-less; a
  // zero look-back gives start == end.
  EXPECT_EQ(calls[1].params["Statistics"], Json::array());
  EXPECT_EQ(calls[1].params["StartTime"], "2024-05-15T12:00:00");
  EXPECT_EQ(calls[1].params["EndTime"], "2024-05-15T12:00:00");
}

TEST_F(CollectorTest, SortsDatapointsOldestFirstKeepingTiesInServiceOrder) {
  // The 02:00 points are the same instant, written once with an offset and once with Z. The
  // averages arrive as 3, 1, 5 and must come out as 1, 3, 5; an unstable sort could swap the last
  // two.
  aws->on("cloudwatch", "get_metric_statistics")
      .returns({{"Datapoints",
                 {point("2024-05-14T02:00:00+00:00", 3, 4),
                  point("2024-05-14T00:00:00+00:00", 1, 2), point("2024-05-14T02:00:00Z", 5, 6)}}});
  auto cw = collector();
  const MetricDatapoints& points = cw.get_metric_statistics("AWS/EC2", "CPUUtilization", kInstance,
                                                            std::nullopt, 3600, 14, kScanTime);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].average, 1);
  EXPECT_EQ(points[0].maximum, 2);
  EXPECT_EQ(points[0].timestamp, DateTime::utc(2024, 5, 14));
  EXPECT_EQ(points[1].average, 3);
  EXPECT_EQ(points[2].average, 5);
}

TEST_F(CollectorTest, MemoisesByKeyWhateverTheOrderOfDimensionsAndStatistics) {
  aws->on("cloudwatch", "get_metric_statistics")
      .returns({{"Datapoints", {point("2024-05-14T00:00:00Z", 1, 2)}}});
  const Json ab = Json::array({{{"Name", "A"}, {"Value", "1"}}, {{"Name", "B"}, {"Value", "2"}}});
  const Json ba = Json::array({ab[1], ab[0]});
  auto cw = collector();
  cw.read_metric("NS", "M", ab, std::vector<std::string>{"Sum", "Average"}, 3600, 14, kScanTime);
  // Swaps both the dimensions and the statistics. The key sorts both lists, so this finds the
  // first read's entry and the call count stays at one.
  const MetricRead& again = cw.read_metric(
      "NS", "M", ba, std::vector<std::string>{"Average", "Sum"}, 3600, 14, kScanTime);
  EXPECT_EQ(reads().size(), 1u);
  EXPECT_EQ(again.datapoints.size(), 1u);
}

TEST_F(CollectorTest, ReadsWithoutScanTimeUseTheClockEachTime) {
  auto clock = std::make_shared<base::FixedClock>(kScanTime);
  base::ScopedClock scoped(clock);
  aws->on("cloudwatch", "get_metric_statistics").returns({{"Datapoints", Json::array()}});
  auto cw = collector();
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", kInstance);
  // The fixed clock moves only here. One second shifts both ends of the window and so changes the
  // key; with the clock standing still, the second read would come from the memo.
  clock->advance(base::seconds(1));
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", kInstance);
  auto calls = reads();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["EndTime"], "2024-05-15T00:00:00+00:00");
  EXPECT_EQ(calls[1].params["EndTime"], "2024-05-15T00:00:01+00:00");
}

TEST_F(CollectorTest, AFailedReadIsReportedOnceAndKeptApartFromNoData) {
  aws->on("cloudwatch", "get_metric_statistics").fails("AccessDenied", "not allowed");
  // Narrows the scripted answer to one metric name; reads of other metrics still get the failure
  // above.
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"MetricName", "Empty"}})
      .returns(Json::object());  // no "Datapoints" at all
  auto cw = collector();

  const MetricRead& failed =
      cw.read_metric("AWS/EC2", "CPUUtilization", kInstance, std::nullopt, 3600, 14, kScanTime);
  EXPECT_TRUE(failed.failed());
  EXPECT_NE(failed.error->find("AccessDenied"), std::string::npos);
  EXPECT_TRUE(failed.datapoints.empty());
  auto warnings = logs.at(base::Level::warning, "tallymere.providers.aws.cloudwatch");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "Failed to fetch AWS/EC2/CPUUtilization for [{\"Name\": \"InstanceId\", \"Value\": "
            "\"i-0abc\"}]");
  EXPECT_NE(warnings[0].exception.find("AccessDenied"), std::string::npos);

  // The same read again: from the memo, no call, no second warning.
  EXPECT_TRUE(cw.get_metric_statistics("AWS/EC2", "CPUUtilization", kInstance, std::nullopt, 3600,
                                       14, kScanTime)
                  .empty());
  EXPECT_EQ(reads().size(), 1u);
  EXPECT_EQ(logs.at(base::Level::warning).size(), 1u);

  const MetricRead& empty =
      cw.read_metric("AWS/EC2", "Empty", kInstance, std::nullopt, 3600, 14, kScanTime);
  EXPECT_FALSE(empty.failed());
  EXPECT_TRUE(empty.datapoints.empty());
  // Still the one warning from the failed read: an answer without datapoints logs nothing.
  EXPECT_EQ(logs.at(base::Level::warning).size(), 1u);
}

TEST_F(CollectorTest, AnUnsortableAnswerCountsAsAFailedRead) {
  // Alone, or after datapoints that are already in order.
  for (const Json& points :
       {Json::array({{{"Average", 1}}}), Json::array({point("2024-05-14T00:00:00Z", 1, 2),
                                                      point("2024-05-14T01:00:00Z", 3, 4),
                                                      {{"Average", 5}}})}) {
    aws->on("cloudwatch", "get_metric_statistics").returns({{"Datapoints", points}});
    // A new collector per answer is needed because both reads have the same key; a shared one
    // would return the first failure from its memo and never see the second answer. The log
    // capture is shared, hence two warnings at the end.
    auto cw = collector();
    EXPECT_TRUE(cw.read_metric("NS", "M", kInstance, std::nullopt, 3600, 14, kScanTime).failed())
        << points.dump();
  }
  EXPECT_EQ(logs.at(base::Level::warning).size(), 2u);
}

TEST_F(CollectorTest, ChecksRefuseOrPassOverDatapointsNoMetricHolds) {
  // Holds both forms of a missing time, an absent Timestamp and a null one. Dropping them leaves
  // averages 3 and 1, which sorting turns into 1, 3.
  const Json untimed = Json::array({point("2024-05-14T01:00:00Z", 3, 4),
                                    {{"Average", 9}},
                                    {{"Timestamp", nullptr}, {"Average", 9}},
                                    point("2024-05-14T00:00:00Z", 1, 2)});
  // The negative value sits in Sum, and that point has no Average. When it is kept, the loop below
  // reads its average as 0, which gives the expected 1, 0.
  const Json negative = Json::array({point("2024-05-14T00:00:00Z", 1, 2),
                                     {{"Timestamp", "2024-05-14T01:00:00Z"}, {"Sum", -0.5}}});
  struct Case {
    const char* name;
    Json points;
    DatapointChecks checks;
    std::optional<std::string> error;  // nullopt: the read gives `averages`
    std::vector<double> averages{};
  };
  // A refused read leaves the expected averages empty, since an error comes with no datapoints.
  // The last case includes a maximum of -0.0, which is not below 0 and so must pass.
  const std::vector<Case> cases{
      {"untimed refused", untimed, {}, "datapoint without a Timestamp"},
      {"untimed passed over", untimed, {.refuse_untimed = false}, std::nullopt, {1, 3}},
      {"negative refused", negative, {}, "M datapoint with a negative Sum: -0.5"},
      {"negative kept", negative, {.refuse_negative = false}, std::nullopt, {1, 0}},
      {"zero is a value",
       Json::array({point("2024-05-14T00:00:00Z", 0, -0.0)}),
       {},
       std::nullopt,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aws->on("cloudwatch", "get_metric_statistics").returns({{"Datapoints", c.points}});
    CloudWatchMetricsCollector cw(session.client("cloudwatch", "eu-west-1"), c.checks);
    const MetricRead& read =
        cw.read_metric("NS", "M", kInstance, std::nullopt, 3600, 14, kScanTime);
    EXPECT_EQ(read.error, c.error);
    std::vector<double> averages;
    for (const MetricDatapoint& p : read.datapoints) averages.push_back(p.average.value_or(0.0));
    EXPECT_EQ(averages, c.averages);
  }
}

TEST_F(CollectorTest, SplitsLongWindowsIntoRequestsOf1440PeriodsAndJoinsThem) {
  // The two answers are tied to different start times, so each window gets its own datapoint. The
  // result must combine them: mean (2 + 4) / 2 = 3, maximum 4.
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"StartTime", "2024-02-15T00:00:00+00:00"}})
      .returns({{"Datapoints", {point("2024-03-01T00:00:00Z", 2, 2)}}});
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"StartTime", "2024-04-15T00:00:00+00:00"}})
      .returns({{"Datapoints", {point("2024-05-01T00:00:00Z", 4, 4)}}});
  auto cw = collector();
  // 90 days hourly = 2,160 periods: 1,440 (60 days) + 720.
  AverageAndMax result =
      cw.get_average_and_max("AWS/EC2", "CPUUtilization", kInstance, 90, kScanTime);
  auto calls = reads();
  ASSERT_EQ(calls.size(), 2u);
  // The first window ends exactly where the second starts. Since a window excludes its end, the
  // shared instant is neither skipped nor counted twice.
  EXPECT_EQ(calls[0].params["EndTime"], "2024-04-15T00:00:00+00:00");
  EXPECT_EQ(calls[1].params["EndTime"], "2024-05-15T00:00:00+00:00");
  EXPECT_EQ(result, (AverageAndMax{3.0, 4.0}));
  cw.get_average_and_max("AWS/EC2", "CPUUtilization", kInstance, 90, kScanTime);
  EXPECT_EQ(reads().size(), 2u);  // one memo entry for the whole window
}

TEST(SplitMetricWindow, CoversTheWindowWithAdjacentPieces) {
  const DateTime end = DateTime::utc(2024, 5, 15);
  struct Case {
    int days;
    int period;
    std::size_t pieces;
  };
  // Periods per case: 60 days hourly is exactly 1,440 and still fits one window, 61 days is 1,464
  // and needs two, 14 days at 300 seconds is 4,032 and needs three, and 365 days at a daily period
  // is only 365. An empty window still gives one piece.
  for (const Case& c : {Case{60, 3600, 1}, Case{61, 3600, 2}, Case{14, 300, 3}, Case{0, 3600, 1},
                        Case{365, 86400, 1}}) {
    SCOPED_TRACE(std::to_string(c.days) + " days at " + std::to_string(c.period));
    auto windows = split_metric_window(end - base::days(c.days), end, c.period);
    ASSERT_EQ(windows.size(), c.pieces);
    EXPECT_EQ(windows.front().first, end - base::days(c.days));
    EXPECT_EQ(windows.back().second, end);
    for (std::size_t i = 1; i < windows.size(); ++i)
      EXPECT_EQ(windows[i].first, windows[i - 1].second);
    for (const auto& [from, to] : windows)
      EXPECT_LE(base::total_seconds(to - from) / c.period, kMaxDatapointsPerRequest);
  }
}

TEST(AverageAndMaxOf, SkipsDatapointsWithoutTheStatistic) {
  struct Case {
    Json points;
    AverageAndMax expected;
  };
  // A missing statistic is left out of the mean rather than counted as 0: averages 1 and 2 give
  // 1.5. With no Average anywhere the mean is absent, while the maximum is still found.
  const Case cases[] = {
      {Json::array(), {std::nullopt, std::nullopt}},
      {{{{"Maximum", 3.0}}, {{"Maximum", 7.5}}}, {std::nullopt, 7.5}},
      {{{{"Average", 1.0}, {"Maximum", 2.0}}, {{"Average", 2.0}}}, {1.5, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points.dump());
    EXPECT_EQ(average_and_max(datapoints_from_answer({{"Datapoints", c.points}})), c.expected);
  }
}

TEST_F(CollectorTest, TotalIoOpsReadsBothVolumeMetricsHourly) {
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"MetricName", "VolumeReadOps"}})
      .returns({{"Datapoints",
                 {point("2024-05-14T00:00:00Z", 10, 20), point("2024-05-14T01:00:00Z", 30, 40)}}});
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"MetricName", "VolumeWriteOps"}})
      .returns({{"Datapoints", Json::array()}});
  auto cw = collector();
  auto [read, write] = cw.get_total_io_ops("vol-1", 14, kScanTime);
  // The mean of the averages 10 and 30; the maxima 20 and 40 play no part. The write side has no
  // datapoints and must come back absent, not as 0.
  EXPECT_EQ(read, 20.0);
  EXPECT_EQ(write, std::nullopt);
  for (const auto& call : reads()) {
    EXPECT_EQ(call.params["Namespace"], "AWS/EBS");
    EXPECT_EQ(call.params["Period"], 3600);
    EXPECT_EQ(call.params["Dimensions"], Json::array({{{"Name", "VolumeId"}, {"Value", "vol-1"}}}));
  }
  // Needed besides the loop, which would pass without checking anything if no call had been
  // recorded.
  EXPECT_EQ(reads().size(), 2u);
}

TEST(CacheKey, ReadsAsDocumentedAndEscapesSeparators) {
  const DateTime end = DateTime::utc(2024, 5, 15);
  EXPECT_EQ(CloudWatchMetricsCollector::_build_cache_key("AWS/EC2", "CPUUtilization", kInstance,
                                                         {"Maximum", "Average"}, 3600,
                                                         end - base::days(14), end),
            "AWS/EC2:CPUUtilization:InstanceId=i-0abc:Average,Maximum:3600:"
            "2024-05-01T00:00:00+00:00:2024-05-15T00:00:00+00:00");

  auto key = [&](const Json& dims) {
    return CloudWatchMetricsCollector::_build_cache_key("NS", "M", dims, {"Sum"}, 60, end, end);
  };
  // Without escaping, this single dimension and the pair below would both be written a=b|c=d, and
  // one resource would be given the other's memoised datapoints.
  const Json one = Json::array({{{"Name", "a"}, {"Value", "b|c=d"}}});
  const Json two = Json::array({{{"Name", "a"}, {"Value", "b"}}, {{"Name", "c"}, {"Value", "d"}}});
  EXPECT_NE(key(one), key(two));
  EXPECT_EQ(key(one),
            "NS:M:a=b\\|c\\=d:Sum:60:2024-05-15T00:00:00+00:00:2024-05-15T00:00:00+00:00");
  // No dimensions leaves an empty field between two colons, so the later fields keep their places.
  EXPECT_EQ(key(Json::array()), "NS:M::Sum:60:2024-05-15T00:00:00+00:00:2024-05-15T00:00:00+00:00");
}

TEST_F(CollectorTest, ADimensionWithoutNameOrValueFailsBeforeAnyCall) {
  auto cw = collector();
  // The error is thrown to the caller instead of being stored as a failed read, because the key
  // cannot be built and the key comes before the request.
  EXPECT_THROW(cw.read_metric("NS", "M", Json::array({{{"Name", "x"}}})), Error);
  EXPECT_THROW(cw.read_metric("NS", "M", Json::array({{{"Value", "x"}}})), Error);
  EXPECT_TRUE(reads().empty());
}

}  // namespace
}  // namespace tallymere::providers::aws
