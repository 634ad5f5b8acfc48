/*
 * Runs AWSScanner against a scripted AWS fake and checks the findings, failures, log lines and AWS
 * calls that come out. A test makes its rules with rule(), wraps them with scanner() and starts a
 * scan or a region probe; the rules note their runs in a shared RunLog, the fake keeps the calls,
 * and LogCapture keeps the messages. SetUp scripts default answers, and a test replaces one by
 * scripting the same operation again before it scans. Tests that scan more than once clear
 * whichever of these records they count exactly. ProbeTest adds answers that differ by region for
 * the check that drops empty regions.
 */
#include "tallymere/providers/aws/scanner.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fake_aws.h"
#include "tallymere/base/log.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "test_rules.h"

namespace tallymere::providers::aws {
namespace {

using fake::RuleRun;
using fake::RunLog;
using fake::TestRule;

// messages() keeps only lines logged under this name. It has to match the scanner's own logger
// name, or the exact message lists below would come back empty.
const char* kLogger = "tallymere.providers.aws.scanner";
// A fixed moment in the past, so that finding it in a rule's options shows the caller's scan time
// was passed on and not replaced by the current time.
const base::DateTime kScanTime = base::DateTime::utc(2024, 5, 15, 12);

// Stand-ins for the host's estimator and checker: the scanner only hands them on.
const auto* kEstimator = reinterpret_cast<const pricing::CostEstimator*>(0x1000);
// No object lives at either address, so these pointers may be compared but not read through.
const auto* kChecker = reinterpret_cast<const exemptions::ExemptionChecker*>(0x2000);

// Builds a rule behaviour that fails on each run. The message is captured by value because the
// behaviour outlives the argument, and it must turn up unchanged at the start of
// RuleFailure::error.
TestRule::Behaviour throws(const std::string& message) {
  return [message](const RuleRun&) -> core::FindingList { throw std::runtime_error(message); };
}

// GoogleTest builds a new fixture object for each test, so answers, runs and messages don't leak
// between tests; within one test they add up until they are cleared.
class ScannerTest : public ::testing::Test {
 protected:
  // Shared by the sessions that scanner() creates, so an answer scripted later also reaches
  // scanners built earlier, and call counts cover the whole test.
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  // rule() hands over the pointer held at that moment. Replacing the log therefore affects only
  // rules made afterwards.
  std::shared_ptr<RunLog> log = std::make_shared<RunLog>();
  base::LogCapture logs;

  // The regions are answered out of alphabetical order, which lets a test see that discovery sorts
  // them: ap-south-1 must come first although eu-west-1 is listed first.
  void SetUp() override {
    aws->on("sts", "get_caller_identity").returns({{"Account", "111122223333"}});
    aws->on("ec2", "describe_regions")
        .returns({{"Regions", {{{"RegionName", "eu-west-1"}}, {{"RegionName", "ap-south-1"}}}}});
  }
  // Without a behaviour the rule falls back to TestRule's default, which gives one finding per
  // run; the finding counts below rely on that.
  RulePtr rule(const std::string& id, bool global = false,
               TestRule::Behaviour behaviour = nullptr) {
    return std::make_shared<TestRule>(id, global, std::move(behaviour), log);
  }
  // Each scanner carries kEstimator, kChecker and "tenant-a", so a test can look for these values
  // in the options a rule receives, or make the caller's options collide with them.
  AWSScanner scanner(std::vector<RulePtr> rules) {
    return AWSScanner(SafeSession(aws), std::move(rules), kEstimator, kChecker, "tenant-a");
  }
  // Turns the recorded runs into strings such as "R1@eu-west-1", in the order they ran, so that
  // one comparison covers which rules ran, where and in what order.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& run : log->runs()) out.push_back(run.rule_id + "@" + run.region);
    return out;
  }
  // Returns the scanner's messages of a single level. Comparing the whole list also catches an
  // extra or repeated line.
  std::vector<std::string> messages(base::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs.at(level, kLogger)) out.push_back(r.message);
    return out;
  }
};

