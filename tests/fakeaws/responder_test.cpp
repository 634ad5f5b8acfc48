/*
 * Checks how the fake AWS service answers decoded calls, both through the free functions that
 * match parameters and cut pages, and through Responder::answer for a caller looked up with
 * identify. Paging tests share one loop: take a page, copy its output token into the request under
 * the input token's name, and ask again with the other parameters unchanged. Tests of whole calls
 * mostly read one common world, so its account order, region lists and fixture order are part of
 * what they expect. Some tests build a small world of their own where the common one would not
 * fit.
 */
#include "responder.h"

#include <gtest/gtest.h>

#include "tallymere/base/clock.h"
#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::fakeaws {
namespace {

using providers::aws::PaginatorSpec;

// The `source` strings expected below spell out positions in this text, so moving an account or an
// answer changes them. Order also matters inside eu-west-1's list: the answer with a matcher comes
// before the one without, which would otherwise take the vol-9 call too. The second account has
// its own region list and no "user", and the third has neither name nor keys; tests rely on each
// of these gaps.
const char* kWorld = R"({
  "regions": ["us-east-1", "eu-west-1"],
  "organization": {"management_account": "111122223333"},
  "accounts": [
    {"id": "111122223333", "name": "mgmt", "email": "m@example.com",
     "credentials": [{"access_key_id": "AKIDMGMT", "secret_access_key": "s1", "user": "alice"}],
     "services": {
       "ec2": {
         "*": {"DescribeVolumes": {"Volumes": [{"VolumeId": "vol-1"}, {"VolumeId": "vol-2"},
                                               {"VolumeId": "vol-3"}]}},
         "eu-west-1": {"DescribeVolumes": [
            {"match": {"VolumeIds": ["vol-9"]}, "error": {"code": "InvalidVolume.NotFound",
                                                          "message": "The volume 'vol-9' does not exist."}},
            {"response": {"Volumes": [{"VolumeId": "vol-eu"}]}}]}
       },
       "logs": {"DescribeLogGroups": {"response": {"logGroups": [{"logGroupName": "a"}, {"logGroupName": "b"}]},
                                      "page_size": 1}}
     }},
    {"id": "444455556666", "name": "member", "regions": ["eu-west-1"],
     "credentials": [{"access_key_id": "AKIDMEMBER", "secret_access_key": "s2"}],
     "roles": [{"name": "Scanner", "external_id": "ext-1", "trusted_accounts": ["111122223333"]},
               {"name": "Open"}]},
    {"id": "777788889999", "state": "SUSPENDED"}
  ]})";

// GoogleTest constructs a new fixture object for each TEST_F, so keys issued by AssumeRole in one
// test are unknown to the next.
class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest() : responder(parse_world(kWorld, "w.json")) {}

  // Dereferences the optional unchecked, so `key` must be one the world defines; a test for an
  // unknown key calls identify itself.
  Identity who(const std::string& key) { return *responder.identify(key); }

  // Leaves `paginator` unset, which makes the responder return a fixture whole. A test that wants
  // pages must set it on the returned call.
  static Call call(std::string service, std::string operation, std::string region,
                   Json params = Json::object()) {
    Call c;
    c.service = std::move(service);
    c.operation = std::move(operation);
    c.region = std::move(region);
    c.params = std::move(params);
    return c;
  }

  Responder responder;
};

// Describes an operation whose request and response both call the token "NextToken". With
// `more_results` left unset, the token alone says whether another page follows. `limit` names the
// request member that carries the page size; services that spell their tokens differently
// overwrite both token lists afterwards.
PaginatorSpec next_token_spec(std::string result_key, std::optional<std::string> limit) {
  PaginatorSpec spec;
  spec.input_tokens = {"NextToken"};
  spec.output_tokens = {"NextToken"};
  spec.limit_key = std::move(limit);
  spec.result_keys = {std::move(result_key)};
  return spec;
}

