#include "responder.h"

#include <cstdio>
#include <random>

#include "tallymere/base/clock.h"
#include "tallymere/base/text.h"

namespace tallymere::fakeaws {
namespace {

using providers::aws::at_path;

void set_path(Json& value, std::string_view path, Json item) {
  Json* node = &value;
  for (const auto& part : base::split(path, '.')) node = &(*node)[part];
  *node = std::move(item);
}

void erase_path(Json& value, std::string_view path) {
  auto parts = base::split(path, '.');
  Json* node = &value;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_object() || !node->contains(parts[i])) return;
    node = &(*node)[parts[i]];
  }
  if (node->is_object()) node->erase(parts.back());
}

// The plain member path of a paginator expression ("NextMarker || Contents[-1].Key" ->
// "NextMarker"); empty when it has none.
std::string plain_path(const std::string& expression) {
  for (const auto& alternative : base::split(expression, '|')) {
    std::string path = base::trim(alternative);
    if (!path.empty() && path.find('[') == std::string::npos) return path;
  }
  return {};
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Ties a token to its call: the operation and every parameter but the token and page size.
std::string fingerprint(const Call& call) {
  Json params = call.params;
  for (const auto& token : call.paginator->input_tokens) erase_path(params, token);
  if (call.paginator->limit_key) erase_path(params, *call.paginator->limit_key);
  params.erase("PaginationConfig");
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a(call.service + "/" + call.operation + "/" +
                                                      nlohmann::json(params).dump())));
  return hex;
}

// True when the paginator hands back a token that the next request can carry.
bool has_token(const providers::aws::PaginatorSpec& spec) {
  for (const auto& expression : spec.output_tokens)
    if (!plain_path(expression).empty()) return true;
  return false;
}

std::string make_token(const std::string& print, std::size_t offset) {
  return "fakeaws-" + std::to_string(offset) + "-" + print;
}

std::size_t read_token(const std::string& print, const Json& token) {
  if (token.is_number_integer() && token.get<long long>() >= 0) return token.get<std::size_t>();
  const std::string text = token.is_string() ? token.get<std::string>() : token.dump();
  const std::string suffix = "-" + print;
  bool ok = text.rfind("fakeaws-", 0) == 0 && text.size() > 8 + suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  std::size_t offset = 0;
  if (ok) {
    const std::string digits = text.substr(8, text.size() - 8 - suffix.size());
    ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (ok) offset = std::stoul(digits);
  }
  if (!ok)
    throw PageError{{"InvalidNextToken", "The specified pagination token is not valid.", 400}};
  return offset;
}

// True when the output member at `path` is a result list or holds one.
bool holds_result(const std::vector<std::string>& result_keys, const std::string& path) {
  return std::any_of(result_keys.begin(), result_keys.end(), [&](const std::string& key) {
    return path.empty() || key == path || key.rfind(path + ".", 0) == 0;
  });
}

// A copy of the output member `value` at `path` whose result lists hold only the items in
// [from, to): a large fixture is never copied whole to answer one page.
Json copy_page(const Json& value, const std::string& path,
               const std::vector<std::string>& result_keys, std::size_t from, std::size_t to) {
  const bool is_result =
      std::find(result_keys.begin(), result_keys.end(), path) != result_keys.end();
  if (is_result && value.is_array()) {
    Json cut = Json::array();
    for (std::size_t i = from; i < value.size() && i < to; ++i) cut.push_back(value[i]);
    return cut;
  }
  if (!value.is_object() || !holds_result(result_keys, path)) return value;
  Json out = Json::object();
  for (const auto& [name, member] : value.items()) {
    out[name] = copy_page(member, path.empty() ? name : path + "." + name, result_keys, from, to);
  }
  return out;
}

std::string random_text(std::size_t n, std::string_view alphabet) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kSecret =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string text_param(const Json& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Outcome failure(std::string code, std::string message, int status = 400) {
  Outcome o;
  o.error = ErrorSpec{std::move(code), std::move(message), status};
  o.source = "built-in";
  return o;
}

Outcome success(Json output) {
  Outcome o;
  o.output = std::move(output);
  o.source = "built-in";
  return o;
}

}  // namespace

