#include "tallymere/providers/aws/session.h"

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"

namespace tallymere::providers::aws {

SafeSession::SafeSession(std::shared_ptr<RawSession> session) : session_(std::move(session)) {
  if (!session_) throw ValueError("SafeSession needs a raw session");
}

std::shared_ptr<AwsClient> SafeSession::client(const std::string& service_name,
                                               const std::optional<std::string>& region_name) const {
  return session_->create_client(service_name, region_name);
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