TEST(MatchesTest, SubsetsOfTheDecodedParameters) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  };
  // Objects are open but lists are closed: the "f" row matches although the value's element has an
  // extra "Values", while ["a"] fails against ["a", "b"]. The last rows show that "$contains"
  // needs text to search, so the number 1 and an absent member both fail.
  const Case cases[] = {
      {"{}", R"({"a": 1})", true},
      {R"({"a": 1})", R"({"a": 1.0, "b": 2})", true},
      {R"({"a": 1})", R"({"a": 2})", false},
      {R"({"a": null})", R"({"b": 2})", true},  // null: the member must be absent
      {R"({"a": "x"})", R"({})", false},
      {R"({"f": [{"Name": "state"}]})", R"({"f": [{"Name": "state", "Values": ["available"]}]})",
       true},
      {R"({"ids": ["a"]})", R"({"ids": ["a", "b"]})", false},  // lists match element by element
      {R"({"ids": ["a", "b"]})", R"({"ids": ["b", "a"]})", false},
      {R"({"n": {"m": true}})", R"({"n": "text"})", false},
      {R"({"Sql": {"$contains": "GROUP BY id"}})", R"({"Sql": "SELECT id\n GROUP BY id\n"})", true},
      {R"({"Sql": {"$contains": "LIMIT 1"}})", R"({"Sql": "SELECT 1"})", false},
      {R"({"Sql": {"$contains": "1"}})", R"({"Sql": 1})", false},
      {R"({"Sql": {"$contains": "x"}})", R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(Json::parse(c.pattern), Json::parse(c.value)), c.match)
        << c.pattern << " ~ " << c.value;
  }
}

// The member account's credential names no user, so its ARN falls back to "fakeaws". An unknown
// key yields an empty optional, not an error outcome.
TEST_F(ResponderTest, IdentifiesTheWorldsKeys) {
  EXPECT_EQ(who("AKIDMGMT").account->id, "111122223333");
  EXPECT_EQ(who("AKIDMGMT").arn, "arn:aws:iam::111122223333:user/alice");
  EXPECT_EQ(who("AKIDMEMBER").arn, "arn:aws:iam::444455556666:user/fakeaws");
  EXPECT_FALSE(responder.identify("AKIDNOBODY"));
}

TEST_F(ResponderTest, FixtureAnswersByRegionAndMatcher) {
  struct Case {
    const char* region;
    const char* params;
    const char* first_volume;  // nullptr: an error answer
    const char* source;
  };
  // In us-east-1 nothing is listed for the region itself, so "*" answers; eu-west-1 has its own
  // entry, which wins over "*". The source ends in an index only where the fixture is a list of
  // answers: [1] for the plain call, [0] when the parameters match vol-9.
  const Case cases[] = {
      {"us-east-1", "{}", "vol-1", "accounts[0].services.ec2.*.DescribeVolumes"},
      {"eu-west-1", "{}", "vol-eu", "accounts[0].services.ec2.eu-west-1.DescribeVolumes[1]"},
      {"eu-west-1", R"({"VolumeIds": ["vol-9"]})", nullptr,
       "accounts[0].services.ec2.eu-west-1.DescribeVolumes[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.params);
    Outcome o = responder.answer(call("ec2", "DescribeVolumes", c.region, Json::parse(c.params)),
                                 who("AKIDMGMT"));
    EXPECT_EQ(o.source, c.source);
    if (c.first_volume) {
      // ASSERT, not EXPECT, because result() is a const Json and looking up a missing member on
      // one is undefined; an error outcome has no "Volumes".
      ASSERT_FALSE(o.error);
      EXPECT_EQ(o.result()["Volumes"][0]["VolumeId"], c.first_volume);
    } else {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code, "InvalidVolume.NotFound");
      // The fixture gives only a code and a message, so 400 is the status an error gets by
      // default.
      EXPECT_EQ(o.error->status, 400);
    }
  }
}

