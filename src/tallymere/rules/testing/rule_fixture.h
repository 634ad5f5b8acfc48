// What the tests of every rule family share: a scripted AWS account, a fixed scan time, a
// checker, a small price list with an estimator, and CloudWatch answers per metric.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "fake_aws.h"
#include "tallymere/base/log.h"
#include "tallymere/core/rule_core.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::rules::testing {

inline constexpr const char* kAccount = "111122223333";

// us-east-1 prices of the kinds the rules read; no other region is priced.
Json test_price_list();

// Points the snapshot loaders of rule modules at a file of prices for one scope.
class ScopedPriceFile {
 public:
  explicit ScopedPriceFile(const Json& prices);
  ~ScopedPriceFile();
  ScopedPriceFile(const ScopedPriceFile&) = delete;
  ScopedPriceFile& operator=(const ScopedPriceFile&) = delete;
  // Replaces the file's prices (loaders read them when next created).
  void write(const Json& prices) const;

 private:
  std::string path_;
};

class RuleTest : public ::testing::Test {
 protected:
  RuleTest();

  // Options as the scan loop passes them; without a checker or an estimator on request.
  core::ScanOptions options(bool with_checker = true, bool with_estimator = true) const;

  // The fake pages these operations of the service as the AWS service model says (its
  // tokens, page size and "more results" flag) instead of with "NextToken".
  void model_paginators(const std::string& service, std::initializer_list<const char*> operations);
  // The fake pages Cost Explorer GetCostAndUsage by "NextPageToken" through its
  // "ResultsByTime", as AWS does; the service model names no paginator for it.
  void page_cost_and_usage();

  // CloudWatch answers `datapoints` for the metric with exactly these dimensions.
  void metric(const std::string& metric_name, const Json& dimensions, Json datapoints);
  // CloudWatch refuses the read of the metric with these dimensions.
  void metric_fails(const std::string& metric_name, const Json& dimensions);
  // Number of GetMetricStatistics calls for the metric.
  std::size_t metric_reads(const std::string& metric_name) const;

  // The rule's findings in the region for tenant "acme", by resource id.
  std::map<std::string, core::FindingPtr> scan_by_id(const core::BaseRule& rule,
                                                     const std::string& region,
                                                     const core::ScanOptions& opts);

  // The scan time `days` days earlier (fractions kept to the microsecond), as ISO text.
  std::string days_before_scan(double days) const;

  // True when a warning holds `text`.
  bool warned(const std::string& text) const { return log.contains(base::Level::warning, text); }

  ScopedPriceFile price_file{test_price_list()};  // what the rule modules' loaders read
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  providers::aws::SafeSession session{aws};
  base::DateTime scan_time = base::DateTime::utc(2026, 1, 22, 10, 30);
  exemptions::ExemptionChecker checker;
  std::shared_ptr<const pricing::SnapshotLoader> prices;
  pricing::CostEstimator estimator;
  base::LogCapture log;
};

// [{"Name": name, "Value": value}]
Json dimension(const std::string& name, const std::string& value);
// One datapoint per value of the statistic, a day apart, ending at the scan time.
Json datapoints(const std::string& statistic, const std::vector<double>& values);
// An AWS tag list from a map of tags.
Json tag_list(const Json& tags);

}  // namespace tallymere::rules::testing
