// Answers decoded AWS calls from a world: who signs with which key, the canned answers with
// their matchers and pages, and the calls that follow from the world itself (STS
// GetCallerIdentity and AssumeRole, EC2 DescribeRegions, Organizations ListAccounts).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/providers/aws/wire/model.h"
#include "world.h"

namespace tallymere::fakeaws {

// Who a key belongs to.
struct Identity {
  const Account* account = nullptr;
  Credential credential;
  std::string arn;      // "arn:aws:iam::111122223333:user/fakeaws" or an assumed-role ARN
  std::string user_id;  // "AIDA..." or "AROA...:session"
};

// Ways AWS pages that a client must cope with, applied to every operation that pages by
// token: pages that hold fewer items than the request asks for, and a first page that holds
// none but a token (as EC2 answers a filtered request). A client that reads only the first
// page of such an answer misses items.
struct PagingQuirks {
  std::optional<int> max_items{};  // at most this many items on a page
  bool empty_first_page = false;   // the first page lists nothing and carries a token

  bool any() const { return max_items || empty_first_page; }
};

// One decoded call.
struct Call {
  std::string service;      // SDK client name: "ec2"
  std::string operation;    // API name: "DescribeVolumes"
  std::string python_name;  // "describe_volumes"
  std::string region;
  Json params = Json::object();
  // How the operation pages, when its service defines a paginator for it.
  std::optional<providers::aws::PaginatorSpec> paginator;
  // The output tokens that the model types as numbers (S3 ListParts' "NextPartNumberMarker"):
  // they carry the item offset itself, as an integer, where others carry an opaque text.
  std::set<std::string> numeric_tokens;
};

// The answer to a call: an output in the API's documented shape, or an error.
struct Outcome {
  Json output = Json::object();
  // A fixture's whole output: `answer` copies only the page asked for into `output` when the
  // operation pages, and otherwise answers the fixture as it is, without a copy.
  const Json* fixture_output = nullptr;
  std::optional<ErrorSpec> error;
  std::string source;            // fixture path of the answer, "built-in" or "default"
  std::optional<int> page_size;  // page size when the request names none
  bool more = false;             // the page's token (or flag) says another page follows

  // What the call is answered with.
  const Json& result() const { return fixture_output ? *fixture_output : output; }
};

class Responder {
 public:
  explicit Responder(World world, PagingQuirks quirks = {});

  const World& world() const { return world_; }
  const PagingQuirks& quirks() const { return quirks_; }

  // The identity of an access key (the world's keys and those AssumeRole handed out).
  std::optional<Identity> identify(const std::string& access_key_id) const;

  // Answers one call made by `caller`. A matching fixture answer wins; then the built-in
  // answers; otherwise an empty output. Lists are paged by the call's paginator.
  Outcome answer(const Call& call, const Identity& caller);

 private:
  std::optional<Outcome> fixture_answer(const Call& call, const Identity& caller) const;
  std::optional<Outcome> built_in(const Call& call, const Identity& caller);
  Outcome assume_role(const Call& call, const Identity& caller);
  Outcome describe_regions(const Call& call, const Identity& caller) const;
  Outcome list_accounts(const Identity& caller) const;

  // Counts a call against an answer's "times"; false when the answer is used up.
  bool serve(const Answer& answer) const;

  World world_;
  PagingQuirks quirks_;
  mutable std::mutex mutex_;
  std::map<std::string, Identity> issued_;       // temporary keys by access key id
  mutable std::map<const Answer*, int> served_;  // calls served by answers with "times"
};

// True when `pattern` is a subset of `value`: objects match key by key (a null pattern
// member matches an absent one), lists element by element, numbers by value, and
// {"$contains": text} any text that holds `text`.
bool matches(const Json& pattern, const Json& value);

// Cuts the result lists of a full output to one page for the request `params`, setting the
// output token (and the "more results" flag) when items remain. A numeric token is the number
// of items before the next page: S3's part number marker for parts numbered from 1. Throws
// ErrorSpec-carrying PageError for a token this operation did not hand out. `quirks` shape the
// pages of an operation that hands back a token.
struct PageError {
  ErrorSpec error;
};
Json page_output(const Json& full, const Call& call, std::optional<int> default_page_size,
                 const PagingQuirks& quirks = {});

// How an operation pages by token: its paginator definition when that hands back a token; else,
// for an operation the models give no paginator (DynamoDB ListTagsOfResource, Cost Explorer
// GetCostAndUsage, S3's bucket configuration listings), its output's next-token member and
// the request member that sends it back, paging the lists at the top of the output. nullopt
// when the operation hands back no token.
std::optional<providers::aws::PaginatorSpec> token_paging(
    const providers::aws::wire::ServiceModel& service,
    const providers::aws::wire::OperationModel& operation);

// True when a page says another follows: its "more results" flag, else a non-empty token.
bool has_next_page(const Json& page, const providers::aws::PaginatorSpec& spec);

}  // namespace tallymere::fakeaws
