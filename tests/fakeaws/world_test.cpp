/*
 * Checks how JSON fixture text turns into a World that a fake AWS server can answer from.
 * parse_world takes the text and a file name; the tests then either walk the result or look for
 * that file name and a field path in the ValueError it throws. Answers are reached by service,
 * then region key, then operation name, and end in a list. Relative times depend on the current
 * time, so the test that covers them fixes the clock before it parses. Reading from disk and
 * telling region keys from other names are checked on their own.
 */
#include "world.h"

#include <gtest/gtest.h>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"

namespace tallymere::fakeaws {
namespace {

// The first account leaves out its email, state and regions to bring out their defaults; the
// second sets its own state and regions. Between them they also cover the short and the full way
// of writing an answer, error answers, roles and expiring credentials.
TEST(WorldTest, ReadsAHandWrittenFixtureWithItsDefaults) {
  const World world = parse_world(R"({
    // comments are allowed
    "regions": ["us-east-1", "eu-west-1"],
    "organization": {"management_account": "111122223333"},
    "accounts": [
      {"id": "111122223333", "name": "mgmt",
       "credentials": [{"access_key_id": "AKIDMGMT", "secret_access_key": "s1"}],
       "services": {
         "ec2": {
           "DescribeVolumes": {"Volumes": []},
           "eu-west-1": {"DescribeAddresses": {"error": {"code": "UnauthorizedOperation"}}}
         },
         "sts": {"*": {"GetCallerIdentity": [
            {"match": {"x": 1}, "response": {"Account": "1"}, "page_size": 3},
            {"error": {"code": "Throttling", "message": "slow down", "status": 400}}]}}
       }},
      {"id": "444455556666", "state": "SUSPENDED", "regions": ["eu-west-1"],
       "roles": [{"name": "Scanner", "external_id": "xyz", "trusted_accounts": ["111122223333"]}],
       "credentials": [{"access_key_id": "ASIAOLD", "secret_access_key": "s2",
                        "session_token": "t", "expires": "2020-01-01T00:00:00Z"}]}
    ]})",
                                  "w.json");
  EXPECT_EQ(world.regions, (std::vector<std::string>{"us-east-1", "eu-west-1"}));
  EXPECT_EQ(world.management_account, "111122223333");
  // Fatal on a mismatch, because the accounts are indexed from here on.
  ASSERT_EQ(world.accounts.size(), 2u);
  const Account& mgmt = world.accounts[0];
  EXPECT_EQ(mgmt.email, "mgmt@example.com");
  EXPECT_EQ(mgmt.state, "ACTIVE");
  // An account without a region list of its own takes the world's.
  EXPECT_EQ(world.regions_of(mgmt), world.regions);
  // An operation written directly under the service answers in every region.
  const auto& ec2 = mgmt.services.at("ec2");
  // A plain object in place of a list of answers is shorthand for one answer with that object as
  // its response, so index 0 holds the whole {"Volumes": []}.
  EXPECT_EQ(ec2.at("*").at("DescribeVolumes")[0].response, Json::parse(R"({"Volumes": []})"));
  // "eu-west-1" stands beside "DescribeVolumes" in the fixture but is read as a region, so its
  // operations are filed under that key and not under "*". An object holding "error" becomes an
  // error answer, even outside a list.
  const Answer& denied = ec2.at("eu-west-1").at("DescribeAddresses")[0];
  ASSERT_TRUE(denied.error);
  // The fixture gives only the code, so the status is derived from it.
  EXPECT_EQ(denied.error->status, 403);  // the usual status of an access denial
  const auto& sts = mgmt.services.at("sts").at("*").at("GetCallerIdentity");
  // A list keeps the order of the fixture: the matching answer first, the throttling error second.
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[0].match, Json::parse(R"({"x": 1})"));
  EXPECT_EQ(sts[0].page_size, 3);
  EXPECT_EQ(sts[1].error->message, "slow down");

  const Account& member = world.accounts[1];
  // The account's own list replaces the world's two regions; it is not added to them.
  EXPECT_EQ(world.regions_of(member), std::vector<std::string>{"eu-west-1"});
  // The ISO text is held as epoch seconds: 2020-01-01T00:00:00Z is 18262 days after 1970, times
  // 86400.
  EXPECT_EQ(member.credentials[0].expires, 1577836800);
  // Must be fatal, since the next line dereferences the pointer. A role the account lacks gives
  // null, as the last check shows.
  ASSERT_NE(member.role("Scanner"), nullptr);
  EXPECT_EQ(member.role("Scanner")->external_id, "xyz");
  EXPECT_EQ(member.role("Other"), nullptr);
}