// G stands second in the rule list yet must run first, and only through the first given region.
// That makes 1 global run plus 2 regional rules in 2 regions, 5 runs in all. The given regions
// aren't sorted: reversing them would move G to us-east-1.
TEST_F(ScannerTest, RunsGlobalRulesOnceThenRegionalRulesRegionByRegion) {
  std::vector<std::string> progress;
  core::ScanOptions options;
  options.scan_time = kScanTime;
  options.extras = {{"lookback_days", 7}};
  auto result = scanner({rule("R1"), rule("G", true), rule("R2")})
                    .scan_with_status(
                        std::vector<std::string>{"eu-west-1", "us-east-1"},
                        [&](const std::string& id, const std::string& region) {
                          progress.push_back(id + "@" + region);
                        },
                        options);
  const std::vector<std::string> expected = {"G@eu-west-1", "R1@eu-west-1", "R2@eu-west-1",
                                             "R1@us-east-1", "R2@us-east-1"};
  EXPECT_EQ(order(), expected);
  // Progress is reported once per run and in run order, for the global rule too.
  EXPECT_EQ(progress, expected);
  ASSERT_EQ(result.findings.size(), 5u);
  // Findings are appended in run order, so the global rule's finding leads and the last region's
  // closes the list.
  EXPECT_EQ(result.findings[0]->rule_id, "G");
  EXPECT_EQ(result.findings[4]->region, "us-east-1");
  EXPECT_FALSE(result.is_partial());

  // The options must be complete for the global run as well as the regional ones: the scanner's
  // own tenant, estimator and checker, joined with the caller's scan time and extras.
  for (const RuleRun& run : log->runs()) {
    EXPECT_EQ(run.tenant_id, "tenant-a");
    EXPECT_EQ(run.options.cost_estimator, kEstimator);
    EXPECT_EQ(run.options.exemption_checker, kChecker);
    EXPECT_EQ(run.options.scan_time, kScanTime);
    EXPECT_EQ(run.options.account_id, "111122223333");
    EXPECT_EQ(run.options.extras, Json({{"lookback_days", 7}}));
  }
  // The account is looked up once per scan, not once per rule run, so five runs share one STS
  // call.
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 1u);
  // Regions named by the caller are taken as they are, without discovery.
  EXPECT_EQ(aws->count("ec2", "describe_regions"), 0u);
  EXPECT_EQ(messages(base::Level::info),
            (std::vector<std::string>{
                "Scanning G (global, via eu-west-1) (orphaned)", "G (global): 1 findings",
                "Scanning R1 in eu-west-1 (orphaned)", "R1 in eu-west-1: 1 findings",
                "Scanning R2 in eu-west-1 (orphaned)", "R2 in eu-west-1: 1 findings",
                "Scanning R1 in us-east-1 (orphaned)", "R1 in us-east-1: 1 findings",
                "Scanning R2 in us-east-1 (orphaned)", "R2 in us-east-1: 1 findings",
                "Scan complete: 5 findings, 0 rule failures"}));
}

// An empty list and an absent one mean different things. Empty runs only the global rule, through
// us-east-1, and asks for no regions. Absent discovers them, and the global rule goes through the
// first after sorting, ap-south-1.
TEST_F(ScannerTest, RegionListsGivenEmptyOrDiscovered) {
  struct Case {
    std::optional<std::vector<std::string>> regions;
    std::vector<std::string> order;
    std::size_t discoveries;
  };
  const Case cases[] = {
      {std::vector<std::string>{}, {"G@us-east-1"}, 0},
      {std::nullopt, {"G@ap-south-1", "R@ap-south-1", "R@eu-west-1"}, 1},
  };
  for (const Case& c : cases) {
    // The log must be replaced before the rules are made, since each rule keeps the log it was
    // given.
    log = std::make_shared<RunLog>();
    aws->clear_calls();
    scanner({rule("G", true), rule("R")}).scan_with_status(c.regions);
    EXPECT_EQ(order(), c.order);
    EXPECT_EQ(aws->count("ec2", "describe_regions"), c.discoveries);
  }
  // Calls are cleared at the start of each case, so call 0 exists here only because the last case
  // is the one that discovers. Keep that case last.
  EXPECT_EQ(aws->calls("ec2", "describe_regions")[0].params, Json({{"AllRegions", false}}));
  EXPECT_EQ(aws->calls("ec2", "describe_regions")[0].region, "us-east-1");
}

