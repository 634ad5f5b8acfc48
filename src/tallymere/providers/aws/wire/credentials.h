// AWS credentials and where they come from, in the order the AWS CLI looks: environment
// variables, the shared credentials and config files (named profiles, credential_process,
// role profiles), container credentials and EC2 instance metadata. Secrets never appear in a
// log record or an error text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/datetime.h"

namespace tallymere::providers::aws::wire {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string token;                         // session token of temporary credentials
  std::optional<base::DateTime> expiration;  // when temporary credentials run out
  std::string method;                        // where they came from ("env", "assume-role", ...)
};

// A source of credentials. get() returns credentials that are valid now, refreshing them
// first when they are about to expire. Safe to call from many threads.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual Credentials get() = 0;
};

// Always the same credentials (keys given to the session, AssumeRole answers).
std::shared_ptr<CredentialProvider> static_credentials(Credentials credentials);

// Credentials loaded by `load` and loaded again when fewer than 15 minutes remain (a failed
// early refresh keeps the current ones while more than 10 minutes remain).
std::shared_ptr<CredentialProvider> refreshing_credentials(std::function<Credentials()> load);

// One profile of the shared files: config values merged with credentials-file values (which
// win). Keys are lower-cased.
struct Profile {
  std::string name;
  std::map<std::string, std::string> values;
  std::set<std::string> from_credentials_file;  // keys whose value came from that file

  const std::string* get(const std::string& key) const;
};

// ~/.aws/config and ~/.aws/credentials (or AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE).
class SharedConfig {
 public:
  // Reads both files; a missing file is empty, an unreadable or malformed one is an AwsError
  // of kind "ConfigParseError" naming the file and line.
  static SharedConfig load();
  // From texts (tests, and the parser's own use).
  static SharedConfig parse(std::string_view config_text, std::string_view credentials_text);

  const Profile* profile(const std::string& name) const;

 private:
  using IniSections = std::map<std::string, std::map<std::string, std::string>>;
  static SharedConfig build(const IniSections& config, const IniSections& credentials);
  std::map<std::string, Profile> profiles_;
};

// The profile a session uses: the explicit one, else AWS_PROFILE, else AWS_DEFAULT_PROFILE,
// else "default".
std::string selected_profile(const std::optional<std::string>& explicit_profile);

// The STS AssumeRole call that role profiles need; the session layer provides it.
struct AssumeRoleRequest {
  std::string role_arn;
  std::string session_name;
  std::string external_id;  // empty: none
  std::optional<int> duration_seconds;
  std::optional<std::string> region;  // the role profile's region, if it names one
};
using AssumeRoleFn =
    std::function<Credentials(const Credentials& source, const AssumeRoleRequest&)>;

// Resolves the credentials of a profile lazily, on the first get(), in the AWS CLI's order:
// environment variables (skipped when a profile is given explicitly), the profile (role,
// credentials file keys, credential_process, config file keys), container credentials,
// instance metadata. Throws AwsError "NoCredentialsError" when none is found,
// "ProfileNotFound" for a named profile that does not exist, and "InvalidConfigError",
// "PartialCredentialsError" or "CredentialRetrievalError" for a faulty source.
std::shared_ptr<CredentialProvider> default_credential_chain(
    const std::optional<std::string>& profile, AssumeRoleFn assume_role);

// The individual sources (nullopt: this source has nothing).
std::optional<Credentials> environment_credentials();
std::optional<Credentials> container_credentials();
std::optional<Credentials> instance_metadata_credentials(const Profile* profile = nullptr);
// Runs the command (split as a shell would, never through one) and reads its credentials.
// A command still running after credential_process_timeout_setting() seconds is killed and
// fails as a "CredentialRetrievalError" naming the setting.
Credentials process_credentials(const std::string& command);

// The longest a credential_process may take: TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT seconds,
// else 120 (time for a sign-in or MFA prompt). Throws ValueError naming the variable when its
// value is not a positive number.
double credential_process_timeout_setting();

// Splits a command line into words as a POSIX shell would, without running a shell:
// quotes, backslash escapes, no expansion. Throws ValueError on an unclosed quote.
std::vector<std::string> split_command_line(std::string_view command);

}  // namespace tallymere::providers::aws::wire
