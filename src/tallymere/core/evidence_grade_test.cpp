/*
 * Pins both evidence guards down to the exact wording of their reasons. Each table row holds the
 * inputs and the complete expected result, which is compared field by field, doubles included,
 * without tolerance. Two helpers assemble the long sentences from numbers already formatted as
 * text, so the rows state the rounding they expect. The age tests also cover times with and
 * without an offset.
 */
#include "tallymere/core/evidence_grade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallymere::core {
namespace {

using base::DateTime;

// The numbers arrive as strings on purpose: formatting them here with the code under test would
// hide a change in its rounding. The fixed wording is a second copy, so an edit to the sentence in
// assess_sample_density has to be made here too.
std::string density_reason(const std::string& count, const std::string& days,
                           const std::string& expected, const std::string& per_day,
                           const std::string& coverage, const std::string& minimum,
                           const std::string& needed) {
  return "Only " + count + " CloudWatch datapoint(s) over a " + days + "-day window; expected ~" +
         expected + " (" + per_day + "/day \u00d7 " + days + "d). Coverage " + coverage +
         " is below the " + minimum + "% minimum (" + needed +
         " datapoints) required for HIGH confidence \u2014 this likely reflects a "
         "recently-deployed resource or a metric gap, not genuine under-utilisation.";
}

// The counterpart for assess_resource_age; min_age is the window times the minimum fraction, with
// one decimal, such as 30 x 0.5 = 15.0.
std::string age_reason(const std::string& age, const std::string& days, const std::string& coverage,
                       const std::string& minimum, const std::string& min_age) {
  return "Resource is only " + age + " day(s) old, but the rule relies on a " + days +
         "-day observation window. Coverage " + coverage + " is below the " + minimum +
         "% minimum (" + min_age +
         " days) required for HIGH confidence \u2014 there is not yet enough history to "
         "distinguish 'genuinely idle' from 'newly deployed'.";
}

TEST(SampleDensity, JudgesDatapointsAgainstTheWindow) {
  struct Case {
    const char* name;
    std::int64_t count, days, per_day;
    double min_coverage;
    SignalQualityResult expected;
  };
  // Expected ratios are written as the same divisions the code performs, since a decimal such as
  // 0.497 would not compare equal to 167.0 / 336. That row shows why the reason also gives the
  // needed count: 49.7 percent prints as 50%, the same as the minimum, while 167 against 168 makes
  // the shortfall visible. With a minimum of 0.29, 97.44 datapoints become 98.
  const std::vector<Case> cases = {
      {"no window", 5, 0, 24, 0.5, {true, 5, 0.0, 1.0, ""}},
      {"no rate", 0, 14, 0, 0.5, {true, 0, 0.0, 1.0, ""}},
      {"negative rate", 9, 14, -1, 0.5, {true, 9, 0.0, 1.0, ""}},
      {"exactly half", 168, 14, 24, 0.5, {true, 168, 336, 0.5, ""}},
      {"more than expected", 400, 14, 24, 0.5, {true, 400, 336, 400.0 / 336, ""}},
      {"one short: both percentages print as 50",
       167,
       14,
       24,
       0.5,
       {false, 167, 336, 167.0 / 336,
        density_reason("167", "14", "336", "24", "50%", "50", "168")}},
      {"0.595 percent rounds up to 1",
       2,
       14,
       24,
       0.5,
       {false, 2, 336, 2.0 / 336, density_reason("2", "14", "336", "24", "1%", "50", "168")}},
      {"nothing seen",
       0,
       14,
       24,
       0.5,
       {false, 0, 336, 0.0, density_reason("0", "14", "336", "24", "0%", "50", "168")}},
      {"custom minimum: needed is the ceiling of 100.8",
       50,
       14,
       24,
       0.3,
       {false, 50, 336, 50.0 / 336, density_reason("50", "14", "336", "24", "15%", "30", "101")}},
      {"0.29 x 100 is below 29 and is cut to 28",
       50,
       14,
       24,
       0.29,
       {false, 50, 336, 50.0 / 336, density_reason("50", "14", "336", "24", "15%", "28", "98")}},
      {"12.5 percent ties to even",
       1,
       8,
       1,
       0.5,
       {false, 1, 8, 0.125, density_reason("1", "8", "8", "1", "12%", "50", "4")}},
      {"37.5 percent ties to even",
       3,
       8,
       1,
       0.5,
       {false, 3, 8, 0.375, density_reason("3", "8", "8", "1", "38%", "50", "4")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assess_sample_density(c.count, c.days, c.per_day, c.min_coverage), c.expected)
        << c.name;
  // Leaving out the minimum must give the same result, reason included, as passing 0.5.
  EXPECT_EQ(assess_sample_density(167, 14, 24), assess_sample_density(167, 14, 24, 0.5));
}

TEST(ResourceAge, JudgesAgeAgainstTheWindow) {
  // A fixed scan time keeps the ages independent of the clock when the test runs.
  const DateTime scan = DateTime::utc(2026, 3, 31, 12);
  struct Case {
    const char* name;
    std::optional<DateTime> created;
    std::int64_t days;
    double min_fraction;
    SignalQualityResult expected;
  };
  // The rows with no window or a negative one have a ratio of 1.0, so they fail just when the
  // minimum exceeds one; their needed age is still window times minimum, as in -5 x 1.5 = -7.5.
  // Six hours of thirty days is 0.83 percent, printed as 1%.
  const std::vector<Case> cases = {
      {"no timestamp", std::nullopt, 30, 0.5, {true, 30, 30, 1.0, ""}},
      {"created after the scan",
       scan + base::hours(5),
       30,
       0.5,
       {false, 0.0, 30, 0.0, age_reason("0.0", "30", "0%", "50", "15.0")}},
      {"naive timestamp 15 days before an aware scan time is exactly half",
       DateTime::from_fields(2026, 3, 16, 12),
       30,
       0.5,
       {true, 15.0, 30, 0.5, ""}},
      {"seven days of thirty",
       scan - base::days(7),
       30,
       0.5,
       {false, 7.0, 30, 7.0 / 30, age_reason("7.0", "30", "23%", "50", "15.0")}},
      {"six hours: 0.25 days ties to 0.2",
       scan - base::hours(6),
       30,
       0.5,
       {false, 0.25, 30, 0.25 / 30, age_reason("0.2", "30", "1%", "50", "15.0")}},
      {"ninety days of thirty", scan - base::days(90), 30, 0.5, {true, 90.0, 30, 3.0, ""}},
      {"no window", scan - base::days(1), 0, 0.5, {true, 1.0, 0, 1.0, ""}},
      {"no window but a minimum above one",
       scan - base::days(1),
       0,
       1.5,
       {false, 1.0, 0, 1.0, age_reason("1.0", "0", "100%", "150", "0.0")}},
      {"negative window",
       scan - base::days(2),
       -5,
       1.5,
       {false, 2.0, -5, 1.0, age_reason("2.0", "-5", "100%", "150", "-7.5")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assess_resource_age(c.created, scan, c.days, c.min_fraction), c.expected) << c.name;
}

TEST(ResourceAge, OffsetsAreComparedAsInstants) {
  // 10:00 at +02:00 is 08:00 UTC: exactly 15 days before the naive scan time read as UTC.
  const auto created = DateTime::from_fields(2026, 3, 16, 10, 0, 0, 0, 120);
  const auto scan = DateTime::from_fields(2026, 3, 31, 8);
  // The parentheses around the expected value keep the macro from splitting the braced list at its
  // commas. The call leaves out the minimum, so a ratio of 0.5 also meets the default exactly.
  EXPECT_EQ(assess_resource_age(created, scan, 30), (SignalQualityResult{true, 15.0, 30, 0.5, ""}));
}

}  // namespace
}  // namespace tallymere::core