TEST_F(ScannerTest, DiscoveryAnswersAndErrors) {
  aws->on("ec2", "describe_regions")
      .returns({{"Regions",
                 {{{"RegionName", "us-west-2"}},
                  {{"RegionName", "eu-west-1"}},
                  {{"RegionName", "ap-south-1"}}}}});
  EXPECT_EQ(scanner({}).discover_regions(),
            (std::vector<std::string>{"ap-south-1", "eu-west-1", "us-west-2"}));
  // An answer without "Regions" counts as no regions rather than as an error.
  aws->on("ec2", "describe_regions").returns(Json::object());
  EXPECT_TRUE(scanner({}).discover_regions().empty());
  aws->on("ec2", "describe_regions").fails("UnauthorizedOperation", "no");
  // Unlike a failing rule, failing discovery ends the scan: the error reaches the caller, and the
  // empty log shows that no rule had started.
  EXPECT_THROW(scanner({rule("R")}).scan_with_status(), AwsError);
  EXPECT_TRUE(log->runs().empty());
}

// An empty rule list is no shortcut: regions and account are still looked up, and the closing
// summary is still logged.
TEST_F(ScannerTest, NoRulesStillDiscoversAndResolvesTheAccount) {
  auto result = scanner({}).scan_with_status();
  EXPECT_TRUE(result.findings.empty());
  EXPECT_FALSE(result.is_partial());
  EXPECT_EQ(aws->count("ec2", "describe_regions"), 1u);
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 1u);
  EXPECT_EQ(messages(base::Level::info),
            std::vector<std::string>{"Scan complete: 0 findings, 0 rule failures"});
}

// An account given by the caller wins and saves the STS call. If STS gives no usable account, the
// rules still run, with account_id unset.
TEST_F(ScannerTest, AccountIdFromTheCallerOrStsOrNone) {
  core::ScanOptions given;
  given.account_id = "999988887777";
  scanner({rule("R")}).scan_with_status(std::vector<std::string>{"eu-west-1"}, nullptr, given);
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
  EXPECT_EQ(log->runs().back().options.account_id, "999988887777");

  // Two answers without a usable account: one lacks "Account", the other holds a number where a
  // string is needed. Neither may throw or be converted to text.
  for (Json answer : {Json::object(), Json{{"Account", 12}}}) {
    aws->on("sts", "get_caller_identity").returns(answer);
    scanner({rule("R")}).scan_with_status(std::vector<std::string>{"eu-west-1"});
    EXPECT_EQ(log->runs().back().options.account_id, std::nullopt);
  }
  aws->on("sts", "get_caller_identity").fails("ExpiredToken", "expired");
  auto result = scanner({rule("R")}).scan_with_status(std::vector<std::string>{"eu-west-1"});
  EXPECT_EQ(log->runs().back().options.account_id, std::nullopt);
  EXPECT_EQ(result.findings.size(), 1u);
  // One warning for each of the two odd answers and one for the failed call. The first scan adds
  // none because it never asked STS.
  EXPECT_EQ(messages(base::Level::warning),
            std::vector<std::string>(3, "Could not resolve account ID via STS"));
  // The scan time defaults to now, aware UTC, the same for every rule.
  EXPECT_TRUE(log->runs().back().options.scan_time->is_aware());
}