TEST(WorldTest, RegionsDefaultToUsEast1) {
  const World world = parse_world(R"({"accounts": [{"id": "111122223333"}]})", "w.json");
  EXPECT_EQ(world.regions, std::vector<std::string>{"us-east-1"});
  // Without an "organization" entry the management account stays unset; it does not fall back to
  // the first account.
  EXPECT_FALSE(world.management_account);
}

TEST(WorldTest, RelativeTimesAreReadAsDaysFromNow) {
  // Has to be in place before parse_world runs, as the expected times below are counted from this
  // instant, noon UTC on 1 March 2026.
  base::ScopedClock clock(
      std::make_shared<base::FixedClock>(base::DateTime::utc(2026, 3, 1, 12, 0)));
  const World world = parse_world(R"({"accounts": [{"id": "111122223333", "services": {
    "ec2": {"DescribeReservedInstances": {"ReservedInstances": [
              {"End": {"$days_from_now": 30}, "Start": {"$days_from_now": -334.5}}]},
            "eu-west-1": {"DescribeReservedInstances": [
              {"response": {"ReservedInstances": [{"End": {"$days_from_now": 0.25}}]}}]}}}}]})",
                                  "w.json");
  const auto& ec2 = world.accounts[0].services.at("ec2");
  // Thirty days on is 31 March at noon. Going back 334.5 days, the half day leads to midnight on 1
  // March and the other 334 to 1 April 2025. The $days_from_now object is replaced as a whole by
  // the ISO text.
  EXPECT_EQ(ec2.at("*").at("DescribeReservedInstances")[0].response,
            Json::parse(R"({"ReservedInstances": [{"End": "2026-03-31T12:00:00+00:00",
                                                    "Start": "2025-04-01T00:00:00+00:00"}]})"));
  // The same replacement happens inside a written-out "response" of one region: 0.25 days is six
  // hours, so noon becomes 18:00.
  EXPECT_EQ(ec2.at("eu-west-1").at("DescribeReservedInstances")[0].response,
            Json::parse(R"({"ReservedInstances": [{"End": "2026-03-01T18:00:00+00:00"}]})"));
}

