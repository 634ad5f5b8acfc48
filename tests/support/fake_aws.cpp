/*
 * Answers AWS calls from scripts held in memory and records them. `create_client` notes the
 * service, region and settings and returns a client that refers back to the session; the client
 * passes each call to `answer`, which logs it, looks for a matching script and lets `play` produce
 * the response or throw. One mutex guards the session's scripts and records. The chained `Script`
 * methods take no lock, so a script should be complete before other threads make calls.
 */
#include "fake_aws.h"

#include <cctype>

namespace tallymere::fake {
namespace {

using providers::aws::AwsClient;
using providers::aws::PaginatorSpec;

// True when every member of `subset` is in `value` with an equal value (objects recursively).
bool contains_members(const Json& value, const Json& subset) {
  // With the subset {"A": {"B": 1}}, the value {"A": {"B": 1, "C": 2}} passes, because extra
  // members are ignored at each level. An empty object accepts any object but no list or scalar.
  if (!subset.is_object()) return value == subset;
  if (!value.is_object()) return false;
  for (const auto& [key, expected] : subset.items()) {
    auto it = value.find(key);
    if (it == value.end() || !contains_members(*it, expected)) return false;
  }
  return true;
}

// Holds only its service and region; scripts and their progress live in the session, so two
// clients of one session advance the same script.
class FakeClient : public AwsClient {
 public:
  FakeClient(FakeAws& aws, std::string service, std::string region)
      : aws_(aws), service_(std::move(service)), region_(std::move(region)) {}

  const std::string& service_name() const override { return service_; }
  const std::string& region_name() const override { return region_; }
  Json call(std::string_view operation, const Json& params) override {
    // Null parameters become an empty object, so matching and the recorded call see the same shape
    // as for a call with no members.
    return aws_.answer(service_, region_, std::string(operation),
                       params.is_null() ? Json::object() : params);
  }
  // Says yes to any name, so a misspelt operation shows up only when it is called.
  bool has_operation(std::string_view) const override { return true; }
  PaginatorSpec paginator_spec(std::string_view operation) const override {
    return aws_.paginator_spec(service_, std::string(operation));
  }
  std::string generate_presigned_url(std::string_view operation, const Json& params,
                                     int expires_in) override {
    // Signing is logged as its own operation, such as "generate_presigned_url:get_object", with
    // the expiry among the parameters. The scripted answer is discarded, but its error is thrown;
    // without a matching script or a default answer, this throws "UnscriptedCall".
    Json recorded = params;
    recorded["ExpiresIn"] = expires_in;
    aws_.answer(service_, region_, "generate_presigned_url:" + std::string(operation), recorded);
    return "https://" + service_ + "." + region_ + ".fake.invalid/" + std::string(operation) +
           "?X-Amz-Expires=" + std::to_string(expires_in);
  }

