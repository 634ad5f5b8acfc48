/*
 * Turns fixture text into a World in one pass and stops at the first problem by throwing, so a
 * caller gets a complete world or none. parse_world wraps the parsed tree in a Node, and the read
 * functions walk down from account to service to operation to answer, returning values that own
 * their data. Form is checked on the way down; rules that span accounts (unique ids and keys, the
 * management account) are checked once the accounts are read. The lookups at the end work on the
 * finished structs and no longer need the JSON.
 */
#include "world.h"

#include <cmath>
#include <regex>
#include <set>

#include "tallymere/base/datetime.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"

namespace tallymere::fakeaws {
namespace {

// A fixture value with its path ("accounts[0].credentials[1]"), so every complaint names the
// field at fault.
class Node {
 public:
  // Keeps a reference and a view, not copies: the JSON tree and the source name must outlive the
  // Node. A child refers into the tree itself, so it may outlive the Node it came from.
  Node(const Json& value, std::string path, std::string_view source)
      : value_(value), path_(std::move(path)), source_(source) {}

  const Json& value() const { return value_; }
  const std::string& path() const { return path_; }

  [[noreturn]] void fail(const std::string& problem) const {
    throw ValueError(std::string(source_) + ": " + (path_.empty() ? "(top level)" : path_) + ": " +
                     problem);
  }

  // The key must be present: at() on an absent one throws the JSON library's own exception, which
  // carries no fixture path.
  Node child(const std::string& key) const {
    return Node(value_.at(key), path_.empty() ? key : path_ + "." + key, source_);
  }
  Node item(std::size_t i) const {
    return Node(value_.at(i), path_ + "[" + std::to_string(i) + "]", source_);
  }

