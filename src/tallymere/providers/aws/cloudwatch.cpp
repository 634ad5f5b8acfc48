/*
 * Reads CloudWatch metric statistics for a time window and condenses them into averages, maxima
 * and sums. A collector turns each query into a cache key, and on a miss fetch_datapoints splits
 * the window into requests of allowed size, joins the answers, sorts them by time and applies the
 * chosen checks. A failed fetch is logged and cached as a result with an error text, so callers
 * get an empty list instead of an exception. The higher-level getters all go through read_metric
 * and so share its cache.
 */
#include "tallymere/providers/aws/cloudwatch.h"

#include <algorithm>
#include <array>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"

namespace tallymere::providers::aws {
namespace {

const base::Logger logger("tallymere.providers.aws.cloudwatch");

// A text of the key with its separators (and the escape character) escaped.
std::string escaped(const std::string& text) {
  // Without escaping, different queries could share a cache key: "a:b" with "c" and "a" with "b:c"
  // would both join to "a:b:c". Escaped, they become "a\:b:c" and "a:b\:c".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == ':' || c == '|' || c == '=' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

// The result refers to text inside the dimension, so it is valid while that Json lives unchanged.
// A missing member and one that is not text raise different error types.
const std::string& required_text(const Json& dimension, const char* member) {
  auto it = dimension.find(member);
  if (it == dimension.end()) throw LookupError(std::string("dimension without \"") + member + "\"");
  if (!it->is_string()) throw TypeError(std::string("dimension \"") + member + "\" is not text");
  return it->get_ref<const std::string&>();
}

// Sorts datapoints by time, oldest first, keeping the service's order for ties. A datapoint
// without a time fails unless `drop_untimed`, which leaves it out. Answers mostly come in
// order already: those are left as they are.
void sort_by_timestamp(MetricDatapoints& datapoints, bool drop_untimed) {
  const auto untimed = [](const MetricDatapoint& point) { return !point.timestamp; };
  // Must come before the sort, whose comparison dereferences the timestamps without checking them.
  if (drop_untimed)
    std::erase_if(datapoints, untimed);
  else if (std::ranges::any_of(datapoints, untimed))
    throw ValueError("datapoint without a Timestamp");
  const auto older = [](const MetricDatapoint& a, const MetricDatapoint& b) {
    return *a.timestamp < *b.timestamp;
  };
  // Equal times count as sorted, and the stable sort keeps them in their order of arrival.
  if (!std::ranges::is_sorted(datapoints, older)) std::ranges::stable_sort(datapoints, older);
}

// Pairs each statistic's name with its field, so refuse_negative can loop over the fields and
// still name the offending one.
constexpr std::array<std::pair<const char*, std::optional<double> MetricDatapoint::*>, 5>
    kStatistics{{{"SampleCount", &MetricDatapoint::sample_count},
                 {"Average", &MetricDatapoint::average},
                 {"Sum", &MetricDatapoint::sum},
                 {"Minimum", &MetricDatapoint::minimum},
                 {"Maximum", &MetricDatapoint::maximum}}};

std::vector<std::string> default_statistics() { return {"Average", "Maximum"}; }

}  // namespace

void refuse_negative(const MetricDatapoints& datapoints, std::string_view metric_name) {
  for (const MetricDatapoint& point : datapoints)
    for (const auto& [name, statistic] : kStatistics)
      if (const std::optional<double>& value = point.*statistic; value && *value < 0)
        throw ValueError(std::string(metric_name) + " datapoint with a negative " + name + ": " +
                         base::real_text(*value));
}

// The average is the plain mean of the datapoints' averages, not weighted by sample count: 10 and
// 20 give 15 however many samples lie behind each. A datapoint that lacks one statistic still
// counts for the other.
AverageAndMax average_and_max(const MetricDatapoints& datapoints) {
  AverageAndMax out;
  double sum = 0.0;
  int count = 0;
  for (const MetricDatapoint& point : datapoints) {
    if (point.average) {
      sum += *point.average;
      ++count;
    }
    // The first maximum seen is taken as it is, so a series of only negative values is not
    // reported as 0.
    if (point.maximum && (!out.maximum || *point.maximum > *out.maximum))
      out.maximum = point.maximum;
  }
  // Without any average the result stays empty, which also avoids dividing by zero.
  if (count > 0) out.average = sum / count;
  return out;
}

// Adds up one statistic, counting `missing` for each datapoint that lacks it. The total stays an
// integer until a real value or a non-integer `missing` joins in, then is a double for good. With
// `missing` 1 and the values none, 2.5, none, it goes 1, 3.5, 4.5; an empty list gives the integer
// 0.
Json sum_statistic(const MetricDatapoints& datapoints,
                   std::optional<double> MetricDatapoint::*statistic, const Json& missing) {
  Json total = 0;
  for (const MetricDatapoint& point : datapoints) {
    const std::optional<double>& value = point.*statistic;
    if (!value && total.is_number_integer() && missing.is_number_integer())
      total = total.get<std::int64_t>() + missing.get<std::int64_t>();
    else
      total = total.get<double>() + (value ? *value : missing.get<double>());
  }
  return total;
}

// Cuts the window into consecutive pieces that each stay within the datapoint limit of one
// request. If the longest piece were 5 days, a window of 14 would become 5, 5 and 4. Each piece
// starts where the one before ends; CloudWatch includes the start time and excludes the end time,
// so no datapoint is fetched twice.
std::vector<std::pair<base::DateTime, base::DateTime>> split_metric_window(
    base::DateTime start, base::DateTime end, std::int64_t period_seconds) {
  std::vector<std::pair<base::DateTime, base::DateTime>> windows;
  const base::Duration longest = base::seconds(period_seconds * kMaxDatapointsPerRequest);
  // A period of zero or less would keep the loop below from advancing, so such a window is passed
  // on whole, as is one that fits or is empty.
  if (period_seconds <= 0 || end - start <= longest) return {{start, end}};
  for (base::DateTime from = start; from < end; from = from + longest)
    windows.emplace_back(from, std::min(from + longest, end));
  return windows;
}

MetricDatapoints fetch_datapoints(AwsClient& cloudwatch, const Json& request,
                                  const base::DateTime& start, const base::DateTime& end,
                                  std::int64_t period_seconds, const DatapointChecks& checks) {
  MetricDatapoints datapoints;
  for (const auto& [from, to] : split_metric_window(start, end, period_seconds)) {
    Json params = {{"Namespace", request["Namespace"]},   {"MetricName", request["MetricName"]},
                   {"Dimensions", request["Dimensions"]}, {"StartTime", from.isoformat()},
                   {"EndTime", to.isoformat()},           {"Period", period_seconds},
                   {"Statistics", request["Statistics"]}};
    MetricDatapoints points = cloudwatch.get_metric_datapoints(params);
    // The first non-empty answer is moved in rather than copied; for a window that fits one
    // request, that is all the work.
    if (datapoints.empty())
      datapoints = std::move(points);
    else
      datapoints.insert(datapoints.end(), points.begin(), points.end());
  }
  // Sorting waits until all pieces are joined, so the order holds across requests. Untimed
  // datapoints go first, hence the negative check below does not see those that were dropped.
  sort_by_timestamp(datapoints, !checks.refuse_untimed);
  if (checks.refuse_negative)
    refuse_negative(datapoints, request["MetricName"].get_ref<const std::string&>());
  return datapoints;
}

CloudWatchMetricsCollector::CloudWatchMetricsCollector(const SafeSession& session,
                                                       const std::string& region,
                                                       DatapointChecks checks)
    : cw_(session.client("cloudwatch", region)), checks_(checks) {}

CloudWatchMetricsCollector::CloudWatchMetricsCollector(std::shared_ptr<AwsClient> cloudwatch,
                                                       DatapointChecks checks)
    : cw_(std::move(cloudwatch)), checks_(checks) {}

// Dimensions are sorted by name and statistics by text, so the same query in another order gives
// the same key. An example is "AWS/EBS:VolumeReadOps:VolumeId=vol-1:Average,Maximum:3600:",
// followed by the start and end times.
std::string CloudWatchMetricsCollector::_build_cache_key(const std::string& namespace_,
                                                         const std::string& metric_name,
                                                         const Json& dimensions,
                                                         const std::vector<std::string>& statistics,
                                                         int period, const base::DateTime& start,
                                                         const base::DateTime& end) {
  std::vector<std::pair<std::string, std::string>> dims;
  for (const Json& d : dimensions)
    dims.emplace_back(required_text(d, "Name"), required_text(d, "Value"));
  std::stable_sort(dims.begin(), dims.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> dim_texts;
  for (const auto& [name, value] : dims) dim_texts.push_back(escaped(name) + "=" + escaped(value));

  std::vector<std::string> stats;
  for (const auto& s : statistics) stats.push_back(escaped(s));
  std::sort(stats.begin(), stats.end());

  return base::join(
      {escaped(namespace_), escaped(metric_name), base::join(dim_texts, "|"),
       base::join(stats, ","), std::to_string(period), start.isoformat(), end.isoformat()},
      ":");
}

const MetricRead& CloudWatchMetricsCollector::read_metric(
    const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
    const std::optional<std::vector<std::string>>& statistics, int period_seconds,
    int lookback_days, const std::optional<base::DateTime>& scan_time) {
  const std::vector<std::string> stats = statistics.value_or(default_statistics());
  // Without a scan time the window ends at the moment of the call, so later calls make other keys
  // and miss the cache. Passing one scan time throughout a scan lets its reads be shared.
  const base::DateTime end = scan_time.value_or(base::DateTime::now_utc());
  const base::DateTime start = end - base::days(lookback_days);
  // Built outside the try block below, so a malformed dimension throws to the caller instead of
  // being stored as a failed read.
  const std::string key =
      _build_cache_key(namespace_, metric_name, dimensions, stats, period_seconds, start, end);
  // A stored failure is a hit too: the same query is not sent again after an error.
  if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;

  const Json request = {{"Namespace", namespace_},
                        {"MetricName", metric_name},
                        {"Dimensions", dimensions},
                        {"Statistics", stats}};
  MetricRead read;
  try {
    // Assigned only once every piece has been fetched and checked, so a failure partway leaves the
    // list empty rather than partial.
    read.datapoints = fetch_datapoints(*cw_, request, start, end, period_seconds, checks_);
  } catch (const std::exception& e) {
    logger.log_with_exception(base::Level::warning, "Failed to fetch %s/%s for %s", namespace_,
                              metric_name, base::dump_json_line(dimensions));
    read.error = e.what();
  }
  // The caller gets a reference to the entry held in the cache, not a copy of the datapoints.
  return cache_.emplace(key, std::move(read)).first->second;
}

// The error text is dropped here, so a failed read looks like a metric without data. Callers that
// must tell them apart need read_metric.
const MetricDatapoints& CloudWatchMetricsCollector::get_metric_statistics(
    const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
    const std::optional<std::vector<std::string>>& statistics, int period_seconds,
    int lookback_days, const std::optional<base::DateTime>& scan_time) {
  return read_metric(namespace_, metric_name, dimensions, statistics, period_seconds, lookback_days,
                     scan_time)
      .datapoints;
}

AverageAndMax CloudWatchMetricsCollector::get_average_and_max(
    const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
    int lookback_days, const std::optional<base::DateTime>& scan_time) {
  // Uses hourly datapoints. The default statistics are named outright, which gives the same cache
  // key as leaving them out in read_metric.
  return average_and_max(get_metric_statistics(
      namespace_, metric_name, dimensions, default_statistics(), 3600, lookback_days, scan_time));
}

// Reads come first in the pair, then writes; each is the mean of the hourly Average values over
// the lookback. Either one is empty when its metric has no averages or its fetch failed,
// independently of the other.
std::pair<std::optional<double>, std::optional<double>>
CloudWatchMetricsCollector::get_total_io_ops(const std::string& volume_id, int lookback_days,
                                             const std::optional<base::DateTime>& scan_time) {
  // Json::array keeps the outer level a list, here with a single dimension object in it.
  const Json dims = Json::array({{{"Name", "VolumeId"}, {"Value", volume_id}}});
  auto read = get_average_and_max("AWS/EBS", "VolumeReadOps", dims, lookback_days, scan_time);
  auto write = get_average_and_max("AWS/EBS", "VolumeWriteOps", dims, lookback_days, scan_time);
  return {read.average, write.average};
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
