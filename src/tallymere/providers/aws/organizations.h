// An organisation's active accounts, and sessions inside member accounts through an
// assumed cross-account role.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/providers/aws/session.h"

namespace tallymere::providers::aws {

// Metadata for an AWS Organization member account.
struct AccountInfo {
  std::string account_id;
  std::string account_name;
  std::string email;
  std::string status;  // the account's "State" ("ACTIVE"), else its legacy "Status"
};

// The STS role-session name of every member-account session; generated member-role trust
// policies admit exactly this name.
extern const std::string _TALLYMERE_SESSION_NAME;

// The organisation's active accounts in the order Organizations lists them. Throws
// PermissionError when the listing is refused, ValueError when no account is active.
std::vector<AccountInfo> discover_accounts(const SafeSession& session);

// A session inside `account_id` with the rights of `role_name`: one AssumeRole call for an
// hour of temporary credentials (never refreshed). Throws PermissionError when the role
// cannot be assumed; other errors pass through.
SafeSession assume_role_session(const SafeSession& session, const std::string& account_id,
                                const std::string& role_name,
                                const std::optional<std::string>& external_id = std::nullopt);

}  // namespace tallymere::providers::aws
