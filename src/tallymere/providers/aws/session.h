// SafeSession: the guarded handle through which tallymere reaches AWS. Every client it hands
// out lets only reading operations through: tallymere never changes a scanned resource.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::providers::aws {

class SafeSession {
 public:
  // Wraps a raw session, which stays reachable through _session().
  explicit SafeSession(std::shared_ptr<RawSession> session);

  // A guarded client of the wrapped session for the service, in the given region or, when
  // none is given, the session's default region (else "us-east-1"). Safe to call from many
  // threads at once; each returned client belongs to its caller.
  std::shared_ptr<AwsClient> client(
      const std::string& service_name,
      const std::optional<std::string>& region_name = std::nullopt) const;

  // The raw session, unguarded: for tallymere's own writes (the scan archive's objects).
  RawSession& _session() const { return *session_; }
  const std::shared_ptr<RawSession>& raw() const { return session_; }

 private:
  std::shared_ptr<RawSession> session_;
};

// Whether the guard lets the operation (snake_case) of the service through: names starting
// with describe_, list_, get_, head_, lookup_, batch_get_ or search_, plus the calls that
// tallymere needs and that change nothing it scans (STS assume_role, Athena
// start_query_execution), less the operations named like reads that are not reads.
bool is_allowed_operation(std::string_view service_name, std::string_view operation);

// Why an operation named like a read is refused (it issues credentials or a password, creates
// a user, an identity or a key, or hands out a secret value); nullopt for any other.
std::optional<std::string_view> not_a_read(std::string_view service_name,
                                           std::string_view operation);

// Whether SQL text is a single query that only reads: one statement that starts with SELECT or
// WITH (after blanks and "--" or "/* */" comments), holds no statement word that writes
// (INSERT, UNLOAD, CREATE, DROP, ...) and ends there, or with ";" and blanks or comments.
// Quoted strings ('it''s') and identifiers ("drop") are data. The guard lets Athena's
// start_query_execution through only with such a QueryString.
bool is_read_only_query(std::string_view sql);

}  // namespace tallymere::providers::aws
