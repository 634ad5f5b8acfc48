/*
 * Runs the multi-account sweep against fake AWS sessions and checks the merged result, the console
 * text and the log records. The fixture scripts an organisation with a management account, a
 * member whose role can be assumed, a member that refuses the role and a suspended account. Its
 * sweep() helper wires a scanner to the management fake, a captured console and one rule that
 * yields a single finding per run. The tests then vary worker counts, exclusions, waste amounts
 * and scan options, and tell failures of a whole account from failures of a rule inside it.
 */
#include "tallymere/providers/aws/org_sweep.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fake_aws.h"
#include "tallymere/base/log.h"
#include "test_rules.h"

namespace tallymere::providers::aws {
namespace {

using fake::FakeAws;
using fake::RuleRun;
using fake::TestRule;

// Matches, word for word, what assume_role_session builds for role Scanner in account
// 333333333333, so the tests show that the sweep records and prints that message unchanged.
const char* kDenied =
    "Cannot assume role arn:aws:iam::333333333333:role/Scanner. Ensure the role exists and trusts "
    "the management account.";

// Console lines written to a temporary file.
class CapturedConsole {
 public:
  // The console gets the already opened file_, which works because members are initialised in the
  // order they are declared.
  CapturedConsole() : file_(std::tmpfile()), console_(file_, base::TALLYMERE_THEME) {}
  ~CapturedConsole() { std::fclose(file_); }
  base::Console* console() { return &console_; }
  // Flushes pending output, then reads from the start of the file, so every call returns all text
  // written so far and not just what is new.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    // The variable is an int because EOF must stay distinct from every byte value.
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  // Must stay declared before console_, whose initialiser uses it.
  std::FILE* file_;
  base::Console console_;
};

// Shared organisation for the tests. Answers are scripted on the two fakes in SetUp, and a test
// may script a call again to replace an answer before it scans.
class OrgSweepTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAws> management = std::make_shared<FakeAws>();
  std::shared_ptr<FakeAws> member = std::make_shared<FakeAws>();
  std::shared_ptr<fake::RunLog> runs = std::make_shared<fake::RunLog>();
  CapturedConsole captured;
  base::LogCapture logs;
  // The rule lambdas read this through the captured fixture when they run, so a test can change it
  // between scans.
  double waste = 1.0;

  void SetUp() override {
    // Four accounts are listed, but discovery drops the suspended one, which is why the console
    // lines speak of 3 accounts.
    management->on("organizations", "list_accounts")
        .returns({{"Accounts",
                   {{{"Id", "111111111111"}, {"Name", "management"}, {"State", "ACTIVE"}},
                    {{"Id", "222222222222"}, {"Name", "[bold]member[/bold]"}, {"State", "ACTIVE"}},
                    {{"Id", "333333333333"}, {"Name", "locked"}, {"State", "ACTIVE"}},
                    {{"Id", "444444444444"}, {"Name", "gone"}, {"State", "SUSPENDED"}}}}});
    // This identity tells the sweep which listed account is its own and needs no role.
    management->on("sts", "get_caller_identity").returns({{"Account", "111111111111"}});
    // The two role answers are chosen by ARN: 222222222222 hands out credentials, 333333333333
    // refuses. No answer is scripted for a role in 111111111111.
    management->on("sts", "assume_role")
        .when({{"RoleArn", "arn:aws:iam::222222222222:role/Scanner"}})
        .returns({{"Credentials",
                   {{"AccessKeyId", "ASIA222"}, {"SecretAccessKey", "s"}, {"SessionToken", "t"}}}});
    management->on("sts", "assume_role")
        .when({{"RoleArn", "arn:aws:iam::333333333333:role/Scanner"}})
        .fails("AccessDenied", "not allowed");
    // Ties the access key handed out above to the member fake, so a session built from those
    // credentials makes its calls there.
    management->credentials_session("ASIA222", member);
    member->on("sts", "get_caller_identity").returns({{"Account", "222222222222"}});
  }

  static MultiAccountScanner::Options workers(int max_workers,
                                              std::vector<std::string> excluded = {}) {
    MultiAccountScanner::Options options;
    options.max_workers = max_workers;
    options.exclude_accounts = std::move(excluded);
    return options;
  }
  MultiAccountScanner sweep(MultiAccountScanner::Options options = {}) {
    // Replaces any console in the given options, so the output of sweep() always lands in the
    // captured file.
    options.console = captured.console();
    // The rule is regional, so it gives one finding per account and region, and each run is noted
    // in the shared log.
    std::vector<RulePtr> rules = {std::make_shared<TestRule>(
        "R", false,
        [this](const RuleRun& run) {
          return core::FindingList{TestRule::finding(run, "r", waste)};
        },
        runs)};
    return MultiAccountScanner(SafeSession(management), "Scanner", rules, std::move(options));
  }
  static std::vector<std::string> ids(const core::FindingList& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f->account_id);
    return out;
  }
};