TEST(WorldTest, MalformedFixturesNameTheFileAndTheField) {
  struct Case {
    // An owning string, because the deep nesting case is put together at run time from 600
    // brackets, enough to pass the limit of 512 levels.
    std::string text;
    const char* message;
  };
  // Each message is a part of the expected error, so it may stop early or leave out the start of
  // the path. Every text should break one rule only; with two mistakes, the result would depend on
  // which one the parser meets first.
  const Case cases[] = {
      {R"({"accounts": [)", "w.json: not valid JSON"},
      {R"({"accounts": )" + std::string(600, '['),
       "w.json: not valid JSON: Invalid JSON text: nested deeper than 512 levels"},
      {R"([])", "w.json: (top level): expected an object"},
      {R"({"regions": ["us-east-1"]})", "w.json: (top level): missing required field \"accounts\""},
      {R"({"accounts": []})", "w.json: accounts: a world needs at least one account"},
      {R"({"acounts": []})",
       "w.json: acounts: unknown field (known fields: regions, organization, accounts)"},
      {R"({"regions": ["mars-1"], "accounts": [{"id": "111122223333"}]})",
       "w.json: regions[0]: expected a region name such as \"us-east-1\", got \"mars-1\""},
      {R"({"accounts": [{"name": "no id"}]})",
       "w.json: accounts[0]: missing required field \"id\""},
      {R"({"accounts": [{"id": "1234"}]})",
       "w.json: accounts[0].id: expected a 12-digit account id, got \"1234\""},
      {R"({"accounts": [{"id": 111122223333}]})",
       "w.json: accounts[0].id: expected text, got number"},
      {R"({"accounts": [{"id": "111122223333", "credentials": [{"access_key_id": "A"}]}]})",
       "w.json: accounts[0].credentials[0]: missing required field \"secret_access_key\""},
      {R"({"accounts": [{"id": "111122223333", "credentials": [
          {"access_key_id": "A", "secret_access_key": "s", "expires": "soon"}]}]})",
       "w.json: accounts[0].credentials[0].expires: expected an ISO-8601 time"},
      {R"({"accounts": [{"id": "111122223333", "credentials": [{"access_key_id": "A", "secret_access_key": "s"}]},
                        {"id": "444455556666", "credentials": [{"access_key_id": "A", "secret_access_key": "t"}]}]})",
       "w.json: accounts[1].credentials[0].access_key_id: key \"A\" is used twice"},
      {R"({"accounts": [{"id": "111122223333"}, {"id": "111122223333"}]})",
       "w.json: accounts[1].id: account \"111122223333\" appears twice"},
      {R"({"accounts": [{"id": "111122223333", "roles": [{"name": "R", "trusted_accounts": ["x"]}]}]})",
       "w.json: accounts[0].roles[0].trusted_accounts[0]: expected a 12-digit account id"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"describe volumes": {}}}}]})",
       "w.json: accounts[0].services.ec2.describe volumes: expected an operation name"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeVolumes": 3}}}]})",
       "w.json: accounts[0].services.ec2.DescribeVolumes: expected an object, got number 3"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeVolumes": {"Volumes": []},
                                                                    "*": {"DescribeVolumes": {}}}}}]})",
       "w.json: accounts[0].services.ec2.*.DescribeVolumes: operation given twice for region "
       "\"*\""},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeVolumes": [
          {"match": {}, "response": {}, "error": {"code": "X"}}]}}}]})",
       "w.json: accounts[0].services.ec2.DescribeVolumes[0]: an answer needs exactly one of"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeVolumes": [
          {"error": {"code": "X", "status": 200}}]}}}]})",
       "w.json: accounts[0].services.ec2.DescribeVolumes[0].error.status: expected a whole number "
       "from 400 to 599"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeVolumes": []}}}]})",
       "w.json: accounts[0].services.ec2.DescribeVolumes: an empty list of answers"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeVolumes": [
          {"response": {}, "times": 0}]}}}]})",
       "w.json: accounts[0].services.ec2.DescribeVolumes[0].times: expected a whole number from 1"},
      {R"({"accounts": [{"id": "111122223333", "services": {"athena": {"StartQueryExecution": [
          {"match": {"QueryString": {"$contains": 7}}, "response": {}}]}}}]})",
       "w.json: accounts[0].services.athena.StartQueryExecution[0].match.QueryString.$contains: "
       "expected text, got number"},
      {R"({"accounts": [{"id": "111122223333", "services": {"athena": {"StartQueryExecution": [
          {"match": {"QueryString": {"$contains": "x", "y": 1}}, "response": {}}]}}}]})",
       "match.QueryString.y: unknown field (known fields: $contains)"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeReservedInstances":
          {"ReservedInstances": [{"End": {"$days_from_now": "30"}}]}}}}]})",
       "w.json: accounts[0].services.ec2.DescribeReservedInstances.ReservedInstances[0].End."
       "$days_from_now: expected a number of days"},
      {R"({"accounts": [{"id": "111122223333", "services": {"ec2": {"DescribeReservedInstances":
          [{"response": {"End": {"$days_from_now": 1, "x": 2}}}]}}}]})",
       "DescribeReservedInstances[0].response.End.x: unknown field (known fields: $days_from_now)"},
      {R"({"organization": {"management_account": "444455556666"}, "accounts": [{"id": "111122223333"}]})",
       "w.json: organization.management_account: account \"444455556666\" is not among the "
       "accounts"},
  };
  // One pass per malformed text. A failed check here is not fatal, so the remaining cases still
  // run; an exception other than ValueError leaves the loop and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_world(c.text, "w.json");
      // Reached only when parse_world returns normally, which means a malformed fixture got
      // through.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WorldTest, LoadWorldNamesAnUnreadableFile) {
  // A file that cannot be opened is an IoError, which keeps it apart from the ValueError for text
  // that was read but is malformed.
  EXPECT_THROW(load_world("/nonexistent/world.json"), IoError);
}

TEST(WorldTest, RegionKeys) {
  // Region keys and operation names share one level of a fixture, so this test of the key decides
  // how an entry is read. "*" counts as a key, and a name may have more than three parts, as in
  // "us-gov-west-1".
  for (const char* key : {"*", "us-east-1", "ap-southeast-2", "us-gov-west-1", "eu-central-1"}) {
    EXPECT_TRUE(is_region_key(key)) << key;
  }
  // Near misses: an empty key, an operation name, a region without its number, one without dashes
  // and one in capitals.
  for (const char* key : {"", "DescribeVolumes", "us-east", "useast1", "US-EAST-1"}) {
    EXPECT_FALSE(is_region_key(key)) << key;
  }
}

}  // namespace
}  // namespace tallymere::fakeaws