TEST(ResponderTimesTest, AnAnswerWithTimesGivesWayToTheNextOnceUsedUp) {
  // The three answers are tried in order: one only for the id "other", one good for two calls, and
  // one without limit that takes over afterwards.
  Responder responder(parse_world(R"({"accounts": [{"id": "111122223333",
      "credentials": [{"access_key_id": "AKID", "secret_access_key": "s"}],
      "services": {"athena": {"GetQueryExecution": [
        {"match": {"QueryExecutionId": "other"}, "response": {"QueryExecution": {"Status": {"State": "FAILED"}}}},
        {"response": {"QueryExecution": {"Status": {"State": "RUNNING"}}}, "times": 2},
        {"response": {"QueryExecution": {"Status": {"State": "SUCCEEDED"}}}}]}}}]})",
                                  "w.json"));
  const Identity caller = *responder.identify("AKID");
  // Returns the state by value: `auto` drops the reference, so the text outlives the temporary
  // Outcome it was read from.
  auto state = [&](const char* id) {
    Call c;
    c.service = "athena";
    c.operation = "GetQueryExecution";
    c.region = "us-east-1";
    c.params = {{"QueryExecutionId", id}};
    return responder.answer(c, caller).result()["QueryExecution"]["Status"]["State"];
  };
  // A call that another answer serves does not count against "times".
  EXPECT_EQ(state("q"), "RUNNING");
  EXPECT_EQ(state("other"), "FAILED");
  EXPECT_EQ(state("q"), "RUNNING");
  // The two earlier "q" calls used up the "times" of 2, so the search moves on to the third
  // answer. That one has no "times" and keeps serving, as the repeated call shows.
  EXPECT_EQ(state("q"), "SUCCEEDED");
  EXPECT_EQ(state("q"), "SUCCEEDED");
}

// A call nobody prepared for succeeds with an empty object. Only `source` tells it apart from a
// fixture that really answers nothing, so the test checks that as well.
TEST_F(ResponderTest, AnOperationWithoutAnswerGetsAnEmptyOutput) {
  Outcome o = responder.answer(call("ec2", "DescribeSnapshots", "us-east-1"), who("AKIDMGMT"));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.result(), Json::object());
  EXPECT_EQ(o.source, "default");
  // Another account has no fixture for the service at all.
  o = responder.answer(call("ec2", "DescribeVolumes", "us-east-1"), who("AKIDMEMBER"));
  EXPECT_EQ(o.source, "default");
}