TEST_F(OrgSweepTest, ScansEveryAccountInTurnWithOneWorker) {
  auto result = sweep(workers(1)).scan(std::vector<std::string>{"eu-west-1"});
  // With one worker the findings follow the listing order; the locked account adds none.
  EXPECT_EQ(ids(result.findings), (std::vector<std::string>{"111111111111", "222222222222"}));
  ASSERT_EQ(result.account_results.size(), 2u);
  // The name looks like console markup on purpose: it must be stored, and printed below, with its
  // brackets intact.
  EXPECT_EQ(result.account_results[1].account_name, "[bold]member[/bold]");
  EXPECT_EQ(result.account_results[1].finding_count, 1);
  EXPECT_EQ(result.account_results[1].monthly_waste_usd, 1.0);
  ASSERT_EQ(result.failed_accounts.size(), 1u);
  EXPECT_EQ(result.failed_accounts[0].account_id, "333333333333");
  EXPECT_EQ(result.failed_accounts[0].error, kDenied);
  EXPECT_TRUE(result.is_partial());
  // The total of $2.00 is the two scanned accounts at $1.00 each. The locked account still takes
  // its number, [3/3], but counts only in the failure line.
  EXPECT_EQ(captured.text(),
            "Organization scan: 3 accounts, 1 rules\n"
            "[1/3] Scanning 111111111111 (management)... 1 findings ($1.00/mo)\n"
            "[2/3] Scanning 222222222222 ([bold]member[/bold])... 1 findings ($1.00/mo)\n"
            "[3/3] Scanning 333333333333 (locked)... FAILED: " +
                std::string(kDenied) +
                "\n\nOrganization scan complete: 2 findings across 2 accounts ($2.00/mo)\n"
                "1 account(s) failed (see warnings above)\n");
  // The management account is scanned with its own session, never through the role.
  for (const auto& call : management->calls("sts", "assume_role"))
    EXPECT_NE(call.params["RoleArn"], "arn:aws:iam::111111111111:role/Scanner");
  // The second run must have used the session made from the assumed role's credentials, not the
  // management one.
  EXPECT_EQ(runs->runs().at(1).session, member);
}

// Accounts may finish in any order on a pool, so the ids are sorted before comparing. Two
// reachable accounts times two regions give four findings.
TEST_F(OrgSweepTest, APoolScansTheSameAccounts) {
  for (int count : {2, 5}) {
    auto result = sweep(workers(count)).scan(std::vector<std::string>{"eu-west-1", "us-east-1"});
    auto accounts = ids(result.findings);
    std::sort(accounts.begin(), accounts.end());
    EXPECT_EQ(accounts, (std::vector<std::string>{"111111111111", "111111111111", "222222222222",
                                                  "222222222222"}));
    EXPECT_EQ(result.account_results.size(), 2u);
    EXPECT_EQ(result.failed_accounts.size(), 1u);
  }
}

TEST_F(OrgSweepTest, ExclusionsAndTheManagementLookup) {
  // Account 999 is not in the organisation, so the console counts 3 exclusions although four ids
  // are given.
  auto result = sweep(workers(1, {"111111111111", "222222222222", "333333333333", "999"}))
                    .scan(std::vector<std::string>{"eu-west-1"});
  EXPECT_FALSE(result.is_partial());
  EXPECT_TRUE(result.findings.empty());
  EXPECT_EQ(captured.text(),
            "Excluded 3 account(s)\nOrganization scan: 0 accounts, 1 rules\n\n"
            "Organization scan complete: 0 findings across 0 accounts ($0.00/mo)\n");

  // Without the management account's identity, it is reached through the role like a member.
  management->on("sts", "get_caller_identity").fails("ExpiredToken", "expired");
  // Drops the calls of the first sweep, so the count below covers the second one alone.
  management->clear_calls();
  result = sweep(workers(1, {"222222222222", "333333333333"}))
               .scan(std::vector<std::string>{"eu-west-1"});
  ASSERT_EQ(result.failed_accounts.size(), 1u);
  EXPECT_EQ(result.failed_accounts[0].account_id, "111111111111");
  // One AssumeRole call proves that the role was tried for 111111111111, the one account left. No
  // answer is scripted for that role, so the account ends up as failed.
  EXPECT_EQ(management->count("sts", "assume_role"), 1u);
}