bool matches(const Json& pattern, const Json& value) {
  if (pattern.is_object() && pattern.size() == 1 && pattern.contains("$contains")) {
    return value.is_string() && base::contains(value.get_ref<const std::string&>(),
                                               pattern["$contains"].get_ref<const std::string&>());
  }
  if (pattern.is_object()) {
    if (!value.is_object()) return false;
    for (const auto& [key, want] : pattern.items()) {
      auto it = value.find(key);
      if (it == value.end()) {
        if (!want.is_null()) return false;
      } else if (!matches(want, *it)) {
        return false;
      }
    }
    return true;
  }
  if (pattern.is_array()) {
    if (!value.is_array() || value.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (!matches(pattern[i], value[i])) return false;
    }
    return true;
  }
  if (pattern.is_number() && value.is_number()) return pattern.get<double>() == value.get<double>();
  return pattern == value;
}

// The lists a paginator pages. Some models name none (Organizations ListAccounts, Secrets
// Manager ListSecrets, Athena GetQueryResults): then the output's lists are paged, those at
// its top level or, when there are none, those one level down (Athena's "ResultSet.Rows").
std::vector<std::string> paged_lists(const providers::aws::PaginatorSpec& spec, const Json& full) {
  if (!spec.result_keys.empty()) return spec.result_keys;
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items())
    if (value.is_array()) keys.push_back(key);
  for (const auto& [key, value] : full.items())
    if (keys.empty() && value.is_object())
      for (const auto& [inner, list] : value.items())
        if (list.is_array()) keys.push_back(key + "." + inner);
  return keys;
}

std::optional<providers::aws::PaginatorSpec> token_paging(
    const providers::aws::wire::ServiceModel& service,
    const providers::aws::wire::OperationModel& operation) {
  if (auto defined = service.paginator(operation.python_name))
    return has_token(*defined) ? defined : std::nullopt;
  if (!operation.input || !operation.output) return std::nullopt;
  // Output token -> request member, as AWS names them.
  static const std::pair<std::string_view, std::string_view> kTokens[] = {
      {"NextToken", "NextToken"},         {"nextToken", "nextToken"},
      {"NextPageToken", "NextPageToken"}, {"NextContinuationToken", "ContinuationToken"},
      {"NextMarker", "Marker"},           {"Marker", "Marker"}};
  for (const auto& [output_token, input_token] : kTokens) {
    if (!operation.output->find_member(output_token) || !operation.input->find_member(input_token))
      continue;
    providers::aws::PaginatorSpec spec;
    spec.output_tokens = {std::string(output_token)};
    spec.input_tokens = {std::string(input_token)};
    if (operation.output->find_member("IsTruncated")) spec.more_results = "IsTruncated";
    return spec;
  }
  return std::nullopt;
}

bool has_next_page(const Json& page, const providers::aws::PaginatorSpec& spec) {
  if (spec.more_results) {
    const Json* more = at_path(page, *spec.more_results);
    if (more && more->is_boolean()) return more->get<bool>();
  }
  for (const auto& expression : spec.output_tokens) {
    const std::string path = plain_path(expression);
    const Json* token = path.empty() ? nullptr : at_path(page, path);
    if (token && !token->is_null() && !(token->is_string() && token->get<std::string>().empty()))
      return true;
  }
  return false;
}

// The items a page of the call holds: the request's page size, else the answer's, else all.
std::size_t page_size(const Call& call, std::optional<int> default_page_size, std::size_t total) {
  const auto& spec = *call.paginator;
  const Json* limit = spec.limit_key ? at_path(call.params, *spec.limit_key) : nullptr;
  if (limit && limit->is_number_integer() && limit->get<long long>() > 0)
    return static_cast<std::size_t>(limit->get<long long>());
  if (default_page_size) return static_cast<std::size_t>(*default_page_size);
  return total;
}

Json page_output(const Json& full, const Call& call, std::optional<int> default_page_size,
                 const PagingQuirks& quirks) {
  if (!call.paginator) return full;
  const auto& spec = *call.paginator;
  const std::vector<std::string> lists = paged_lists(spec, full);
  std::size_t total = 0;
  for (const auto& key : lists) {
    const Json* list = at_path(full, key);
    if (list && list->is_array()) total = std::max(total, list->size());
  }
  const std::string print = fingerprint(call);
  const Json* token =
      spec.input_tokens.empty() ? nullptr : at_path(call.params, spec.input_tokens.front());
  const bool token_sent =
      token && !token->is_null() && !(token->is_string() && token->get<std::string>().empty());
  const std::size_t offset = token_sent ? read_token(print, *token) : 0;
  std::size_t size = page_size(call, default_page_size, total);
  // AWS may hand back fewer items than asked for, none at all on a first page; only an
  // operation with a token can.
  const bool empty_lead = quirks.empty_first_page && !token_sent && has_token(spec);
  if (quirks.max_items && has_token(spec))
    size = std::min(size, static_cast<std::size_t>(*quirks.max_items));
  if (empty_lead) size = 0;
  const std::size_t next = offset + size;
  Json page = copy_page(full, "", lists, offset, next);
  const bool more = next < total || empty_lead;
  for (const auto& expression : spec.output_tokens) {
    const std::string path = plain_path(expression);
    if (path.empty()) continue;
    // On the last page the fixture's own token (often none, sometimes "") stands.
    if (!more) continue;
    if (call.numeric_tokens.count(expression))
      set_path(page, path, next);
    else
      set_path(page, path, make_token(print, next));
  }
  if (spec.more_results) set_path(page, *spec.more_results, more);
  return page;
}