// The hint needs two things at once: a message that names an access denial, and a rule whose
// permissions are known. AWS-TEST-404 fails the second condition, Throttling the first, and the
// lower-case "accessdenied" shows that the match respects case.
TEST_F(ScannerTest, FailureTextsCarryThePermissionHintOnlyForAccessDenials) {
  const std::string known = "AWS-EBS-001";
  const auto actions = rule_permissions_or(known);
  // If the known rule listed no actions, the expected hint below would be built from an empty list
  // and prove nothing, so the test stops here.
  ASSERT_FALSE(actions.empty());
  // Built from the same permission lookup the rule uses, so a change to that rule's actions
  // doesn't break the test; only the wording around them is fixed.
  const std::string hint = "\n  Missing IAM permissions: " + base::join(actions, ", ") +
                           "\n  Fix: tallymere iam-policy --rules " + known;
  struct Case {
    std::string rule_id, message, error;
  };
  const std::string denied =
      "An error occurred (UnauthorizedOperation) when calling the DescribeVolumes operation: no";
  const Case cases[] = {
      {known, denied, denied + hint},
      {known, "User is not allowed: AccessDeniedException",
       "User is not allowed: AccessDeniedException" + hint},
      {"AWS-TEST-404", denied, denied},
      {known, "accessdenied in lower case", "accessdenied in lower case"},
      {known, "Throttling", "Throttling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The count of exactly one error line below is per case, so lines of the previous case have to
    // go.
    logs.clear();
    auto result = scanner({rule(c.rule_id, false, throws(c.message))})
                      .scan_with_status(std::vector<std::string>{"eu-west-1"});
    ASSERT_EQ(result.failed_rules.size(), 1u);
    EXPECT_EQ(result.failed_rules[0], (RuleFailure{c.rule_id, "eu-west-1", c.error}));
    auto errors = logs.at(base::Level::error, kLogger);
    ASSERT_EQ(errors.size(), 1u);
    // The log line carries the bare message. The permission hint goes only into the RuleFailure.
    EXPECT_EQ(errors[0].message, "Rule " + c.rule_id + " failed in eu-west-1: " + c.message);
    EXPECT_NE(errors[0].exception.find(c.message), std::string::npos);
  }
}

// Covers a failure in a global rule, with another global rule after it, and a rule that fails in
// one region only. The remaining runs must still take place, and the findings already gathered
// must stay.
TEST_F(ScannerTest, AFailedRuleNeverEndsTheScan) {
  int calls = 0;
  auto second_region_fails = [&calls](const RuleRun& run) -> core::FindingList {
    // Only R uses this behaviour, so the count follows R's runs: the first, in eu-west-1, yields a
    // finding and the second, in us-east-1, throws.
    if (++calls == 2) throw std::runtime_error("boom");
    return {TestRule::finding(run, "r", 1.0)};
  };
  auto result = scanner({rule("G1", true, throws("global boom")), rule("G2", true),
                         rule("R", false, second_region_fails)})
                    .scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"});
  EXPECT_EQ(order(), (std::vector<std::string>{"G1@eu-west-1", "G2@eu-west-1", "R@eu-west-1",
                                               "R@us-east-1"}));
  // Failures keep run order, and a global rule's failure names the region it ran through even
  // though its log line says only "(global)".
  EXPECT_EQ(result.failed_rules, (std::vector<RuleFailure>{{"G1", "eu-west-1", "global boom"},
                                                           {"R", "us-east-1", "boom"}}));
  ASSERT_EQ(result.findings.size(), 2u);  // G2's, and R's of the first region
  EXPECT_EQ(result.findings[1]->region, "eu-west-1");
  EXPECT_TRUE(result.is_partial());
  EXPECT_EQ(messages(base::Level::error),
            (std::vector<std::string>{"Rule G1 failed (global): global boom",
                                      "Rule R failed in us-east-1: boom"}));
  EXPECT_EQ(messages(base::Level::info).back(), "Scan complete: 2 findings, 2 rule failures");
}

// Skips that a rule records while it runs are gathered into one RuleFailure per rule and region,
// giving their number and the first error. The findings stay, yet the scan counts as partial.
TEST_F(ScannerTest, SkippedResourcesKeepTheFindingsAndMakeTheScanPartial) {
  const std::string denied =
      "An error occurred (AccessDenied) when calling the GetMetricStatistics operation: no";
  const std::string throttled =
      "An error occurred (Throttling) when calling the GetMetricStatistics operation: slow down";
  // The throttling error is recorded first, so it alone is quoted for the two skips, and no
  // permission hint follows although the second was a denial.
  auto skips_in_eu = [&](const RuleRun& run) -> core::FindingList {
    if (run.region == "eu-west-1") {
      core::record_skip(run.rule_id, run.region, throttled);
      core::record_skip(run.rule_id, run.region, denied);
    }
    return {TestRule::finding(run, "kept-" + run.region, 1.0)};
  };
  // The failure must carry the region of the skipped resource, ap-south-1, not eu-west-1, through
  // which the global rule ran.
  auto denied_globally = [&](const RuleRun& run) -> core::FindingList {
    core::record_skip(run.rule_id, "ap-south-1", denied);  // a resource of another region
    return {};
  };
  // When the run itself fails, its skips are dropped from the report, so F shows "listing failed"
  // once per region and no "Skipped" entry.
  auto skips_then_fails = [&](const RuleRun& run) -> core::FindingList {
    core::record_skip(run.rule_id, run.region, throttled);
    throw std::runtime_error("listing failed");
  };
  auto result = scanner({rule("AWS-EBS-001", true, denied_globally), rule("R", false, skips_in_eu),
                         rule("F", false, skips_then_fails)})
                    .scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"});
  const std::string hint =
      "\n  Missing IAM permissions: " + base::join(rule_permissions_or("AWS-EBS-001"), ", ") +
      "\n  Fix: tallymere iam-policy --rules AWS-EBS-001";
  const std::string skipped = " resource(s) after failed AWS reads; first: ";
  EXPECT_EQ(result.failed_rules,
            (std::vector<RuleFailure>{
                {"AWS-EBS-001", "ap-south-1", "Skipped 1" + skipped + denied + hint},
                {"R", "eu-west-1", "Skipped 2" + skipped + throttled},
                {"F", "eu-west-1", "listing failed"},
                {"F", "us-east-1", "listing failed"}}));
  ASSERT_EQ(result.findings.size(), 2u);  // R's findings of both regions stay
  EXPECT_EQ(result.findings[0]->resource_id, "kept-eu-west-1");
  EXPECT_TRUE(result.is_partial());
  // No recorder may stay installed after a scan, even though two of the runs above ended in an
  // exception; otherwise later skips would be credited to a finished scan.
  EXPECT_EQ(core::current_skip_recorder(), nullptr);
}

// An infinite or NaN amount is cleared while the finding itself is kept. Each of the three amounts
// is judged separately: huge-price loses two but keeps its cumulative 12.5. The largest value
// here, 1e308, is still finite and stays.
TEST_F(ScannerTest, AmountsBeyondTheRangeOfANumberAreLeftUnknown) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first three amounts are what the rule reports, the last three what must be left after the
  // scan.
  struct Case {
    const char* resource;
    std::optional<double> estimated, adjusted, cumulative;
    std::optional<double> kept_estimated, kept_adjusted, kept_cumulative;
  };
  const Case cases[] = {
      {"huge-price", inf, inf, 12.5, std::nullopt, std::nullopt, 12.5},
      {"below-zero", -inf, 1.0, std::nullopt, std::nullopt, 1.0, std::nullopt},
      {"cumulative-only", 3.0, 2.7, nan, 3.0, 2.7, std::nullopt},
      {"finite", 1e308, 0.0, std::nullopt, 1e308, 0.0, std::nullopt},
  };
  auto amounts = [&](const RuleRun& run) {
    core::FindingList findings;
    for (const Case& c : cases) {
      auto finding = TestRule::finding(run, c.resource, c.estimated);
      finding->adjusted_monthly_waste_usd = c.adjusted;
      finding->cumulative_waste_usd = c.cumulative;
      findings.push_back(finding);
    }
    return findings;
  };
  auto result =
      scanner({rule("R", false, amounts)}).scan_with_status(std::vector<std::string>{"eu-west-1"});
  // The loop pairs findings with cases by index, so a differing size has to stop the test first.
  ASSERT_EQ(result.findings.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const core::Finding& finding = *result.findings[i];
    EXPECT_EQ(finding.estimated_monthly_waste_usd, c.kept_estimated) << c.resource;
    EXPECT_EQ(finding.adjusted_monthly_waste_usd, c.kept_adjusted) << c.resource;
    EXPECT_EQ(finding.cumulative_waste_usd, c.kept_cumulative) << c.resource;
  }
  // Clearing an amount is not a rule failure, so the scan stays complete.
  EXPECT_FALSE(result.is_partial());
  // One warning per finding, not per amount: huge-price has two infinite amounts but one line. An
  // amount that was absent from the start, as in "finite", causes no warning.
  EXPECT_EQ(messages(base::Level::warning),
            (std::vector<std::string>{
                "R: the waste of huge-price in eu-west-1 is too large to compute and is left "
                "unknown",
                "R: the waste of below-zero in eu-west-1 is too large to compute and is left "
                "unknown",
                "R: the waste of cumulative-only in eu-west-1 is too large to compute and is "
                "left unknown"}));
}