  void expect_object() const {
    if (!value_.is_object()) fail("expected an object, got " + describe());
  }
  void expect_array() const {
    if (!value_.is_array()) fail("expected a list, got " + describe());
  }
  // Refuses keys outside `known`, which catches typos in hand-written fixtures.
  void only_keys(std::initializer_list<std::string_view> known) const {
    // Makes only_keys double as the type check, so readers that start with it go straight on to
    // the fields.
    expect_object();
    for (const auto& [key, _] : value_.items()) {
      bool ok = false;
      for (auto k : known) ok = ok || k == key;
      if (ok) continue;
      std::string list;
      for (auto k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      // Fails on the child, so the path ends in the unknown key itself, as in "accounts[0].nmae".
      child(key).fail("unknown field (known fields: " + list + ")");
    }
  }
  // Also false when the value is not an object, so it can be asked of a list or a number.
  bool has(const std::string& key) const { return value_.contains(key); }

  std::string text(const std::string& key) const {
    // An absent field has no node of its own, so the path shown is the parent's; a field of the
    // wrong type is reported under its own path.
    if (!has(key)) fail("missing required field \"" + key + "\"");
    return child(key).as_text();
  }
  std::string text_or(const std::string& key, std::string fallback) const {
    // The fallback covers a missing key only: a null or a number written there still fails in
    // as_text.
    return has(key) ? child(key).as_text() : fallback;
  }
  std::string as_text() const {
    if (!value_.is_string()) fail("expected text, got " + describe());
    return value_.get<std::string>();
  }
  int as_int(int low, int high) const {
    // The range is tested on the wide type before narrowing: 4294967696 would turn into 400 as a
    // 32-bit int and pass. A number written as 400.0 is floating point to the JSON library and is
    // refused.
    if (!value_.is_number_integer() || value_.get<long long>() < low ||
        value_.get<long long>() > high) {
      fail("expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
           ", got " + describe());
    }
    return value_.get<int>();
  }
  std::vector<std::string> texts(const std::string& key) const {
    std::vector<std::string> out;
    if (!has(key)) return out;
    Node list = child(key);
    list.expect_array();
    for (std::size_t i = 0; i < list.value().size(); ++i) out.push_back(list.item(i).as_text());
    return out;
  }

 private:
  std::string describe() const {
    std::string dumped = value_.dump();
    // 57 characters plus the three dots keep a long value to 60, so a whole nested block does not
    // flood the message.
    if (dumped.size() > 60) dumped = dumped.substr(0, 57) + "...";
    return std::string(value_.type_name()) + " " + dumped;
  }

  const Json& value_;
  std::string path_;
  std::string_view source_;
};

void check_account_id(const Node& node) {
  static const std::regex twelve_digits("[0-9]{12}");
  // regex_match must cover the whole text, so 13 digits fail too. An id written as a JSON number
  // is refused by as_text before the pattern is tried.
  if (!std::regex_match(node.as_text(), twelve_digits)) {
    node.fail("expected a 12-digit account id, got \"" + node.as_text() + "\"");
  }
}

void check_region(const Node& node) {
  // is_region_key accepts "*" because it can head a service's block, but a list of enabled regions
  // has to name real ones.
  if (node.as_text() == "*" || !is_region_key(node.as_text())) {
    node.fail("expected a region name such as \"us-east-1\", got \"" + node.as_text() + "\"");
  }
}

std::vector<std::string> read_regions(const Node& parent, const std::string& key) {
  // A missing key and an empty list give the same empty result, which parse_world and regions_of
  // both take as "use the default".
  if (!parent.has(key)) return {};
  Node list = parent.child(key);
  list.expect_array();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.value().size(); ++i) {
    check_region(list.item(i));
    out.push_back(list.item(i).as_text());
  }
  return out;
}

Credential read_credential(const Node& node) {
  node.only_keys({"access_key_id", "secret_access_key", "session_token", "expires", "user"});
  Credential c;
  c.access_key_id = node.text("access_key_id");
  c.secret_access_key = node.text("secret_access_key");
  c.session_token = node.text_or("session_token", "");
  // Passing the member's own initial value as the fallback keeps that default in one place, the
  // struct.
  c.user_name = node.text_or("user", c.user_name);
  if (c.access_key_id.empty()) node.child("access_key_id").fail("must not be empty");
  if (c.secret_access_key.empty()) node.child("secret_access_key").fail("must not be empty");
  if (node.has("expires")) {
    Node expires = node.child("expires");
    auto at = base::DateTime::try_parse_iso(expires.as_text());
    if (!at) expires.fail("expected an ISO-8601 time such as \"2030-01-01T00:00:00Z\"");
    c.expires = static_cast<std::int64_t>(at->epoch_seconds());
  }
  return c;
}

Role read_role(const Node& node) {
  node.only_keys({"name", "external_id", "trusted_accounts"});
  Role r;
  r.name = node.text("name");
  if (r.name.empty()) node.child("name").fail("must not be empty");
  // Copied only when the key is there, so an external id written as "" still counts as set.
  if (node.has("external_id")) r.external_id = node.text("external_id");
  if (node.has("trusted_accounts")) {
    Node list = node.child("trusted_accounts");
    list.expect_array();
    // Checks the form of each id only: a trusted account need not be one of this world's accounts.
    for (std::size_t i = 0; i < list.value().size(); ++i) check_account_id(list.item(i));
  }
  r.trusted_accounts = node.texts("trusted_accounts");
  return r;
}

ErrorSpec read_error(const Node& node) {
  node.only_keys({"code", "message", "status"});
  ErrorSpec e;
  e.code = node.text("code");
  if (e.code.empty()) node.child("code").fail("must not be empty");
  e.message = node.text_or("message", "");
  // A written status wins over one derived from the code. rfind(..., 0) == 0 tests for a prefix,
  // so "AccessDeniedException" gets 403 as well, while "Throttling" keeps the 400 that ErrorSpec
  // starts with.
  if (node.has("status")) {
    e.status = node.child("status").as_int(400, 599);
  } else if (e.code.rfind("AccessDenied", 0) == 0 || e.code == "UnauthorizedOperation") {
    e.status = 403;
  }
  return e;
}

// A matcher: a pattern of the request's parameters in which {"$contains": text} matches
// any text that holds `text`.
void check_matcher(const Node& node) {
  // Tested before the general object case, which would otherwise take "$contains" for an ordinary
  // parameter name. Once the key appears it must stand alone and hold text.
  if (node.value().is_object() && node.has("$contains")) {
    node.only_keys({"$contains"});
    node.child("$contains").as_text();
  } else if (node.value().is_object()) {
    for (const auto& [key, _] : node.value().items()) check_matcher(node.child(key));
  } else if (node.value().is_array()) {
    for (std::size_t i = 0; i < node.value().size(); ++i) check_matcher(node.item(i));
  }
}

// A response with every {"$days_from_now": N} replaced by the time N days (a fraction, or
// negative for the past) after the world is read, as ISO-8601 text in UTC: dates such as a
// reservation's end stay the same distance ahead of every run.
Json read_response(const Node& node) {
  const Json& value = node.value();
  if (value.is_object() && node.has("$days_from_now")) {
    node.only_keys({"$days_from_now"});
    const Json& days = value.at("$days_from_now");
    if (!days.is_number()) node.child("$days_from_now").fail("expected a number of days");
    // A day is 86400e6 microseconds, so 0.5 gives 43200000000 and -1 gives -86400000000; rounding
    // settles fractions that do not come out whole. Each marker reads the clock for itself, so two
    // equal markers can differ slightly.
    const auto offset = std::llround(days.get<double>() * 86400e6);
    return (base::DateTime::now_utc() + base::Duration(offset)).isoformat();
  }
  // Starts from a full copy, so plain values pass through unchanged and the loops only overwrite
  // entries that already exist.
  Json out = value;
  if (value.is_object()) {
    for (const auto& [key, _] : value.items()) out[key] = read_response(node.child(key));
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = read_response(node.item(i));
  }
  return out;
}

// An answer written as {"match"?, "response" | "error", "page_size"?, "times"?}.
Answer read_rule(const Node& node) {
  node.only_keys({"match", "response", "error", "page_size", "times"});
  Answer a;
  a.where = node.path();
  if (node.has("match")) {
    node.child("match").expect_object();
    check_matcher(node.child("match"));
    a.match = node.value().at("match");
  }
  // Equal flags mean both keys or neither, so one comparison refuses the two wrong cases.
  if (node.has("response") == node.has("error")) {
    node.fail("an answer needs exactly one of \"response\" and \"error\"");
  }
  if (node.has("response")) {
    node.child("response").expect_object();
    a.response = read_response(node.child("response"));
  } else {
    a.error = read_error(node.child("error"));
  }
  if (node.has("page_size")) a.page_size = node.child("page_size").as_int(1, 100000);
  if (node.has("times")) a.times = node.child("times").as_int(1, 100000);
  return a;
}

// Tells a rule from a bare response by its keys; 5 is the number of fields read_rule knows. A bare
// response of up to five fields that has its own "error" or "response" field is therefore read as
// a rule, and has to be wrapped in {"response": ...} to be served as it stands.
bool is_rule_object(const Json& value) {
  return value.is_object() && (value.contains("response") || value.contains("error")) &&
         value.size() <= 5;
}

// An operation's value: a response object as it stands, one rule object, or a list of rules.
OperationAnswers read_operation(const Node& node) {
  OperationAnswers answers;
  if (node.value().is_array()) {
    if (node.value().empty()) node.fail("an empty list of answers");
    for (std::size_t i = 0; i < node.value().size(); ++i)
      answers.push_back(read_rule(node.item(i)));
  } else if (is_rule_object(node.value())) {
    answers.push_back(read_rule(node));
  } else {
    // What is left is a bare response: it becomes a single answer with an empty match, no page
    // size and no limit on its uses.
    node.expect_object();
    Answer a;
    a.response = read_response(node);
    a.where = node.path();
    answers.push_back(std::move(a));
  }
  return answers;
}

// Hyphens are not allowed, so a mistyped region such as "us-east1", which is_region_key rejects,
// is reported here instead of becoming an operation.
bool looks_like_operation(std::string_view key) {
  static const std::regex op("[A-Za-z][A-Za-z0-9_]*");
  return std::regex_match(std::string(key), op);
}

// A service's value: region blocks ("*" or a region name) holding operations, and
// operations written directly, which answer in every region.
RegionAnswers read_service(const Node& node) {
  node.expect_object();
  RegionAnswers out;
  auto add = [&](const Node& parent, const std::string& name, const std::string& region) {
    Node op = parent.child(name);
    if (!looks_like_operation(name)) {
      op.fail("expected an operation name such as \"DescribeVolumes\" or a region name");
    }
    // The parser refuses a key repeated within one object, but an operation can still be written
    // both directly and inside the "*" block, and both land under "*". The same name under "*" and
    // under "us-east-1" is allowed and kept apart.
    if (out[region].count(name)) op.fail("operation given twice for region \"" + region + "\"");
    out[region][name] = read_operation(op);
  };
  for (const auto& [key, _] : node.value().items()) {
    Node child = node.child(key);
    if (!is_region_key(key)) {
      add(node, key, "*");
      continue;
    }
    child.expect_object();
    // Blocks do not nest: a region name inside a region block fails the operation name check.
    for (const auto& [name, _] : child.value().items()) add(child, name, key);
  }
  return out;
}

Account read_account(const Node& node) {
  node.only_keys({"id", "name", "email", "state", "credentials", "roles", "regions", "services"});
  Account a;
  a.where = node.path();
  a.id = node.text("id");
  // Comes after text("id"), which has shown that the key exists, and before the id goes into the
  // default name.
  check_account_id(node.child("id"));
  a.name = node.text_or("name", "account-" + a.id);
  // Built from the name just settled, so the name has to be read first.
  a.email = node.text_or("email", a.name + "@example.com");
  a.state = node.text_or("state", "ACTIVE");
  if (node.has("credentials")) {
    Node list = node.child("credentials");
    list.expect_array();
    for (std::size_t i = 0; i < list.value().size(); ++i) {
      a.credentials.push_back(read_credential(list.item(i)));
    }
  }
  if (node.has("roles")) {
    Node list = node.child("roles");
    list.expect_array();
    for (std::size_t i = 0; i < list.value().size(); ++i)
      a.roles.push_back(read_role(list.item(i)));
  }
  a.regions = read_regions(node, "regions");
  if (node.has("services")) {
    Node services = node.child("services");
    services.expect_object();
    for (const auto& [name, _] : services.value().items()) {
      a.services[name] = read_service(services.child(name));
    }
  }
  return a;
}

void check_unique(const World& world, std::string_view source) {
  // Both sets span the whole world: an access key id may not recur in another account either, so a
  // key leads to one credential of one account.
  std::set<std::string> ids, keys;
  for (std::size_t i = 0; i < world.accounts.size(); ++i) {
    const Account& a = world.accounts[i];
    if (!ids.insert(a.id).second) {
      throw ValueError(std::string(source) + ": " + a.where + ".id: account \"" + a.id +
                       "\" appears twice");
    }
    for (std::size_t j = 0; j < a.credentials.size(); ++j) {
      if (!keys.insert(a.credentials[j].access_key_id).second) {
        throw ValueError(std::string(source) + ": " + a.where + ".credentials[" +
                         std::to_string(j) + "].access_key_id: key \"" +
                         a.credentials[j].access_key_id + "\" is used twice");
      }
    }
  }
}

}  // namespace

// The middle group repeats, so "us-gov-west-1" matches as "us", "-gov", "-west", "-1", while a
// zone such as "us-east-1a" does not.
bool is_region_key(std::string_view key) {
  static const std::regex region("[a-z]{2}(-[a-z]+)+-[0-9]+");
  return key == "*" || std::regex_match(std::string(key), region);
}

// Returns a pointer into `roles`, or null when no role has the name; it stays valid only while
// that vector is unchanged. If two roles share a name, the earlier one is found.
const Role* Account::role(std::string_view role_name) const {
  for (const auto& r : roles) {
    if (r.name == role_name) return &r;
  }
  return nullptr;
}

// Null when the id is unknown. The pointer leads into `accounts` and is invalidated when that
// vector grows or the World is destroyed.
const Account* World::account(std::string_view account_id) const {
  for (const auto& a : accounts) {
    if (a.id == account_id) return &a;
  }
  return nullptr;
}

// Returns a reference into the account or into this World, so both must outlive its use.
const std::vector<std::string>& World::regions_of(const Account& account) const {
  return account.regions.empty() ? regions : account.regions;
}

World parse_world(std::string_view text, std::string_view source) {
  // Declared outside the try block because the Nodes below refer into it until the function
  // returns.
  Json root;
  try {
    root = base::parse_json(text, /*allow_comments=*/true, /*refuse_duplicate_keys=*/true);
  } catch (const ValueError& e) {
    throw ValueError(std::string(source) + ": not valid JSON: " + e.what());
  }
  Node top(root, "", source);
  top.only_keys({"regions", "organization", "accounts"});
  World world;
  world.source = source;
  world.regions = read_regions(top, "regions");
  // Keeps the world's list from ever being empty, so an account without regions of its own still
  // gets at least one.
  if (world.regions.empty()) world.regions = {"us-east-1"};
  if (!top.has("accounts")) top.fail("missing required field \"accounts\"");
  Node accounts = top.child("accounts");
  accounts.expect_array();
  if (accounts.value().empty()) accounts.fail("a world needs at least one account");
  for (std::size_t i = 0; i < accounts.value().size(); ++i) {
    world.accounts.push_back(read_account(accounts.item(i)));
  }
  check_unique(world, source);
  // Handled after the accounts because the management account is looked up among them. Without
  // this block management_account stays unset, which marks a world that is no Organization.
  if (top.has("organization")) {
    Node org = top.child("organization");
    org.only_keys({"management_account", "id"});
    Node management = org.child("management_account");
    check_account_id(management);
    if (!world.account(management.as_text())) {
      management.fail("account \"" + management.as_text() + "\" is not among the accounts");
    }
    world.management_account = management.as_text();
    world.organization_id = org.text_or("id", "o-fakeaws0001");
  }
  return world;
}

World load_world(const std::string& path) {
  const auto text = base::read_file(path);
  if (!text) throw IoError("cannot read world fixture " + path);
  // The path doubles as the source name, so each complaint about the content starts with the file
  // it came from.
  return parse_world(*text, path);
}

}  // namespace tallymere::fakeaws