Responder::Responder(World world, PagingQuirks quirks)
    : world_(std::move(world)), quirks_(quirks) {}

std::optional<Identity> Responder::identify(const std::string& access_key_id) const {
  for (const auto& account : world_.accounts) {
    for (const auto& credential : account.credentials) {
      if (credential.access_key_id != access_key_id) continue;
      Identity id;
      id.account = &account;
      id.credential = credential;
      id.arn = "arn:aws:iam::" + account.id + ":user/" + credential.user_name;
      id.user_id = "AIDA" + credential.access_key_id.substr(
                                std::min<std::size_t>(4, credential.access_key_id.size()));
      return id;
    }
  }
  std::lock_guard lock(mutex_);
  auto it = issued_.find(access_key_id);
  if (it == issued_.end()) return std::nullopt;
  return it->second;
}

Outcome Responder::answer(const Call& call, const Identity& caller) {
  std::optional<Outcome> outcome = fixture_answer(call, caller);
  if (!outcome) outcome = built_in(call, caller);
  if (!outcome) {
    outcome = Outcome{};
    outcome->source = "default";
  }
  if (!outcome->error && call.paginator) {
    try {
      outcome->output = page_output(outcome->result(), call, outcome->page_size, quirks_);
      outcome->fixture_output = nullptr;
      outcome->more = has_next_page(outcome->output, *call.paginator);
    } catch (const PageError& e) {
      outcome->error = e.error;
    }
  }
  return std::move(*outcome);
}

std::optional<Outcome> Responder::fixture_answer(const Call& call, const Identity& caller) const {
  auto service = caller.account->services.find(call.service);
  if (service == caller.account->services.end()) return std::nullopt;
  for (const std::string& region : {call.region, std::string("*")}) {
    auto block = service->second.find(region);
    if (block == service->second.end()) continue;
    for (const std::string& name : {call.operation, call.python_name}) {
      auto op = block->second.find(name);
      if (op == block->second.end()) continue;
      for (const Answer& answer : op->second) {
        if (!matches(answer.match, call.params) || !serve(answer)) continue;
        Outcome o;
        o.source = answer.where;
        if (answer.error) {
          o.error = answer.error;
          return o;
        }
        o.fixture_output = &*answer.response;
        o.page_size = answer.page_size;
        return o;
      }
    }
  }
  return std::nullopt;
}

bool Responder::serve(const Answer& answer) const {
  if (!answer.times) return true;
  std::lock_guard lock(mutex_);
  int& served = served_[&answer];
  if (served >= *answer.times) return false;
  ++served;
  return true;
}

std::optional<Outcome> Responder::built_in(const Call& call, const Identity& caller) {
  const std::string key = call.service + "." + call.operation;
  if (key == "sts.GetCallerIdentity") {
    return success(
        {{"UserId", caller.user_id}, {"Account", caller.account->id}, {"Arn", caller.arn}});
  }
  if (key == "sts.AssumeRole") return assume_role(call, caller);
  if (key == "ec2.DescribeRegions") return describe_regions(call, caller);
  if (key == "organizations.ListAccounts") return list_accounts(caller);
  return std::nullopt;
}