 private:
  FakeAws& aws_;  // the session outlives its clients in every test
  std::string service_;
  std::string region_;
};

}  // namespace

std::string api_operation_name(const std::string& snake_case) {
  std::string out;
  bool upper = true;
  for (char c : snake_case) {
    if (c == '_') {
      upper = true;
    } else {
      // `toupper` is undefined for negative values, hence the cast to unsigned char first.
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

AwsError service_error(const std::string& operation, const std::string& code,
                       const std::string& message, const std::string& kind, int http_status) {
  Json response = {{"Error", {{"Code", code}, {"Message", message}}},
                   {"ResponseMetadata", {{"HTTPStatusCode", http_status}}}};
  return AwsError(kind, code, message, api_operation_name(operation), http_status, response);
}

Script& Script::in_region(std::string region) {
  region_ = std::move(region);
  return *this;
}

Script& Script::when(Json params_subset) {
  params_subset_ = std::move(params_subset);
  return *this;
}

Script& Script::returns(Json response) {
  // A step is filled in one of its three parts: response, error or pages. `play` tells them apart
  // by which one is set.
  steps_.push_back({std::move(response), std::nullopt, {}});
  return *this;
}

Script& Script::fails(const std::string& code, const std::string& message, const std::string& kind,
                      int http_status) {
  // The error text names `operation_`, which `FakeAws::on` sets before it hands the script out.
  return raises(service_error(operation_, code, message, kind, http_status));
}

Script& Script::raises(AwsError error) {
  steps_.push_back({std::nullopt, std::move(error), {}});
  return *this;
}

Script& Script::pages(std::vector<Json> pages) {
  // An empty list becomes one empty page; otherwise `play` would find no page 0 and throw.
  if (pages.empty()) pages.push_back(Json::object());
  steps_.push_back({std::nullopt, std::nullopt, std::move(pages)});
  return *this;
}

bool Script::matches(const Call& call) const {
  if (call.service != service_ || call.operation != operation_) return false;
  if (region_ && *region_ != call.region) return false;
  return !params_subset_ || contains_members(call.params, *params_subset_);
}

Script& FakeAws::on(const std::string& service, const std::string& operation) {
  std::lock_guard lock(mutex_);
  // Each script is allocated on its own so the reference returned here stays valid when later
  // calls make the vector grow.
  auto script = std::make_unique<Script>();
  script->service_ = service;
  script->operation_ = operation;
  scripts_.push_back(std::move(script));
  return *scripts_.back();
}

void FakeAws::paginator(const std::string& service, const std::string& operation,
                        PaginatorSpec spec) {
  std::lock_guard lock(mutex_);
  paginators_[{service, operation}] = std::move(spec);
}

void FakeAws::fail_client(const std::string& service, AwsError error,
                          std::optional<std::string> region) {
  std::lock_guard lock(mutex_);
  client_failures_.emplace_back(service, std::move(region), std::move(error));
}

void FakeAws::answer_unscripted_with(Json response) {
  std::lock_guard lock(mutex_);
  unscripted_answer_ = std::move(response);
}

void FakeAws::credentials_session(const std::string& access_key_id,
                                  std::shared_ptr<FakeAws> session) {
  std::lock_guard lock(mutex_);
  credential_sessions_[access_key_id] = std::move(session);
}

std::vector<Call> FakeAws::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> FakeAws::calls(const std::string& service, const std::string& operation) const {
  std::vector<Call> out;
  // `calls()` takes the lock and returns a copy, so this must not lock as well: the mutex is not
  // recursive. Moving entries out touches only that copy.
  for (auto& call : calls())
    if (call.service == service && call.operation == operation) out.push_back(std::move(call));
  return out;
}

std::size_t FakeAws::count(const std::string& service, const std::string& operation) const {
  return calls(service, operation).size();
}

std::vector<std::pair<std::string, std::string>> FakeAws::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

std::vector<providers::aws::ClientConfig> FakeAws::client_configs() const {
  std::lock_guard lock(mutex_);
  return client_configs_;
}

// Scripts keep their position: one that has already played its failure does not fail again after
// this.
void FakeAws::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  clients_.clear();
  client_configs_.clear();
}

std::shared_ptr<AwsClient> FakeAws::create_client(const std::string& service_name,
                                                  const std::optional<std::string>& region_name,
                                                  const providers::aws::ClientConfig& config) {
  std::string region = region_name.value_or(default_region_.value_or("us-east-1"));
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so a refused client is listed too, and the two lists stay
  // aligned by index.
  clients_.emplace_back(service_name, region);
  client_configs_.push_back(config);
  // The first matching failure wins, whereas among scripts the last one registered does.
  for (const auto& [service, only_region, error] : client_failures_)
    if (service == service_name && (!only_region || *only_region == region)) throw error;
  return std::make_shared<FakeClient>(*this, service_name, region);
}

std::shared_ptr<providers::aws::RawSession> FakeAws::with_credentials(
    const std::string& access_key_id, const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  // Only the access key identifier selects the session; the secret and the token are ignored.
  auto it = credential_sessions_.find(access_key_id);
  if (it == credential_sessions_.end())
    throw LookupError("no fake session for access key " + access_key_id);
  return it->second;
}

PaginatorSpec FakeAws::paginator_spec(const std::string& service,
                                      const std::string& operation) const {
  std::lock_guard lock(mutex_);
  return spec_locked(service, operation);
}

// The caller must hold the mutex. `play` runs under the lock taken in `answer`, so calling
// `paginator_spec` from there would deadlock.
PaginatorSpec FakeAws::spec_locked(const std::string& service, const std::string& operation) const {
  auto it = paginators_.find({service, operation});
  if (it != paginators_.end()) return it->second;
  return PaginatorSpec{{"NextToken"}, {"NextToken"}, std::nullopt, {}, std::nullopt};
}

Json FakeAws::answer(const std::string& service, const std::string& region,
                     const std::string& operation, const Json& params) {
  Call call{service, region, operation, params};
  std::unique_lock lock(mutex_);
  // Logged before a script is sought, so calls that fail or have no script still count. The lock
  // stays held through `play`, which keeps step counts right when threads call at once.
  calls_.push_back(call);
  for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it)
    if ((*it)->matches(call)) return play(**it, call);
  if (unscripted_answer_) return *unscripted_answer_;
  throw AwsError("UnscriptedCall", "UnscriptedCall",
                 "no scripted answer for " + service + "." + operation + " in " + region +
                     " with " + params.dump(),
                 api_operation_name(operation));
}

Json FakeAws::play(Script& script, const Call& call) {
  if (script.steps_.empty()) return Json::object();
  // With two steps, the indexes run 0, 1, 1, 1. Each page request counts as a play, so after
  // `.pages({a, b}).returns(x)` the request for the second page gets x.
  std::size_t index = std::min(script.played_, script.steps_.size() - 1);
  ++script.played_;
  const Script::Step& step = script.steps_[index];
  if (step.error) throw *step.error;
  if (step.response) return *step.response;

  // A paged listing: tokens are "page-<n>", n the index of the page they lead to.
  PaginatorSpec spec = spec_locked(call.service, call.operation);
  std::size_t page = 0;
  if (!spec.input_tokens.empty()) {
    // Only the first input token is read; when it is missing or not a string, page 0 is served.
    auto token = call.params.find(spec.input_tokens.front());
    if (token != call.params.end() && token->is_string()) {
      std::string text = token->get<std::string>();
      if (text.rfind("page-", 0) != 0) throw LookupError("fake: unknown page token " + text);
      page = std::stoul(text.substr(5));
    }
  }
  if (page >= step.pages.size()) throw LookupError("fake: no page " + std::to_string(page));
  // A copy, so the token added below does not alter the scripted page.
  Json out = step.pages[page];
  // With three pages, page 0 carries "page-1", page 1 carries "page-2" and page 2 carries no
  // token. The more-results flag, where the spec has one, is written on every page and is false on
  // the last.
  if (page + 1 < step.pages.size() && !spec.output_tokens.empty())
    out[spec.output_tokens.front()] = "page-" + std::to_string(page + 1);
  if (spec.more_results) out[*spec.more_results] = page + 1 < step.pages.size();
  return out;
}

}  // namespace tallymere::fake
