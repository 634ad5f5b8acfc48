/*
 * Pins down the text forms, calendar limits and offset rules of DateTime, mostly by comparing
 * isoformat() output, since equality looks at the instant alone and would miss a wrong or absent
 * offset. Tables cover the accepted and refused ISO texts; the other tests use dates around leap
 * days, year ends and 1970, where rounding and carrying matter. The last test installs a fixed
 * clock to make the current time predictable.
 */
#include "tallymere/base/datetime.h"

#include <gtest/gtest.h>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"

namespace tallymere::base {

// Lets GoogleTest print a DateTime as text in failure messages. It is found by argument-dependent
// lookup, so it must sit in the namespace of DateTime.
void PrintTo(const DateTime& value, std::ostream* os) { *os << value.isoformat(); }

namespace {

TEST(DateTime, IsoformatShowsFractionAndOffsetOnlyWhenPresent) {
  const struct {
    DateTime value;
    const char* text;
  } cases[] = {
      {DateTime::from_fields(2024, 1, 15, 10, 30), "2024-01-15T10:30:00"},
      {DateTime::from_fields(2024, 1, 15, 10, 30, 0, 123), "2024-01-15T10:30:00.000123"},
      {DateTime::utc(2024, 1, 15, 10, 30), "2024-01-15T10:30:00+00:00"},
      {DateTime::from_fields(2024, 1, 15, 10, 30, 0, 500000, -330),
       "2024-01-15T10:30:00.500000-05:30"},
      {DateTime::from_fields(1, 1, 1), "0001-01-01T00:00:00"},
      {DateTime::from_fields(9999, 12, 31, 23, 59, 59, 999999, 1439),
       "9999-12-31T23:59:59.999999+23:59"},
      {DateTime(), "1970-01-01T00:00:00"},
  };
  // The rows include both ends of the year range and an offset of 1439 minutes, the largest
  // allowed.
  for (const auto& c : cases) EXPECT_EQ(c.value.isoformat(), c.text);
}

TEST(DateTime, ParseIsoAcceptedForms) {
  const struct {
    const char* text;
    const char* iso;
  } cases[] = {
      {"2026-06-01", "2026-06-01T00:00:00"},
      {"2024-01-15T10", "2024-01-15T10:00:00"},
      {"2024-01-15T10:30", "2024-01-15T10:30:00"},
      {"2024-01-15 10:30:00", "2024-01-15T10:30:00"},
      {"2024-01-15T10:30:00.5", "2024-01-15T10:30:00.500000"},
      {"2024-01-15T10:30:00,25", "2024-01-15T10:30:00.250000"},
      {"2024-01-15T10:30:00.000123", "2024-01-15T10:30:00.000123"},
      {"2024-01-15T10:30:00.1234567", "2024-01-15T10:30:00.123456"},  // cut after six digits
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00+00:00"},
      {"2024-01-15T10:30Z", "2024-01-15T10:30:00+00:00"},
      {"2024-01-15T10:30:00+05:30", "2024-01-15T10:30:00+05:30"},
      {"2024-01-15T10:30:00+0530", "2024-01-15T10:30:00+05:30"},
      {"2024-01-15T10:30:00-05", "2024-01-15T10:30:00-05:00"},
      {"2024-01-15T10:30:00.5-00:30", "2024-01-15T10:30:00.500000-00:30"},
      {"2024-02-29", "2024-02-29T00:00:00"},
      {"2000-02-29", "2000-02-29T00:00:00"},
  };
  for (const auto& c : cases) {
    // Comparing the reprinted text also checks whether an offset was read: "10:30Z" must print
    // "+00:00", and the forms without a zone must print none.
    EXPECT_EQ(DateTime::parse_iso(c.text).isoformat(), c.iso) << c.text;
    EXPECT_TRUE(DateTime::try_parse_iso(c.text).has_value()) << c.text;
  }
}

TEST(DateTime, ParseIsoRefusesOtherTextNamingIt) {
  const char* cases[] = {
      "",
      "true",
      "never",
      "2026-06",
      "2026/06/01",
      " 2026-06-01",
      "2026-06-01 ",
      "20260601",
      "2026-6-1",
      "2023-02-29",
      "1900-02-29",
      "2024-13-01",
      "0000-01-01",
      "2024-01-15T",
      "2024-01-15T24:00",
      "2024-01-15T10:60",
      "2024-01-15T10:30:60",
      "2024-01-15T10:30:00.",
      "2024-01-15T10:30.5",
      "2024-01-15T10:30:00z",
      "2024-01-15T10:30:00 Z",
      "2024-01-15T10:30:00+24:00",
      "2024-01-15T10:30:00+05:60",
      "2024-01-15T10:30:00+5",
      "2024-01-15T10:30:00+05:30:00",
      "2024-01-15X10:30",
  };
  // Both entry points are tried on each text, as one reports failure by an empty optional and the
  // other by throwing.
  for (const char* text : cases) {
    EXPECT_FALSE(DateTime::try_parse_iso(text).has_value()) << text;
    try {
      DateTime::parse_iso(text);
      // Reached only when parse_iso returned without throwing.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ValueError& e) {
      // The message must quote the whole input, so for the empty text it has to contain two
      // adjacent quotes.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos)
          << e.what();
    }
  }
}

TEST(DateTime, FromFieldsRefusesImpossibleValues) {
  EXPECT_THROW(DateTime::from_fields(2024, 0, 1), ValueError);
  EXPECT_THROW(DateTime::from_fields(2024, 4, 31), ValueError);
  EXPECT_THROW(DateTime::from_fields(10000, 1, 1), ValueError);
  EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 24), ValueError);
  EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 0, 0, 0, 1000000), ValueError);
  // 1440 minutes is the first offset refused, because the limit of 24 hours is itself excluded.
  EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 0, 0, 0, 0, 24 * 60), ValueError);
  // with_offset has its own check and does not go through from_fields, so it is tested separately.
  EXPECT_THROW(DateTime::utc(2024, 1, 1).with_offset(-24 * 60), ValueError);
}

