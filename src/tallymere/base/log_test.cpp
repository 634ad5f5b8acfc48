/*
 * Checks how templates are filled and which records reach which sink. The PercentFormat tests call
 * percent_format directly with tables of template, arguments and expected text. The LoggerTest
 * tests log through a Logger and read the result back from a LogCapture or from captured standard
 * error. The stderr level is shared by the whole process, so the fixture resets it after each
 * test.
 */
#include "tallymere/base/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

using Args = std::vector<LogArg>;

// Rounding follows the binary value: 2.25 and 2.5 are exact ties and go to the even digit ("2.2",
// "2"), while 2.675 is stored slightly below its decimal form and gives "2.67". The accented
// letter in the %3s case is two bytes but one character, so it gets two spaces of padding.
TEST(PercentFormat, ConversionsAsPythonWritesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* tmpl;
    Args args;
    const char* text;
  } cases[] = {
      {"%s|%s|%s|%s|%s",
       {std::string("vol-1"), std::int64_t{30}, 73.0, 1e-05, 0.1},
       "vol-1|30|73.0|1e-05|0.1"},
      {"%s %s %s", {true, false, nullptr}, "True False None"},
      {"%d %i %d %d", {std::int64_t{-4}, 3.7, -3.7, true}, "-4 3 -3 1"},
      {"%d", {1e20}, "100000000000000000000"},
      {"%f|%.1f|%.2f|%5.1f|%.0f", {1.5, 2.25, 2.675, 3.14159, 2.5}, "1.500000|2.2|2.67|  3.1|2"},
      {"%.2f %f", {std::int64_t{3}, false}, "3.00 0.000000"},
      {"%+d %+d % d %05d %-4d|",
       {std::int64_t{5}, std::int64_t{-5}, std::int64_t{5}, std::int64_t{42}, std::int64_t{7}},
       "+5 -5  5 00042 7   |"},
      {"%e %g %.3g %E",
       {12345.678, 0.0001, 2.0 / 3.0, 1e-10},
       "1.234568e+04 0.0001 0.667 1.000000E-10"},
      {"%f %.1f %f", {nan, -nan, -std::numeric_limits<double>::infinity()}, "nan nan -inf"},
      {"%5s|%-5s|%.2s|%3s",
       {std::string("ab"), std::string("ab"), std::string("abcdef"), std::string("\xc3\xa9")},
       "   ab|ab   |ab|  \xc3\xa9"},
      {"%r %r %r %r",
       {std::string("it"), std::string("it's"), std::string("say \"x\" 'y'"), std::int64_t{3}},
       R"('it' "it's" 'say "x" \'y\'' 3)"},
      {"%r", {std::string("a\\b\nc\x01")}, R"('a\\b\nc\x01')"},
      {"100%% of %s", {std::string("x")}, "100% of x"},
      {"%ld %lf", {std::int64_t{1}, 2.0}, "1 2.000000"},
  };
  // Streaming the template names the failing row, which the line number alone would not show.
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.tmpl, c.args), c.text) << c.tmpl;
}

// Covers the fallbacks: unknown or cut-off conversions stay in the text, missing arguments leave
// the rest untouched, surplus ones are ignored, and values without an integer or real form are
// written as %s would write them.
TEST(PercentFormat, OddTemplatesNeverThrow) {
  const struct {
    const char* tmpl;
    Args args;
    const char* text;
  } cases[] = {
      {"%s and %s, 100%%", {std::string("a")}, "a and %s, 100%%"},  // too few: the rest as it is
      {"%s", {}, "%s"},
      {"a %s", {std::string("b"), std::string("extra")}, "a b"},
      {"%d %f", {std::string("x"), nullptr}, "x None"},  // wrong kind: written as %s writes it
      {"%d", {std::numeric_limits<double>::quiet_NaN()}, "nan"},
      {"%(name)s %y %", {std::string("x")}, "%(name)s %y %"},
      {"%5", {std::string("x")}, "%5"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.tmpl, c.args), c.text) << c.tmpl;
}

// Sets the stderr level for one test and restores the default after it.
class LoggerTest : public testing::Test {
 protected:
  void TearDown() override { set_log_level(Level::warning); }
  Logger log_{"tallymere.test.module"};
};

