/*
 * Pins the exact texts and values of the number functions, mostly through tables of input and
 * expected result. The rows sit at the edges where a result changes form: the switch between fixed
 * and exponent notation, exact ties, carries into a new digit, and the largest and smallest
 * doubles. Doubles are compared exactly, without a tolerance, because the functions promise the
 * nearest double. Negative zero and NaN need checks of their own, as == cannot tell -0.0 from 0.0
 * and NaN equals nothing.
 */
#include "tallymere/base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The form depends on the decimal exponent of the shortest digits: -4 to 15 gives fixed notation.
// So 1e15 is padded with zeros to 16 whole digits and gets ".0", while 1e16 turns into "1e+16".
// NaN is tested before the sign is looked at, so -kNan has no minus.
TEST(RealText, ShortestDigitsInFixedOrExponentForm) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},  // lowest fixed
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},  // highest exponent form below
      {-1e-05, "-1e-05"},
      {2.5e-05, "2.5e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},  // highest fixed
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {9.223372036854776e18, "9.223372036854776e+18"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNan, "nan"},
      {-kNan, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_text(c.x), c.text) << c.text;
}

// Positive places go through the decimal text and back; negative places work on the digit string.
// For 999.0 to tens, "99" is kept and "9" dropped, and the carry turns "99" into "100", giving
// 1000. For 600.0 to thousands nothing is kept, but the dropped "600" is over half, so a 1 is put
// in front of three zeros. 5.0 to tens is an exact tie with nothing kept, which counts as even and
// gives 0.
TEST(RoundTo, NearestToTheExactDoubleWithTiesToEven) {
  const struct {
    double x;
    int places;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12},  // exact tie, even digit kept
      {-0.125, 2, -0.12},
      {2.675, 2, 2.67},  // 2.67499999... below the tie
      {1.005, 2, 1.0},
      {1234.5678, 2, 1234.57},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {0.5, 1, 0.5},
      {1.23456e-10, 12, 1.23e-10},
      {0.1, 20, 0.1},  // more places than the double holds
      {1e300, 2, 1e300},
      {123.456, -1, 120.0},  // to tens
      {15.0, -1, 20.0},
      {25.0, -1, 20.0},
      {14.9999, -1, 10.0},  // the fraction decides: below the tie
      {-25.0, -1, -20.0},
      {949.0, -2, 900.0},
      {950.0, -2, 1000.0},
      {1050.0, -2, 1000.0},
      {999.0, -1, 1000.0},  // carry into a new digit
      {600.0, -3, 1000.0},
      {0.7, -1, 0.0},
      {5.0, -1, 0.0},
      {1.7e308, -300, 1.7e308},
      {5e-324, 1100, 5e-324},                // the smallest double, written out in full
      {1.7976931348623157e308, -307, kInf},  // rounds up past the largest double
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_to(c.x, c.places), c.expected) << real_text(c.x) << " to " << c.places;
}

// A negative value that rounds to zero keeps its sign on both paths: -0.001 by reading back
// "-0.00", -4.0 by the signed zero chosen for tens. signbit is needed to see it.
TEST(RoundTo, KeepsSignOfZeroAndNonFiniteValues) {
  EXPECT_TRUE(std::signbit(round_to(-0.001, 2)));
  EXPECT_TRUE(std::signbit(round_to(-4.0, -1)));
  EXPECT_TRUE(std::isnan(round_to(kNan, 2)));
  EXPECT_EQ(round_to(-kInf, 2), -kInf);
}