TEST(DateTime, NaiveMeetsAwareAsUtc) {
  const DateTime naive = DateTime::from_fields(2024, 1, 15, 10, 0);
  const DateTime utc = DateTime::utc(2024, 1, 15, 10, 0);
  const DateTime plus_two = DateTime::from_fields(2024, 1, 15, 12, 0, 0, 0, 120);
  EXPECT_EQ(naive, utc);
  // 12:00 at +120 minutes is 10:00 UTC, so the two are equal although their fields and offsets
  // differ.
  EXPECT_EQ(utc, plus_two);
  EXPECT_LT(naive, DateTime::utc(2024, 1, 15, 10, 0, 0, 1));
  EXPECT_LT(DateTime::from_fields(2024, 1, 15, 11, 0, 0, 0, 120), naive);  // 09:00 UTC
  EXPECT_EQ(plus_two - naive, Duration(0));
  // The naive value gains an offset without a shift, while the aware one below moves back two
  // hours.
  EXPECT_EQ(naive.to_utc().isoformat(), "2024-01-15T10:00:00+00:00");
  EXPECT_EQ(plus_two.to_utc().isoformat(), "2024-01-15T10:00:00+00:00");
}

TEST(DateTime, OffsetChangesKeepInstantOrWallTime) {
  const DateTime at = DateTime::parse_iso("2026-06-01T00:00:00+02:00");
  EXPECT_EQ(at.to_utc().isoformat(), "2026-05-31T22:00:00+00:00");
  EXPECT_EQ(at.naive().isoformat(), "2026-06-01T00:00:00");
  // Midnight stays midnight and only the offset changes, so this is a different instant from the
  // original.
  EXPECT_EQ(at.with_offset(-300).isoformat(), "2026-06-01T00:00:00-05:00");
  // with_offset gives a naive time its zone; to_utc then converts it, taking 12:00 at +02:00 to
  // 10:00.
  EXPECT_EQ(DateTime::parse_iso("2026-06-01T12:00:00").with_offset(120).to_utc().isoformat(),
            "2026-06-01T10:00:00+00:00");
  EXPECT_EQ(at.offset_minutes(), 120);
  EXPECT_FALSE(at.naive().is_aware());
}

