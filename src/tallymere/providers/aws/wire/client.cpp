/*
 * Pages through AWS list operations and decodes CloudWatch datapoints on top of a client's call().
 * A Paginator carries an operation and its paging definition; paginate() makes a PageRange, whose
 * fetch() sends one request at a time. Before each further request it reads the next tokens from
 * the page it still holds, through token_at and at_path, and writes them into the request
 * parameters. The range keeps a plain pointer to the client, and its iterators one to the range,
 * so both must outlive the loop.
 */
#include "tallymere/providers/aws/wire/client.h"

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"

namespace tallymere::providers::aws {
namespace {

bool is_present_token(const Json* token) {
  // Null and the empty string both count as "no token"; other values, such as the number 0, count
  // as present.
  return token != nullptr && !token->is_null() &&
         !(token->is_string() && token->get<std::string>().empty());
}

// An output token of a paginator definition: a path, or alternatives "A || B" of which the
// first that is present counts (S3 ListObjects: "NextMarker || Contents[-1].Key").
const Json* token_at(const Json& page, const std::string& expression) {
  // Splitting at the single character turns "A || B" into "A ", "" and " B"; the empty middle
  // piece is skipped below.
  for (auto alternative : base::split(expression, '|')) {
    alternative = base::trim(alternative);
    if (alternative.empty()) continue;
    if (const Json* token = at_path(page, alternative); is_present_token(token)) return token;
  }
  return nullptr;
}

// A statistic of a datapoint: absent or null gives none; anything but a number is a TypeError.
std::optional<double> statistic(const Json& point, const char* name) {
  auto it = point.find(name);
  if (it == point.end() || it->is_null()) return std::nullopt;
  if (!it->is_number())
    throw TypeError(std::string("datapoint ") + name + " is no number: " + it->dump());
  return it->get<double>();
}

std::optional<base::DateTime> datapoint_time(const Json& point) {
  auto it = point.find("Timestamp");
  if (it == point.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValueError("datapoint Timestamp is no time: " + it->dump());
  return base::DateTime::parse_iso(it->get_ref<const std::string&>());
}

}  // namespace

MetricDatapoints datapoints_from_answer(const Json& answer) {
  MetricDatapoints points;
  auto list = answer.find("Datapoints");
  if (list == answer.end() || !list->is_array()) return points;
  points.reserve(list->size());
  for (const Json& point : *list) {
    if (!point.is_object()) throw TypeError("a datapoint is no map: " + point.dump());
    // The values are matched to MetricDatapoint's members by position, and the five statistics
    // share one type, so a swapped pair would still compile.
    points.push_back({datapoint_time(point), statistic(point, "SampleCount"),
                      statistic(point, "Average"), statistic(point, "Sum"),
                      statistic(point, "Minimum"), statistic(point, "Maximum")});
  }
  return points;
}

MetricDatapoints AwsClient::get_metric_datapoints(const Json& params) {
  return datapoints_from_answer(call("get_metric_statistics", params));
}

const Json* at_path(const Json& value, std::string_view path) {
  const Json* node = &value;
  for (auto part : base::split(path, '.')) {
    // For "Contents[-1].Key" the first step loses its four-character suffix, looks up "Contents",
    // moves to the last element, and the next step looks up "Key" there.
    const bool last = part.ends_with("[-1]");
    if (last) part.resize(part.size() - 4);
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (last) {
      if (!node->is_array() || node->empty()) return nullptr;
      node = &node->back();
    }
  }
  return node;
}

std::shared_ptr<RawSession> RawSession::with_credentials(const std::string&, const std::string&,
                                                         const std::string&) {
  throw RuntimeError("this AWS session cannot make sessions from credentials");
}

bool AwsClient::can_paginate(std::string_view operation) const {
  // The ValueError of paginator_spec is the "no" answer here; other exceptions pass through.
  try {
    paginator_spec(operation);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

Paginator AwsClient::get_paginator(std::string_view operation) {
  return Paginator(*this, std::string(operation), paginator_spec(operation));
}

PageRange Paginator::paginate(Json params) const {
  return PageRange(*client_, operation_, spec_, std::move(params));
}

void PageTokens::send(const Json& token) {
  if (!sent_.insert(token.dump()).second)
    throw AwsError("PaginationError", "",
                   "Paging " + operation_ +
                       ": the service handed back a page token that was already sent; "
                       "stopping instead of paging forever",
                   operation_);
}

// sent_ is built from the member operation_, since the parameter has been moved from by then. This
// relies on operation_ being declared before sent_ in the class.
PageRange::PageRange(AwsClient& client, std::string operation, PaginatorSpec spec, Json params)
    : client_(&client),
      operation_(std::move(operation)),
      spec_(std::move(spec)),
      params_(std::move(params)),
      sent_(operation_) {
  if (params_.is_null()) params_ = Json::object();
  // PaginationConfig belongs to the paginator, not to the request.
  if (auto it = params_.find("PaginationConfig"); it != params_.end()) {
    // Copied first, because the erase destroys the element that `it` points to.
    Json config = *it;
    params_.erase("PaginationConfig");
    if (config.contains("PageSize") && spec_.limit_key)
      params_[*spec_.limit_key] = config["PageSize"];
    if (config.contains("StartingToken") && !spec_.input_tokens.empty())
      params_[spec_.input_tokens.front()] = config["StartingToken"];
  }
}

PageRange::iterator PageRange::begin() {
  // A later begin() does not start over: it continues with the page loaded last.
  if (!started_ && !fetch()) return end();
  return iterator(this);
}

std::vector<Json> PageRange::all() {
  std::vector<Json> pages;
  for (const Json& page : *this) pages.push_back(page);
  return pages;
}

bool PageRange::fetch() {
  if (done_) return false;
  if (started_) {
    // Next request: the tokens of the last page, unless it was the last one.
    if (spec_.more_results) {
      const Json* more = at_path(page_, *spec_.more_results);
      // A flag that is missing or not a boolean also ends the paging.
      if (more == nullptr || !more->is_boolean() || !more->get<bool>()) {
        done_ = true;
        return false;
      }
    }
    bool any = false;
    for (std::size_t i = 0; i < spec_.output_tokens.size() && i < spec_.input_tokens.size(); ++i) {
      const Json* token = token_at(page_, spec_.output_tokens[i]);
      const std::string& input = spec_.input_tokens[i];
      if (is_present_token(token)) {
        params_[input] = *token;
        any = true;
      } else {
        // A token the page no longer gives is removed, or the value of the previous request would
        // be sent again.
        params_.erase(input);
      }
    }
    if (!any) {
      done_ = true;
      return false;
    }
  }
  // The tokens of this request, all together (the first request may carry a starting one).
  Json tokens = Json::array();
  // Missing tokens are recorded as null, so each keeps its position and ["k", null] differs from
  // [null, "k"]. A first request without a token records [null].
  for (const auto& input : spec_.input_tokens) {
    auto it = params_.find(input);
    tokens.push_back(it == params_.end() ? Json() : *it);
  }
  // Checked before the call, so a repeated token costs no further request.
  sent_.send(tokens);
  started_ = true;
  page_ = client_->call(operation_, params_);
  return true;
}

}  // namespace tallymere::providers::aws