TEST_F(ResponderTest, PagesWithTheRequestedSizeAndRealTokens) {
  // Three volumes at two to a page: vol-1 and vol-2 come with a token, then vol-3 comes without
  // one.
  Call c = call("ec2", "DescribeVolumes", "us-east-1", {{"MaxResults", 2}});
  c.paginator = next_token_spec("Volumes", "MaxResults");
  Outcome first = responder.answer(c, who("AKIDMGMT"));
  ASSERT_EQ(first.result()["Volumes"].size(), 2u);
  ASSERT_TRUE(first.result().contains("NextToken"));
  // Adding the token changes the parameters too, so whatever ties a token to its call has to leave
  // the token itself out of the comparison.
  c.params["NextToken"] = first.result()["NextToken"];
  Outcome second = responder.answer(c, who("AKIDMGMT"));
  ASSERT_EQ(second.result()["Volumes"].size(), 1u);
  EXPECT_EQ(second.result()["Volumes"][0]["VolumeId"], "vol-3");
  EXPECT_FALSE(second.result().contains("NextToken"));

  // A token is tied to the call that got it: other filters or a made-up token are refused.
  Call other = c;
  // Keeps the valid token but adds a filter, so the only thing wrong is that the token was handed
  // out for a different request.
  other.params["Filters"] = Json::array({{{"Name", "status"}, {"Values", {"available"}}}});
  for (const Call& bad : {other, [&] {
                            Call made_up = c;
                            made_up.params["NextToken"] = "abc";
                            return made_up;
                          }()}) {
    // Through answer() a refused token comes back as an error outcome, whereas page_output called
    // directly throws PageError.
    Outcome o = responder.answer(bad, who("AKIDMGMT"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, "InvalidNextToken");
  }
}

TEST_F(ResponderTest, FixturePageSizeAppliesWhenTheRequestNamesNone) {
  Call c = call("logs", "DescribeLogGroups", "us-east-1");
  c.paginator = next_token_spec("logGroups", "limit");
  // CloudWatch Logs spells the token in lower camel case, so both names are replaced. The request
  // never sets "limit", which leaves the fixture's "page_size" of 1 to split the two groups over
  // two pages.
  c.paginator->input_tokens = {"nextToken"};
  c.paginator->output_tokens = {"nextToken"};
  std::vector<std::string> names;
  // The bound stops a listing whose token never ends; repeated names would then fail the
  // comparison below instead of hanging the test.
  for (int page = 0; page < 5; ++page) {
    Outcome o = responder.answer(c, who("AKIDMGMT"));
    for (const auto& g : o.result()["logGroups"]) names.push_back(g["logGroupName"]);
    if (!o.result().contains("nextToken")) break;
    c.params["nextToken"] = o.result()["nextToken"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(PageOutputTest, MoreResultsFlagAndExpressionTokens) {
  // S3 ListObjects (v1): the token expression has a fallback, and IsTruncated says more.
  Call c;
  c.service = "s3";
  c.operation = "ListObjects";
  c.params = {{"Bucket", "b"}, {"MaxKeys", 1}};
  PaginatorSpec spec;
  spec.input_tokens = {"Marker"};
  // For a token with a fallback, the page carries it under the first name, "NextMarker", which is
  // where the test reads it back.
  spec.output_tokens = {"NextMarker || Contents[-1].Key"};
  spec.limit_key = "MaxKeys";
  // "CommonPrefixes" is absent from the full output, so a result key without a list must be
  // tolerated.
  spec.result_keys = {"Contents", "CommonPrefixes"};
  spec.more_results = "IsTruncated";
  c.paginator = spec;
  const Json full = {{"Contents", {{{"Key", "a"}}, {{"Key", "b"}}}}, {"Name", "b"}};
  // No default page size is passed, so the cut to one item comes from the request's MaxKeys.
  Json page = page_output(full, c, std::nullopt);
  EXPECT_EQ(page["Contents"].size(), 1u);
  EXPECT_EQ(page["IsTruncated"], true);
  EXPECT_EQ(page["Name"], "b");
  c.params["Marker"] = page["NextMarker"];
  page = page_output(full, c, std::nullopt);
  EXPECT_EQ(page["Contents"][0]["Key"], "b");
  // On the last page the flag is still written, as false, while the token is left out altogether.
  EXPECT_EQ(page["IsTruncated"], false);
  // Ask contains() before any lookup of this name: on a non-const Json, operator[] inserts a null
  // for a missing key.
  EXPECT_FALSE(page.contains("NextMarker"));
}

TEST(PageOutputTest, NumericTokensCountTheItemsBefore) {
  // S3 ListParts: the next part number marker is an integer on the wire.
  Call c;
  c.service = "s3";
  c.operation = "ListParts";
  c.params = {{"Bucket", "b"}, {"Key", "k"}, {"UploadId", "u"}};
  // Paginators are looked up by the snake_case name, unlike `operation`, which holds the API name.
  c.paginator = providers::aws::wire::service_model("s3").paginator("list_parts");
  c.numeric_tokens = {"NextPartNumberMarker"};
  const Json full = {{"Parts", {{{"PartNumber", 1}}, {{"PartNumber", 2}}, {{"PartNumber", 3}}}}};
  Json page = page_output(full, c, 2);
  // Comparing the dumped text tells the integer 2 from the string "2", which would dump with
  // quotes. Two parts went out on this page, so the next one skips two and starts at part 3.
  EXPECT_EQ(page["NextPartNumberMarker"].dump(), "2");
  EXPECT_EQ(page["IsTruncated"], true);
  c.params["PartNumberMarker"] = page["NextPartNumberMarker"];
  page = page_output(full, c, 2);
  EXPECT_EQ(page["Parts"], Json({{{"PartNumber", 3}}}));
  EXPECT_EQ(page["IsTruncated"], false);
  EXPECT_FALSE(page.contains("NextPartNumberMarker"));
  // A numeric token is an item offset, so a negative one cannot have been handed out.
  c.params["PartNumberMarker"] = -1;
  EXPECT_THROW(page_output(full, c, 2), PageError);
}

// The items of every page of a listing read to its end, one list per page.
std::vector<Json> read_pages(const Json& full, Call c, const PagingQuirks& quirks) {
  std::vector<Json> pages;
  // `c` is the function's own copy, so the tokens written into it do not leak into the caller's
  // next case. The member names are fixed, which limits this helper to calls that page "Volumes"
  // by "NextToken".
  for (int page = 0; page < 10; ++page) {
    const Json out = page_output(full, c, std::nullopt, quirks);
    pages.push_back(out["Volumes"]);
    if (!has_next_page(out, *c.paginator)) return pages;
    c.params["NextToken"] = out["NextToken"];
  }
  ADD_FAILURE() << "the listing never ends";
  return pages;
}

TEST(PageOutputTest, QuirksCutPagesOfOperationsThatPageByToken) {
  Call c;
  c.service = "ec2";
  c.operation = "DescribeVolumes";
  // Far more than the three items, so any split below is the work of the quirks and not of the
  // requested size.
  c.params = {{"MaxResults", 500}};
  c.paginator = next_token_spec("Volumes", "MaxResults");
  const Json full = {{"Volumes", {1, 2, 3}}};
  struct Case {
    const char* name;
    PagingQuirks quirks;
    std::vector<Json> pages;
  };
  // The empty first page is an extra one: its token must lead to item 0, yet differ from having no
  // token, or the listing would start over with another empty page. With both quirks, three items
  // at one per page therefore take four pages.
  for (const Case& q : std::vector<Case>{
           {"none", {}, {Json({1, 2, 3})}},
           {"two at most", {.max_items = 2}, {Json({1, 2}), Json({3})}},
           {"empty first page", {.empty_first_page = true}, {Json::array(), Json({1, 2, 3})}},
           {"both",
            {.max_items = 1, .empty_first_page = true},
            {Json::array(), Json({1}), Json({2}), Json({3})}},
       }) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(read_pages(full, c, q.quirks), q.pages);
  }
  // An empty listing still ends, and an operation whose pages carry no token is left whole.
  EXPECT_EQ(read_pages({{"Volumes", Json::array()}}, c, {.max_items = 1}),
            std::vector<Json>{Json::array()});
  // Without an output token a client could not ask for the rest, so cutting the list here would
  // lose items for good.
  c.paginator->output_tokens.clear();
  EXPECT_EQ(page_output(full, c, std::nullopt, {.max_items = 1, .empty_first_page = true}), full);
}

TEST(TokenPagingTest, ModelPaginatorsWithATokenElseTheOutputsNextToken) {
  struct Case {
    const char* service;
    const char* operation;
    // Empty tokens mean that token_paging is expected to return nullopt for the operation.
    std::optional<std::string> input_token, output_token, more_results;
  };
  // The S3 row is the one where request and response names differ, so swapping input and output
  // tokens would show up there; it also expects a flag for more results.
  for (const Case& c : std::vector<Case>{
           {"ec2", "DescribeVolumes", "NextToken", "NextToken", std::nullopt},
           {"dynamodb", "ListTagsOfResource", "NextToken", "NextToken", std::nullopt},
           {"ce", "GetCostAndUsage", "NextPageToken", "NextPageToken", std::nullopt},
           {"s3", "ListBucketMetricsConfigurations", "ContinuationToken", "NextContinuationToken",
            "IsTruncated"},
           {"lambda", "ListTags", std::nullopt, std::nullopt, std::nullopt},
           {"ec2", "DescribeAddresses", std::nullopt, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    const auto& service = providers::aws::wire::service_model(c.service);
    const auto* operation = service.operation_by_name(c.operation);
    ASSERT_NE(operation, nullptr);
    const auto spec = token_paging(service, *operation);
    // Compares presence first. Once both sides agree, skipping the empty spec also guarantees that
    // the row's tokens hold a value when they are dereferenced below.
    ASSERT_EQ(spec.has_value(), c.input_token.has_value());
    if (!spec) continue;
    EXPECT_EQ(spec->input_tokens.front(), *c.input_token);
    EXPECT_EQ(spec->output_tokens.front(), *c.output_token);
    EXPECT_EQ(spec->more_results, c.more_results);
  }
}

TEST(PageOutputTest, NestedResultListsAreCutAndTheirNeighboursKept) {
  // CloudFront's lists sit inside a wrapper that also carries other members.
  Call c;
  c.service = "cloudfront";
  c.operation = "ListDistributions";
  PaginatorSpec spec;
  spec.input_tokens = {"Marker"};
  spec.output_tokens = {"DistributionList.NextMarker"};
  spec.result_keys = {"DistributionList.Items"};
  c.paginator = spec;
  // The outer "Items" is a decoy: a cut that searched by bare name instead of following the path
  // "DistributionList.Items" would shorten it too.
  const Json full = {{"DistributionList", {{"Items", {1, 2, 3}}, {"Quantity", 3}}},
                     {"Items", {7, 8, 9}}};
  Json page = page_output(full, c, 2);
  EXPECT_EQ(page["DistributionList"]["Items"], Json({1, 2}));
  // Only the result list is cut; the count beside it still gives the full total of 3 on a page of
  // two.
  EXPECT_EQ(page["DistributionList"]["Quantity"], 3);
  EXPECT_EQ(page["Items"], Json({7, 8, 9}));  // same name, not the result list
  c.params["Marker"] = page["DistributionList"]["NextMarker"];
  page = page_output(full, c, 2);
  EXPECT_EQ(page["DistributionList"]["Items"], Json({3}));
  EXPECT_FALSE(page["DistributionList"].contains("NextMarker"));
  // Pages are cut from the same full output time after time, so it must come through unchanged.
  EXPECT_EQ(full["DistributionList"]["Items"].size(), 3u);
}

TEST_F(ResponderTest, GetCallerIdentityAnswersForTheSigner) {
  // The world holds no STS fixture, so the built-in answer is reached, and it describes the
  // identity passed as caller.
  Outcome o = responder.answer(call("sts", "GetCallerIdentity", "us-east-1"), who("AKIDMEMBER"));
  EXPECT_EQ(o.result()["Account"], "444455556666");
  EXPECT_EQ(o.result()["Arn"], "arn:aws:iam::444455556666:user/fakeaws");
  EXPECT_EQ(o.source, "built-in");
}

TEST_F(ResponderTest, AssumeRoleChecksTrustAndExternalIdAndIssuesWorkingKeys) {
  struct Case {
    const char* signer;
    const char* params;
    const char* error;  // nullptr: success
  };
  // Scanner demands both a trusted account and its external id; Open demands neither. The
  // "role/team/Open" row succeeds although the world names the role without a path. AKIDMEMBER is
  // refused despite the right external id and belonging to the role's own account, since only
  // 111122223333 is trusted. A missing role and an unknown account give the same AccessDenied,
  // while a malformed ARN or 60 seconds, below the STS minimum of 900, is a ValidationError.
  const Case cases[] = {
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/Scanner", "RoleSessionName": "s", "ExternalId": "ext-1"})",
       nullptr},
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/team/Open", "RoleSessionName": "s"})",
       nullptr},
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/Scanner", "RoleSessionName": "s"})",
       "AccessDenied"},
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/Scanner", "RoleSessionName": "s", "ExternalId": "other"})",
       "AccessDenied"},
      {"AKIDMEMBER",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/Scanner", "RoleSessionName": "s", "ExternalId": "ext-1"})",
       "AccessDenied"},
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/Missing", "RoleSessionName": "s"})",
       "AccessDenied"},
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::999999999999:role/Scanner", "RoleSessionName": "s"})",
       "AccessDenied"},
      {"AKIDMGMT", R"({"RoleArn": "not-an-arn", "RoleSessionName": "s"})", "ValidationError"},
      {"AKIDMGMT",
       R"({"RoleArn": "arn:aws:iam::444455556666:role/Open", "RoleSessionName": "s", "DurationSeconds": 60})",
       "ValidationError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Outcome o = responder.answer(call("sts", "AssumeRole", "us-east-1", Json::parse(c.params)),
                                 who(c.signer));
    if (c.error) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code, c.error);
      if (std::string(c.error) == "AccessDenied") {
        EXPECT_EQ(o.error->status, 403);
        // The expected text stops before the account number, so one check serves the existing
        // role, the missing role and the unknown account.
        EXPECT_NE(o.error->message.find(
                      "is not authorized to perform: sts:AssumeRole on resource: arn:aws:iam::"),
                  std::string::npos);
      }
      continue;
    }
    ASSERT_FALSE(o.error) << o.error->message;
    // Refers into `o`, so `o` must not be reassigned while `creds` is in use; the follow-up call
    // gets its own Outcome.
    const Json& creds = o.result()["Credentials"];
    // Looking the new key up again shows that the responder remembers what it issued, including
    // the same secret and session token the client received.
    auto issued = responder.identify(creds["AccessKeyId"]);
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->account->id, "444455556666");
    EXPECT_EQ(issued->credential.secret_access_key, creds["SecretAccessKey"]);
    EXPECT_EQ(issued->credential.session_token, creds["SessionToken"]);
    EXPECT_EQ(o.result()["AssumedRoleUser"]["Arn"], issued->arn);
    Outcome me = responder.answer(call("sts", "GetCallerIdentity", "us-east-1"), *issued);
    EXPECT_EQ(me.result()["Account"], "444455556666");
    // rfind with position 0 finds the text only at the very start, so this is a prefix test that
    // leaves the role and session part open.
    EXPECT_EQ(
        me.result()["Arn"].get<std::string>().rfind("arn:aws:sts::444455556666:assumed-role/", 0),
        0u);
  }
}

