// What the tests of the commitment rules share: a clock a little after the scan time (Cost
// Explorer windows end on its day), recorded pauses, options with the account, and the ways
// a Cost Explorer query fails a rule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tallymere/base/clock.h"
#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::commitment_mismatch {

class CommitmentRuleTest : public testing::RuleTest {
 protected:
  // The clock's time: findings of these rules are stamped with it.
  base::DateTime now() const { return scan_time + base::seconds(90); }

  // The scan's options with the account, the look-back days and the rule settings when given.
  core::ScanOptions options_with(const Json& lookback_days = nullptr,
                                 const Json& thresholds = nullptr) const {
    core::ScanOptions opts = options();
    opts.account_id = testing::kAccount;
    if (!lookback_days.is_null()) opts.extras["lookback_days"] = lookback_days;
    if (!thresholds.is_null()) opts.extras["thresholds"] = thresholds;
    return opts;
  }

  core::FindingList run(const core::BaseRule& rule, const core::ScanOptions& opts) {
    return rule.scan(session, "us-east-1", "acme", opts);
  }

  // Every way the rule's Cost Explorer query can fail leaves its scan, so the scan loop records
  // the rule as failed: a denial (the client's empty answer), throttling on all three attempts
  // (pauses of 1 and 2 seconds only), another service error, and an answer holding an amount
  // that is no number (`unreadable`).
  void expect_cost_explorer_failures_leave(const core::BaseRule& rule, const std::string& operation,
                                           const Json& unreadable) {
    struct Case {
      std::string name;
      std::function<void(fake::Script&)> script;
      std::string error;
    };
    const Case cases[] = {
        {"denied", [](fake::Script& s) { s.fails("AccessDeniedException", "not allowed"); },
         "(AccessDeniedException) when calling the"},
        {"throttled",
         [](fake::Script& s) {
           s.fails("LimitExceededException", "Rate exceeded", "LimitExceededException");
         },
         "(LimitExceededException)"},
        {"disabled", [](fake::Script& s) { s.fails("DataUnavailableException", "not enabled"); },
         "(DataUnavailableException)"},
        {"unreadable", [&](fake::Script& s) { s.returns(unreadable); }, "is not a number"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      log.clear();
      aws->clear_calls();
      c.script(aws->on("ce", operation));
      const auto pauses_before = sleeper->pauses().size();
      try {
        run(rule, options_with());
        ADD_FAILURE() << "the scan reported success";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      const auto all_pauses = sleeper->pauses();
      const std::vector<double> pauses(all_pauses.begin() + pauses_before, all_pauses.end());
      const std::vector<double> expected_pauses =
          c.name == "throttled" ? std::vector<double>{1.0, 2.0} : std::vector<double>{};
      EXPECT_EQ(pauses, expected_pauses);
      EXPECT_EQ(aws->count("ce", operation), c.name == "throttled" ? 3u : 1u);
      EXPECT_FALSE(log.contains(base::Level::warning, "attempt 3/3"));
    }
  }

  base::ScopedClock clock{std::make_shared<base::FixedClock>(now())};
  std::shared_ptr<base::RecordingSleeper> sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped_sleeper{sleeper};
};

}  // namespace tallymere::rules::commitment_mismatch
