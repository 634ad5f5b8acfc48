// An instant with microsecond precision and an optional UTC offset (aware or naive).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallymere::base {

using Duration = std::chrono::microseconds;

constexpr Duration seconds(std::int64_t n) { return std::chrono::seconds(n); }
constexpr Duration hours(std::int64_t n) { return std::chrono::hours(n); }
constexpr Duration days(std::int64_t n) { return std::chrono::hours(24 * n); }
// Real seconds of a duration (timedelta.total_seconds()).
double total_seconds(Duration d);

// A date and time. "Aware" values carry a UTC offset; "naive" ones do not and are read as
// UTC wherever they meet an aware value. Comparisons and differences use the instant.
class DateTime {
 public:
  // 1970-01-01T00:00:00, naive.
  DateTime() = default;

  // From the proleptic Gregorian calendar; the fields are wall time at `offset_minutes`.
  static DateTime from_fields(int year, int month, int day, int hour = 0, int minute = 0,
                              int second = 0, int microsecond = 0,
                              std::optional<int> offset_minutes = std::nullopt);
  // Aware UTC value at the given wall time.
  static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int microsecond = 0);
  // From microseconds since the epoch (UTC instant), shown at the given offset.
  static DateTime from_epoch_us(std::int64_t us, std::optional<int> offset_minutes = 0);
  static DateTime from_epoch_seconds(double seconds);  // aware UTC

  // ISO-8601 in the extended form: "YYYY-MM-DD", then "T" or a space and "HH[:MM[:SS[.f]]]"
  // (the fraction after "." or ",", digits past the sixth dropped), then optionally "Z",
  // "+HH:MM", "+HHMM" or "+HH". Nothing else: no blanks around it, no basic or week forms.
  // Throws ValueError naming the text (and the field out of range, if that is the fault).
  static DateTime parse_iso(std::string_view text);
  static std::optional<DateTime> try_parse_iso(std::string_view text);

  // "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]": the fraction only when not zero, the offset
  // only when aware (UTC prints "+00:00").
  std::string isoformat() const;
  std::string date_text() const;    // "YYYY-MM-DD"
  std::string compact_utc() const;  // "YYYYMMDDTHHMMSSZ" of the instant in UTC
  // strftime-style: %Y %m %d %H %M %S %f %z %b %B %a %A %j %% of the wall time.
  std::string format(std::string_view pattern) const;

  bool is_aware() const { return offset_minutes_.has_value(); }
  std::optional<int> offset_minutes() const { return offset_minutes_; }
  // Microseconds since the epoch of the instant (a naive value read as UTC).
  std::int64_t epoch_us() const { return epoch_us_; }
  double epoch_seconds() const;

  DateTime to_utc() const;  // same instant, offset 0 (naive read as UTC)
  DateTime with_offset(std::optional<int> offset_minutes) const;  // same wall time
  DateTime naive() const { return with_offset(std::nullopt); }

  // Wall-time fields.
  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;
  int weekday() const;  // Monday = 0
  // The wall time's midnight, same offset.
  DateTime start_of_day() const;

  DateTime operator+(Duration d) const;
  DateTime operator-(Duration d) const;
  Duration operator-(const DateTime& other) const;
  bool operator==(const DateTime& other) const { return epoch_us_ == other.epoch_us_; }
  auto operator<=>(const DateTime& other) const { return epoch_us_ <=> other.epoch_us_; }

  // Now, from the injectable clock (clock.h), aware UTC.
  static DateTime now_utc();

 private:
  DateTime(std::int64_t epoch_us, std::optional<int> offset)
      : epoch_us_(epoch_us), offset_minutes_(offset) {}
  std::int64_t wall_us() const;

  std::int64_t epoch_us_ = 0;
  std::optional<int> offset_minutes_;
};

}  // namespace tallymere::base