TEST_F(ResponderTest, AssumedKeysExpireAfterTheirDuration) {
  auto clock = std::make_shared<base::FixedClock>(base::DateTime::utc(2026, 1, 1));
  // Has to be in place before AssumeRole is called, because the expiry is worked out from the time
  // of issue.
  base::ScopedClock scoped(clock);
  Outcome o = responder.answer(call("sts", "AssumeRole", "us-east-1",
                                    {{"RoleArn", "arn:aws:iam::444455556666:role/Open"},
                                     {"RoleSessionName", "s"},
                                     {"DurationSeconds", 900}}),
                               who("AKIDMGMT"));
  // 900 seconds after midnight is 00:15. The response gives it as ISO text with an offset, while
  // the stored credential checked next keeps the same instant in epoch seconds.
  EXPECT_EQ(o.result()["Credentials"]["Expiration"], "2026-01-01T00:15:00+00:00");
  EXPECT_EQ(responder.identify(o.result()["Credentials"]["AccessKeyId"])->credential.expires,
            base::DateTime::utc(2026, 1, 1, 0, 15).epoch_seconds());
}

TEST_F(ResponderTest, DescribeRegionsListsTheAccountsRegions) {
  auto names = [&](const std::string& key, Json params) {
    Outcome o =
        responder.answer(call("ec2", "DescribeRegions", "us-east-1", std::move(params)), who(key));
    // Returns an error as a one-element list holding its code, so refusals and region lists can be
    // compared in the same way.
    if (o.error) return std::vector<std::string>{o.error->code};
    std::vector<std::string> out;
    for (const auto& r : o.result()["Regions"]) out.push_back(r["RegionName"]);
    return out;
  };
  // The management account lists no regions of its own and gets the world's two; the member's own
  // list narrows it to eu-west-1.
  EXPECT_EQ(names("AKIDMGMT", {{"AllRegions", false}}),
            (std::vector<std::string>{"us-east-1", "eu-west-1"}));
  EXPECT_EQ(names("AKIDMEMBER", Json::object()), std::vector<std::string>{"eu-west-1"});
  EXPECT_EQ(names("AKIDMGMT", {{"RegionNames", {"eu-west-1"}}}),
            std::vector<std::string>{"eu-west-1"});
  // us-east-1 exists in the world but not for this account. Naming it is an error, not a filter
  // that leaves an empty list.
  EXPECT_EQ(names("AKIDMEMBER", {{"RegionNames", {"us-east-1"}}}),
            std::vector<std::string>{"InvalidParameterValue"});
}

