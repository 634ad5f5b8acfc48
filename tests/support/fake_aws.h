// An in-memory AWS for unit tests: a RawSession whose clients answer scripted responses and
// record every call, so rules and readers can be tested without a network.
//
//   auto aws = std::make_shared<fake::FakeAws>();
//   aws->on("ec2", "describe_volumes").in_region("eu-west-1").returns({{"Volumes", ...}});
//   aws->on("ce", "get_cost_and_usage").fails("LimitExceededException").returns(answer);
//   aws->on("s3", "list_buckets").fails("AccessDenied", "Access Denied");
//   providers::aws::SafeSession session(aws);
//   ... run the code under test ...
//   EXPECT_EQ(aws->count("ec2", "describe_volumes"), 1);
//
// Choosing an answer: of the scripts that match a call (service, operation, region when one
// was given, parameters when a matcher was given), the one registered last wins, so a test
// can override a fixture's defaults. A script plays its steps in order and then repeats its
// last step: `.fails(...).returns(x)` is "throttled once, then x forever". A call that no
// script matches throws an AwsError of kind "UnscriptedCall" naming the call, unless
// `answer_unscripted_with({})` set a default answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::fake {

// One call that reached the fake.
struct Call {
  std::string service;
  std::string region;
  std::string operation;  // snake_case, as the code under test called it
  Json params;
};

// An AwsError as the wire layer builds it for a service error: {"Error": {"Code", "Message"}}
// in its response and the usual "An error occurred (CODE) when calling ..." text.
AwsError service_error(const std::string& operation, const std::string& code,
                       const std::string& message = "", const std::string& kind = "ClientError",
                       int http_status = 400);

// "describe_db_instances" -> "DescribeDbInstances": the API name used in error texts.
std::string api_operation_name(const std::string& snake_case);

class FakeAws;

// The scripted behaviour of one operation; built with chained calls on FakeAws::on.
class Script {
 public:
  // Narrowing: only calls in this region / whose parameters contain these members (objects
  // compared member by member, recursively; lists and scalars compared whole).
  Script& in_region(std::string region);
  Script& when(Json params_subset);

  // Steps, played in order; the last one repeats.
  Script& returns(Json response);
  Script& fails(const std::string& code, const std::string& message = "",
                const std::string& kind = "ClientError", int http_status = 400);
  Script& raises(AwsError error);  // any AwsError, e.g. kind "EndpointConnectionError"
  // Pages of a listing: the page is chosen by the request's continuation token (the first
  // input token of the operation's paginator spec), and every page but the last carries
  // the output token that leads to the next, so both paginate() and a hand-written token
  // loop see every page. One step.
  Script& pages(std::vector<Json> pages);

 private:
  friend class FakeAws;
  struct Step {
    std::optional<Json> response;
    std::optional<AwsError> error;
    std::vector<Json> pages;  // a paged listing when not empty
  };
  bool matches(const Call& call) const;

  std::string service_;
  std::string operation_;
  std::optional<std::string> region_;
  std::optional<Json> params_subset_;
  std::vector<Step> steps_;
  std::size_t played_ = 0;
};

class FakeAws : public providers::aws::RawSession {
 public:
  explicit FakeAws(std::optional<std::string> default_region = std::nullopt)
      : default_region_(std::move(default_region)) {}

  // Scripting.
  Script& on(const std::string& service, const std::string& operation);
  // The paginator spec of an operation; without one an operation pages with "NextToken" in
  // the request and the response.
  void paginator(const std::string& service, const std::string& operation,
                 providers::aws::PaginatorSpec spec);
  // Making a client of this service (in this region, when given) throws `error`.
  void fail_client(const std::string& service, AwsError error,
                   std::optional<std::string> region = std::nullopt);
  // The answer to calls no script matches (instead of the UnscriptedCall error).
  void answer_unscripted_with(Json response);
  // The session that with_credentials() returns for this access key identifier.
  void credentials_session(const std::string& access_key_id, std::shared_ptr<FakeAws> session);

  // What happened.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& service, const std::string& operation) const;
  std::size_t count(const std::string& service, const std::string& operation) const;
  // (service, region) of every client made, in order, and the settings each was made with.
  std::vector<std::pair<std::string, std::string>> clients() const;
  std::vector<providers::aws::ClientConfig> client_configs() const;
  void clear_calls();

  // RawSession.
  std::optional<std::string> region_name() const override { return default_region_; }
  std::shared_ptr<providers::aws::AwsClient> create_client(
      const std::string& service_name, const std::optional<std::string>& region_name,
      const providers::aws::ClientConfig& config = {}) override;
  std::shared_ptr<providers::aws::RawSession> with_credentials(
      const std::string& access_key_id, const std::string& secret_access_key,
      const std::string& session_token) override;

  // Used by the fake clients.
  Json answer(const std::string& service, const std::string& region, const std::string& operation,
              const Json& params);
  providers::aws::PaginatorSpec paginator_spec(const std::string& service,
                                               const std::string& operation) const;

 private:
  Json play(Script& script, const Call& call);
  providers::aws::PaginatorSpec spec_locked(const std::string& service,
                                            const std::string& operation) const;

  std::optional<std::string> default_region_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Script>> scripts_;
  std::map<std::pair<std::string, std::string>, providers::aws::PaginatorSpec> paginators_;
  std::vector<std::tuple<std::string, std::optional<std::string>, AwsError>> client_failures_;
  std::optional<Json> unscripted_answer_;
  std::map<std::string, std::shared_ptr<FakeAws>> credential_sessions_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::string>> clients_;
  std::vector<providers::aws::ClientConfig> client_configs_;
};

}  // namespace tallymere::fake
