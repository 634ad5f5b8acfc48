// The face of the AWS layer that the rest of tallymere sees: service clients, paginators and
// raw sessions. The wire layer implements them over HTTP; tests may implement them in memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"

namespace tallymere::providers::aws {

// The member at a dotted path of a paginator definition ("a.b"; a step may end in "[-1]",
// the last element of a list) in a request or response; null when any step is missing.
const Json* at_path(const Json& value, std::string_view path);

// How one operation pages (from the service's paginator definitions).
struct PaginatorSpec {
  std::vector<std::string> input_tokens;    // request members that carry the token(s)
  std::vector<std::string> output_tokens;   // response paths ("NextToken", "a.b") that give them
  std::optional<std::string> limit_key;     // request member for the page size, if any
  std::vector<std::string> result_keys;     // response members that hold the listed items
  std::optional<std::string> more_results;  // response flag that says more pages follow
};

class AwsClient;

// One datapoint of a CloudWatch GetMetricStatistics answer, decoded once: its time and the
// statistics it carries, each absent when the answer holds none.
struct MetricDatapoint {
  std::optional<base::DateTime> timestamp{};
  std::optional<double> sample_count{}, average{}, sum{}, minimum{}, maximum{};
  bool operator==(const MetricDatapoint&) const = default;
};
using MetricDatapoints = std::vector<MetricDatapoint>;

// The datapoints of a GetMetricStatistics answer given as JSON, in the answer's order: none
// when it holds no "Datapoints" list. A "Timestamp" that is absent or null gives none; ISO-8601
// text is read as DateTime::parse_iso reads it; a statistic that is absent or null gives none.
// Anything else (a datapoint that is no map, a time or statistic of another kind) is a
// ValueError or TypeError naming it.
MetricDatapoints datapoints_from_answer(const Json& answer);

// The page tokens one paging loop has sent. A service that hands back a token it was sent
// before (A, B, A, ...) would be paged forever: the paginators and every loop of tallymere's
// own over a next token record each token here before they send it.
class PageTokens {
 public:
  explicit PageTokens(std::string operation) : operation_(std::move(operation)) {}
  // Records the token (or the tokens, as one value) of the next request. Throws AwsError of
  // kind "PaginationError" naming the operation when they were sent before.
  void send(const Json& token);

 private:
  std::string operation_;
  std::unordered_set<std::string> sent_;
};

// Yields the pages of one operation in order, fetching each only when the loop reaches it,
// so a caller that stops early makes no further call.
class PageRange {
 public:
  class iterator {
   public:
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(PageRange* range) : range_(range) {}
    const Json& operator*() const { return range_->page_; }
    const Json* operator->() const { return &range_->page_; }
    iterator& operator++() {
      if (!range_->fetch()) range_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return range_ == other.range_; }

   private:
    PageRange* range_ = nullptr;
  };

  PageRange(AwsClient& client, std::string operation, PaginatorSpec spec, Json params);
  iterator begin();
  iterator end() { return {}; }
  // Every page, fetched now.
  std::vector<Json> all();

 private:
  bool fetch();  // loads the next page into page_; false when there is none

  AwsClient* client_;
  std::string operation_;
  PaginatorSpec spec_;
  Json params_;
  Json page_;
  PageTokens sent_;
  bool started_ = false;
  bool done_ = false;
};

class Paginator {
 public:
  Paginator(AwsClient& client, std::string operation, PaginatorSpec spec)
      : client_(&client), operation_(std::move(operation)), spec_(std::move(spec)) {}
  // The pages of the operation for these request parameters; a "PaginationConfig" member
  // with "PageSize" and "StartingToken" is honoured as the AWS SDKs do.
  PageRange paginate(Json params = Json::object()) const;
  const PaginatorSpec& spec() const { return spec_; }

 private:
  AwsClient* client_;
  std::string operation_;
  PaginatorSpec spec_;
};

// One service client in one region. A client is used by one thread at a time.
class AwsClient {
 public:
  virtual ~AwsClient() = default;

  // The SDK client name ("ec2", "s3", "ce") and the region the client signs for.
  virtual const std::string& service_name() const = 0;
  virtual const std::string& region_name() const = 0;

  // Calls an operation by its snake_case name ("describe_volumes") with the AWS request
  // members as a JSON object, and returns the response shaped as the AWS API documents it.
  // Throws AwsError. An unknown operation fails before any request.
  virtual Json call(std::string_view operation, const Json& params = Json::object()) = 0;

  // CloudWatch GetMetricStatistics with these request members: the answer's datapoints in the
  // service's order, decoded without building the answer as JSON where the client can (an
  // answer of thousands of datapoints costs more as JSON than it takes to read). Throws as
  // call does; the default reads call's answer with datapoints_from_answer.
  virtual MetricDatapoints get_metric_datapoints(const Json& params);

  // True when the service's model defines this operation.
  virtual bool has_operation(std::string_view operation) const = 0;

  // The paginator definition of an operation; throws ValueError when it cannot be paged.
  virtual PaginatorSpec paginator_spec(std::string_view operation) const = 0;
  bool can_paginate(std::string_view operation) const;
  Paginator get_paginator(std::string_view operation);

  // A pre-signed URL for the operation (S3 "get_object"), valid for `expires_in` seconds.
  virtual std::string generate_presigned_url(std::string_view operation, const Json& params,
                                             int expires_in = 3600) = 0;
};

// Settings for one client beyond service and region.
struct ClientConfig {
  std::optional<std::string> endpoint_url;       // overrides the resolved endpoint
  std::optional<std::string> signature_version;  // "s3v4" / "v4"
  std::optional<std::string> addressing_style;   // S3: "virtual", "path" or "auto"
  // S3 in us-east-1: the regional endpoint s3.us-east-1.amazonaws.com instead of the legacy
  // global s3.amazonaws.com (both serve us-east-1 buckets).
  bool s3_us_east_1_regional = false;
};

// A raw session: credentials, a default region and the means to build clients. The wire
// layer's implementation speaks HTTP; tests can provide sessions of their own.
class RawSession {
 public:
  virtual ~RawSession() = default;
  // The configured default region, if any.
  virtual std::optional<std::string> region_name() const = 0;
  // A new client for the service in the region (the default region, else "us-east-1",
  // when none is given). Throws AwsError ("UnknownServiceError", "NoRegionError", ...).
  virtual std::shared_ptr<AwsClient> create_client(const std::string& service_name,
                                                   const std::optional<std::string>& region_name,
                                                   const ClientConfig& config = {}) = 0;
  // A new raw session that signs with these (temporary) credentials, keeps this session's
  // endpoint settings and has no default region (member-account sessions of an
  // organisation scan). Sessions that cannot do this throw RuntimeError.
  virtual std::shared_ptr<RawSession> with_credentials(const std::string& access_key_id,
                                                       const std::string& secret_access_key,
                                                       const std::string& session_token);
};

}  // namespace tallymere::providers::aws
