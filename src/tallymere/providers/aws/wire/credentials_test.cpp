/*
 * Checks which source the credential chain picks, what it asks of that source and how it fails.
 * The tests write config files and scripts into a temporary home, set environment variables and
 * run local HTTP servers, then resolve a profile and compare keys, tokens and error kinds.
 * AssumeRole is replaced by a fake that numbers its answers, so an access key such as AK-r-2 tells
 * both the role and how many calls were made. Expiry tests install a fixed clock before the first
 * credentials are loaded, because lifetimes are reckoned from it. Tables of cases share one
 * fixture, so each round sets up its variables and files afresh.
 */
#include "tallymere/providers/aws/wire/credentials.h"

#include <gtest/gtest.h>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/wire_testing.h"

namespace tallymere::providers::aws::wire {
namespace {

using base::DateTime;
using testing::LocalServer;
using testing::ScopedAwsEnv;
using testing::TempHome;

// Records AssumeRole calls and answers with credentials named after the role.
struct FakeSts {
  struct Call {
    // The access key the role was assumed with. In a role chain it links a call to the answer of
    // the call before it.
    std::string source_key;
    AssumeRoleRequest request;
  };
  std::vector<Call> calls;

  // The returned function holds a pointer to this object, so the FakeSts must outlive every
  // provider built with it.
  AssumeRoleFn fn() {
    return [this](const Credentials& source, const AssumeRoleRequest& request) {
      // Recorded before the answer is built, so the count in the access key starts at 1: the first
      // call for arn:aws:iam::1:role/r gives AK-r-1.
      calls.push_back({source.access_key, request});
      std::string role = request.role_arn.substr(request.role_arn.rfind('/') + 1);
      // The lifetime of one hour is counted from base::now_utc(), so a test with a fixed clock
      // decides exactly when these credentials run out.
      return Credentials{"AK-" + role + "-" + std::to_string(calls.size()), "SK-" + role,
                         "TOKEN-" + role, base::now_utc() + base::hours(1), "sts"};
    };
  }
};

// Gives the kind of the AwsError that the action throws, or "no error". An exception of another
// type passes through and fails the test, so it can't be mistaken for an expected kind.
std::string error_kind(const std::function<void()>& action) {
  try {
    action();
  } catch (const AwsError& e) {
    return e.kind();
  }
  return "no error";
}

// Gives each test its own environment, home directory and fake STS. The order of the members
// matters: home is constructed from env, so env has to be declared before it.
class CredentialChain : public ::testing::Test {
 protected:
  ScopedAwsEnv env;
  TempHome home{env};
  FakeSts sts;

  // Builds a new chain on each call, so nothing cached by an earlier call hides a change to the
  // files or variables. Tests of refreshing must keep one provider instead.
  Credentials resolve(std::optional<std::string> profile = std::nullopt) {
    return default_credential_chain(profile, sts.fn())->get();
  }

