/*
 * Checks cumulative waste from a table of cases and the month count by itself, with fixed times in
 * place of a clock. Waste is compared after rounding to cents, months as the unrounded quotient.
 */
#include "tallymere/pricing/decay.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallymere::pricing {
namespace {

using base::DateTime;

TEST(CostDecayCurveCalculator, CumulativeWasteToTheCent) {
  // Noon matters for the last case: 28 February 12:00 without an offset is exactly one day earlier
  // once read as UTC.
  const DateTime scan = DateTime::utc(2026, 3, 1, 12);
  // 30.44 days: 30 days, 10 hours, 33 minutes and 36 seconds.
  const auto one_month = base::days(30) + base::hours(10) + base::seconds(33 * 60 + 36);
  struct Case {
    const char* name;
    double monthly;
    std::optional<DateTime> idle_since;
    std::optional<double> expected;
  };
  // Amounts follow from days / 30.44 * monthly: 45 days at 100 give 147.83 and one day gives 3.29.
  // 27648 seconds are 0.32 of a day, so 91.32 days make three months on paper but slightly less in
  // floating point, and rounding brings the waste to 30.0.
  const std::vector<Case> cases = {
      {"unknown idle time", 100.0, std::nullopt, std::nullopt},
      {"idle since the scan", 100.0, scan, 0.0},
      {"idle since after the scan", 100.0, scan + base::days(3), 0.0},
      {"exactly one average month", 123.456, scan - one_month, 123.46},
      {"45 days", 100.0, scan - base::days(45), 147.83},
      {"one day", 100.0, scan - base::days(1), 3.29},
      {"a year", 100.0, scan - base::days(365), 1199.08},
      {"91.32 days is a hair below three months", 10.0,
       scan - base::days(91) - base::seconds(27648), 30.0},
      {"no monthly waste", 0.0, scan - base::days(10), 0.0},
      {"a negative monthly figure is used as it is", -100.0, scan - base::days(1), -3.29},
      {"naive idle time is read as UTC (AWS-EBS-001 with a host scan time)", 100.0,
       DateTime::from_fields(2026, 2, 28, 12), 3.29},
  };
  const CostDecayCurveCalculator calculator;
  for (const auto& c : cases)
    EXPECT_EQ(calculator.calculate_cumulative_waste(c.monthly, c.idle_since, scan), c.expected)
        << c.name;
}

TEST(CostDecayCurveCalculator, MonthsSince) {
  const CostDecayCurveCalculator calculator;
  const DateTime scan = DateTime::utc(2026, 3, 1);
  // Exact equality holds because the expected value is the same division of the same doubles.
  EXPECT_EQ(calculator.calculate_months_since(scan - base::days(45), scan), 45 / 30.44);
  EXPECT_EQ(calculator.calculate_months_since(scan + base::days(45), scan), -45 / 30.44);
  // Shows that the month count itself is not rounded: the quotient falls just short of 3.
  EXPECT_LT(calculator.calculate_months_since(scan - base::days(91) - base::seconds(27648), scan),
            3.0);
  // A naive time meeting an aware one is read as UTC.
  EXPECT_EQ(calculator.calculate_months_since(DateTime::from_fields(2026, 2, 27), scan), 2 / 30.44);
}

}  // namespace
}  // namespace tallymere::pricing
