// CloudWatchMetricsCollector: the rules' one way to read CloudWatch statistics over a
// look-back window ending at the scan time, with a memo of every answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::providers::aws {

// The outcome of one read: the datapoints, oldest first, and the error text when the read
// failed (then the datapoints are empty). A failed read is not "no data".
struct MetricRead {
  MetricDatapoints datapoints;
  std::optional<std::string> error;
  bool failed() const { return error.has_value(); }
};

// Mean of the datapoints' "Average" values and largest "Maximum"; either absent when no
// datapoint carries it.
struct AverageAndMax {
  std::optional<double> average;
  std::optional<double> maximum;
  bool operator==(const AverageAndMax&) const = default;
};

// Reduces datapoints to their mean "Average" and largest "Maximum".
AverageAndMax average_and_max(const MetricDatapoints& datapoints);

// The sum of one statistic over the datapoints, in their order, from the integer 0; a
// datapoint without it adds `missing`. The sum stays an integer while only integers were
// added (no datapoint, or none with the statistic and an integer `missing`).
Json sum_statistic(const MetricDatapoints& datapoints,
                   std::optional<double> MetricDatapoint::*statistic, const Json& missing = 0);

// What a read makes of datapoints that no metric the rules read can hold.
struct DatapointChecks {
  // A datapoint without a Timestamp fails the read; when false it is dropped, as adding
  // nothing to any statistic.
  bool refuse_untimed = true;
  // A negative statistic fails the read: counts, bytes, requests, invocations and utilisation
  // are never below 0, so such an answer is no reading of the resource. False for a caller
  // that passes over values of 0 or less itself.
  bool refuse_negative = true;
};

// A ValueError naming the metric when a datapoint holds a negative statistic (SampleCount,
// Average, Sum, Minimum or Maximum).
void refuse_negative(const MetricDatapoints& datapoints, std::string_view metric_name);

// GetMetricStatistics answers at most this many datapoints per request.
inline constexpr long kMaxDatapointsPerRequest = 1440;

// The [start, end) windows of at most kMaxDatapointsPerRequest periods each that together
// cover [start, end]; one window when the whole fits (also when start == end).
std::vector<std::pair<base::DateTime, base::DateTime>> split_metric_window(
    base::DateTime start, base::DateTime end, std::int64_t period_seconds);

// GetMetricStatistics through `cloudwatch` for the request's Namespace, MetricName,
// Dimensions and Statistics over [start, end]: one call per window of split_metric_window,
// the datapoints joined, checked and sorted oldest first. For rules that read with a client of
// their own; errors, and datapoints the checks refuse, reach the caller (a ValueError).
MetricDatapoints fetch_datapoints(AwsClient& cloudwatch, const Json& request,
                                  const base::DateTime& start, const base::DateTime& end,
                                  std::int64_t period_seconds, const DatapointChecks& checks = {});

class CloudWatchMetricsCollector {
 public:
  // Makes the region's CloudWatch client; an error doing so reaches the caller. Every read
  // checks its datapoints with `checks`.
  CloudWatchMetricsCollector(const SafeSession& session, const std::string& region,
                             DatapointChecks checks = {});
  // Reads through a CloudWatch client the caller made, so several collectors can share one
  // (a rule whose reads never repeat keeps a collector, and its memo, per resource).
  explicit CloudWatchMetricsCollector(std::shared_ptr<AwsClient> cloudwatch,
                                      DatapointChecks checks = {});

  // Datapoints of one metric over [scan_time - lookback_days, scan_time] (scan_time absent:
  // now, UTC), oldest first; statistics absent: "Average" and "Maximum". A failed read, or
  // one whose datapoints the collector's checks refuse, gives the error with empty
  // datapoints and logs one warning; every answer, failures included, is memoised per key,
  // so a repeated read makes no call.
  const MetricRead& read_metric(
      const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
      const std::optional<std::vector<std::string>>& statistics = std::nullopt,
      int period_seconds = 3600, int lookback_days = 14,
      const std::optional<base::DateTime>& scan_time = std::nullopt);

  // read_metric's datapoints: empty when there is no data or the read failed.
  const MetricDatapoints& get_metric_statistics(
      const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
      const std::optional<std::vector<std::string>>& statistics = std::nullopt,
      int period_seconds = 3600, int lookback_days = 14,
      const std::optional<base::DateTime>& scan_time = std::nullopt);

  // Mean "Average" and largest "Maximum" at the hourly period; both absent without data.
  AverageAndMax get_average_and_max(const std::string& namespace_, const std::string& metric_name,
                                    const Json& dimensions, int lookback_days = 14,
                                    const std::optional<base::DateTime>& scan_time = std::nullopt);

  // Mean hourly "Average" of an EBS volume's VolumeReadOps and VolumeWriteOps (means per
  // period despite the name), read and write in that order.
  std::pair<std::optional<double>, std::optional<double>> get_total_io_ops(
      const std::string& volume_id, int lookback_days = 14,
      const std::optional<base::DateTime>& scan_time = std::nullopt);

  // The memo key: namespace, metric, dimensions sorted by name ("Name=Value" joined by "|"),
  // statistics sorted (joined by ","), period, start and end, all joined by ":". Separators
  // and backslashes inside texts are escaped with a backslash. Throws when a dimension
  // lacks "Name" or "Value" or a statistic is not text.
  static std::string _build_cache_key(const std::string& namespace_, const std::string& metric_name,
                                      const Json& dimensions,
                                      const std::vector<std::string>& statistics, int period,
                                      const base::DateTime& start, const base::DateTime& end);

 private:
  std::shared_ptr<AwsClient> cw_;
  DatapointChecks checks_;
  std::unordered_map<std::string, MetricRead> cache_;
};

}  // namespace tallymere::providers::aws