TEST_F(ResponderTest, ListAccountsAnswersTheManagementAccountOnly) {
  Call c = call("organizations", "ListAccounts", "us-east-1");
  c.paginator = next_token_spec("Accounts", "MaxResults");
  Outcome o = responder.answer(c, who("AKIDMGMT"));
  ASSERT_FALSE(o.error);
  // All three accounts are listed, including the suspended one and those without an "email".
  ASSERT_EQ(o.result()["Accounts"].size(), 3u);
  EXPECT_EQ(o.result()["Accounts"][0]["Id"], "111122223333");
  EXPECT_EQ(o.result()["Accounts"][0]["Email"], "m@example.com");
  EXPECT_EQ(o.result()["Accounts"][2]["Status"], "SUSPENDED");
  EXPECT_EQ(o.result()["Accounts"][2]["State"], "SUSPENDED");

  o = responder.answer(c, who("AKIDMEMBER"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, "AccessDeniedException");

  // With no "organization" in the world, even its sole account is refused, and with a different
  // code from that of a member inside an organization.
  Responder lone(parse_world(R"({"accounts": [{"id": "111122223333",
      "credentials": [{"access_key_id": "K", "secret_access_key": "s"}]}]})",
                             "lone.json"));
  o = lone.answer(c, *lone.identify("K"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, "AWSOrganizationsNotInUseException");
}

