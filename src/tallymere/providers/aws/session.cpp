/*
 * Puts a guard between tallymere and AWS that judges an operation by its service, name and, for
 * Athena, its SQL text. SafeSession::client wraps each raw client in a GuardedClient, whose
 * request methods run check first and forward to the inner client when it does not throw. The
 * check consults the table of refused names, then the read prefixes and the short list of
 * exceptions, and finally the query scanner. The rules are constant tables, so the guard keeps no
 * changing state of its own.
 */
#include "tallymere/providers/aws/session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"

namespace tallymere::providers::aws {
namespace {

// Operations named like reads that are not reads. tallymere needs none of them.
struct NotARead {
  std::string_view service, operation, why;
};
// An entry counts when service and operation both match exactly, and it then overrides the read
// prefixes. The reason is appended to the error message after a colon, so word it as a clause.
constexpr NotARead kNotReads[] = {
    {"redshift", "get_cluster_credentials",
     "it issues a database password and, with AutoCreate, creates the database user"},
    {"redshift", "get_cluster_credentials_with_iam",
     "it issues a database password for a user mapped to the caller"},
    {"redshift-serverless", "get_credentials", "it issues a database password"},
    {"sts", "get_session_token", "it issues AWS credentials"},
    {"sts", "get_federation_token", "it issues AWS credentials"},
    {"sso", "get_role_credentials", "it issues AWS credentials"},
    {"connect", "get_federation_token", "it issues AWS credentials"},
    {"cognito-identity", "get_id", "it creates an identity"},
    {"cognito-identity", "get_credentials_for_identity", "it issues AWS credentials"},
    {"cognito-identity", "get_open_id_token", "it issues a sign-in token"},
    {"cognito-identity", "get_open_id_token_for_developer_identity",
     "it registers an identity and issues a sign-in token"},
    {"ecr", "get_authorization_token", "it issues a registry password"},
    {"ecr-public", "get_authorization_token", "it issues a registry password"},
    {"codeartifact", "get_authorization_token", "it issues a repository token"},
    {"lightsail", "get_instance_access_details", "it creates temporary SSH keys"},
    {"lightsail", "get_relational_database_master_user_password",
     "it hands out a database password"},
    {"ec2", "get_password_data", "it hands out an instance's administrator password"},
    {"secretsmanager", "get_secret_value", "it hands out a secret value"},
    {"secretsmanager", "batch_get_secret_value", "it hands out secret values"},
    {"kms", "get_parameters_for_import", "it creates an import token and wrapping key"},
};

// Statement words that write or run something else; a query holds none of them outside
// quotes and comments.
constexpr std::string_view kWritingWords[] = {
    "INSERT",  "UPDATE",  "DELETE",     "MERGE",  "CREATE",   "DROP",
    "ALTER",   "UNLOAD",  "TRUNCATE",   "GRANT",  "REVOKE",   "CALL",
    "EXECUTE", "PREPARE", "DEALLOCATE", "VACUUM", "OPTIMIZE", "MSCK"};

// The underscore belongs to a word, so last_update is one word and is not taken for UPDATE. The
// cast matters because isalnum is undefined for negative char values.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Where the text quoted from `open` ends (past the closing quote; a doubled quote stands for
// one), or npos when it is not closed.
std::size_t end_of_quoted(std::string_view sql, std::size_t open) {
  const char quote = sql[open];
  // For 'it''s' opened at 0, the quote at 3 is followed by another at 4, so both are skipped; the
  // quote at 6 stands alone and the result is 7.
  for (std::size_t i = open + 1; i < sql.size(); ++i) {
    if (sql[i] != quote) continue;
    if (i + 1 < sql.size() && sql[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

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
    check(operation, params);
    return inner_->call(operation, params);
  }

  MetricDatapoints get_metric_datapoints(const Json& params) override {
    // The caller passes no operation name here, so the guard is asked about the one this method
    // stands for.
    check("get_metric_statistics", params);
    return inner_->get_metric_datapoints(params);
  }

  std::string generate_presigned_url(std::string_view operation, const Json& params,
                                     int expires_in) override {
    // Whoever holds the URL can send the request later without passing this class, so the check
    // has to happen before signing.
    check(operation, params);
    return inner_->generate_presigned_url(operation, params, expires_in);
  }

 private:
  void check(std::string_view operation, const Json& params) const {
    const std::string refused = "tallymere never changes scanned resources: the " + service_name() +
                                " operation " + std::string(operation);
    // Asked before the general rule so that the error can give the specific reason;
    // is_allowed_operation would refuse the same names without one.
    if (auto why = not_a_read(service_name(), operation))
      throw PermissionError(refused + " is refused before any request: " + std::string(*why));
    if (!is_allowed_operation(service_name(), operation))
      throw PermissionError(refused + " is not a read operation and is refused before any request");
    // The name alone says nothing about what Athena will run, so the SQL is judged too. A missing
    // or non-text QueryString is refused like a writing one.
    if (service_name() == "athena" && operation == "start_query_execution") {
      const Json* sql = at_path(params, "QueryString");
      if (sql == nullptr || !sql->is_string() ||
          !is_read_only_query(sql->get_ref<const std::string&>()))
        throw PermissionError(refused +
                              " runs only a single query that reads (SELECT, or WITH ... SELECT); "
                              "this one is refused before any request");
    }
  }

  std::shared_ptr<AwsClient> inner_;
};

}  // namespace

std::optional<std::string_view> not_a_read(std::string_view service_name,
                                           std::string_view operation) {
  for (const auto& entry : kNotReads)
    if (entry.service == service_name && entry.operation == operation) return entry.why;
  return std::nullopt;
}

bool is_allowed_operation(std::string_view service_name, std::string_view operation) {
  // The trailing underscore is part of each prefix, so a bare "search" does not match. The
  // comparison is case-sensitive.
  static constexpr std::array<std::string_view, 7> kReadPrefixes{
      "describe_", "list_", "get_", "head_", "lookup_", "batch_get_", "search_"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAllowed{{
      {"sts", "assume_role"},               // credentials for member accounts
      {"athena", "start_query_execution"},  // cost report queries that only read
  }};
  // Has to come before the prefix loop: the names in the table start with get_ or batch_get_ and
  // would be let through there.
  if (not_a_read(service_name, operation)) return false;
  for (auto prefix : kReadPrefixes)
    if (operation.starts_with(prefix)) return true;
  for (const auto& [service, allowed] : kAllowed)
    if (service == service_name && allowed == operation) return true;
  return false;
}

bool is_read_only_query(std::string_view sql) {
  std::vector<std::string> words;  // outside quotes and comments, in upper case
  bool ended = false;              // a ";" closed the statement
  // One pass sorts the text into blanks, comments, quoted parts, words and punctuation. The branch
  // order matters: blanks and comments are tested before the ended flag, so they may follow the
  // ";" while anything else may not.
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      // A comment on the last line has no newline; min turns npos into the end of the text, which
      // stops the loop.
      i = std::min(sql.find('\n', i), sql.size());
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t close = sql.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
    } else if (ended) {
      // Even a second ";" lands here, so "SELECT 1; ;" is refused.
      return false;  // a second statement
    } else if (c == '\'' || c == '"') {
      i = end_of_quoted(sql, i);
      if (i == std::string_view::npos) return false;
    } else if (c == ';') {
      ended = true;
      ++i;
    } else if (is_word_char(c)) {
      std::string word;
      for (; i < sql.size() && is_word_char(sql[i]); ++i)
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
      words.push_back(std::move(word));
    } else {
      // Other punctuation only separates words, which is why "(SELECT 1) UNION (SELECT 2)" still
      // has SELECT as its first word.
      ++i;
    }
  }
  // Statements such as EXPLAIN or SHOW fail here without being listed as writing words, and so
  // does text that holds only comments.
  if (words.empty() || (words.front() != "SELECT" && words.front() != "WITH")) return false;
  // Words are checked at any depth, which catches "WITH t AS (...) INSERT". The price is that an
  // unquoted column named update is refused too; quoted, it passes.
  return std::none_of(words.begin(), words.end(), [](const std::string& word) {
    return std::find(std::begin(kWritingWords), std::end(kWritingWords), word) !=
           std::end(kWritingWords);
  });
}

SafeSession::SafeSession(std::shared_ptr<RawSession> session) : session_(std::move(session)) {
  // Tests the member, since the parameter has been moved from. Throwing here lets client() and
  // _session() dereference it without a check.
  if (!session_) throw ValueError("SafeSession needs a raw session");
}

std::shared_ptr<AwsClient> SafeSession::client(
    const std::string& service_name, const std::optional<std::string>& region_name) const {
  return std::make_shared<GuardedClient>(session_->create_client(service_name, region_name));
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