// Two scans run at once, and each must report its own skips only. Skips kept in state common to
// both, or inside the shared rule object, would show up as wrong counts or as the other scan's
// text.
TEST_F(ScannerTest, ConcurrentScansReportOnlyTheirOwnSkips) {
  auto skipping = [](const std::string& error) {
    return [error](const RuleRun& run) -> core::FindingList {
      // Many skips per run give the two threads more chance to overlap; the count of 200 would be
      // off if one landed in the other scan.
      for (int i = 0; i < 200; ++i) core::record_skip(run.rule_id, run.region, error);
      return {};
    };
  };
  // One rule object serves both scans, as in the organisation sweep.
  const RulePtr shared = rule("R", false, [](const RuleRun& run) -> core::FindingList {
    // The region serves as the error text, so a skip credited to the wrong scan can be recognised
    // by its message.
    core::record_skip(run.rule_id, run.region, run.region);
    return {};
  });
  AWSScanner first = scanner({shared, rule("A", false, skipping("a"))});
  AWSScanner second = scanner({shared, rule("B", false, skipping("b"))});
  ScanResult a, b;
  // Each thread writes only its own result, which is read after the joins. Both scans go through
  // the same fake and the same RunLog, so those two must cope with calls from two threads.
  std::thread ta([&] { a = first.scan_with_status(std::vector<std::string>{"eu-west-1"}); });
  std::thread tb([&] { b = second.scan_with_status(std::vector<std::string>{"us-east-1"}); });
  ta.join();
  tb.join();
  const std::string skipped = " resource(s) after failed AWS reads; first: ";
  EXPECT_EQ(a.failed_rules,
            (std::vector<RuleFailure>{{"R", "eu-west-1", "Skipped 1" + skipped + "eu-west-1"},
                                      {"A", "eu-west-1", "Skipped 200" + skipped + "a"}}));
  EXPECT_EQ(b.failed_rules,
            (std::vector<RuleFailure>{{"R", "us-east-1", "Skipped 1" + skipped + "us-east-1"},
                                      {"B", "us-east-1", "Skipped 200" + skipped + "b"}}));
}

