#include "tallymere/providers/aws/session.h"

#include <array>
#include <utility>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"

namespace tallymere::providers::aws {
namespace {

// A client that refuses every operation the guard does not allow, before any request.
class GuardedClient : public AwsClient {
 public:
  explicit GuardedClient(std::shared_ptr<AwsClient> inner) : inner_(std::move(inner)) {}

  const std::string& service_name() const override { return inner_->service_name(); }
  const std::string& region_name() const override { return inner_->region_name(); }
  bool has_operation(std::string_view operation) const override {
    return inner_->has_operation(operation);
  }
  PaginatorSpec paginator_spec(std::string_view operation) const override {
    return inner_->paginator_spec(operation);
  }

  Json call(std::string_view operation, const Json& params) override {
    check(operation);
    return inner_->call(operation, params);
  }

  std::string generate_presigned_url(std::string_view operation, const Json& params,
                                     int expires_in) override {
    check(operation);
    return inner_->generate_presigned_url(operation, params, expires_in);
  }

 private:
  void check(std::string_view operation) const {
    if (is_allowed_operation(service_name(), operation)) return;
    throw PermissionError("tallymere never changes scanned resources: the " + service_name() +
                          " operation " + std::string(operation) +
                          " is not a read operation and is refused before any request");
  }

  std::shared_ptr<AwsClient> inner_;
};

}  // namespace

bool is_allowed_operation(std::string_view service_name, std::string_view operation) {
  static constexpr std::array<std::string_view, 7> kReadPrefixes{
      "describe_", "list_", "get_", "head_", "lookup_", "batch_get_", "search_"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAllowed{{
      {"sts", "assume_role"},               // credentials for member accounts
      {"athena", "start_query_execution"},  // cost report queries; results go to tallymere's bucket
  }};
  for (auto prefix : kReadPrefixes)
    if (operation.starts_with(prefix)) return true;
  for (const auto& [service, allowed] : kAllowed)
    if (service == service_name && allowed == operation) return true;
  return false;
}

SafeSession::SafeSession(std::shared_ptr<RawSession> session) : session_(std::move(session)) {
  if (!session_) throw ValueError("SafeSession needs a raw session");
}

std::shared_ptr<AwsClient> SafeSession::client(
    const std::string& service_name, const std::optional<std::string>& region_name) const {
  return std::make_shared<GuardedClient>(session_->create_client(service_name, region_name));
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
