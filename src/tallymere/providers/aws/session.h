// SafeSession: the guarded handle through which tallymere reaches AWS.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::providers::aws {

class SafeSession {
 public:
  // Wraps a raw session, which stays reachable through _session().
  explicit SafeSession(std::shared_ptr<RawSession> session);

  // A client of the wrapped session for the service, in the given region or, when none is
  // given, the session's default region (else "us-east-1"). Safe to call from many
  // threads at once; each returned client belongs to its caller.
  std::shared_ptr<AwsClient> client(const std::string& service_name,
                                    const std::optional<std::string>& region_name = std::nullopt) const;

  RawSession& _session() const { return *session_; }
  const std::shared_ptr<RawSession>& raw() const { return session_; }

 private:
  std::shared_ptr<RawSession> session_;
};

}  // namespace tallymere::providers::aws
