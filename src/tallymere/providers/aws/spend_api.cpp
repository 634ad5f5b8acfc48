/*
 * Asks Cost Explorer about savings plans, reservations and total spend, and reduces the answers to
 * rounded rows and totals. Each query goes through cached, which on a miss has fetch_pages collect
 * the pages, each requested by _call_with_retry, and then hands them to the query's own parser.
 * Throttling is retried with growing pauses. A denied request becomes an empty result, and the
 * error travels beside it from denial_of_request_ into the cache entry and last_denial_, so that
 * "nothing found" and "not permitted" can be told apart.
 */
#include "tallymere/providers/aws/spend_api.h"

#include <openssl/evp.h>

#include <cmath>

#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"

namespace tallymere::providers::aws {
namespace {

const base::Logger logger("tallymere.providers.aws.spend_api");

constexpr double kDaysPerMonth = 30.44;

// Gives two lower-case hex digits per byte, high half first, so 32 characters for MD5. It only
// shortens cache keys here.
std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

// Absent, null and "not an object" all read as an empty object, so lookups can be chained without
// checks. The result is a reference into map or to the shared empty object, so map has to outlive
// it.
const Json& member(const Json& map, const char* key) {
  static const Json empty = Json::object();
  if (!map.is_object()) return empty;
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? empty : *it;
}

// A numeric member: numbers as they are, decimal text parsed, absent (or null) 0. Amounts
// are text in Cost Explorer answers: "NaN" or "1e999" is no amount.
double number(const Json& map, const char* key) {
  if (!map.is_object()) return 0.0;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0.0;
  auto value = base::as_real(*it);
  // A boolean is refused even if it would convert to a number. Throwing keeps a malformed amount
  // from passing as zero spend.
  if (!value || !std::isfinite(*value) || it->is_boolean())
    throw ValueError(std::string("Cost Explorer member \"") + key +
                     "\" is not a number: " + it->dump());
  return *value;
}

// A text member, "unknown" when absent.
std::string text_or_unknown(const Json& map, const char* key) {
  // A value of another type also gives "unknown"; an empty string is text and is kept.
  const Json& value = member(map, key);
  return value.is_string() ? value.get<std::string>() : "unknown";
}

bool is_access_denied(const AwsError& error) {
  // When the response has no error code, this compares an empty object with text, which is simply
  // unequal.
  const Json& code = member(member(error.response(), "Error"), "Code");
  return code == "AccessDeniedException" || code == "AccessDenied";
}

bool is_throttled(const AwsError& error) {
  return error.kind() == "LimitExceededException" || error.code() == "LimitExceededException";
}

// Items of every page under `key`, in order.
Json items(const std::vector<Json>& pages, const char* key) {
  Json out = Json::array();
  // A page without the key adds nothing, because member then yields an empty object to loop over.
  for (const Json& page : pages)
    for (const Json& item : member(page, key)) out.push_back(item);
  return out;
}

Json time_period(const std::string& start, const std::string& end) {
  return {{"Start", start}, {"End", end}};
}

Json savings_plan_row(const Json& detail) {
  const Json& attributes = member(detail, "Attributes");
  const Json& utilization = member(detail, "Utilization");
  double commitment = number(member(detail, "AmortizedCommitment"), "TotalAmortizedCommitment");
  double total_commitment = number(utilization, "TotalCommitment");
  double percent = number(utilization, "UtilizationPercentage");
  // The percentage runs from 0 to 100: 80 percent of a total commitment of 50 is 40 used, and an
  // amortized commitment of 55 leaves 15 unused.
  double used = percent / 100.0 * total_commitment;
  double unused = commitment - used;
  // The two commitments come from different members of the answer, so the used part can exceed the
  // amortized one; the difference is then reported as 0, not as a negative amount.
  if (!(unused > 0)) unused = 0.0;
  // AWS puts the ARN at the top of each detail; older answers in the attributes.
  const Json& arn = member(detail, "SavingsPlanArn");
  return {{"plan_arn", arn.is_string() ? arn.get<std::string>()
                                       : text_or_unknown(attributes, "SavingsPlanArn")},
          {"plan_type", text_or_unknown(attributes, "SavingsPlansType")},
          {"commitment_usd", base::round_to(commitment, 2)},
          {"used_usd", base::round_to(used, 2)},
          {"unused_usd", base::round_to(unused, 2)},
          {"utilization_pct", base::round_to(percent, 1)}};
}

Json reservation_row(const Json& group, double period_days) {
  const Json& attributes = member(group, "Attributes");
  const Json& utilization = member(group, "Utilization");
  double purchased = number(utilization, "PurchasedHours");
  // The choice depends on the member being present, not on its value: a TotalActualHours of 0 is
  // used as it is, and UsedHours is read only when the other is absent. The fee below follows the
  // same rule.
  double used = utilization.contains("TotalActualHours") ? number(utilization, "TotalActualHours")
                                                         : number(utilization, "UsedHours");
  double unused = number(utilization, "UnusedHours");
  double percent = number(utilization, "UtilizationPercentage");
  double fee = utilization.contains("TotalAmortizedFee")
                   ? number(utilization, "TotalAmortizedFee")
                   : number(utilization, "AmortizedRecurringFee") +
                         number(utilization, "AmortizedUpfrontFee");
  // With no purchased hours there is no rate to derive, so the waste comes out as 0 instead of
  // dividing by zero.
  double hourly_rate = purchased > 0 ? fee / purchased : 0.0;
  double waste = unused * hourly_rate;
  // Scales the waste of the window to a month. A fee of 73 for 730 hours is 0.10 an hour; 100
  // unused hours waste 10, and over a 10-day window that becomes 10 / 10 * 30.44 = 30.44. A window
  // of zero or negative length leaves the amount unscaled.
  if (period_days > 0) waste = waste / period_days * kDaysPerMonth;
  const Json& value = member(group, "Value");
  return {{"reservation_id", value.is_string() ? value.get<std::string>()
                                               : text_or_unknown(attributes, "reservationId")},
          {"service", text_or_unknown(attributes, "service")},
          {"instance_type", text_or_unknown(attributes, "instanceType")},
          {"region", text_or_unknown(attributes, "region")},
          {"purchased_hours", base::round_to(purchased, 1)},
          {"used_hours", base::round_to(used, 1)},
          {"unused_hours", base::round_to(unused, 1)},
          {"utilization_pct", base::round_to(percent, 1)},
          {"monthly_waste_usd", base::round_to(waste, 2)}};
}

}  // namespace

CostExplorerClient::CostExplorerClient(const SafeSession& session, const std::string& region)
    : client_(session.client("ce", region)) {}

std::pair<std::string, std::string> CostExplorerClient::make_date_range(double lookback_days) {
  // Has to precede the cast below, since converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(lookback_days)) throw ValueError("lookback_days must be a finite number");
  const base::DateTime today = base::DateTime::now_utc().start_of_day();
  // Fractions are dropped toward zero, so 7.9 looks back 7 days and 0.5 gives a range that starts
  // and ends today.
  const auto back = base::days(static_cast<std::int64_t>(std::trunc(lookback_days)));
  return {(today - back).date_text(), today.date_text()};
}

double CostExplorerClient::window_days(const std::string& start_date,
                                       const std::string& end_date) {
  // Dates a week apart give 7.0. An end before the start gives a negative count, which
  // reservation_row treats as no scaling.
  return base::total_seconds(base::DateTime::parse_iso(end_date) -
                             base::DateTime::parse_iso(start_date)) /
         86400.0;
}

std::string CostExplorerClient::_cache_key(const std::string& method, const Json& values) {
  Json key = values;
  // Keeps queries with equal dates apart. It overwrites any "method" entry in values, so callers
  // must not use that name for their own.
  key["method"] = method;
  base::JsonStyle style;
  // Sorted keys make the text, and so the hash, independent of the order in which the values were
  // added.
  style.sort_keys = true;
  style.ensure_ascii = true;
  style.item_separator = ", ";
  return md5_hex(base::dump_json(key, style));
}

Json CostExplorerClient::_call_with_retry(const std::string& method_name, const Json& params) {
  // Fails before any request is sent, so a mistyped name is not confused with a service error.
  if (!client_->has_operation(method_name))
    throw ValueError("Cost Explorer has no operation " + method_name);
  for (int attempt = 1;; ++attempt) {
    try {
      return client_->call(method_name, params);
    } catch (const AwsError& error) {
      if (is_throttled(error)) {
        // The limit counts attempts, the first included: with a limit of 3 there are three calls
        // and two pauses, and the third throttling error goes to the caller.
        if (attempt >= _MAX_RETRIES) {
          logger.error("CE call %s failed after %d retries", method_name, _MAX_RETRIES);
          throw;
        }
        // Doubles each time: the base delay after the first attempt, twice that after the second,
        // four times after the third.
        double pause = _BASE_DELAY_S * std::pow(2.0, attempt - 1);
        logger.warning("CE throttled on %s (attempt %d/%d), retrying in %.1fs", method_name,
                       attempt, _MAX_RETRIES, pause);
        base::sleep_seconds(pause);
        continue;
      }
      // Errors that are neither throttling nor a denial are not retried and leave as they came.
      if (!is_access_denied(error)) throw;
      logger.warning(
          "CE access denied for %s \xe2\x80\x94 commitment rules require ce:Get* permissions. "
          "Returning empty results.",
          method_name);
      // Lets fetch_pages tell this empty object from a genuine empty answer.
      denial_of_request_ = error;
      return Json::object();
    }
  }
}

std::vector<Json> CostExplorerClient::fetch_pages(const std::string& operation, Json params,
                                                  const std::string& token) {
  std::vector<Json> pages;
  // Every request is billed: a service that hands back a token it was sent before would be
  // paged forever.
  PageTokens sent(operation);
  // Clears what an earlier query left behind; otherwise an empty page in this one would be read as
  // a denial.
  denial_of_request_.reset();
  while (true) {
    Json page = _call_with_retry(operation, params);
    // A denial on a later page also discards the pages already fetched, so a partial sum is never
    // passed off as the whole.
    if (page.empty() && denial_of_request_) return {};
    const Json& next = member(page, token.c_str());
    pages.push_back(std::move(page));
    // A missing, null or empty token marks the last page. Its name is a parameter because the
    // operations differ: some use NextToken, others NextPageToken.
    if (!next.is_string() || next.get<std::string>().empty()) return pages;
    sent.send(next);
    params[token] = next;
  }
}

template <typename Parse>
Json CostExplorerClient::cached(const std::string& tag, const Json& values,
                                const std::string& operation, const Json& params,
                                const std::string& token, const Json& empty, Parse parse) {
  // The key is built from tag and values, not from params, so whatever changes the request must
  // appear in values too.
  const std::string key = _cache_key(tag, values);
  if (auto hit = cache_.find(key); hit != cache_.end()) {
    // Restores the denial that belongs to this result, so a hit leaves the same state behind as
    // the original request did.
    last_denial_ = hit->second.denial;
    return hit->second.result;
  }
  std::vector<Json> pages = fetch_pages(operation, params, token);
  // The page list is empty only after a denial, since a successful fetch holds at least one page.
  // Denied results are cached as well and not asked for again, whereas an exception leaves before
  // anything is stored.
  Answer answer{pages.empty() ? empty : parse(pages), denial_of_request_};
  last_denial_ = answer.denial;
  return cache_.emplace(key, std::move(answer)).first->second.result;
}

Json CostExplorerClient::get_savings_plan_utilization(const std::string& start_date,
                                                      const std::string& end_date) {
  return cached("sp_utilization", {{"start", start_date}, {"end", end_date}},
                "get_savings_plans_utilization_details",
                {{"TimePeriod", time_period(start_date, end_date)}}, "NextToken", Json::array(),
                [](const std::vector<Json>& pages) {
                  Json rows = Json::array();
                  for (const Json& detail : items(pages, "SavingsPlansUtilizationDetails"))
                    rows.push_back(savings_plan_row(detail));
                  return rows;
                });
}

Json CostExplorerClient::get_reservation_utilization(const std::string& start_date,
                                                     const std::string& end_date,
                                                     const std::optional<std::string>& service) {
  // Grouped per reservation; the service refuses a granularity together with a grouping.
  Json params = {{"TimePeriod", time_period(start_date, end_date)},
                 {"GroupBy", {{{"Type", "DIMENSION"}, {"Key", "SUBSCRIPTION_ID"}}}}};
  if (service && !service->empty())
    params["Filter"] = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", {*service}}}}};
  // The service is part of the key because it changes the filter; null stands for a query without
  // one.
  Json values = {{"start", start_date}, {"end", end_date}, {"service", nullptr}};
  if (service) values["service"] = *service;
  return cached("ri_utilization", values, "get_reservation_utilization", params, "NextPageToken",
                Json::array(), [&](const std::vector<Json>& pages) {
                  // Uses the requested window, not the periods in the answer, as the basis for the
                  // monthly figure. Capturing by reference works because cached runs the parser
                  // before it returns.
                  const double period_days = window_days(start_date, end_date);
                  Json rows = Json::array();
                  for (const Json& period : items(pages, "UtilizationsByTime"))
                    for (const Json& group : member(period, "Groups"))
                      rows.push_back(reservation_row(group, period_days));
                  return rows;
                });
}

Json CostExplorerClient::get_savings_plan_coverage(const std::string& start_date,
                                                   const std::string& end_date) {
  // Has the same fields as a parsed answer, so callers can read a denied result without a special
  // case.
  const Json empty = {{"total_spend_usd", 0.0},
                      {"covered_spend_usd", 0.0},
                      {"uncovered_spend_usd", 0.0},
                      {"coverage_pct", 0.0}};
  return cached("sp_coverage", {{"start", start_date}, {"end", end_date}},
                "get_savings_plans_coverage",
                {{"TimePeriod", time_period(start_date, end_date)}, {"Granularity", "MONTHLY"}},
                "NextToken", empty, [](const std::vector<Json>& pages) {
                  double total = 0.0, covered = 0.0;
                  for (const Json& element : items(pages, "SavingsPlansCoverages")) {
                    const Json& coverage = member(element, "Coverage");
                    total += number(coverage, "TotalCost");
                    covered += number(coverage, "SpendCoveredBySavingsPlans");
                  }
                  // The share is taken from the sums, so months weigh by their spend: 50 of 100
                  // and 60 of 300 give 110 / 400 = 27.5 percent, not the 35 that averaging the two
                  // shares would give.
                  double percent = total > 0 ? covered / total * 100.0 : 0.0;
                  return Json{{"total_spend_usd", base::round_to(total, 2)},
                              {"covered_spend_usd", base::round_to(covered, 2)},
                              {"uncovered_spend_usd", base::round_to(total - covered, 2)},
                              {"coverage_pct", base::round_to(percent, 1)}};
                });
}

// Adds up the cost of all buckets in the range and does not scale it to one month. A denied
// request yields 0.0, with the error left in last_denial_.
double CostExplorerClient::get_total_monthly_spend(const std::string& start_date,
                                                   const std::string& end_date) {
  Json total =
      cached("total_spend", {{"start", start_date}, {"end", end_date}}, "get_cost_and_usage",
             {{"TimePeriod", time_period(start_date, end_date)},
              {"Granularity", "MONTHLY"},
              {"Metrics", {"UnblendedCost"}}},
             "NextPageToken", 0.0, [](const std::vector<Json>& pages) {
               double sum = 0.0;
               for (const Json& bucket : items(pages, "ResultsByTime"))
                 sum += number(member(member(bucket, "Total"), "UnblendedCost"), "Amount");
               // Rounded once after adding, so rounding errors of single buckets do not pile up.
               return Json(base::round_to(sum, 2));
             });
  return total.get<double>();
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