// Both functions share one rounded text, and grouping only inserts commas, counted back from the
// point. The sign is skipped when counting, so no comma can follow the minus directly.
TEST(FixedAndGrouped, DecimalTextsOfTheExactDouble) {
  const struct {
    double x;
    int places;
    const char* fixed_text;
    const char* grouped_text;
  } cases[] = {
      {1234567.891, 2, "1234567.89", "1,234,567.89"},
      {1234567.891, 0, "1234568", "1,234,568"},
      {0.005, 2, "0.01", "0.01"},  // 0.005000000000000000104
      {0.015, 2, "0.01", "0.01"},  // 0.01499999999999999944
      {999.995, 2, "1000.00", "1,000.00"},
      {-1234.5, 2, "-1234.50", "-1,234.50"},
      {-0.001, 2, "-0.00", "-0.00"},
      {123456.5, 0, "123456", "123,456"},
      {999.0, 1, "999.0", "999.0"},
      {1e21, 0, "1000000000000000000000", "1,000,000,000,000,000,000,000"},
      {-1e22, 3, "-10000000000000000000000.000", "-10,000,000,000,000,000,000,000.000"},
      {kNan, 2, "nan", "nan"},
      {-kInf, 2, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.x, c.places), c.fixed_text) << c.fixed_text;
    EXPECT_EQ(grouped(c.x, c.places), c.grouped_text) << c.grouped_text;
  }
  EXPECT_THROW(fixed(1.0, -1), ValueError);
  EXPECT_THROW(grouped(1.0, -1), ValueError);
  // The longest texts: every integer digit of the largest double, every place of the smallest.
  const std::string largest = fixed(1.7976931348623157e308, 2);
  // 309 integer digits, the point and 2 places.
  EXPECT_EQ(largest.size(), 312u);
  EXPECT_EQ(largest.substr(0, 20), "17976931348623157081");
  EXPECT_EQ(largest.substr(largest.size() - 5), "68.00");
  EXPECT_EQ(fixed(-5e-324, 1100).substr(0, 7), "-0.0000");
  // The sign, one zero, the point and 1100 places.
  EXPECT_EQ(fixed(-5e-324, 1100).size(), 1103u);
}

// Grouping works on the finished decimal text, so the smallest int64, whose magnitude has no int64
// value, needs no negation.
TEST(Grouped, Integers) {
  const struct {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(grouped(c.n), c.text);
}

// The product is rounded, not the fraction. 0.285 * 100 is a double just below 28.5 and gives 28,
// while 0.125 * 100 is exactly 12.5 and the tie goes to the even 12.
TEST(Percent, FractionTimesHundredInFixedForm) {
  const struct {
    double fraction;
    int places;
    const char* text;
  } cases[] = {
      {0.5, 0, "50%"},       {0.125, 0, "12%"}, {0.285, 0, "28%"},   {0.015, 0, "2%"},
      {0.995, 0, "100%"},    {1.0, 0, "100%"},  {0.0005, 1, "0.1%"}, {0.001, 1, "0.1%"},
      {-0.256, 1, "-25.6%"}, {kNan, 0, "nan%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent(c.fraction, c.places), c.text) << c.text;
}

// The JSON type picks the text, not the numeric value: 73.0 stays a real and keeps its point,
// where the integer 30 has none.
TEST(NumberText, KeepsTheKindOfTheValue) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {30, "30"},
      {-7, "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {73.0, "73.0"},
      {1e-05, "1e-05"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {"text", "text"},
      {Json::array({1, 2.5}), "[1, 2.5]"},
      {Json::object({{"a", "b"}}), "{\"a\": \"b\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

// Text must be consumed to its end after trimming: "0x10" stops at the x and is refused, as is
// "1.5x". One leading plus is dropped, but not before another sign, so "+-1" fails. "1e999" is out
// of range for from_chars and becomes infinity through strtod.
TEST(AsReal, NumbersAndNumericText) {
  const struct {
    Json value;
    std::optional<double> expected;
  } cases[] = {
      {3, 3.0},
      {2.5, 2.5},
      {" 1.5 ", 1.5},
      {"\t7\n", 7.0},
      {"+2", 2.0},
      {"-3e2", -300.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"Infinity", kInf},
      {"-inf", -kInf},
      {"1e999", kInf},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as_real(c.value), c.expected) << c.value.dump();
  // NaN compares unequal even to itself, so it cannot be a row of the table.
  const auto nan = as_real("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace tallymere::base