TEST(ResponderPagingTest, ListAccountsPagesByTwentyByDefault) {
  Json world = {{"organization", {{"management_account", "100000000000"}}},
                {"accounts", Json::array()}};
  for (int i = 0; i < 25; ++i) {
    // The LL suffix makes the sum 64-bit on every platform; the ids run from 100000000000 to
    // 100000000024 and keep their twelve digits. Only the first gets a key, and it is the
    // management account, since no other may list.
    Json account = {{"id", std::to_string(100000000000LL + i)}};
    if (i == 0) account["credentials"] = {{{"access_key_id", "K"}, {"secret_access_key", "s"}}};
    world["accounts"].push_back(account);
  }
  Responder responder(parse_world(world.dump(), "big.json"));
  Call c;
  c.service = "organizations";
  c.operation = "ListAccounts";
  c.paginator = providers::aws::wire::service_model("organizations").paginator("list_accounts");
  // Neither the request nor a fixture names a page size, so the 20 comes from the built-in answer;
  // the second page holds the remaining 5.
  Outcome first = responder.answer(c, *responder.identify("K"));
  EXPECT_EQ(first.result()["Accounts"].size(), 20u);
  c.params["NextToken"] = first.result()["NextToken"];
  EXPECT_EQ(responder.answer(c, *responder.identify("K")).result()["Accounts"].size(), 5u);
}