TEST_F(OrgSweepTest, AnAccountWhoseScanFailsIsRecordedAndTheOthersGoOn) {
  core::ScanOptions options;
  // This extra makes the scan of an account throw as a whole, instead of being recorded as a rule
  // failure.
  options.extras = {{"on_progress", true}};
  auto result = sweep(workers(3)).scan(std::vector<std::string>{"eu-west-1"}, nullptr, options);
  EXPECT_TRUE(result.account_results.empty());
  ASSERT_EQ(result.failed_accounts.size(), 3u);
  int escaped = 0;
  for (const auto& failed : result.failed_accounts)
    if (failed.error.find("on_progress") != std::string::npos) ++escaped;
  // Of the three failures, two come from the extra; account 333333333333 fails earlier, at its
  // role, with a different message.
  EXPECT_EQ(escaped, 2);
  auto errors = logs.at(base::Level::error, "tallymere.providers.aws.org_sweep");
  // The refused role is not logged as an unexpected error, so there are two records for three
  // failed accounts.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message.rfind("Unexpected error scanning ", 0), 0u);
  EXPECT_EQ(captured.text().find("111111111111 (management)"),
            std::string::npos);  // no console line
}

TEST_F(OrgSweepTest, WasteIsRoundedToCentsAndGrouped) {
  struct Case {
    double waste;
    double stored;
    std::string printed;
  };
  // 0.125 and 0.375 are exact in binary, so both are true ties at the half cent and go to the even
  // cent: 12.5 becomes 12 and 37.5 becomes 38. The third case checks the thousands separator.
  for (const Case& c :
       {Case{0.125, 0.12, "0.12"}, Case{0.375, 0.38, "0.38"}, Case{1234.5, 1234.5, "1,234.50"}}) {
    SCOPED_TRACE(c.printed);
    waste = c.waste;
    // A fresh console for each case keeps an earlier case's line from satisfying the search below.
    CapturedConsole console;
    auto options = workers(1, {"222222222222", "333333333333"});
    options.console = console.console();
    std::vector<RulePtr> rules = {
        std::make_shared<TestRule>("R", false, [this](const RuleRun& run) {
          return core::FindingList{TestRule::finding(run, "r", waste)};
        })};
    auto result = MultiAccountScanner(SafeSession(management), "Scanner", rules, options)
                      .scan(std::vector<std::string>{"eu-west-1"});
    EXPECT_EQ(result.account_results.at(0).monthly_waste_usd, c.stored);
    EXPECT_NE(console.text().find("1 findings ($" + c.printed + "/mo)"), std::string::npos);
  }
}

TEST_F(OrgSweepTest, AccountIdIsNotForwardedAndRuleFailuresStayRuleFailures) {
  core::ScanOptions options;
  options.account_id = "999999999999";
  // The lambda needs its explicit return type: its body only throws, so void would be deduced.
  std::vector<RulePtr> rules = {std::make_shared<TestRule>(
      "R", false,
      [](const RuleRun&) -> core::FindingList { throw std::runtime_error("rule broke"); }, runs)};
  auto opts = workers(1, {"333333333333"});
  opts.console = captured.console();
  auto result = MultiAccountScanner(SafeSession(management), "Scanner", rules, opts)
                    .scan(std::vector<std::string>{"eu-west-1"}, nullptr, options);
  // Each run sees the id of its own account; the caller's 999999999999 reaches neither.
  EXPECT_EQ(runs->runs().at(0).options.account_id, "111111111111");
  EXPECT_EQ(runs->runs().at(1).options.account_id, "222222222222");
  EXPECT_TRUE(logs.contains(base::Level::warning, "Ignoring account_id 999999999999"));
  // A throwing rule leaves its account scanned: it appears in account_results with a failure count
  // of 1, and the two accounts give two failed rules.
  EXPECT_TRUE(result.failed_accounts.empty());
  EXPECT_EQ(result.failed_rules.size(), 2u);
  EXPECT_EQ(result.account_results.at(0).failed_rule_count, 1);
  EXPECT_TRUE(result.is_partial());
}

TEST_F(OrgSweepTest, ErrorsBeforeTheTasksReachTheCaller) {
  EXPECT_THROW(sweep(workers(0)).scan(std::vector<std::string>{"eu-west-1"}), ValueError);
  // The accounts are listed and announced before the worker count is refused, but no rule has run.
  EXPECT_NE(captured.text().find("Organization scan: 3 accounts"), std::string::npos);
  EXPECT_TRUE(runs->runs().empty());

  // A refused listing is not tied to one account, so it is thrown to the caller rather than
  // recorded.
  management->on("organizations", "list_accounts").fails("AccessDeniedException", "no");
  EXPECT_THROW(sweep().scan(), PermissionError);
}

}  // namespace
}  // namespace tallymere::providers::aws
