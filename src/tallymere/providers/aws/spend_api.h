// CostExplorerClient: the read-only Cost Explorer reader of the commitment rules and the
// host's spend figure, with a per-instance cache, throttling retries and denied-is-empty.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::providers::aws {

class CostExplorerClient {
 public:
  static constexpr int _MAX_RETRIES = 3;        // attempts per request, the first included
  static constexpr double _BASE_DELAY_S = 1.0;  // first pause; doubles after each attempt

  // Makes the "ce" client in `region` (the AWS layer routes it to the global endpoint).
  explicit CostExplorerClient(const SafeSession& session, const std::string& region = "us-east-1");

  // (start, end) as YYYY-MM-DD: end is today's UTC date, start `lookback_days` calendar
  // days before it (a real is cut toward zero; no bound applies).
  static std::pair<std::string, std::string> make_date_range(double lookback_days = 30);
  // Days from start to end of a range of make_date_range (the service excludes the end day).
  static double window_days(const std::string& start_date, const std::string& end_date);

  // Rows {plan_arn, plan_type, commitment_usd, used_usd, unused_usd, utilization_pct}.
  Json get_savings_plan_utilization(const std::string& start_date, const std::string& end_date);
  // Rows {reservation_id, service, instance_type, region, purchased_hours, used_hours,
  // unused_hours, utilization_pct, monthly_waste_usd}, one per reservation; the waste of the
  // period is scaled to a 30.44-day month.
  Json get_reservation_utilization(const std::string& start_date, const std::string& end_date,
                                   const std::optional<std::string>& service = std::nullopt);
  // {total_spend_usd, covered_spend_usd, uncovered_spend_usd, coverage_pct}.
  Json get_savings_plan_coverage(const std::string& start_date, const std::string& end_date);
  // Unblended cost of the whole range, rounded to cents.
  double get_total_monthly_spend(const std::string& start_date, const std::string& end_date);

  // The access denial behind the last reader answer, when it was the empty answer of a
  // denied request (also when it came from the cache); rules that must surface denials
  // rethrow it.
  const std::optional<AwsError>& denied_error() const { return last_denial_; }

  // The cache key: MD5 hex of the sorted, ASCII-only JSON of the reader's tag and values.
  static std::string _cache_key(const std::string& method, const Json& values);

  // One request with up to _MAX_RETRIES attempts against throttling; a denied request
  // answers an empty map (and records the denial). Other errors leave at once.
  Json _call_with_retry(const std::string& method_name, const Json& params);

 private:
  struct Answer {
    Json result;
    std::optional<AwsError> denial;
  };
  // Every page of a listing, following `token` to the end; empty when denied.
  std::vector<Json> fetch_pages(const std::string& operation, Json params,
                                const std::string& token);
  template <typename Parse>
  Json cached(const std::string& tag, const Json& values, const std::string& operation,
              const Json& params, const std::string& token, const Json& empty, Parse parse);

  std::shared_ptr<AwsClient> client_;
  std::unordered_map<std::string, Answer> cache_;
  std::optional<AwsError> denial_of_request_;
  std::optional<AwsError> last_denial_;
};

}  // namespace tallymere::providers::aws