Outcome Responder::assume_role(const Call& call, const Identity& caller) {
  const std::string role_arn = text_param(call.params, "RoleArn");
  const std::string session = text_param(call.params, "RoleSessionName");
  const std::string denied =
      "User: " + caller.arn +
      " is not authorized to perform: sts:AssumeRole on resource: " + role_arn;
  // "arn:aws:iam::<account>:role/<path/><name>"
  const std::string prefix = "arn:aws:iam::";
  const auto role_at = role_arn.find(":role/");
  if (role_arn.rfind(prefix, 0) != 0 || role_at == std::string::npos || role_at <= prefix.size()) {
    return failure("ValidationError", role_arn + " is invalid");
  }
  int duration = 3600;
  if (auto it = call.params.find("DurationSeconds");
      it != call.params.end() && it->is_number_integer()) {
    duration = it->get<int>();
  }
  if (duration < 900 || duration > 43200) {
    return failure("ValidationError",
                   "1 validation error detected: Value '" + std::to_string(duration) +
                       "' at 'durationSeconds' failed to satisfy constraint: Member must have "
                       "value greater than or equal to 900");
  }
  const std::string account_id = role_arn.substr(prefix.size(), role_at - prefix.size());
  const std::string role_path = role_arn.substr(role_at + 6);
  const std::string role_name = role_path.substr(role_path.rfind('/') + 1);
  const Account* target = world_.account(account_id);
  const Role* role = target ? target->role(role_name) : nullptr;
  if (!role) return failure("AccessDenied", denied, 403);
  if (!role->trusted_accounts.empty() &&
      std::find(role->trusted_accounts.begin(), role->trusted_accounts.end(), caller.account->id) ==
          role->trusted_accounts.end()) {
    return failure("AccessDenied", denied, 403);
  }
  if (role->external_id && text_param(call.params, "ExternalId") != *role->external_id) {
    return failure("AccessDenied", denied, 403);
  }
  const base::DateTime now = base::now_utc();
  Identity issued;
  issued.account = target;
  issued.credential.access_key_id = "ASIA" + random_text(16, kUpper);
  issued.credential.secret_access_key = random_text(40, kSecret);
  issued.credential.session_token = "FwoGZXIvYXdzE" + random_text(120, kSecret);
  issued.credential.expires = static_cast<std::int64_t>(now.epoch_seconds()) + duration;
  issued.arn = "arn:aws:sts::" + account_id + ":assumed-role/" + role_name + "/" + session;
  // A role's id stays the same across sessions, as AWS's does.
  char role_id[17];
  std::snprintf(role_id, sizeof role_id, "%016llX",
                static_cast<unsigned long long>(fnv1a(role_arn)));
  issued.user_id = "AROA" + std::string(role_id) + ":" + session;
  {
    std::lock_guard lock(mutex_);
    issued_[issued.credential.access_key_id] = issued;
  }
  const base::DateTime expiration = (now + base::seconds(duration)).to_utc();
  return success({{"Credentials",
                   {{"AccessKeyId", issued.credential.access_key_id},
                    {"SecretAccessKey", issued.credential.secret_access_key},
                    {"SessionToken", issued.credential.session_token},
                    {"Expiration", expiration.isoformat()}}},
                  {"AssumedRoleUser", {{"AssumedRoleId", issued.user_id}, {"Arn", issued.arn}}}});
}

Outcome Responder::describe_regions(const Call& call, const Identity& caller) const {
  const auto& enabled = world_.regions_of(*caller.account);
  std::vector<std::string> names = enabled;
  if (auto it = call.params.find("RegionNames"); it != call.params.end() && it->is_array()) {
    names.clear();
    for (const auto& name : *it) {
      const std::string region = name.is_string() ? name.get<std::string>() : name.dump();
      if (std::find(enabled.begin(), enabled.end(), region) == enabled.end()) {
        return failure("InvalidParameterValue", "Invalid region: " + region);
      }
      names.push_back(region);
    }
  }
  Json regions = Json::array();
  for (const auto& name : names) {
    regions.push_back({{"Endpoint", "ec2." + name + ".amazonaws.com"},
                       {"RegionName", name},
                       {"OptInStatus", "opt-in-not-required"}});
  }
  return success({{"Regions", regions}});
}

Outcome Responder::list_accounts(const Identity& caller) const {
  if (!world_.management_account) {
    return failure("AWSOrganizationsNotInUseException",
                   "Your account is not a member of an organization.");
  }
  if (caller.account->id != *world_.management_account) {
    return failure("AccessDeniedException", "You don't have permissions to access this resource.");
  }
  Json accounts = Json::array();
  for (const auto& account : world_.accounts) {
    accounts.push_back(
        {{"Id", account.id},
         {"Arn", "arn:aws:organizations::" + *world_.management_account + ":account/" +
                     world_.organization_id + "/" + account.id},
         {"Email", account.email},
         {"Name", account.name},
         {"Status", account.state},
         {"State", account.state},
         {"JoinedMethod", account.id == *world_.management_account ? "CREATED" : "INVITED"},
         {"JoinedTimestamp", "2020-01-01T00:00:00+00:00"}});
  }
  // Organizations hands out at most 20 accounts a page.
  Outcome o = success({{"Accounts", accounts}});
  o.page_size = 20;
  return o;
}

}  // namespace tallymere::fakeaws