  // The message of the CredentialRetrievalError that a credential_process running the shell
  // script raises ("no error" when it gave credentials).
  std::string process_failure(const std::string& script) {
    // The path goes into the config unquoted and the command is split at blanks, so this helper
    // needs a home path without spaces.
    const std::string path = home.write("bin/creds", "#!/bin/sh\n" + script + "\n", true);
    home.write(".aws/config", "[default]\ncredential_process = " + path + "\n");
    try {
      resolve();
    } catch (const AwsError& e) {
      // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
      // returns a value.
      EXPECT_EQ(e.kind(), "CredentialRetrievalError");
      return e.what();
    }
    return "no error";
  }
};

TEST_F(CredentialChain, ResolvesAsTheAwsCliDoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string config, credentials;
    std::optional<std::string> profile;
    std::string access_key, token, method;
  };
  // Covers both section styles: a named profile is [profile ops] in the config file but plain
  // [ops] in the credentials file. In the last case the config's [ops] must be ignored, and the
  // indented line under "s3 =" must be taken as a nested setting without upsetting the parse of
  // [default].
  const Case cases[] = {
      {"environment variables with a session token",
       {{"AWS_ACCESS_KEY_ID", "AK-ENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SESSION_TOKEN", "T"}},
       "",
       "[default]\naws_access_key_id = AK-FILE\naws_secret_access_key = s\n",
       {},
       "AK-ENV",
       "T",
       "env"},
      {"default profile of the credentials file",
       {},
       "",
       "# comment\n[default]\naws_access_key_id=AK-FILE\naws_secret_access_key = s\n",
       {},
       "AK-FILE",
       "",
       "shared-credentials-file"},
      {"AWS_PROFILE picks a section",
       {{"AWS_PROFILE", "dev"}},
       "",
       "[default]\naws_access_key_id = AK-DEF\naws_secret_access_key = s\n"
       "[dev]\naws_access_key_id = AK-DEV\naws_secret_access_key = s\naws_session_token = TK\n",
       {},
       "AK-DEV",
       "TK",
       "shared-credentials-file"},
      {"keys in the config file's [profile x]",
       {},
       "[profile ops]\nregion = eu-west-1\naws_access_key_id: AK-CFG\n"
       "aws_secret_access_key: s\n",
       "",
       "ops",
       "AK-CFG",
       "",
       "config-file"},
      {"credentials file wins over the config file",
       {},
       "[profile ops]\naws_access_key_id = AK-CFG\n"
       "aws_secret_access_key = s\n",
       "[ops]\naws_access_key_id = AK-CRED\naws_secret_access_key = s\n",
       "ops",
       "AK-CRED",
       "",
       "shared-credentials-file"},
      {"an explicit profile wins over environment keys",
       {{"AWS_ACCESS_KEY_ID", "AK-ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "",
       "[ops]\naws_access_key_id = AK-OPS\naws_secret_access_key = s\n",
       "ops",
       "AK-OPS",
       "",
       "shared-credentials-file"},
      {"config sections without the profile prefix are not profiles",
       {},
       "[ops]\naws_access_key_id = AK-WRONG\naws_secret_access_key = s\n"
       "[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n",
       "[default]\naws_access_key_id = AK-DEF\naws_secret_access_key = s\n",
       {},
       "AK-DEF",
       "",
       "shared-credentials-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One scope per case, so that the keys the first case sets don't win over the files of the
    // next ones.
    ScopedAwsEnv scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    // Both files are written even when the case has no text for them; otherwise the previous
    // case's profiles would still be found.
    home.write(".aws/config", c.config);
    home.write(".aws/credentials", c.credentials);
    Credentials found = resolve(c.profile);
    EXPECT_EQ(found.access_key, c.access_key);
    // Every case uses "s" as its secret, so the table needs no column for it.
    EXPECT_EQ(found.secret_key, "s");
    EXPECT_EQ(found.token, c.token);
    EXPECT_EQ(found.method, c.method);
  }
}

// The role profile is in one file and its source profile in the other, so the test passes only if
// both variables are followed and the two files are merged before source_profile is looked up.
TEST_F(CredentialChain, FileLocationsFromTheEnvironment) {
  std::string config = home.write(
      "elsewhere/conf", "[profile p]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  std::string credentials = home.write(
      "elsewhere/creds", "[base]\naws_access_key_id = AK-BASE\naws_secret_access_key = s\n");
  env.set("AWS_CONFIG_FILE", config);
  env.set("AWS_SHARED_CREDENTIALS_FILE", credentials);
  EXPECT_EQ(resolve("p").access_key, "AK-r-1");
  // ASSERT stops the test here when no call was made, before calls[0] is read.
  ASSERT_EQ(sts.calls.size(), 1u);
  EXPECT_EQ(sts.calls[0].source_key, "AK-BASE");
}

TEST_F(CredentialChain, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string config, credentials;
    std::optional<std::string> profile;
    std::string kind;
  };
  // Some kinds depend on who named the profile. A missing one named by the caller or by
  // AWS_PROFILE is ProfileNotFound, a missing source_profile is InvalidConfigError, and an absent
  // default profile is no fault in itself and ends as NoCredentialsError. Half a key pair is an
  // error too: the chain must not pass on to the next source.
  const Case cases[] = {
      {"nothing anywhere", {}, "", "", {}, "NoCredentialsError"},
      {"explicit profile missing",
       {},
       "",
       "[default]\naws_access_key_id = a\naws_secret_access_key = s\n",
       "nope",
       "ProfileNotFound"},
      {"AWS_PROFILE names a missing profile",
       {{"AWS_PROFILE", "nope"}},
       "",
       "",
       {},
       "ProfileNotFound"},
      {"half the environment keys",
       {{"AWS_ACCESS_KEY_ID", "a"}},
       "",
       "",
       {},
       "PartialCredentialsError"},
      {"half the profile keys",
       {},
       "",
       "[default]\naws_access_key_id = a\n",
       {},
       "PartialCredentialsError"},
      {"malformed file", {}, "[default\nregion = x\n", "", {}, "ConfigParseError"},
      {"setting before any section", {}, "", "aws_access_key_id = a\n", {}, "ConfigParseError"},
      {"role without a source",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\n",
       "",
       {},
       "InvalidConfigError"},
      {"role with both sources",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = x\ncredential_source = "
       "Environment\n",
       "",
       {},
       "InvalidConfigError"},
      {"role needing MFA",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = b\nmfa_serial = m\n",
       "[b]\naws_access_key_id = a\naws_secret_access_key = s\n",
       {},
       "InvalidConfigError"},
      {"missing source profile",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = gone\n",
       "",
       {},
       "InvalidConfigError"},
      {"source profile loop",
       {},
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n",
       "",
       "a",
       "InvalidConfigError"},
      {"unknown credential source",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Magic\n",
       "",
       {},
       "InvalidConfigError"},
      {"credential source without credentials",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Environment\n",
       "",
       {},
       "CredentialRetrievalError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    home.write(".aws/config", c.config);
    home.write(".aws/credentials", c.credentials);
    EXPECT_EQ(error_kind([&] { resolve(c.profile); }), c.kind);
    // Faulty settings have to be found before any role is assumed, even when the source keys are
    // good, as in the MFA case. For the loop, a leads to b and b back to a, and this must be
    // noticed while following the names. The list isn't cleared between cases, so one stray call
    // also fails the cases after it.
    EXPECT_TRUE(sts.calls.empty());
  }
}

TEST_F(CredentialChain, MissingCredentialsSayHowToConfigureThem) {
  // Caught by hand because error_kind() gives the kind alone, while this test needs the text that
  // tells the user what to run.
  try {
    resolve();
    FAIL() << "resolved credentials from nothing";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.kind(), "NoCredentialsError");
    EXPECT_NE(std::string(e.what()).find("Unable to locate credentials"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("aws configure"), std::string::npos);
  }
}

TEST_F(CredentialChain, SecretsStayOutOfErrorsAndLogs) {
  base::LogCapture capture;
  // Debug level lets the most detailed records into the capture, where a leaked value would be
  // likeliest to show.
  base::set_log_level(base::Level::debug);
  const std::string secret = "wJalrXUtnFEMI-VERY-SECRET";
  std::vector<std::string> texts;
  // A config line that cannot be parsed holds the secret.
  home.write(".aws/credentials", "[default]\naws_secret_access_key " + secret + "\n");
  // Catches std::exception, so the text is checked whatever type is thrown. If nothing is thrown,
  // no text is added and the count of 2 below fails.
  try {
    resolve();
  } catch (const std::exception& e) {
    texts.push_back(e.what());
  }
  // A process that prints the secret in something that is not valid JSON.
  std::string script =
      home.write("bin/leaky", "#!/bin/sh\necho '{\"SecretAccessKey\": \"" + secret + "\"'\n", true);
  // The malformed file has to go first, or its parse error would come up again before the process
  // is run.
  home.write(".aws/credentials", "");
  home.write(".aws/config", "[default]\ncredential_process = " + script + "\n");
  try {
    resolve();
  } catch (const std::exception& e) {
    texts.push_back(e.what());
  }
  // Working credentials, resolved with debug logging on.
  home.write(".aws/config", "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = b\n");
  home.write(".aws/credentials",
             "[b]\naws_access_key_id = AK\naws_secret_access_key = " + secret + "\n");
  EXPECT_EQ(resolve("r").access_key, "AK-r-1");
  // Put back before the ASSERT below, which leaves the function when it fails and would let the
  // debug level carry over into later tests.
  base::set_log_level(base::Level::warning);
  ASSERT_EQ(texts.size(), 2u);
  // Log records join the error texts, with the exception text they carry, so one search covers
  // everything that was written.
  for (const auto& record : capture.records()) texts.push_back(record.message + record.exception);
  for (const auto& text : texts) EXPECT_EQ(text.find("VERY-SECRET"), std::string::npos) << text;
}

// Follows audit to hub to base and then works back: the keys of base assume Hub, which gives
// AK-Hub-1, and those assume Audit, which gives AK-Audit-2. Settings such as external_id belong to
// the profile that names them and must not reach the other call.
TEST_F(CredentialChain, RoleChainAssumesEachRoleWithTheCredentialsBeforeIt) {
  home.write(
      ".aws/config",
      "[profile audit]\nrole_arn = arn:aws:iam::111122223333:role/Audit\nsource_profile = hub\n"
      "external_id = ext-123\nrole_session_name = tallymere-audit\nduration_seconds = 1800\n"
      "region = eu-west-1\n"
      "[profile hub]\nrole_arn = arn:aws:iam::999988887777:role/Hub\nsource_profile = base\n");
  home.write(".aws/credentials",
             "[base]\naws_access_key_id = AK-BASE\naws_secret_access_key = s\n");
  Credentials found = resolve("audit");
  EXPECT_EQ(found.access_key, "AK-Audit-2");
  EXPECT_EQ(found.token, "TOKEN-Audit");
  // The fake answers with method "sts", so this value shows that the chain puts its own label on
  // role credentials.
  EXPECT_EQ(found.method, "assume-role");
  ASSERT_EQ(sts.calls.size(), 2u);
  EXPECT_EQ(sts.calls[0].source_key, "AK-BASE");
  EXPECT_EQ(sts.calls[0].request.role_arn, "arn:aws:iam::999988887777:role/Hub");
  // The hub profile names no session, so a name is generated; only its fixed beginning can be
  // compared.
  EXPECT_TRUE(sts.calls[0].request.session_name.starts_with("tallymere-session-"));
  EXPECT_EQ(sts.calls[0].request.external_id, "");
  EXPECT_EQ(sts.calls[1].source_key, "AK-Hub-1");
  const AssumeRoleRequest& audit = sts.calls[1].request;
  EXPECT_EQ(audit.role_arn, "arn:aws:iam::111122223333:role/Audit");
  EXPECT_EQ(audit.session_name, "tallymere-audit");
  EXPECT_EQ(audit.external_id, "ext-123");
  // Comparing an optional with a plain value also fails when the optional is empty, so this checks
  // that the setting was passed on at all.
  EXPECT_EQ(audit.duration_seconds, 1800);
  EXPECT_EQ(audit.region, "eu-west-1");
}

TEST_F(CredentialChain, RoleSources) {
  struct Case {
    const char* name;
    std::string config, credentials;
    std::map<std::string, std::string> env;
    std::string source_key;
  };
  // A profile that names itself as its source is not a loop: its own static keys are used to
  // assume its role. With credential_source the environment keys serve as the source of the role,
  // though an explicit profile keeps them from being the answer themselves.
  const Case cases[] = {
      {"a role profile that is its own source uses its own keys",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\n",
       "[default]\naws_access_key_id = AK-SELF\naws_secret_access_key = s\n",
       {},
       "AK-SELF"},
      {"credential_source Environment",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Environment\n",
       "",
       {{"AWS_ACCESS_KEY_ID", "AK-ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "AK-ENV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    home.write(".aws/config", c.config);
    home.write(".aws/credentials", c.credentials);
    // Starts the numbering again, so that each case expects AK-r-1 and exactly one call.
    sts.calls.clear();
    // An explicit profile keeps environment keys out of the main chain.
    EXPECT_EQ(resolve("default").access_key, "AK-r-1");
    ASSERT_EQ(sts.calls.size(), 1u);
    EXPECT_EQ(sts.calls[0].source_key, c.source_key);
  }
}

TEST_F(CredentialChain, RoleCredentialsAreRefreshedBeforeTheyExpire) {
  // The clock stands at 12:00 when the role is first assumed, so the fake's credentials expire at
  // 13:00. The steps below lead to 12:40, where they are kept, and 12:50, where less than 15
  // minutes remain and the role is assumed again.
  auto clock = std::make_shared<base::FixedClock>(DateTime::utc(2024, 5, 1, 12, 0));
  base::ScopedClock scoped_clock(clock);
  home.write(".aws/config", "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = b\n");
  home.write(".aws/credentials", "[b]\naws_access_key_id = AK\naws_secret_access_key = s\n");
  // The same provider is asked throughout, since the cached credentials live in it.
  auto provider = default_credential_chain(std::nullopt, sts.fn());
  EXPECT_EQ(provider->get().access_key, "AK-r-1");
  clock->advance(base::seconds(40 * 60));  // 20 minutes left
  EXPECT_EQ(provider->get().access_key, "AK-r-1");
  clock->advance(base::seconds(10 * 60));  // 10 minutes left
  EXPECT_EQ(provider->get().access_key, "AK-r-2");
}

TEST(RefreshingCredentials, KeepsCurrentOnesWhenAnEarlyRefreshFails) {
  auto clock = std::make_shared<base::FixedClock>(DateTime::utc(2024, 5, 1, 12, 0));
  base::ScopedClock scoped_clock(clock);
  int loads = 0;
  auto provider = refreshing_credentials([&] {
    // The counter goes up before the throw, so failed loads count as well. The first load succeeds
    // and all later ones fail.
    if (++loads > 1) throw AwsError("ClientError", "Throttling", "slow down", "AssumeRole", 400);
    return Credentials{"AK", "SK", "T", base::now_utc() + base::hours(1), "test"};
  });
  EXPECT_EQ(provider->get().access_key, "AK");
  clock->advance(base::seconds(48 * 60));  // 12 minutes left: refresh tried, old ones kept
  EXPECT_EQ(provider->get().access_key, "AK");
  clock->advance(base::seconds(4 * 60));  // 8 minutes left: the failure surfaces
  EXPECT_THROW(provider->get(), AwsError);
  // One load that worked, one failure that was swallowed at 12 minutes and one that was thrown at
  // 8. A smaller number would mean that the early refresh was not tried.
  EXPECT_EQ(loads, 3);
}

// ---- credential_process ---------------------------------------------------------------------

TEST_F(CredentialChain, CredentialProcessRunsWithoutAShell) {
  // The script's path has a space; the argument is quoted as a shell would quote it.
  std::string script = home.write("my tools/creds",
                                  "#!/bin/sh\nprintf '{\"Version\": 1, \"AccessKeyId\": \"%s\", "
                                  "\"SecretAccessKey\": \"s\", \"SessionToken\": \"T\"}' \"$2\"\n",
                                  true);
  // Splitting must give three words: the path with its space, --key, and AK PROC;$(id) as one
  // word. The script prints its second argument as the access key, so a wrong split or an
  // expansion would show in the result.
  home.write(".aws/config",
             "[default]\ncredential_process = \"" + script + "\" --key 'AK PROC;$(id)'\n");
  Credentials found = resolve();
  EXPECT_EQ(found.access_key, "AK PROC;$(id)");  // no shell expansion
  EXPECT_EQ(found.token, "T");
  EXPECT_EQ(found.method, "custom-process");
}

TEST_F(CredentialChain, CredentialProcessFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::string message_part;
  };
  // The message has to let the user find the cause: the process's own stderr text after a non-zero
  // exit, otherwise the field or version that was wrong.
  const Case cases[] = {
      {"non-zero exit", "echo 'token expired, run sso login' >&2; exit 3",
       "token expired, run sso login"},
      {"unsupported version",
       "echo '{\"Version\": 2, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"s\"}'", "Version 2"},
      {"no secret key", "echo '{\"Version\": 1, \"AccessKeyId\": \"a\"}'", "SecretAccessKey"},
      {"bad expiration",
       "echo '{\"Version\": 1, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"s\", "
       "\"Expiration\": \"soon\"}'",
       "Expiration"},
      {"not JSON", "echo hello", "not valid JSON"},
  };
  for (const Case& c : cases) {
    // If the process is wrongly accepted, this is "no error", which contains none of the expected
    // parts, so the case still fails.
    const std::string failure = process_failure(c.script);
    EXPECT_TRUE(base::contains(failure, c.message_part)) << c.name << ": " << failure;
  }
  // A program that can't be started is reported with the same kind as one that ran and failed.
  home.write(".aws/config", "[default]\ncredential_process = /nonexistent/tool --flag\n");
  EXPECT_EQ(error_kind([&] { resolve(); }), "CredentialRetrievalError");
}

TEST_F(CredentialChain, ACredentialProcessThatDoesNotFinishInTimeIsStopped) {
  const std::string answer =
      "echo '{\"Version\": 1, \"AccessKeyId\": \"AK\", \"SecretAccessKey\": \"s\"}'";
  struct Case {
    const char* name;
    std::string script;
  };
  // The second case closes stdout and stderr after a full answer, so a reader sees the end of the
  // output while the process is still running. The time limit must therefore cover the wait for
  // its exit as well as the reading.
  const Case cases[] = {
      {"waits before it answers", "sleep 20; " + answer},
      {"answers, then goes on running", answer + "; exec >&- 2>&-; sleep 20"},
  };
  // Half a second keeps the test short against scripts that sleep for 20, and shows that fractions
  // are accepted.
  env.set("TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT", "0.5");
  for (const Case& c : cases) {
    const std::string failure = process_failure(c.script);
    EXPECT_TRUE(base::contains(failure, "did not finish within 0.5 seconds")) << c.name;
    EXPECT_TRUE(base::contains(failure, "TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT")) << failure;
  }
  // Zero and negative numbers are refused just like text, and never taken to mean "no limit".
  for (const char* value : {"0", "soon", "-1"}) {
    env.set("TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT", value);
    EXPECT_THROW(credential_process_timeout_setting(), ValueError) << value;
  }
  env.unset("TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT");
  EXPECT_EQ(credential_process_timeout_setting(), 120);
}

TEST_F(CredentialChain, CredentialProcessIsRunAgainBeforeExpiry) {
  auto clock = std::make_shared<base::FixedClock>(DateTime::utc(2024, 5, 1, 12, 0));
  base::ScopedClock scoped_clock(clock);
  // The script adds a line to this file on each run and puts the line count into its access key,
  // so AK2 means that it ran twice.
  std::string counter = home.path() + "/count";
  // $n is left unquoted on purpose: the shell then drops the blanks that some versions of wc print
  // before the number, which would otherwise end up in the key.
  std::string script = home.write(
      "bin/creds",
      "#!/bin/sh\necho x >> '" + counter + "'\nn=$(wc -l < '" + counter +
          "')\nprintf '{\"Version\": 1, \"AccessKeyId\": \"AK%s\", \"SecretAccessKey\": \"s\", "
          "\"Expiration\": \"2024-05-01T13:00:00Z\"}' $n\n",
      true);
  home.write(".aws/config", "[default]\ncredential_process = " + script + "\n");
  // No AssumeRole function is needed, as this profile has no role_arn.
  auto provider = default_credential_chain(std::nullopt, nullptr);
  EXPECT_EQ(provider->get().access_key, "AK1");
  EXPECT_EQ(provider->get().access_key, "AK1");
  // The clock now stands at 12:50, ten minutes before the fixed expiration of 13:00, so the next
  // get() runs the command again. The new answer expires at 13:00 too and is still accepted.
  clock->advance(base::seconds(50 * 60));
  EXPECT_EQ(provider->get().access_key, "AK2");
}

TEST(CommandLine, SplitsAsAPosixShell) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Rules that are easy to break: an empty pair of quotes still makes a word, adjoining pieces
  // such as a'b'"c" make a single word, and inside double quotes a backslash is kept unless the
  // next character is one it can escape there. So "back\slash" keeps its backslash, while it\'s
  // loses it.
  const Case cases[] = {
      {"aws-vault exec prod --json", {"aws-vault", "exec", "prod", "--json"}},
      {"  spaced\t out  ", {"spaced", "out"}},
      {"'/opt/my tool' \"a \\\"b\\\" c\" d\\ e", {"/opt/my tool", "a \"b\" c", "d e"}},
      {"'' x", {"", "x"}},
      {"\"back\\slash\" it\\'s", {"back\\slash", "it's"}},
      {"a'b'\"c\"", {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
  // A backslash at the very end has nothing to escape and is refused like an unclosed quote.
  for (const char* bad : {"'open", "\"open", "trailing\\"})
    EXPECT_THROW(split_command_line(bad), ValueError) << bad;
}

// ---- container and instance metadata --------------------------------------------------------

const char* kIssued =
    "{\"AccessKeyId\": \"AK-%s\", \"SecretAccessKey\": \"SK\", \"Token\": \"TK\", "
    "\"Expiration\": \"2099-01-01T00:00:00Z\"}";

// Puts the name in place of the two characters of %s, so "IMDS" gives the access key AK-IMDS. The
// template must contain %s, since replace() throws when find() gives npos.
std::string issued(const std::string& name) {
  std::string body = kIssued;
  return body.replace(body.find("%s"), 2, name);
}

TEST_F(CredentialChain, ContainerCredentialsWithAuthorizationToken) {
  LocalServer server;
  std::vector<std::string> tokens;
  server.http().Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    tokens.push_back(req.get_header_value("Authorization"));
    res.set_content(issued("CONTAINER"), "application/json");
  });
  server.start();
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds");
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "from-variable");
  Credentials found = resolve();
  EXPECT_EQ(found.access_key, "AK-CONTAINER");
  EXPECT_EQ(found.token, "TK");
  EXPECT_EQ(found.method, "container-role");
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(found.expiration);
  EXPECT_EQ(found.expiration->year(), 2099);
  // The token variable is still set, so this shows that the token file takes precedence. The
  // newline at the end of the file must be stripped before the value goes into a header.
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home.write("token", "from-file\n"));
  // The credentials don't matter here; the call is made for the Authorization header that the
  // server records.
  resolve();
  EXPECT_EQ(tokens, (std::vector<std::string>{"from-variable", "from-file"}));
}

TEST_F(CredentialChain, ContainerCredentialFailures) {
  // Records the pauses between attempts instead of waiting for them, which keeps the retries quick
  // and lets their length be checked.
  auto sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped_sleeper(sleeper);
  LocalServer server;
  int requests = 0;
  server.http().Get("/creds", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 500;
  });
  server.start();
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds");
  EXPECT_EQ(error_kind([&] { resolve(); }), "CredentialRetrievalError");
  // A server error is tried three times in all, with a pause of one second after the first and the
  // second attempt but none after the last.
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(sleeper->pauses(), (std::vector<double>{1, 1}));
  // Plain HTTP to any other host could hand the token to a stranger: refused before sending.
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://metadata.example.com/creds");
  EXPECT_EQ(error_kind([&] { resolve(); }), "CredentialRetrievalError");
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds");
  // A line break in the token would start a second header in the request, so it has to be refused.
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1");
  EXPECT_EQ(error_kind([&] { resolve(); }), "CredentialRetrievalError");
  // Still the three requests from the first part: the bad token was rejected before the server was
  // contacted.
  EXPECT_EQ(requests, 3);
}

// A local instance metadata service: IMDSv2 tokens unless `v1_only`.
struct MetadataServer {
  LocalServer server;
  std::vector<std::string> log;  // "METHOD path token"
  // httplib runs handlers on a thread pool, so record() takes this lock before it adds to the log.
  std::mutex mutex;

  // Registers the handlers and starts the server. They keep a pointer to this object, which must
  // therefore stay in place; the mutex member already rules out copying and moving it. An empty
  // role stands for an instance that has none.
  explicit MetadataServer(bool v1_only, std::string role = "scanner-role") {
    server.http().Put(
        "/latest/api/token", [this, v1_only](const httplib::Request& req, httplib::Response& res) {
          record(req);
          // A service without tokens answers 404 here, which should make the client go on without
          // one. A missing or different lifetime gives 400 instead, so a wrong request header
          // isn't taken for an old service.
          if (v1_only || req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "21600") {
            res.status = v1_only ? 404 : 400;
            return;
          }
          res.set_content("session-token", "text/plain");
        });
    // Logs the request and sets status 401 when the token is absent or wrong. The handlers below
    // read that status to learn whether they may answer, so it has to be called first.
    auto guarded = [this, v1_only](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (!v1_only && req.get_header_value("X-aws-ec2-metadata-token") != "session-token")
        res.status = 401;
    };
    // Captures by value, because role and guarded are locals of the constructor and the handler
    // runs after it has returned.
    server.http().Get("/latest/meta-data/iam/security-credentials/",
                      [=](const httplib::Request& req, httplib::Response& res) {
                        guarded(req, res);
                        if (res.status != 401) {
                          if (role.empty())
                            res.status = 404;
                          else
                            res.set_content(role + "\n", "text/plain");
                        }
                      });
    // With an empty role this is the same path as the one above. httplib tries handlers in the
    // order they were registered, so the 404 of the first one stands.
    server.http().Get("/latest/meta-data/iam/security-credentials/" + role,
                      [=](const httplib::Request& req, httplib::Response& res) {
                        guarded(req, res);
                        if (res.status != 401) res.set_content(issued("IMDS"), "application/json");
                      });
    server.start();
  }
  // A request without a token leaves an entry that ends in a space, as in "PUT /latest/api/token
  // ".
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    log.push_back(req.method + " " + req.path + " " +
                  req.get_header_value("X-aws-ec2-metadata-token"));
  }
};

TEST_F(CredentialChain, InstanceMetadataWithSessionToken) {
  MetadataServer imds(false);
  // The fixture's environment has the metadata service switched off, so a test that wants it must
  // remove this variable first.
  env.unset("AWS_EC2_METADATA_DISABLED");
  // The slash at the end is deliberate: the logged paths must still begin with a single one.
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url() + "/");
  Credentials found = resolve();
  EXPECT_EQ(found.access_key, "AK-IMDS");
  EXPECT_EQ(found.method, "iam-role");
  // The exact order is part of the check: fetch a token, list the role name, then read that role's
  // credentials, with the token sent on both reads.
  EXPECT_EQ(
      imds.log,
      (std::vector<std::string>{
          "PUT /latest/api/token ", "GET /latest/meta-data/iam/security-credentials/ session-token",
          "GET /latest/meta-data/iam/security-credentials/scanner-role session-token"}));
}

TEST_F(CredentialChain, InstanceMetadataFallbacks) {
  {
    SCOPED_TRACE("service without tokens");
    MetadataServer imds(true);
    ScopedAwsEnv scoped;
    scoped.unset("AWS_EC2_METADATA_DISABLED");
    scoped.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url());
    EXPECT_EQ(resolve().access_key, "AK-IMDS");
    // The server still refuses to issue tokens, and now going on without one is forbidden. The
    // source then counts as having nothing, so the chain ends with NoCredentialsError.
    scoped.set("AWS_EC2_METADATA_V1_DISABLED", "true");
    EXPECT_EQ(error_kind([&] { resolve(); }), "NoCredentialsError");
  }
  {
    SCOPED_TRACE("instance without a role");
    // The 404 for the role list means that there is nothing to use, not that the service failed.
    MetadataServer imds(false, "");
    ScopedAwsEnv scoped;
    scoped.unset("AWS_EC2_METADATA_DISABLED");
    scoped.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url());
    EXPECT_EQ(error_kind([&] { resolve(); }), "NoCredentialsError");
  }
  {
    SCOPED_TRACE("switched off");
    MetadataServer imds(false);
    ScopedAwsEnv scoped;
    // The disabling variable is left set here, unlike in the blocks above. The endpoint points to
    // a working server, so the empty log proves that no request was sent.
    scoped.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url());
    EXPECT_EQ(error_kind([&] { resolve(); }), "NoCredentialsError");
    EXPECT_TRUE(imds.log.empty());
  }
}

TEST_F(CredentialChain, ProfileWinsOverContainerAndMetadata) {
  MetadataServer imds(false);
  // The metadata service is switched on and would answer, so the empty log below shows that the
  // chain stopped at the profile and didn't ask it.
  env.unset("AWS_EC2_METADATA_DISABLED");
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url());
  home.write(".aws/credentials",
             "[default]\naws_access_key_id = AK-FILE\naws_secret_access_key = s\n");
  EXPECT_EQ(resolve().access_key, "AK-FILE");
  EXPECT_TRUE(imds.log.empty());
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