TEST(PageOutputTest, PaginatorsWithoutResultKeysPageTheOutputsLists) {
  struct Case {
    const char* service;
    const char* operation;
    Json full;
    const char* list;  // the paged list
  };
  // Each output puts something beside the paged list that must not be mistaken for it or get in
  // the way: an object in "Total", or an empty "ColumnInfo" list deeper down next to the nested
  // "Rows".
  const Case cases[] = {
      {"secretsmanager",
       "list_secrets",
       {{"SecretList", {{{"Name", "a"}}, {{"Name", "b"}}, {{"Name", "c"}}}}},
       "/SecretList"},
      {"ce",
       "get_savings_plans_coverage",
       {{"SavingsPlansCoverages", {{{"Coverage", Json::object()}}, Json::object(), Json::object()}},
        {"Total", {{"TotalCost", "1"}}}},
       "/SavingsPlansCoverages"},
      {"athena",
       "get_query_results",
       {{"ResultSet",
         {{"Rows", {{{"Data", Json::array()}}, Json::object(), Json::object()}},
          {"ResultSetMetadata", {{"ColumnInfo", Json::array()}}}}}},
       "/ResultSet/Rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Call call;
    call.service = c.service;
    call.paginator = providers::aws::wire::service_model(c.service).paginator(c.operation);
    ASSERT_TRUE(call.paginator);
    // A JSON pointer lets the same loop count items in a top-level list and in one nested inside
    // "ResultSet".
    const Json::json_pointer list(c.list);
    std::size_t seen = 0;
    for (int page = 0; page < 5; ++page) {
      const Json out = page_output(c.full, call, 2);
      seen += out[list].size();
      if (!out.contains("NextToken")) break;
      call.params["NextToken"] = out["NextToken"];
    }
    // Three items would also be seen if the list came back whole on the first page, so this total
    // proves the paging only together with the token check after it.
    EXPECT_EQ(seen, 3u);
    EXPECT_TRUE(call.params.contains("NextToken"));  // it took two pages
  }
}

}  // namespace
}  // namespace tallymere::fakeaws
