/*
 * Finds AWS credentials and hands them out through providers that renew them where they can
 * expire. default_credential_chain wraps resolve_chain in a ChainProvider, so files, environment
 * and network are looked at on the first get(), and the provider found is then kept. The search
 * goes from environment keys to the selected profile, the container endpoint and instance
 * metadata. Resolver turns a profile into a provider and follows source_profile links by
 * recursion. Process, container and metadata answers all end in credentials_from_json. Fixed keys
 * go into a StaticProvider, the rest into a RefreshingProvider with a loader that repeats the
 * lookup.
 */
#include "tallymere/providers/aws/wire/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/log.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/environment.h"
#include "tallymere/providers/aws/wire/transport.h"

// POSIX leaves it to the program to declare this variable; run_process hands it to the child,
// which so inherits the whole environment.
extern char** environ;

namespace tallymere::providers::aws::wire {
namespace {

const base::Logger& logger() {
  // Built on first use, which C++ makes safe between threads.
  static const base::Logger log("tallymere.providers.aws.wire.credentials");
  return log;
}

AwsError credential_error(const std::string& kind, const std::string& message) {
  return AwsError(kind, "", message, "");
}

AwsError retrieval_error(const std::string& provider, const std::string& reason) {
  // The kind matters to fetch_container_credentials, which rethrows errors of this kind at once
  // and retries other AwsErrors.
  return credential_error("CredentialRetrievalError",
                          "Error when retrieving credentials from " + provider + ": " + reason);
}

// ---- refreshing --------------------------------------------------------------------------

class StaticProvider : public CredentialProvider {
 public:
  explicit StaticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  Credentials get() override { return credentials_; }

 private:
  Credentials credentials_;
};

// Hands out the credentials it holds and reloads them when their end comes near. There are two
// margins: from 15 minutes before the end a reload is tried, and from 10 minutes on it must
// succeed. With 12 minutes left a failed load is logged and the old credentials are returned; with
// 8 minutes left the error goes to the caller.
class RefreshingProvider : public CredentialProvider {
 public:
  RefreshingProvider(std::function<Credentials()> load, std::optional<Credentials> initial)
      : load_(std::move(load)), current_(std::move(initial)) {}

  Credentials get() override {
    // Held during the load as well, so threads that arrive meanwhile wait and then find the fresh
    // credentials instead of loading them again.
    std::lock_guard lock(mutex_);
    // The null test must come first, because expires_within reads through current_.
    if (!current_ || expires_within(base::seconds(15 * 60))) {
      try {
        // If load_ throws, nothing is assigned, and the old credentials are still there for the
        // check in the handler.
        current_ = load_();
      } catch (const std::exception& e) {
        // An early refresh may fail while the current credentials are still good for a while.
        if (!current_ || expires_within(base::seconds(10 * 60))) throw;
        logger().warning("Refreshing %s credentials failed, keeping the current ones: %s",
                         current_->method, e.what());
      }
    }
    return *current_;
  }

 private:
  bool expires_within(base::Duration margin) const {
    // Needs current_ to be set. Credentials without an expiration do not count as expiring, so
    // they are loaded once and kept; for expired ones the difference is negative and below any of
    // the margins used here.
    return current_->expiration && *current_->expiration - base::now_utc() < margin;
  }

  std::mutex mutex_;
  std::function<Credentials()> load_;
  // Empty until the first load when the provider was made without initial credentials, as for
  // roles.
  std::optional<Credentials> current_;
};

// Resolves its provider on first use; a failed resolution is tried again next time.
class ChainProvider : public CredentialProvider {
 public:
  explicit ChainProvider(std::function<std::shared_ptr<CredentialProvider>()> resolve)
      : resolve_(std::move(resolve)) {}

  Credentials get() override {
    // The provider is copied out under the lock but asked after it is released, so a slow refresh
    // does not hold this mutex; the provider does its own locking.
    std::shared_ptr<CredentialProvider> provider;
    {
      std::lock_guard lock(mutex_);
      // When resolve_ throws, resolved_ stays null, which is what makes the next call search
      // again.
      if (!resolved_) resolved_ = resolve_();
      provider = resolved_;
    }
    return provider->get();
  }

