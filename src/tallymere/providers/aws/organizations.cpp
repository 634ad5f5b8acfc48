/*
 * Lists the active accounts of an organisation and turns a session into one inside another account
 * by assuming a role there. Both functions translate a refusal by AWS into a PermissionError that
 * tells the user what to check, with the original error nested inside. Other AWS errors pass
 * through unchanged, and an answer that lacks a required field becomes a LookupError.
 */
#include "tallymere/providers/aws/organizations.h"

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"

namespace tallymere::providers::aws {
namespace {

const base::Logger logger("tallymere.providers.aws.organizations");

// Access problems are told by text in the message, as AWS words them.
bool is_access_problem(const std::exception& error) {
  // The first phrase is matched with its case, so AccessDeniedException counts but "accessdenied"
  // does not; the second is matched in any case.
  const std::string text = error.what();
  return base::contains(text, "AccessDenied") ||
         base::contains(base::ascii_lower(text), "not authorized");
}

// For optional fields: a missing or non-string value becomes an empty string instead of an error.
std::string text_or_empty(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into the entry, so the entry must outlive the result.
const std::string& required_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string())
    throw LookupError(std::string("account entry without \"") + key + "\"");
  return it->get_ref<const std::string&>();
}

// The account's state: "State" where AWS gives it, else the legacy "Status".
const std::string& account_state(const Json& entry) {
  // "State" wins when both are present: ACTIVE with a legacy SUSPENDED counts as active.
  return entry.contains("State") ? required_text(entry, "State") : required_text(entry, "Status");
}

}  // namespace

const std::string _TALLYMERE_SESSION_NAME = "tallymere-scanner";

std::vector<AccountInfo> discover_accounts(const SafeSession& session) {
  std::shared_ptr<AwsClient> client;
  try {
    client = session.client("organizations", "us-east-1");
  } catch (...) {
    // Any failure to create the client is reported this way, whatever its text says.
    std::throw_with_nested(PermissionError(
        "Could not create Organizations client. Ensure you are running from the management "
        "account or a delegated administrator."));
  }
  std::vector<AccountInfo> accounts;
  try {
    for (const Json& page : client->get_paginator("list_accounts").paginate()) {
      auto list = page.find("Accounts");
      // A page without "Accounts" is skipped, and later pages are still read.
      if (list == page.end()) continue;
      for (const Json& entry : *list) {
        const std::string& state = account_state(entry);
        // The comparison is exact, so "Active" is left out. It comes before the id is read, so an
        // inactive entry may lack one.
        if (state != "ACTIVE") continue;
        accounts.push_back({required_text(entry, "Id"), text_or_empty(entry, "Name"),
                            text_or_empty(entry, "Email"), state});
      }
    }
  } catch (const std::exception& error) {
    // The LookupError of a malformed entry passes here too and goes on unchanged unless its text
    // reads like an access problem.
    if (!is_access_problem(error)) throw;
    std::throw_with_nested(PermissionError(
        "Access denied for organizations:ListAccounts. Ensure the current credentials belong to "
        "the management account or a delegated administrator with Organizations access."));
  }
  // Thrown outside the try block, so it cannot be mistaken for a listing failure.
  if (accounts.empty()) throw ValueError("No active accounts found in the AWS Organization.");
  logger.info("Discovered %d active accounts in organization", accounts.size());
  return accounts;
}

SafeSession assume_role_session(const SafeSession& session, const std::string& account_id,
                                const std::string& role_name,
                                const std::optional<std::string>& external_id) {
  // The role name may carry a path: "path/Scanner" in 222233334444 gives
  // arn:aws:iam::222233334444:role/path/Scanner.
  const std::string role_arn = "arn:aws:iam::" + account_id + ":role/" + role_name;
  auto sts = session.client("sts", "us-east-1");
  Json params = {{"RoleArn", role_arn},
                 {"RoleSessionName", _TALLYMERE_SESSION_NAME},
                 {"DurationSeconds", 3600}};
  // An empty external id counts as none, and the parameter is then left out of the request.
  if (external_id && !external_id->empty()) params["ExternalId"] = *external_id;
  Json answer;
  try {
    answer = sts->call("assume_role", params);
  } catch (const std::exception& error) {
    if (!is_access_problem(error)) throw;
    std::throw_with_nested(
        PermissionError("Cannot assume role " + role_arn +
                        ". Ensure the role exists and trusts the management account."));
  }
  auto credentials = answer.find("Credentials");
  if (credentials == answer.end()) throw LookupError("AssumeRole answer without \"Credentials\"");
  // Each of the three credential parts is required; a missing one throws before any session is
  // built.
  auto part = [&](const char* key) -> std::string {
    auto it = credentials->find(key);
    if (it == credentials->end() || !it->is_string())
      throw LookupError(std::string("AssumeRole credentials without \"") + key + "\"");
    return it->get<std::string>();
  };
  std::string access_key = part("AccessKeyId");
  std::string secret_key = part("SecretAccessKey");
  std::string token = part("SessionToken");
  return SafeSession(session.raw()->with_credentials(access_key, secret_key, token));
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