TEST_F(LoggerTest, CaptureSeesEveryLevelWhileItLives) {
  set_log_level(Level::error);
  // No capture exists yet, so the level alone decides, and warning lies below error.
  EXPECT_FALSE(Logger::enabled(Level::warning));
  {
    LogCapture capture;
    // The capture lets even debug through while the stderr level is still error.
    EXPECT_TRUE(Logger::enabled(Level::debug));
    log_.debug("d %s", 1);
    log_.info("i");
    log_.warning("w %s", "x");
    log_.error("e");
    // A capture is not tied to one Logger object; a record from any name arrives.
    Logger("tallymere.other").info("from another");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].logger, "tallymere.test.module");
    EXPECT_EQ(records[0].level, Level::debug);
    EXPECT_EQ(records[0].message, "d 1");
    EXPECT_EQ(records[2].message, "w x");
    // Two info records were made, "i" and "from another"; adding the logger name below narrows
    // them to one.
    EXPECT_EQ(capture.at(Level::info).size(), 2u);
    EXPECT_EQ(capture.at(Level::info, "tallymere.other").size(), 1u);
    EXPECT_TRUE(capture.contains(Level::warning, "w x"));
    EXPECT_FALSE(capture.contains(Level::error, "w x"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  // The capture died with its block, so its destructor must have lowered the count again.
  EXPECT_FALSE(Logger::enabled(Level::debug));
}

TEST_F(LoggerTest, NestedCapturesEachSeeRecordsOfTheirLifetime) {
  LogCapture outer;
  log_.info("one");
  {
    LogCapture inner;
    log_.info("two");
    // The inner capture misses "one", logged before it was created. The outer one gets all three,
    // as records go to each live capture and not just the newest.
    EXPECT_EQ(inner.records().size(), 1u);
  }
  log_.info("three");
  EXPECT_EQ(outer.records().size(), 3u);
}

TEST_F(LoggerTest, TemplateWithoutArgumentsIsTheMessageAsItStands) {
  LogCapture capture;
  // Without arguments the template bypasses percent_format, so %s and %% survive. The next call
  // has an argument, so its %% shrinks to one sign.
  log_.info("100% done, %s and %%");
  log_.info("%d%%", 50);
  EXPECT_EQ(capture.records()[0].message, "100% done, %s and %%");
  EXPECT_EQ(capture.records()[1].message, "50%");
}

TEST_F(LoggerTest, ArgumentsOfEveryKind) {
  LogCapture capture;
  const std::string owned = "text";
  // The comparison passes a bool, 7u is narrower than 64 bits and becomes an int64, and 2.5f is
  // widened to double. 0.25 under %.1f is an exact tie and gives 0.2.
  log_.info("%s %s %s %s %s %s %.1f", owned, std::string_view("view"), 'c' == 'c', 7u, 2.5f,
            DateTime::utc(2024, 1, 15), 0.25);
  EXPECT_EQ(capture.records()[0].message, "text view True 7 2.5 2024-01-15T00:00:00+00:00 0.2");
  // The largest uint64 does not fit an int64, so it travels as text and %llu prints that text. 42
  // fits and stays a number.
  log_.info("%llu %d", std::numeric_limits<std::uint64_t>::max(), std::size_t{42});
  EXPECT_EQ(capture.records()[1].message, "18446744073709551615 42");
  // JSON values keep their kind.
  const Json evidence = Json::parse(R"({"cpu": 2.25, "days": 14, "ok": false, "none": null,
                                        "name": "i-1", "tags": {"a": [1, "b"]}})");
  // The float and the integer still work with %.1f and %d, and the object arrives as its one-line
  // JSON text.
  log_.info("%.1f %d %s %s %s %s", evidence["cpu"], evidence["days"], evidence["ok"],
            evidence["none"], evidence["name"], evidence["tags"]);
  EXPECT_EQ(capture.records()[2].message, R"(2.2 14 False None i-1 {"a": [1, "b"]})");
}

TEST_F(LoggerTest, ExceptionRecordsCarryKindAndText) {
  LogCapture capture;
  try {
    throw ValueError("bad value");
  } catch (...) {
    // The call has to sit inside the handler, because the logger looks up the exception being
    // handled by itself.
    log_.exception("Rule %s failed", "AWS-EC2-001");
  }
  try {
    throw AwsError("ClientError", "AccessDenied", "not allowed", "DescribeVolumes");
  } catch (...) {
    // Same attachment at another level; the kind comes from the error object, not from its C++
    // type AwsError.
    log_.log_with_exception(Level::warning, "listing failed");
  }
  try {
    throw std::runtime_error("plain");
  } catch (...) {
    // std::runtime_error is not an Error, so its kind is the demangled type name.
    log_.exception("x");
  }
  // With nothing being handled the record is still made, and its exception field stays empty.
  log_.exception("outside a handler");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, "Rule AWS-EC2-001 failed");
  EXPECT_EQ(records[0].exception, "ValueError: bad value");
  EXPECT_EQ(records[1].level, Level::warning);
  EXPECT_EQ(records[1].exception,
            "ClientError: An error occurred (AccessDenied) when calling the DescribeVolumes "
            "operation: not allowed");
  EXPECT_EQ(records[2].exception, "std::runtime_error: plain");
  EXPECT_EQ(records[3].exception, "");
}

TEST_F(LoggerTest, StandardErrorGetsRecordsAtOrAboveTheLevel) {
  testing::internal::CaptureStderr();
  // No capture lives in this test and the level is the default warning, so this record is dropped
  // before its message is built.
  log_.info("hidden");
  log_.warning("disk %d%% full", 91);
  try {
    throw TimeoutError("query ran out");
  } catch (...) {
    log_.exception("Athena failed");
  }
  // Takes effect at once for loggers that already exist, since the level is not stored in them.
  set_log_level(Level::debug);
  log_.debug("now shown");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING tallymere.test.module: disk 91% full\n"
            "ERROR tallymere.test.module: Athena failed\n"
            "  TimeoutError: query ran out\n"
            "DEBUG tallymere.test.module: now shown\n");
  EXPECT_EQ(log_level(), Level::debug);
}

TEST_F(LoggerTest, RecordsFromManyThreadsArriveWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  // Eight threads of 200 records make the 1600 expected below. t is captured by value because the
  // loop goes on changing it.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      Logger log("tallymere.test.thread");
      for (int i = 0; i < 200; ++i) log.info("thread %d record %d", t, i);
    });
  // All threads must be finished before the records are read, or the count could fall short.
  for (auto& th : threads) th.join();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1600u);
  // Threads interleave freely, so the order is not checked, only the number of records and how
  // each message starts.
  for (const auto& r : records) EXPECT_TRUE(r.message.starts_with("thread ")) << r.message;
}

}  // namespace
}  // namespace tallymere::base