 private:
  std::mutex mutex_;
  std::function<std::shared_ptr<CredentialProvider>()> resolve_;
  std::shared_ptr<CredentialProvider> resolved_;
};

// ---- shared files ------------------------------------------------------------------------

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// INI text as the AWS CLI reads it: "[section]", "key = value" (or "key: value"), comment
// lines starting with "#" or ";", indented lines continuing the previous value (nested
// settings such as "s3 =" blocks). Errors name the line, never its text: it may hold a secret.
IniSections parse_ini(std::string_view text, const std::string& file_name) {
  IniSections sections;
  // This pointer and last_value lead into nested maps. They stay valid while more entries are
  // added, because std::map does not move its nodes.
  std::map<std::string, std::string>* section = nullptr;
  std::string* last_value = nullptr;
  int line_number = 0;
  for (const auto& raw_line : base::split(text, '\n')) {
    ++line_number;
    std::string line = raw_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = base::trim(line);
    // Skipped without touching last_value, so an indented value can go on after a blank or comment
    // line.
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    bool indented = line[0] == ' ' || line[0] == '\t';
    // The lines "s3 =" and "  a = 1" give the key "s3" the value "\na = 1", and no key "a".
    // Indentation with no earlier value in the section is read as an ordinary setting.
    if (indented && last_value != nullptr) {
      *last_value += "\n" + trimmed;
      continue;
    }
    auto fail = [&](const std::string& why) {
      return credential_error("ConfigParseError", "Unable to parse config file: " + file_name +
                                                      " (line " + std::to_string(line_number) +
                                                      ": " + why + ")");
    };
    if (trimmed[0] == '[') {
      if (trimmed.back() != ']') throw fail("unclosed section header");
      // Creates the section even if no setting follows. A section that appears twice is filled
      // further, and a repeated key takes the later value.
      section = &sections[base::trim(trimmed.substr(1, trimmed.size() - 2))];
      // Otherwise an indented line after the header would be added to the last value of the
      // previous section.
      last_value = nullptr;
      continue;
    }
    // Only the first delimiter splits, so "key = a=b:c" gives the value "a=b:c".
    auto delimiter = trimmed.find_first_of("=:");
    if (delimiter == std::string::npos) throw fail("expected 'key = value'");
    if (section == nullptr) throw fail("setting outside any section");
    // Keys are stored in lower case, so lookups must use lower-case names; section names keep
    // their case.
    std::string key = base::ascii_lower(base::trim(trimmed.substr(0, delimiter)));
    last_value = &((*section)[key] = base::trim(trimmed.substr(delimiter + 1)));
  }
  return sections;
}

std::string expand_home(const std::string& path) {
  if (!path.starts_with("~")) return path;
  // With HOME set to "/home/u", "~/.aws/config" becomes "/home/u/.aws/config".
  return env_value("HOME").value_or("") + path.substr(1);
}

std::string read_optional_file(const std::string& path) {
  std::error_code ignored;
  // A file that does not exist reads as empty and so has no sections, while one that exists but
  // cannot be read is an error. With an error code given, exists() returns false instead of
  // throwing when the lookup fails.
  if (!std::filesystem::exists(path, ignored)) return "";
  auto text = base::read_file(path);
  if (!text) throw credential_error("ConfigParseError", "Unable to read config file: " + path);
  return *text;
}

std::string config_file_path() {
  return expand_home(env_value("AWS_CONFIG_FILE").value_or("~/.aws/config"));
}

std::string credentials_file_path() {
  return expand_home(env_value("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
}

// ---- parsing answers ---------------------------------------------------------------------

std::optional<base::DateTime> parse_expiration(const Json& answer, const std::string& provider) {
  auto it = answer.find("Expiration");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  std::optional<base::DateTime> at;
  if (it->is_string()) at = base::DateTime::try_parse_iso(it->get<std::string>());
  // Returning none here would make RefreshingProvider treat the credentials as lasting for ever,
  // so an unreadable time has to be an error.
  if (!at) throw retrieval_error(provider, "the Expiration value is not an ISO 8601 date and time");
  return at;
}

std::string required_text(const Json& answer, const std::string& key, const std::string& provider) {
  auto it = answer.find(key);
  // An empty string is refused like a missing member, and the error names the key but not the
  // answer's content.
  if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
    throw retrieval_error(provider, "the answer has no " + key);
  return it->get<std::string>();
}

// Credentials from an answer with AccessKeyId, SecretAccessKey, an optional token (under
// `token_key`) and an optional Expiration.
Credentials credentials_from_json(const Json& answer, const std::string& token_key,
                                  const std::string& provider) {
  if (!answer.is_object()) throw retrieval_error(provider, "the answer is not a JSON object");
  Credentials out;
  out.access_key = required_text(answer, "AccessKeyId", provider);
  out.secret_key = required_text(answer, "SecretAccessKey", provider);
  // The token is optional: unlike the two keys, a missing one or one that is not text raises no
  // error.
  if (auto it = answer.find(token_key); it != answer.end() && it->is_string())
    out.token = it->get<std::string>();
  out.expiration = parse_expiration(answer, provider);
  // The provider's name doubles as the label that RefreshingProvider logs when a refresh fails.
  out.method = provider;
  return out;
}

Json parse_answer(const std::string& body, const std::string& provider) {
  try {
    return base::parse_json(body);
  } catch (const std::exception&) {
    // The body is not quoted: it may hold secrets.
    throw retrieval_error(provider, "the answer is not valid JSON");
  }
}

// ---- processes ---------------------------------------------------------------------------

struct ProcessResult {
  // The program's own exit code, or 128 plus the signal number if a signal ended it.
  int exit_status = -1;
  bool timed_out = false;  // stopped at the time limit
  std::string out;
  std::string err;
};

// A point in time some seconds ahead.
class Deadline {
 public:
  // The cap of 1e7 seconds, about 115 days, keeps a huge limit from overflowing when it is
  // converted to clock ticks.
  explicit Deadline(double seconds)
      : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::min(seconds, 1e7)))) {}
  bool passed() const { return Clock::now() >= at_; }
  // Milliseconds left, rounded up, for poll().
  int wait_ms() const {
    // Rounded down, the last fraction of a millisecond would become a wait of 0 and the loop would
    // spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
    // A negative time would make poll() wait without limit, hence the floor of 0. The ceiling only
    // means that a longer wait, such as 120 seconds, is done in steps of a minute.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

 private:
  using Clock = std::chrono::steady_clock;
  // On the steady clock, so setting the system time neither shortens nor lengthens the limit.
  Clock::time_point at_;
};

// Runs the program with its outputs read to their ends, for up to `limit_seconds`: a process
// still running then is killed (its own children are left alone) and the result says so.
ProcessResult run_process(const std::vector<std::string>& argv, double limit_seconds) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back the end of file. The copies made by dup2 below do not have the
  // flag and reach the child.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw RuntimeError("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The first pair is already open and would leak if only the exception were thrown.
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw RuntimeError("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // A program that asks for input sees end of file at once instead of waiting on the caller's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers lead into argv, which outlives the spawn call, and the list must end with a null
  // pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Needs a non-empty argv, which process_credentials checks. The program is looked up in PATH,
  // and a failure comes back as the error number itself, not through errno.
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would not see end of file after the
  // child has closed its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (spawned == 0) {
    const Deadline deadline(limit_seconds);
    // Both outputs are watched together. Reading one to its end first could block for good, with
    // the child stuck on the other, full pipe.
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_fds = 2;
    char buffer[4096];
    while (open_fds > 0 && !deadline.passed()) {
      const int ready = poll(fds.data(), fds.size(), deadline.wait_ms());
      if (ready < 0 && errno != EINTR) break;
      // After a timeout or an interrupted poll, revents says nothing useful, so the loop body is
      // skipped.
      for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        // Any event counts, not just POLLIN: a pipe closed at the other end may report only
        // POLLHUP, and the read is what finds the end of file.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll() ignores entries with a negative descriptor. The descriptor itself is still open
          // and is closed through out_pipe or err_pipe at the end.
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    // A program may close its outputs and go on running: its end is waited for up to the
    // same deadline.
    int status = 0;
    pid_t ended = 0;
    // waitpid returns 0 while the child runs. It is asked before the deadline is looked at, so a
    // child that has already ended is not reported as timed out, even if reading its outputs used
    // up the time.
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && !deadline.passed())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      // Waits for the killed child so that it does not stay behind as a zombie; a signal may
      // interrupt the wait, which is then repeated.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // The convention of shells: a child ended by SIGKILL, signal 9, gives 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  // Thrown only now, after the read ends are closed, so a failed start leaks no descriptor.
  if (spawned != 0)
    throw retrieval_error("custom-process",
                          "cannot run '" + argv[0] + "': " + std::strerror(spawned));
  return result;
}

// ---- HTTP sources ------------------------------------------------------------------------

bool is_container_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return true;
  return host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23";
}

std::optional<std::string> container_token() {
  // The file wins over the variable and is read on each fetch, so a token replaced on disk is
  // picked up by the next refresh.
  if (auto file = env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = base::read_file(*file);
    if (!text)
      throw retrieval_error("container-role", "cannot read the authorization token file " + *file);
    // Trimmed because such files often end in a line break, which the caller refuses in a token.
    return base::trim(*text);
  }
  return env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN");
}

std::optional<std::string> container_url() {
  // The relative form wins when both variables are set.
  if (auto relative = env_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"))
    return "http://169.254.170.2" + *relative;
  auto full = env_value("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // None means that no container source is configured and lets the search go on; a configured one
  // that fails throws instead.
  if (!full) return std::nullopt;
  UrlParts parts = parse_url(*full);
  // Plain HTTP only to the container agent's own addresses: anything else could read the
  // authorization token or hand out credentials of its choosing.
  if (parts.scheme == "http" && !is_container_host(host_name(parts.host)))
    throw retrieval_error("container-role",
                          "unsupported host '" + host_name(parts.host) +
                              "': plain HTTP is allowed only to a loopback address "
                              "or the container metadata addresses");
  return full;
}

Credentials fetch_container_credentials(const std::string& url) {
  auto token = container_token();
  // A line break would end the Authorization header early and turn the rest of the token into
  // further header lines.
  if (token && token->find_first_of("\r\n") != std::string::npos)
    throw retrieval_error("container-role", "the authorization token holds a line break");
  TransportOptions options;
  options.connect_timeout_seconds = options.read_timeout_seconds = 2;
  // Loopback and link-local addresses mean this machine; behind a proxy they would mean the
  // proxy's own.
  options.use_proxy = false;
  HttpTransport transport(options);
  HttpRequest request = request_for_url("GET", url);
  request.set_header("Accept", "application/json");
  if (token) request.set_header("Authorization", *token);
  const int attempts = 3;
  std::string failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Pauses before the second and third attempt, so the pauses add up to at most two seconds.
    if (attempt > 1) base::sleep_seconds(1);
    try {
      HttpResponse response = transport.send(request);
      if (response.status == 200)
        return credentials_from_json(parse_answer(response.body, "container-role"), "Token",
                                     "container-role");
      failure = "HTTP status " + std::to_string(response.status);
    } catch (const AwsError& e) {
      // An unusable answer, reported by the parsing inside the try, is final. Other AwsErrors and
      // any status but 200 lead to the next attempt.
      if (e.kind() == "CredentialRetrievalError") throw;
      failure = e.what();
    }
  }
  // Carries the reason of the last attempt; earlier ones are overwritten.
  throw retrieval_error("container-role", failure);
}

// The connection for one metadata lookup: instance_metadata_credentials fills in the token after
// its first request, and the later ones then carry it.
struct MetadataService {
  std::string endpoint;
  std::optional<std::string> token;
  int attempts;
  std::unique_ptr<HttpTransport> transport;

  std::optional<HttpResponse> send(HttpRequest request) {
    if (token) request.set_header("X-aws-ec2-metadata-token", *token);
    // Repeats only requests that threw. An answer of any status is returned as it is, and none
    // means that no attempt got an answer.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      try {
        return transport->send(request);
      } catch (const AwsError& e) {
        // Logged at debug level only, since outside EC2 it is normal that nothing answers.
        logger().debug("Instance metadata request failed: %s", e.what());
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> get(const std::string& path) {
    auto response = send(request_for_url("GET", endpoint + path));
    // No answer and a refusal look the same to the caller: there are no credentials here.
    if (!response || response->status != 200) return std::nullopt;
    return response->body;
  }
};

double metadata_setting(const std::string& name, double fallback) {
  auto value = env_value(name);
  if (!value) return fallback;
  try {
    // stod throws for text that is no number and for one out of range; both become an error that
    // names the variable.
    return std::stod(*value);
  } catch (const std::exception&) {
    throw ValueError(name + " must be a number, got '" + *value + "'");
  }
}

std::string metadata_endpoint(const Profile* profile) {
  // The endpoint variable comes first, then the profile's setting, and only without both does the
  // mode choose between the two default addresses.
  std::optional<std::string> endpoint = env_value("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (!endpoint && profile)
    if (const std::string* value = profile->get("ec2_metadata_service_endpoint")) endpoint = *value;
  if (!endpoint) {
    auto mode = env_value("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    endpoint = mode && base::ascii_lower(*mode) == "ipv6" ? "http://[fd00:ec2::254]"
                                                          : "http://169.254.169.254";
  }
  while (endpoint->ends_with("/")) endpoint->pop_back();
  return *endpoint;
}

std::function<Credentials()> metadata_loader(const Profile* profile) {
  // The loader lives on in a provider after the configuration that the pointer leads into is gone,
  // so it needs a copy of the profile.
  std::optional<Profile> copy;
  if (profile) copy = *profile;
  return [copy] {
    auto found = instance_metadata_credentials(copy ? &*copy : nullptr);
    // The loader is used once this source has already delivered, so finding nothing now is an
    // error and not a reason to search on.
    if (!found)
      throw retrieval_error("iam-role", "instance metadata no longer returns credentials");
    return *found;
  };
}

std::function<Credentials()> container_loader() {
  return [] {
    // Reads the environment variables anew on each refresh.
    auto found = container_credentials();
    if (!found)
      throw retrieval_error("container-role", "the container credentials are no longer configured");
    return *found;
  };
}

// ---- profiles ----------------------------------------------------------------------------

class Resolver {
 public:
  Resolver(SharedConfig config, AssumeRoleFn assume_role)
      : config_(std::move(config)), assume_role_(std::move(assume_role)) {}

  std::shared_ptr<CredentialProvider> from_profile(const Profile& profile,
                                                   std::vector<std::string> chain = {}) {
    // The chain is passed by value and lists the profiles from the first one down to this one, for
    // the loop check in from_source_profile.
    chain.push_back(profile.name);
    // role_arn decides first: keys of such a profile are used only when it names itself as its
    // source.
    if (profile.get("role_arn")) return role(profile, chain);
    return without_role(profile);
  }

 private:
  // The profile's own credentials: credentials-file keys, credential_process, config keys.
  std::shared_ptr<CredentialProvider> without_role(const Profile& profile) {
    // One of the two keys is enough to choose this source, so a half-filled entry ends in an error
    // about partial credentials instead of falling through to credential_process.
    const bool in_credentials_file = profile.from_credentials_file.count("aws_access_key_id") ||
                                     profile.from_credentials_file.count("aws_secret_access_key");
    if (in_credentials_file) return static_keys(profile, "shared-credentials-file");
    if (const std::string* command = profile.get("credential_process")) {
      // Copied for the lambda, which outlives the profile.
      std::string line = *command;
      // Run now, so a broken command fails during resolution; the result becomes the provider's
      // first credentials and saves a second run.
      Credentials first = process_credentials(line);
      return std::make_shared<RefreshingProvider>([line] { return process_credentials(line); },
                                                  first);
    }
    if (profile.get("aws_access_key_id") || profile.get("aws_secret_access_key"))
      return static_keys(profile, "config-file");
    // Null says that the profile holds no credentials: resolve_chain then goes on searching, while
    // from_source_profile makes it an error.
    return nullptr;
  }

  std::shared_ptr<CredentialProvider> static_keys(const Profile& profile,
                                                  const std::string& method) {
    const std::string* access = profile.get("aws_access_key_id");
    const std::string* secret = profile.get("aws_secret_access_key");
    if (!access || !secret)
      throw credential_error(
          "PartialCredentialsError",
          "Partial credentials found in " + method + " for profile " + profile.name +
              ", missing: " + (access ? "aws_secret_access_key" : "aws_access_key_id"));
    // In the order access key, secret key, token, expiration, method; without an expiration these
    // keys are not refreshed.
    Credentials out{*access, *secret, "", std::nullopt, method};
    if (const std::string* token = profile.get("aws_session_token"))
      out.token = *token;
    else if (const std::string* legacy = profile.get("aws_security_token"))
      out.token = *legacy;
    logger().debug("Found credentials in %s (profile %s)", method, profile.name);
    return static_credentials(out);
  }

  std::shared_ptr<CredentialProvider> role(const Profile& profile,
                                           const std::vector<std::string>& chain) {
    const std::string* source_profile = profile.get("source_profile");
    const std::string* credential_source = profile.get("credential_source");
    auto invalid = [&](const std::string& why) {
      return credential_error("InvalidConfigError", "The profile " + profile.name + " " + why);
    };
    // These checks come before the source is resolved, so a profile that cannot work fails without
    // running a command or sending a request.
    if (source_profile && credential_source)
      throw invalid("has both source_profile and credential_source; it may name only one");
    if (!source_profile && !credential_source)
      throw invalid("has role_arn but neither source_profile nor credential_source");
    if (profile.get("mfa_serial"))
      throw invalid("needs an MFA token (mfa_serial), which tallymere cannot ask for");
    if (!assume_role_) throw invalid("needs AssumeRole, which this session cannot call");

    // The source is resolved now and its errors show at once, while the role itself is assumed on
    // the first get().
    std::shared_ptr<CredentialProvider> source =
        source_profile ? from_source_profile(profile, *source_profile, chain)
                       : from_credential_source(profile, *credential_source);
    AssumeRoleRequest request;
    request.role_arn = *profile.get("role_arn");
    const std::string* session_name = profile.get("role_session_name");
    // Epoch microseconds divided by 1000000 give whole seconds, as in
    // "tallymere-session-1705312800". The name is fixed here, so refreshes of this provider reuse
    // it.
    request.session_name =
        session_name ? *session_name
                     : "tallymere-session-" + std::to_string(base::now_utc().epoch_us() / 1000000);
    if (const std::string* external_id = profile.get("external_id"))
      request.external_id = *external_id;
    if (const std::string* duration = profile.get("duration_seconds")) {
      try {
        request.duration_seconds = std::stoi(*duration);
      } catch (const std::exception&) {
        throw invalid("has a duration_seconds that is not a whole number");
      }
    }
    if (const std::string* region = profile.get("region")) request.region = *region;
    logger().debug("Assuming role %s for profile %s", request.role_arn, profile.name);
    // Copied to a local so that the lambda captures the function and not `this`: the Resolver is
    // gone when the provider is used.
    AssumeRoleFn assume = assume_role_;
    return std::make_shared<RefreshingProvider>(
        [assume, source, request] {
          // Asks the source on each refresh, so expiring source credentials are renewed first;
          // with chained roles this goes down link by link.
          Credentials out = assume(source->get(), request);
          out.method = "assume-role";
          return out;
        },
        std::nullopt);
  }

  std::shared_ptr<CredentialProvider> from_source_profile(const Profile& profile,
                                                          const std::string& name,
                                                          const std::vector<std::string>& chain) {
    const Profile* source = config_.profile(name);
    if (source == nullptr)
      throw credential_error("InvalidConfigError", "The source_profile \"" + name +
                                                       "\" referenced in the profile " +
                                                       profile.name + " does not exist");
    std::shared_ptr<CredentialProvider> provider;
    // Must come before the loop check, because the profile's own name is already in the chain.
    if (name == profile.name) {
      // A role profile that is its own source uses its own keys.
      provider = without_role(*source);
    } else if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
      // If "a" has the source "b" and "b" the source "a", the chain is a, b when "a" comes up
      // again, and the message shows "a -> b -> a".
      throw credential_error("InvalidConfigError",
                             "Infinite loop in credential configuration detected: " +
                                 base::join(chain, " -> ") + " -> " + name);
    } else {
      provider = from_profile(*source, chain);
    }
    if (!provider)
      throw credential_error("InvalidConfigError",
                             "The source_profile \"" + name + "\" has no credentials");
    return provider;
  }

  std::shared_ptr<CredentialProvider> from_credential_source(const Profile& profile,
                                                             const std::string& source) {
    std::optional<Credentials> found;
    if (source == "Environment") {
      // Read once and kept as fixed keys; later changes to the variables are not seen.
      found = environment_credentials();
    } else if (source == "Ec2InstanceMetadata") {
      found = instance_metadata_credentials(&profile);
      // The credentials just found are the provider's first ones, so the loader runs only when
      // they near their end.
      if (found) return std::make_shared<RefreshingProvider>(metadata_loader(&profile), found);
    } else if (source == "EcsContainer") {
      found = container_credentials();
      if (found) return std::make_shared<RefreshingProvider>(container_loader(), found);
    } else {
      throw credential_error("InvalidConfigError",
                             "The profile " + profile.name +
                                 " names an unsupported credential_source \"" + source + "\"");
    }
    // Reached when the source is a known one but had nothing to give; the profile asked for it by
    // name, so the search does not go on elsewhere.
    if (!found)
      throw credential_error("CredentialRetrievalError",
                             "No credentials found in credential_source \"" + source +
                                 "\" for profile " + profile.name);
    return static_credentials(*found);
  }

 private:
  SharedConfig config_;
  AssumeRoleFn assume_role_;
};

// Goes through the sources in order of precedence. One that returns none is passed over, one that
// throws ends the search, so a half-configured source is reported and not hidden by a later one.
std::shared_ptr<CredentialProvider> resolve_chain(
    const std::optional<std::string>& explicit_profile, const AssumeRoleFn& assume_role) {
  const std::string name = selected_profile(explicit_profile);
  SharedConfig config = SharedConfig::load();
  const Profile* profile = config.profile(name);
  // A missing profile is an error only if someone asked for it by name; a missing "default" is
  // normal. This is checked before the environment's keys, so a mistyped AWS_PROFILE fails even
  // when keys are set.
  const bool named =
      explicit_profile || env_value("AWS_PROFILE") || env_value("AWS_DEFAULT_PROFILE");
  if (profile == nullptr && named)
    throw credential_error("ProfileNotFound",
                           "The config profile (" + name + ") could not be found");
  // An explicitly chosen profile wins over the environment's keys.
  if (!explicit_profile)
    if (auto found = environment_credentials()) {
      // Also reached when AWS_PROFILE names a profile: only a profile passed as an argument puts
      // the environment's keys aside.
      logger().debug("Found credentials in environment variables.");
      return static_credentials(*found);
    }
  Resolver resolver(config, assume_role);
  if (profile)
    if (auto provider = resolver.from_profile(*profile)) return provider;
  if (auto found = container_credentials()) {
    logger().debug("Found credentials from the container credentials endpoint.");
    return std::make_shared<RefreshingProvider>(container_loader(), found);
  }
  // The profile may be null here; it serves only for its metadata endpoint setting.
  if (auto found = instance_metadata_credentials(profile)) {
    logger().debug("Found credentials from the instance metadata service.");
    return std::make_shared<RefreshingProvider>(metadata_loader(profile), found);
  }
  throw credential_error("NoCredentialsError",
                         "Unable to locate credentials. Configure them with `aws configure`, the "
                         "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, or a "
                         "profile (--profile / AWS_PROFILE)");
}

}  // namespace

std::shared_ptr<CredentialProvider> static_credentials(Credentials credentials) {
  return std::make_shared<StaticProvider>(std::move(credentials));
}

std::shared_ptr<CredentialProvider> refreshing_credentials(std::function<Credentials()> load) {
  // Without initial credentials, the load runs on the first get().
  return std::make_shared<RefreshingProvider>(std::move(load), std::nullopt);
}

const std::string* Profile::get(const std::string& key) const {
  auto it = values.find(key);
  // The pointer leads into the profile and is valid as long as the profile is. An empty value is
  // still found and is not null.
  return it == values.end() ? nullptr : &it->second;
}

SharedConfig SharedConfig::load() {
  std::string config_path = config_file_path(), credentials_path = credentials_file_path();
  // The paths are passed on only to name the file in parse errors.
  return build(parse_ini(read_optional_file(config_path), config_path),
               parse_ini(read_optional_file(credentials_path), credentials_path));
}

SharedConfig SharedConfig::parse(std::string_view config_text, std::string_view credentials_text) {
  return build(parse_ini(config_text, "config"), parse_ini(credentials_text, "credentials"));
}

// Merges both files into one profile per name. The credentials file comes second and wins key by
// key: a region from the config file stays, while an access key present in both is taken from the
// credentials file.
SharedConfig SharedConfig::build(const IniSections& config, const IniSections& credentials) {
  SharedConfig out;
  for (const auto& [section, values] : config) {
    // The config file names profiles "[profile x]", except "[default]".
    std::string name;
    if (section == "default")
      name = section;
    else if (section.starts_with("profile "))
      name = base::trim(section.substr(8));
    else
      continue;
    // "[default]" and "[profile default]" meet in the same entry; the sections come in sorted
    // order, so values of the second win.
    Profile& profile = out.profiles_[name];
    profile.name = name;
    for (const auto& [key, value] : values) profile.values[key] = value;
  }
  for (const auto& [section, values] : credentials) {
    // Here the section name is the profile name as it stands, with no "profile " prefix.
    Profile& profile = out.profiles_[section];
    profile.name = section;
    for (const auto& [key, value] : values) {
      profile.values[key] = value;
      // After the merge the origin of a value is lost. Resolver needs it, because keys from this
      // file go before credential_process and keys from the config file after it.
      profile.from_credentials_file.insert(key);
    }
  }
  return out;
}

const Profile* SharedConfig::profile(const std::string& name) const {
  auto it = profiles_.find(name);
  return it == profiles_.end() ? nullptr : &it->second;
}

std::string selected_profile(const std::optional<std::string>& explicit_profile) {
  // The first name set wins, and nothing here checks that the profile exists.
  if (explicit_profile) return *explicit_profile;
  if (auto name = env_value("AWS_PROFILE")) return *name;
  if (auto name = env_value("AWS_DEFAULT_PROFILE")) return *name;
  return "default";
}

std::optional<Credentials> environment_credentials() {
  auto access = env_value("AWS_ACCESS_KEY_ID");
  auto secret = env_value("AWS_SECRET_ACCESS_KEY");
  // Neither key means "not configured" and the search goes on; just one of them is taken for a
  // mistake and throws.
  if (!access && !secret) return std::nullopt;
  if (!access || !secret)
    throw credential_error("PartialCredentialsError",
                           std::string("Partial credentials found in env, missing: ") +
                               (access ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID"));
  Credentials out{*access, *secret, "", std::nullopt, "env"};
  if (auto token = env_value("AWS_SESSION_TOKEN"))
    out.token = *token;
  else if (auto legacy = env_value("AWS_SECURITY_TOKEN"))
    out.token = *legacy;
  return out;
}

std::optional<Credentials> container_credentials() {
  auto url = container_url();
  if (!url) return std::nullopt;
  // Once a URL is configured, failure to get credentials from it throws and does not return none.
  return fetch_container_credentials(*url);
}

std::optional<Credentials> instance_metadata_credentials(const Profile* profile) {
  // Three requests in a row: a session token, the name of the instance's role, then that role's
  // credentials. A missing or refused answer gives none, while credentials that arrive but cannot
  // be used throw.
  if (env_flag("AWS_EC2_METADATA_DISABLED")) return std::nullopt;
  const double timeout = metadata_setting("AWS_METADATA_SERVICE_TIMEOUT", 1);
  TransportOptions options;
  options.connect_timeout_seconds = options.read_timeout_seconds = timeout;
  options.use_proxy = false;
  MetadataService service{
      metadata_endpoint(profile), std::nullopt,
      static_cast<int>(metadata_setting("AWS_METADATA_SERVICE_NUM_ATTEMPTS", 1)),
      std::make_unique<HttpTransport>(options)};
  // IMDSv2: a session token first; IMDSv1 only where the service does not offer tokens.
  HttpRequest token_request = request_for_url("PUT", service.endpoint + "/latest/api/token");
  // 21600 seconds are six hours. A new token is requested on each lookup, so it only has to last
  // for the two requests below.
  token_request.set_header("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = service.send(token_request);
  // No answer at all usually means that this is no EC2 instance, so the other requests and their
  // timeouts are spared.
  if (!token) return std::nullopt;
  if (token->status == 200) {
    // From here on the service adds the token to each request. After a 403, 404 or 405 it stays
    // unset and the requests go out without one, unless the variable forbids that.
    service.token = token->body;
  } else if (!(token->status == 403 || token->status == 404 || token->status == 405) ||
             env_flag("AWS_EC2_METADATA_V1_DISABLED")) {
    logger().debug("Instance metadata token request answered HTTP %d", token->status);
    return std::nullopt;
  }
  auto roles = service.get("/latest/meta-data/iam/security-credentials/");
  if (!roles) return std::nullopt;
  // The answer lists role names line by line; the first one is used.
  std::string role = base::trim(base::split(*roles, '\n').front());
  if (role.empty()) return std::nullopt;
  auto body = service.get("/latest/meta-data/iam/security-credentials/" + uri_encode(role));
  if (!body) return std::nullopt;
  Json answer = parse_answer(*body, "iam-role");
  // A missing Code counts as success. An answer that is no object skips this test and is reported
  // by credentials_from_json.
  if (answer.is_object() && answer.value("Code", "Success") != "Success")
    throw retrieval_error("iam-role",
                          "instance metadata answered Code " + answer.value("Code", ""));
  return credentials_from_json(answer, "Token", "iam-role");
}

double credential_process_timeout_setting() {
  return env_positive_number("TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT").value_or(120);
}

Credentials process_credentials(const std::string& command) {
  std::vector<std::string> argv;
  try {
    argv = split_command_line(command);
  } catch (const ValueError& e) {
    throw retrieval_error("custom-process", std::string("credential_process: ") + e.what());
  }
  // run_process and the messages below rely on argv[0].
  if (argv.empty()) throw retrieval_error("custom-process", "credential_process is empty");
  const double limit = credential_process_timeout_setting();
  ProcessResult result = run_process(argv, limit);
  // Checked before the exit status: a program stopped at the limit has status 137, and that
  // message would hide the real reason.
  if (result.timed_out)
    throw retrieval_error(
        "custom-process",
        "'" + argv[0] + "' did not finish within " + base::real_text(limit) +
            " seconds (TALLYMERE_AWS_CREDENTIAL_PROCESS_TIMEOUT) and was stopped");
  // Only the error output is quoted, and cut short; the standard output may hold credentials.
  if (result.exit_status != 0)
    throw retrieval_error("custom-process", "'" + argv[0] + "' exited with status " +
                                                std::to_string(result.exit_status) + ": " +
                                                base::utf8_prefix(base::trim(result.err), 500));
  Json answer = parse_answer(result.out, "custom-process");
  if (!answer.is_object())
    throw retrieval_error("custom-process", "the answer is not a JSON object");
  // A missing Version becomes null, which fails the test below and is shown as "null" in the
  // message.
  Json version = answer.value("Version", Json());
  if (version != 1)
    throw retrieval_error("custom-process", "unsupported Version " + version.dump() +
                                                " in the process output; supported: 1");
  // This source calls the token "SessionToken", where the container and metadata answers say
  // "Token".
  return credentials_from_json(answer, "SessionToken", "custom-process");
}

std::vector<std::string> split_command_line(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the text of the word, so that an empty pair of quotes still yields an empty
  // argument.
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // After the move the string's content is unspecified; clearing it makes it usable again.
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      // Between single quotes a backslash is an ordinary character, so the next single quote is
      // the end.
      auto close = command.find('\'', i + 1);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      word += command.substr(i + 1, close - i - 1);
      // Set to the closing quote; the loop's own increment then steps past it.
      i = close;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only a double quote or a backslash.
        if (command[j] == '\\' && j + 1 < command.size() &&
            (command[j + 1] == '"' || command[j + 1] == '\\'))
          ++j;
        // Other backslashes are kept: "a\n" in double quotes stays a, backslash, n.
        word += command[j];
      }
      // Also reached when the last quote is escaped and so does not close the string.
      if (j >= command.size()) throw ValueError("No closing quotation");
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= command.size()) throw ValueError("No escaped character");
      word += command[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it to finish it in the loop.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::shared_ptr<CredentialProvider> default_credential_chain(
    const std::optional<std::string>& profile, AssumeRoleFn assume_role) {
  // The lambda keeps its own copies of both arguments, since it runs only when credentials are
  // first asked for.
  return std::make_shared<ChainProvider>(
      [profile, assume_role] { return resolve_chain(profile, assume_role); });
}

}  // namespace tallymere::providers::aws::wire
