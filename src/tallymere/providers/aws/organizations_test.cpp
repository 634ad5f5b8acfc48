/*
 * Checks account discovery and role assumption against a fake AWS session whose answers each test
 * scripts. Discovery is tried with several pages, both state fields, malformed entries and errors
 * in the middle of a listing. Role assumption is checked by the exact request sent, the session
 * that comes back and the kind of error thrown.
 */
#include "tallymere/providers/aws/organizations.h"

#include <gtest/gtest.h>

#include "fake_aws.h"
#include "tallymere/base/log.h"

namespace tallymere::providers::aws {
namespace {

// The fake is declared before the session because the session is initialised from it; answers
// scripted on the fake later are seen through the session.
class OrganizationsTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  SafeSession session{aws};
  base::LogCapture logs;
};

// Builds an entry with no state at all, so each test must pass "State" or "Status" in extra, which
// is merged over the defaults.
Json account(const std::string& id, const Json& extra = Json::object()) {
  Json entry = {{"Id", id}, {"Name", "acct-" + id}, {"Email", id + "@example.com"}};
  entry.update(extra);
  return entry;
}

// Account 1 is kept because "State" outranks its legacy "Status", 3 and 5 by "Status" alone.
// Account 2 is suspended, and 4 fails on letter case. The last page has no "Accounts" key and must
// do no harm.
TEST_F(OrganizationsTest, ListsActiveAccountsOfEveryPageInOrder) {
  aws->on("organizations", "list_accounts")
      .pages({{{"Accounts",
                {account("1", {{"State", "ACTIVE"}, {"Status", "SUSPENDED"}}),
                 account("2", {{"State", "SUSPENDED"}}), account("3", {{"Status", "ACTIVE"}}),
                 account("4", {{"Status", "Active"}})}}},
              {{"Accounts", {{{"Id", "5"}, {"Status", "ACTIVE"}}}}},
              Json::object()});
  auto accounts = discover_accounts(session);
  std::vector<std::string> ids;
  for (const auto& a : accounts) ids.push_back(a.account_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(accounts[0].account_name, "acct-1");
  EXPECT_EQ(accounts[0].email, "1@example.com");
  EXPECT_EQ(accounts[0].status, "ACTIVE");
  // The fifth account's entry has neither name nor email, and both come back empty rather than as
  // an error.
  EXPECT_EQ(accounts[2].account_name, "");
  EXPECT_EQ(accounts[2].email, "");
  EXPECT_EQ(aws->clients().front(),
            std::make_pair(std::string("organizations"), std::string("us-east-1")));
  EXPECT_TRUE(logs.contains(base::Level::info, "Discovered 3 active accounts in organization"));
}

TEST_F(OrganizationsTest, NoActiveAccountIsAValueError) {
  // Covers a page with no account list and a list in which nobody is active.
  for (const Json& page :
       {Json::object(), Json{{"Accounts", {account("1", {{"State", "SUSPENDED"}})}}}}) {
    SCOPED_TRACE(page.dump());
    aws->on("organizations", "list_accounts").returns(page);
    try {
      discover_accounts(session);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "No active accounts found in the AWS Organization.");
    }
  }
  // The error is thrown before the count would be logged.
  EXPECT_TRUE(logs.at(base::Level::info).empty());
}

TEST_F(OrganizationsTest, ListingFailuresBecomePermissionErrorsOnlyForAccessProblems) {
  const std::string denied =
      "Access denied for organizations:ListAccounts. Ensure the current credentials belong to the "
      "management account or a delegated administrator with Organizations access.";
  struct Case {
    std::string code, message;
    bool permission;
  };
  // The first case is recognised by its error code, the second by its message in capitals. The
  // third shows that "accessdenied" in lower case is not enough, and the fourth that throttling
  // keeps its own error.
  for (const Case& c : {Case{"AccessDeniedException", "You don't have permissions", true},
                        Case{"Forbidden", "USER IS NOT AUTHORIZED TO DO THIS", true},
                        Case{"Forbidden", "accessdenied", false},
                        Case{"TooManyRequestsException", "slow down", false}}) {
    SCOPED_TRACE(c.code + ": " + c.message);
    // The error comes on the second page: the first page's accounts are dropped either way.
    aws->on("organizations", "list_accounts")
        .pages({{{"Accounts", {account("1", {{"State", "ACTIVE"}})}}}, Json::object()});
    // Scripts a failure for the request that carries the first page's token, which leaves the
    // first page itself readable.
    aws->on("organizations", "list_accounts")
        .when({{"NextToken", "page-1"}})
        .fails(c.code, c.message);
    try {
      discover_accounts(session);
      FAIL();
    } catch (const PermissionError& e) {
      EXPECT_TRUE(c.permission);
      // One side is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(e.what(), denied);
    } catch (const AwsError& e) {
      EXPECT_FALSE(c.permission);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST_F(OrganizationsTest, ClientAndEntryFaults) {
  auto other = std::make_shared<fake::FakeAws>();
  // Neither code nor message reads like an access problem, yet a failure to create the client
  // still becomes a PermissionError.
  other->fail_client("organizations", AwsError("UnknownServiceError", "", "no", ""));
  EXPECT_THROW(discover_accounts(SafeSession(other)), PermissionError);

  // The entry is active but has no id, so the lookup fails once the state check has passed.
  aws->on("organizations", "list_accounts")
      .returns({{"Accounts", {{{"Name", "x"}, {"Status", "ACTIVE"}}}}});
  EXPECT_THROW(discover_accounts(session), LookupError);
  // With neither "State" nor "Status" the entry is an error, not an inactive account.
  aws->on("organizations", "list_accounts").returns({{"Accounts", {{{"Id", "1"}}}}});
  EXPECT_THROW(discover_accounts(session), LookupError);
}

TEST_F(OrganizationsTest, AssumesTheRoleAndBuildsASessionFromItsCredentials) {
  auto member = std::make_shared<fake::FakeAws>();
  aws->credentials_session("ASIAMEMBER", member);
  aws->on("sts", "assume_role")
      .returns(
          {{"Credentials",
            {{"AccessKeyId", "ASIAMEMBER"}, {"SecretAccessKey", "s"}, {"SessionToken", "t"}}}});
  struct Case {
    std::optional<std::string> external_id;
    bool sent;
  };
  // An absent and an empty external id must give the same request; "ext-42" is passed on.
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"ext-42", true}}) {
    // Clearing the calls lets each case expect exactly one AssumeRole call.
    aws->clear_calls();
    SafeSession inside =
        assume_role_session(session, "222233334444", "path/Scanner", c.external_id);
    EXPECT_EQ(inside.raw(), member);
    auto calls = aws->calls("sts", "assume_role");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].region, "us-east-1");
    Json expected = {{"RoleArn", "arn:aws:iam::222233334444:role/path/Scanner"},
                     {"RoleSessionName", "tallymere-scanner"},
                     {"DurationSeconds", 3600}};
    if (c.sent) expected["ExternalId"] = *c.external_id;
    // Comparing the whole request also proves that no ExternalId key is sent when there is none to
    // send.
    EXPECT_EQ(calls[0].params, expected);
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(OrganizationsTest, AssumeRoleFailures) {
  aws->on("sts", "assume_role")
      .fails("AccessDenied", "User is not authorized to perform sts:AssumeRole");
  try {
    assume_role_session(session, "222233334444", "Scanner");
    FAIL();
  } catch (const PermissionError& e) {
    EXPECT_STREQ(
        e.what(),
        "Cannot assume role arn:aws:iam::222233334444:role/Scanner. Ensure the role exists "
        "and trusts the management account.");
  }
  // This text holds neither access phrase, so the AWS error arrives as it was thrown.
  aws->on("sts", "assume_role").fails("RegionDisabledException", "STS is not activated");
  EXPECT_THROW(assume_role_session(session, "1", "Scanner"), AwsError);
  // The credentials lack a session token, so no session may be built from them.
  aws->on("sts", "assume_role")
      .returns({{"Credentials", {{"AccessKeyId", "A"}, {"SecretAccessKey", "s"}}}});
  EXPECT_THROW(assume_role_session(session, "1", "Scanner"), LookupError);
}

}  // namespace
}  // namespace tallymere::providers::aws
