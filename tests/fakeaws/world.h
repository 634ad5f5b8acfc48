// A world: the accounts, regions and canned AWS answers that fakeaws serves, loaded from a
// hand-written JSON fixture (format in README.md beside this file).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/json.h"

namespace tallymere::fakeaws {

// Access keys that sign requests for an account. Temporary keys carry a session token and
// may carry an expiry (seconds since the epoch).
struct Credential {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;            // empty for long-term keys
  std::optional<std::int64_t> expires;  // epoch seconds; absent = never
  std::string user_name = "fakeaws";    // shown in GetCallerIdentity's ARN
};

// A role that AssumeRole can enter.
struct Role {
  std::string name;
  std::optional<std::string> external_id;     // required ExternalId, when set
  std::vector<std::string> trusted_accounts;  // accounts allowed to assume it; empty = any
};

struct ErrorSpec {
  std::string code;
  std::string message;
  int status = 400;
};

// One canned answer of an operation: used when `match` (a subset of the request's decoded
// parameters) matches. Exactly one of `response` and `error` is set.
struct Answer {
  Json match = Json::object();
  std::optional<Json> response;
  std::optional<ErrorSpec> error;
  std::optional<int> page_size;  // default page size when the request names none
  std::optional<int> times;      // serves this many matching calls, then gives way
  std::string where;             // fixture path of the answer, for messages
};

// Answers of one operation, tried in order.
using OperationAnswers = std::vector<Answer>;
// region ("*" = every region) -> operation name as written -> answers
using RegionAnswers = std::map<std::string, std::map<std::string, OperationAnswers>>;

struct Account {
  std::string id;
  std::string name;
  std::string email;
  std::string state = "ACTIVE";
  std::vector<Credential> credentials;
  std::vector<Role> roles;
  std::vector<std::string> regions;               // enabled regions; empty = the world's
  std::map<std::string, RegionAnswers> services;  // SDK client name -> answers
  std::string where;

  const Role* role(std::string_view name) const;
};

struct World {
  std::string source;  // the fixture file, for messages
  std::vector<std::string> regions;
  std::optional<std::string> management_account;  // set when the world is an Organization
  std::string organization_id;
  std::vector<Account> accounts;

  const Account* account(std::string_view id) const;
  // The enabled regions of an account.
  const std::vector<std::string>& regions_of(const Account& account) const;
};

// Parses a world from fixture text. `source` names the file in error messages. Throws
// ValueError "SOURCE: PATH: problem" naming the field at fault (JSON syntax errors give the
// line and column).
World parse_world(std::string_view text, std::string_view source);
// Reads and parses a fixture file; throws IoError when it cannot be read.
World load_world(const std::string& path);

// True for "*" and for region names such as "us-east-1" or "ap-southeast-2".
bool is_region_key(std::string_view key);

}  // namespace tallymere::fakeaws