// Options that the scanner supplies itself may not be set by the caller, whether as a key in
// extras or as a typed field. The clash is reported as a failure of each run, naming the option,
// and not as an exception from the scan.
TEST_F(ScannerTest, CollidingOptionsFailEveryRuleRunNamingTheOption) {
  core::ScanOptions options;
  options.extras = {{"exemption_checker", "mine"}};
  auto result =
      scanner({rule("G", true), rule("R")})
          .scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"}, nullptr, options);
  // One global run plus one regional rule in two regions gives three failures.
  ASSERT_EQ(result.failed_rules.size(), 3u);
  for (const auto& failure : result.failed_rules)
    EXPECT_NE(failure.error.find("exemption_checker"), std::string::npos);
  // The clash is found before the rule's own code is reached, so nothing was recorded.
  EXPECT_TRUE(log->runs().empty());

  core::ScanOptions typed;
  typed.cost_estimator = kEstimator;
  result =
      scanner({rule("R")}).scan_with_status(std::vector<std::string>{"eu-west-1"}, nullptr, typed);
  ASSERT_EQ(result.failed_rules.size(), 1u);
  EXPECT_NE(result.failed_rules[0].error.find("cost_estimator"), std::string::npos);
}

// The callback throws after each run, but only a warning results: the second rule still runs, both
// findings stay, and the callback is called again.
TEST_F(ScannerTest, AThrowingProgressCallbackIsLoggedAndTheScanGoesOn) {
  auto result = scanner({rule("R1"), rule("R2")})
                    .scan_with_status(std::vector<std::string>{"eu-west-1"},
                                      [](const std::string&, const std::string&) {
                                        throw std::runtime_error("display gone");
                                      });
  EXPECT_EQ(result.findings.size(), 2u);
  EXPECT_EQ(
      messages(base::Level::warning),
      (std::vector<std::string>{"Progress callback failed after R1 in eu-west-1: display gone",
                                "Progress callback failed after R2 in eu-west-1: display gone"}));
}

