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
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == ':' || c == '|' || c == '=' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

const std::string& required_text(const Json& dimension, const char* member) {
  auto it = dimension.find(member);
  if (it == dimension.end()) throw LookupError(std::string("dimension without \"") + member + "\"");
  if (!it->is_string()) throw TypeError(std::string("dimension \"") + member + "\" is not text");
  return it->get_ref<const std::string&>();
}

// Sorts datapoints by "Timestamp", oldest first, keeping the service's order for ties. A
// datapoint without one (absent or null) fails unless `drop_untimed`, which leaves it out.
// Answers mostly come in order already: those are left as they are.
void sort_by_timestamp(Json& datapoints, bool drop_untimed) {
  std::vector<std::pair<base::DateTime, Json*>> timed;
  timed.reserve(datapoints.size());
  for (auto& point : datapoints) {
    auto ts = point.find("Timestamp");
    if (ts == point.end() || ts->is_null()) {
      if (drop_untimed) continue;
      throw ValueError("datapoint without a Timestamp");
    }
    if (!ts->is_string()) throw ValueError("datapoint Timestamp is no time: " + ts->dump());
    timed.emplace_back(base::DateTime::parse_iso(ts->get_ref<const std::string&>()), &point);
  }
  const auto older = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (timed.size() == datapoints.size() && std::is_sorted(timed.begin(), timed.end(), older))
    return;
  std::stable_sort(timed.begin(), timed.end(), older);
  Json sorted = Json::array();
  auto& into = sorted.get_ref<Json::array_t&>();
  into.reserve(timed.size());
  for (auto& [_, point] : timed) into.push_back(std::move(*point));
  datapoints = std::move(sorted);
}

constexpr std::array<const char*, 5> kStatistics{"SampleCount", "Average", "Sum", "Minimum",
                                                 "Maximum"};

std::vector<std::string> default_statistics() { return {"Average", "Maximum"}; }

}  // namespace

void refuse_negative(const Json& datapoints, std::string_view metric_name) {
  for (const Json& point : datapoints)
    for (const char* statistic : kStatistics)
      if (auto value = point.find(statistic);
          value != point.end() && value->is_number() && value->get<double>() < 0)
        throw ValueError(std::string(metric_name) + " datapoint with a negative " + statistic +
                         ": " + base::real_text(value->get<double>()));
}

AverageAndMax average_and_max(const Json& datapoints) {
  AverageAndMax out;
  double sum = 0.0;
  int count = 0;
  for (const Json& point : datapoints) {
    if (auto avg = point.find("Average"); avg != point.end() && avg->is_number()) {
      sum += avg->get<double>();
      ++count;
    }
    if (auto max = point.find("Maximum"); max != point.end() && max->is_number()) {
      double value = max->get<double>();
      if (!out.maximum || value > *out.maximum) out.maximum = value;
    }
  }
  if (count > 0) out.average = sum / count;
  return out;
}

std::vector<std::pair<base::DateTime, base::DateTime>> split_metric_window(
    base::DateTime start, base::DateTime end, std::int64_t period_seconds) {
  std::vector<std::pair<base::DateTime, base::DateTime>> windows;
  const base::Duration longest = base::seconds(period_seconds * kMaxDatapointsPerRequest);
  if (period_seconds <= 0 || end - start <= longest) return {{start, end}};
  for (base::DateTime from = start; from < end; from = from + longest)
    windows.emplace_back(from, std::min(from + longest, end));
  return windows;
}

Json fetch_datapoints(AwsClient& cloudwatch, const Json& request, const base::DateTime& start,
                      const base::DateTime& end, std::int64_t period_seconds,
                      const DatapointChecks& checks) {
  Json datapoints = Json::array();
  for (const auto& [from, to] : split_metric_window(start, end, period_seconds)) {
    Json params = {{"Namespace", request["Namespace"]},   {"MetricName", request["MetricName"]},
                   {"Dimensions", request["Dimensions"]}, {"StartTime", from.isoformat()},
                   {"EndTime", to.isoformat()},           {"Period", period_seconds},
                   {"Statistics", request["Statistics"]}};
    Json answer = cloudwatch.call("get_metric_statistics", params);
    if (auto points = answer.find("Datapoints"); points != answer.end() && points->is_array()) {
      auto& from = points->get_ref<Json::array_t&>();
      auto& into = datapoints.get_ref<Json::array_t&>();
      into.insert(into.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    }
  }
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
  const base::DateTime end = scan_time.value_or(base::DateTime::now_utc());
  const base::DateTime start = end - base::days(lookback_days);
  const std::string key =
      _build_cache_key(namespace_, metric_name, dimensions, stats, period_seconds, start, end);
  if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;

  const Json request = {{"Namespace", namespace_},
                        {"MetricName", metric_name},
                        {"Dimensions", dimensions},
                        {"Statistics", stats}};
  MetricRead read;
  try {
    read.datapoints = fetch_datapoints(*cw_, request, start, end, period_seconds, checks_);
  } catch (const std::exception& e) {
    logger.log_with_exception(base::Level::warning, "Failed to fetch %s/%s for %s", namespace_,
                              metric_name, base::dump_json_line(dimensions));
    read.datapoints = Json::array();
    read.error = e.what();
  }
  return cache_.emplace(key, std::move(read)).first->second;
}

const Json& CloudWatchMetricsCollector::get_metric_statistics(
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
  return average_and_max(get_metric_statistics(
      namespace_, metric_name, dimensions, default_statistics(), 3600, lookback_days, scan_time));
}

std::pair<std::optional<double>, std::optional<double>>
CloudWatchMetricsCollector::get_total_io_ops(const std::string& volume_id, int lookback_days,
                                             const std::optional<base::DateTime>& scan_time) {
  const Json dims = Json::array({{{"Name", "VolumeId"}, {"Value", volume_id}}});
  auto read = get_average_and_max("AWS/EBS", "VolumeReadOps", dims, lookback_days, scan_time);
  auto write = get_average_and_max("AWS/EBS", "VolumeWriteOps", dims, lookback_days, scan_time);
  return {read.average, write.average};
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
