/*
 * Gives rule tests a scripted AWS account, fixed prices and small builders for the JSON that AWS
 * returns. The constructor prepares the account identity and the price loader; a test then scripts
 * its replies, takes `options` and runs the rule through `scan_by_id`. Apart from the fixture,
 * `ScopedPriceFile` puts prices in a temporary file and points the price environment variable at
 * it for as long as the object lives.
 */
#include "tallymere/rules/testing/rule_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::rules::testing {

// All prices are for us-east-1, and the unit differs by kind: volumes and snapshots are per month,
// the rest per hour.
Json test_price_list() {
  return Json::parse(R"({
    "snapshot_date": "2025-06-01", "currency": "USD",
    "kinds": {
      "ec2_volume": {"per": "month", "prices": {"us-east-1": {"gp2": 0.10, "gp3": 0.08, "io1": 0.125}}},
      "elb": {"per": "hour", "prices": {"us-east-1": {"alb": 0.0252, "nlb": 0.0252, "gateway": 0.0135}}},
      "nat_gateway": {"per": "hour", "prices": {"us-east-1": {"_default": 0.048}}},
      "ebs_snapshot": {"per": "month", "prices": {"us-east-1": {"_default": 0.05}}},
      "eip": {"per": "hour", "prices": {"us-east-1": {"_default": 0.005}}}
    }
  })");
}

// `estimator` is built from `prices`, and members are initialised in declaration order, so
// `prices` has to be declared first in the class.
RuleTest::RuleTest()
    : prices(std::make_shared<const pricing::SnapshotLoader>(
          pricing::SnapshotLoader::from_json(test_price_list()))),
      estimator(0.1, prices) {
  aws->on("sts", "get_caller_identity").returns({{"Account", kAccount}});
}

core::ScanOptions RuleTest::options(bool with_checker, bool with_estimator) const {
  // The options hold plain pointers to the fixture's own checker and estimator, so they must not
  // outlive the fixture. A pointer not asked for keeps its default.
  core::ScanOptions opts;
  opts.scan_time = scan_time;
  if (with_checker) opts.exemption_checker = &checker;
  if (with_estimator) opts.cost_estimator = &estimator;
  return opts;
}

void RuleTest::model_paginators(const std::string& service,
                                std::initializer_list<const char*> operations) {
  // Takes the paging rules from the service model, so that the fake pages by the same token names
  // as the real client.
  const auto& model = providers::aws::wire::service_model(service);
  for (const char* operation : operations)
    aws->paginator(service, operation, model.paginator(operation).value());
}

void RuleTest::page_cost_and_usage() {
  // Written out by hand instead of read from the service model: the token has the same name in the
  // request and in the reply.
  aws->paginator("ce", "get_cost_and_usage",
                 {.input_tokens = {"NextPageToken"},
                  .output_tokens = {"NextPageToken"},
                  .limit_key = std::nullopt,
                  .result_keys = {"ResultsByTime"},
                  .more_results = std::nullopt});
}

void RuleTest::metric(const std::string& metric_name, const Json& dimensions, Json points) {
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"MetricName", metric_name}, {"Dimensions", dimensions}})
      .returns({{"Datapoints", std::move(points)}});
}

void RuleTest::metric_fails(const std::string& metric_name, const Json& dimensions) {
  // Matches on name and dimensions as `metric` does, so one resource's metric can fail while
  // others still answer.
  aws->on("cloudwatch", "get_metric_statistics")
      .when({{"MetricName", metric_name}, {"Dimensions", dimensions}})
      .fails("AccessDenied", "User is not authorized to perform: cloudwatch:GetMetricStatistics");
}

std::size_t RuleTest::metric_reads(const std::string& metric_name) const {
  // Counts reads for all dimensions together; a call without a metric name is not counted.
  std::size_t reads = 0;
  for (const auto& call : aws->calls("cloudwatch", "get_metric_statistics"))
    if (call.params.value("MetricName", "") == metric_name) ++reads;
  return reads;
}

std::map<std::string, core::FindingPtr> RuleTest::scan_by_id(const core::BaseRule& rule,
                                                             const std::string& region,
                                                             const core::ScanOptions& opts) {
  // If a rule reports the same resource twice, the later finding replaces the earlier one, so the
  // map's size counts distinct ids and not findings.
  std::map<std::string, core::FindingPtr> by_id;
  for (auto& f : rule.scan(session, region, "acme", opts)) by_id[f->resource_id] = f;
  return by_id;
}

std::string RuleTest::days_before_scan(double days) const {
  // Converted to whole microseconds so that fractions of a day work: 0.5 becomes 43,200,000,000.
  // Rounding keeps a fraction that binary cannot hold exactly from ending up one microsecond
  // short.
  const auto us = static_cast<std::int64_t>(std::llround(days * 86400e6));
  return (scan_time - base::Duration(us)).isoformat();
}

Json dimension(const std::string& name, const std::string& value) {
  return Json::array({{{"Name", name}, {"Value", value}}});
}

Json datapoints(const std::string& statistic, const std::vector<double>& values) {
  Json points = Json::array();
  // Values run from oldest to newest, one a day, ending a day before this fixed moment: of three
  // values the first is three days back and the last is one. The moment is independent of
  // `scan_time`.
  base::DateTime at = base::DateTime::utc(2026, 1, 22, 10, 30);
  for (std::size_t i = 0; i < values.size(); ++i)
    points.push_back(
        {{"Timestamp", (at - base::days(static_cast<std::int64_t>(values.size() - i))).isoformat()},
         {statistic, values[i]}});
  return points;
}

Json tag_list(const Json& tags) {
  // Turns `{"Owner": "alice"}` into `[{"Key": "Owner", "Value": "alice"}]`, the list form in which
  // AWS returns tags.
  Json list = Json::array();
  for (const auto& [key, value] : tags.items()) list.push_back({{"Key", key}, {"Value", value}});
  return list;
}

ScopedPriceFile::ScopedPriceFile(const Json& prices) {
  // The process id separates test processes that run side by side, and the counter separates
  // objects within one process.
  static std::atomic<int> counter{0};
  path_ = (std::filesystem::temp_directory_path() /
           ("tallymere-rule-prices-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
            ".json"))
              .string();
  // The file is written before the variable is set, so the variable never names a file that does
  // not exist yet. The variable belongs to the whole process, so keep only one of these objects
  // alive at a time.
  write(prices);
  setenv(pricing::PRICE_SNAPSHOT_ENV, path_.c_str(), 1);
}

// Opening the stream empties the old file, and the temporary stream closes at the end of the
// statement, so the new prices are on file when this returns.
void ScopedPriceFile::write(const Json& prices) const { std::ofstream(path_) << prices.dump(); }

ScopedPriceFile::~ScopedPriceFile() {
  // Cleared before the file is removed, so the variable does not point at a deleted file.
  unsetenv(pricing::PRICE_SNAPSHOT_ENV);
  std::filesystem::remove(path_);
}

}  // namespace tallymere::rules::testing