// R fails in both calls, so scan() has to return G's finding without any sign of the failure;
// callers who need to know use scan_with_status().
TEST_F(ScannerTest, ScanReturnsTheSameFindingsAsScanWithStatus) {
  auto s = scanner({rule("G", true), rule("R", false, throws("x"))});
  core::ScanOptions options;
  options.scan_time = kScanTime;
  auto findings = s.scan(std::vector<std::string>{"eu-west-1"}, options);
  auto result = s.scan_with_status(std::vector<std::string>{"eu-west-1"}, nullptr, options);
  ASSERT_EQ(findings.size(), result.findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i)
    EXPECT_EQ(findings[i]->resource_id, result.findings[i]->resource_id);
}

// The text comparison also fixes the key order, which isn't alphabetical, so the keys must come
// out in the order they were added.
TEST(RuleFailureDict, HasExactlyTheThreeKeys) {
  EXPECT_EQ(RuleFailure({"AWS-EBS-001", "eu-west-1", "boom"}).to_dict().dump(),
            R"({"rule_id":"AWS-EBS-001","region":"eu-west-1","error":"boom"})");
}

// Scripts the tagging and Bedrock probes by region. An answer given with in_region takes
// precedence for that region, and names without one, such as "busy", "a" and "b", get the general
// answer with one tagged resource.
class ProbeTest : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    aws->on("resourcegroupstaggingapi", "get_resources")
        .returns({{"ResourceTagMappingList", {{{"ResourceARN", "arn"}}}}});
    // A page without resources that still carries a token means more may follow, so the region
    // counts as in use.
    aws->on("resourcegroupstaggingapi", "get_resources")
        .in_region("token")
        .returns({{"ResourceTagMappingList", Json::array()}, {"PaginationToken", "more"}});
    aws->on("resourcegroupstaggingapi", "get_resources")
        .in_region("empty")
        .returns({{"PaginationToken", ""}});
    // No tagged resources here, so only the Bedrock probe can keep this region.
    aws->on("resourcegroupstaggingapi", "get_resources").in_region("pt").returns(Json::object());
    // The tagging answer has to succeed without resources, or the probe would never get as far as
    // the Bedrock call that fails.
    aws->on("resourcegroupstaggingapi", "get_resources")
        .in_region("denied-bedrock")
        .returns(Json::object());
    aws->on("resourcegroupstaggingapi", "get_resources")
        .in_region("denied")
        .fails("AccessDeniedException", "no tags for you");
    // By default no region has provisioned throughput, so a Bedrock rule alone doesn't keep a
    // region.
    aws->on("bedrock", "list_provisioned_model_throughputs")
        .returns({{"provisionedModelSummaries", Json::array()}});
    aws->on("bedrock", "list_provisioned_model_throughputs")
        .in_region("pt")
        .returns({{"provisionedModelSummaries", {{{"modelArn", "m"}}}}});
    aws->on("bedrock", "list_provisioned_model_throughputs")
        .in_region("denied-bedrock")
        .fails("AccessDeniedException", "no bedrock");
  }
};

