/*
 * Pins the look-back window to a fixed date and checks the accepted options, the exact error texts
 * of the refused ones, and the monthly scaling. The valid cases compare the option as kept with
 * the days as queried, which differ for fractions. The refused cases go through the common Error
 * base, so one loop covers both wrong types and values that are too small.
 */
#include "tallymere/rules/kit/commitments.h"

#include <gtest/gtest.h>

#include "tallymere/base/clock.h"

namespace tallymere::rules {
namespace {

TEST(CostWindow, TheLookBackOptionInWholeDaysBeforeToday) {
  // One minute before midnight UTC: the end must still be 2026-03-01, and the start dates below
  // are counted back from it.
  base::ScopedClock clock(
      std::make_shared<base::FixedClock>(base::DateTime::utc(2026, 3, 1, 23, 59)));
  struct Case {
    Json option;
    Json lookback_days;
    std::string start;
    double days;
  };
  const Case cases[] = {
      {nullptr, 30, "2026-01-30", 30},
      {90, 90, "2025-12-01", 90},
      {45.5, 45.5, "2026-01-15", 45},  // kept as given, queried in whole days
      {1, 1, "2026-02-28", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.dump());
    core::ScanOptions options;
    // Null means the option is absent here; the next test stores it explicitly and expects an
    // error.
    if (!c.option.is_null()) options.extras["lookback_days"] = c.option;
    const CostWindow window = cost_window(options, "AWS-SP-001");
    // Comparing the JSON text also tells 30 from 30.0, which compare equal as JSON numbers.
    EXPECT_EQ(window.lookback_days.dump(), c.lookback_days.dump());
    EXPECT_EQ(window.start, c.start);
    EXPECT_EQ(window.end, "2026-03-01");
    EXPECT_EQ(window.days, c.days);
  }
}

TEST(CostWindow, ALookBackThatIsNoNumberOrNoWholeDayNamesTheRuleAndTheOption) {
  struct Case {
    Json option;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "AWS-SP-001: option 'lookback_days' must be a number (got null)"},
      {"30", "AWS-SP-001: option 'lookback_days' must be a number (got \"30\")"},
      {true, "AWS-SP-001: option 'lookback_days' must be a number (got true)"},
      {0.5, "AWS-SP-001: option 'lookback_days' must be at least one day (got 0.5)"},
      {0, "AWS-SP-001: option 'lookback_days' must be at least one day (got 0)"},
      {-7, "AWS-SP-001: option 'lookback_days' must be at least one day (got -7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.dump());
    core::ScanOptions options;
    options.extras["lookback_days"] = c.option;
    try {
      cost_window(options, "AWS-SP-001");
      // Without this, a value that was wrongly accepted would throw nothing and the case would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(PerMonth, AWindowAmountOverA3044DayMonth) {
  EXPECT_DOUBLE_EQ(per_month(300, CostWindow{.days = 90}), 300 / 90.0 * 30.44);
  EXPECT_DOUBLE_EQ(per_month(300, CostWindow{.days = 30.44}), 300);
}

}  // namespace
}  // namespace tallymere::rules