TEST(DateTime, ArithmeticAcrossMonthsYearsAndTheEpoch) {
  const DateTime leap = DateTime::utc(2024, 2, 28, 23, 0);
  EXPECT_EQ((leap + hours(2)).isoformat(), "2024-02-29T01:00:00+00:00");
  EXPECT_EQ((DateTime::utc(2023, 12, 31) + days(1)).isoformat(), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ((DateTime::utc(2024, 3, 1) - days(1)).isoformat(), "2024-02-29T00:00:00+00:00");
  // One microsecond below zero must borrow through all the fields, down to the year 1969.
  EXPECT_EQ((DateTime() - Duration(1)).isoformat(), "1969-12-31T23:59:59.999999");
  EXPECT_EQ(DateTime::utc(2024, 1, 2) - DateTime::utc(2024, 1, 1), days(1));
  // The earlier value is on the left, which checks that differences and their seconds keep the
  // sign.
  EXPECT_EQ(total_seconds(DateTime::utc(2024, 1, 1) - DateTime::utc(2024, 1, 1, 0, 0, 1, 500000)),
            -1.5);
  // The wall date rolls over at the value's own offset; in UTC both times already fall on 16
  // January.
  EXPECT_EQ((DateTime::from_fields(2024, 1, 15, 23, 30, 0, 0, -60) + hours(1)).isoformat(),
            "2024-01-16T00:30:00-01:00");
}

TEST(DateTime, WallFieldsWeekdayAndStartOfDay) {
  const DateTime t =
      DateTime::from_fields(2024, 1, 15, 23, 45, 6, 7, -300);  // 04:45 UTC the next day
  EXPECT_EQ(t.year(), 2024);
  EXPECT_EQ(t.month(), 1);
  EXPECT_EQ(t.day(), 15);
  EXPECT_EQ(t.hour(), 23);
  EXPECT_EQ(t.minute(), 45);
  EXPECT_EQ(t.second(), 6);
  EXPECT_EQ(t.microsecond(), 7);
  EXPECT_EQ(t.weekday(), 0);  // Monday
  // Midnight belongs to the wall date, the 15th, even though the instant is on the 16th in UTC.
  EXPECT_EQ(t.start_of_day().isoformat(), "2024-01-15T00:00:00-05:00");
  EXPECT_EQ(t.date_text(), "2024-01-15");
  // Day -1 from the epoch: remainders that rounded toward zero would give a wrong weekday and a
  // wrong midnight here.
  EXPECT_EQ(DateTime::from_fields(1969, 12, 31, 12).weekday(), 2);  // Wednesday, before the epoch
  EXPECT_EQ(DateTime::from_fields(1969, 12, 31, 12).start_of_day().isoformat(),
            "1969-12-31T00:00:00");
}

TEST(DateTime, FormatAndCompactUtc) {
  const DateTime t = DateTime::from_fields(2024, 3, 5, 7, 8, 9, 42, 330);
  EXPECT_EQ(t.format("%Y-%m-%d %H:%M:%S.%f %z"), "2024-03-05 07:08:09.000042 +0530");
  // 5 March 2024 is day 31 + 29 + 5 = 65, padded to three digits. "%%" yields one percent sign and
  // the unknown "%q" is kept.
  EXPECT_EQ(t.format("%a %A %b %B %j 100%% %q"), "Tue Tuesday Mar March 065 100% %q");
  EXPECT_EQ(t.naive().format("[%z]"), "[]");
  // The pattern ends in a lone "%", which must print as it is without reading past the end.
  EXPECT_EQ(DateTime::utc(2024, 1, 1).format("%z %"), "+0000 %");
  EXPECT_EQ(DateTime::from_fields(2024, 12, 31).format("%j"), "366");
  // 07:08:09 at +05:30 is 01:38:09 UTC, and the microseconds are dropped.
  EXPECT_EQ(t.compact_utc(), "20240305T013809Z");
  EXPECT_EQ(DateTime::parse_iso("2024-01-15T10:30:00").compact_utc(), "20240115T103000Z");
}

TEST(DateTime, EpochConversions) {
  EXPECT_EQ(DateTime::from_epoch_seconds(1700000000.25).isoformat(),
            "2023-11-14T22:13:20.250000+00:00");
  // A fraction before the epoch: -1.5 seconds is 23:59:58.5 on the previous day.
  EXPECT_EQ(DateTime::from_epoch_seconds(-1.5).isoformat(), "1969-12-31T23:59:58.500000+00:00");
  EXPECT_EQ(DateTime::from_epoch_seconds(0.0000005).microsecond(),
            0);  // half a microsecond: to even
  // 1.5 rounds to the even 2, as 0.5 above rounds to the even 0; rounding half up would fail the
  // first and truncating the second.
  EXPECT_EQ(DateTime::from_epoch_seconds(0.0000015).microsecond(), 2);
  EXPECT_THROW(DateTime::from_epoch_seconds(std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(DateTime::from_epoch_seconds(1e12), ValueError);
  EXPECT_EQ(DateTime::from_epoch_us(1'500'000).isoformat(), "1970-01-01T00:00:01.500000+00:00");
  // An explicit nullopt gives a naive value, whereas leaving the argument out gives UTC.
  EXPECT_EQ(DateTime::from_epoch_us(0, std::nullopt).isoformat(), "1970-01-01T00:00:00");
  EXPECT_EQ(DateTime::utc(2024, 1, 15, 10, 30).epoch_seconds(), 1705314600.0);
  // 10:30:00.5 at +01:00 is 09:30:00.5 UTC, 3600 seconds less than the value above. The digit
  // separator splits seconds from microseconds.
  EXPECT_EQ(DateTime::parse_iso("2024-01-15T10:30:00.5+01:00").epoch_us(), 1705311000'500000);
}

TEST(DateTime, NowComesFromTheInstalledClock) {
  // The clock holds 12:00 at +01:00, so the expected 11:00 shows that the time comes back in UTC
  // and not at the clock's offset.
  ScopedClock scoped(
      std::make_shared<FixedClock>(DateTime::from_fields(2024, 1, 15, 12, 0, 0, 0, 60)));
  EXPECT_EQ(DateTime::now_utc().isoformat(), "2024-01-15T11:00:00+00:00");
}

}  // namespace
}  // namespace tallymere::base