// Bedrock is asked only if tagging found nothing and a Bedrock rule is in the scan. Region "pt"
// shows both sides: without such a rule it is dropped after 0 Bedrock calls, with one it is kept
// after 1. A failure in either probe keeps the region, and a failed tagging call skips the Bedrock
// one.
TEST_F(ProbeTest, KeepsRegionsWithResourcesAndFailsOpen) {
  struct Case {
    std::string region;
    bool bedrock_rule;
    bool kept;
    std::string line;  // the info or warning line
    std::size_t bedrock_calls;
  };
  const Case cases[] = {
      {"busy", false, true, "", 0},
      {"token", false, true, "", 0},
      {"empty", false, false, "Skipping empty region empty (no taggable resources)", 0},
      {"pt", false, false, "Skipping empty region pt (no taggable resources)", 0},
      {"pt", true, true, "Keeping region pt (no tagged resources, but Bedrock resources detected)",
       1},
      {"empty", true, false, "Skipping empty region empty (no taggable resources)", 1},
      {"denied-bedrock", true, true,
       "Region pre-check failed for denied-bedrock (keeping in scan): An error occurred "
       "(AccessDeniedException) when calling the ListProvisionedModelThroughputs operation: no "
       "bedrock",
       1},
      {"denied", true, true,
       "Region pre-check failed for denied (keeping in scan): An error occurred "
       "(AccessDeniedException) when calling the GetResources operation: no tags for you",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + (c.bedrock_rule ? " with Bedrock" : ""));
    aws->clear_calls();
    logs.clear();
    // The two variants differ only in the second rule's identifier, so that is what marks a
    // Bedrock rule, and it needn't come first in the list.
    auto s =
        scanner({rule("AWS-EC2-001"), rule(c.bedrock_rule ? "AWS-BEDROCK-001" : "AWS-EBS-001")});
    auto kept = s.regions_with_resources({c.region});
    EXPECT_EQ(kept, c.kept ? std::vector<std::string>{c.region} : std::vector<std::string>{});
    // Info and warning lines are joined so that one comparison also rules out a stray line at the
    // other level.
    std::vector<std::string> lines = messages(base::Level::info);
    for (auto& w : messages(base::Level::warning)) lines.push_back(w);
    EXPECT_EQ(lines,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(aws->count("bedrock", "list_provisioned_model_throughputs"), c.bedrock_calls);
    // One resource is enough to answer the question, so the probe asks for a page of one.
    EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "get_resources").at(0).params,
              Json({{"ResourcesPerPage", 1}}));
  }
}

// Filtering neither sorts nor merges: "b" is kept at both its places and only "empty" falls out.
TEST_F(ProbeTest, KeepsInputOrderAndDuplicates) {
  auto s = scanner({});
  EXPECT_EQ(s.regions_with_resources({"b", "a", "b", "empty"}),
            (std::vector<std::string>{"b", "a", "b"}));
  // Clears the calls of the first probe, so the check shows that an empty region list reaches AWS
  // not even once.
  aws->clear_calls();
  EXPECT_TRUE(s.regions_with_resources({}).empty());
  EXPECT_TRUE(aws->calls().empty());
}

}  // namespace
}  // namespace tallymere::providers::aws
