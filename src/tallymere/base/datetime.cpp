/*
 * Converts between calendar fields, ISO text and a count of microseconds since 1970. A DateTime
 * stores the UTC instant and an optional offset; wall time is computed on demand as instant plus
 * offset, and the field getters and formatters all build on wall_us(). Input goes the other way:
 * IsoReader checks the syntax, field_error checks the ranges, and from_fields subtracts the offset
 * to get the instant. Changing the offset therefore either keeps the instant (to_utc) or
 * recomputes it from the wall time (with_offset).
 */
#include "tallymere/base/datetime.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kUsPerMinute = 60 * kUsPerSecond;
constexpr std::int64_t kUsPerHour = 60 * kUsPerMinute;
constexpr std::int64_t kUsPerDay = 24 * kUsPerHour;
// 0001-01-01 and 10000-01-01 in seconds since the epoch: the years a DateTime can hold.
constexpr double kFirstSecond = -62'135'596'800.0;
// Exclusive bound: the last accepted value lies just before it.
constexpr double kEndSecond = 253'402'300'800.0;

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

// Division and remainder rounding toward minus infinity (b > 0): times before 1970 too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }
// The result is in 0..b-1 even for negative a: floor_mod(-1, 7) is 6, where the % operator gives
// -1. The getters rely on this before 1970.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Needs a valid date; from_fields runs field_error before calling it.
std::int64_t days_from_civil(int year, int month, int day) {
  return chr::sys_days(chr::year(year) / month / day).time_since_epoch().count();
}

chr::year_month_day civil_from_days(std::int64_t days) {
  return chr::year_month_day(chr::sys_days(chr::days(days)));
}

// The reason a set of fields is no valid date-time, or nullptr.
const char* field_error(int year, int month, int day, int hour, int minute, int second,
                        int microsecond, std::optional<int> offset_minutes) {
  if (year < 1 || year > 9999) return "year is out of range";
  if (month < 1 || month > 12) return "month must be in 1..12";
  // ok() knows month lengths and leap years, so 29 February passes in 2024 and 2000 but not in
  // 1900 or 2023.
  if (day < 1 || !chr::year_month_day(chr::year(year) / month / day).ok())
    return "day is out of range for month";
  if (hour < 0 || hour > 23) return "hour must be in 0..23";
  if (minute < 0 || minute > 59) return "minute must be in 0..59";
  if (second < 0 || second > 59) return "second must be in 0..59";
  if (microsecond < 0 || microsecond > 999'999) return "microsecond must be in 0..999999";
  if (offset_minutes && std::abs(*offset_minutes) >= 24 * 60)
    return "offset must be strictly between -24 and 24 hours";
  return nullptr;
}

// The other arguments form a valid date, so only the offset can cause an error; nullopt passes.
void check_offset(std::optional<int> offset_minutes) {
  if (const char* error = field_error(1970, 1, 1, 0, 0, 0, 0, offset_minutes))
    throw ValueError(error);
}

// n as printf's "%0<width>d" writes it, without printf's cost (timestamps are written for
// every request and every finding).
std::string padded(int n, std::size_t width) {
  // Widened before abs, because the magnitude of the smallest int does not fit in an int.
  const std::string digits = std::to_string(std::abs(static_cast<long long>(n)));
  std::string out = n < 0 ? "-" : "";
  // The sign counts toward the width, as in printf: padded(-5, 4) gives "-005".
  if (out.size() + digits.size() < width) out.append(width - out.size() - digits.size(), '0');
  return out + digits;
}

std::string two_digits(int n) { return padded(n, 2); }

// "+HH:MM" (or "+HHMM" without the colon) of an offset in minutes.
std::string offset_text(int offset_minutes, bool colon) {
  // The sign is split off first, since dividing -30 by 60 gives 0 and would lose it; this way -30
  // becomes "-00:30".
  const int magnitude = std::abs(offset_minutes);
  return (offset_minutes < 0 ? "-" : "+") + two_digits(magnitude / 60) + (colon ? ":" : "") +
         two_digits(magnitude % 60);
}

// Reads the ISO forms: YYYY-MM-DD[(T| )HH[:MM[:SS[(.|,)f+]]][Z|(+|-)HH[[:]MM]]].
class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  // The value, or nullopt with `error` set.
  std::optional<DateTime> read(std::string& error) {
    // Parts absent from the text keep these zeros, so a bare date means midnight, and offset stays
    // empty for a naive value.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    std::optional<int> offset;
    // Each step advances pos_ only past what it accepts, and && stops at the first mismatch.
    bool ok = number(4, year) && eat('-') && number(2, month) && eat('-') && number(2, day);
    if (ok && !at_end())
      ok = (eat('T') || eat(' ')) && time_of_day(hour, minute, second, micro) && zone(offset);
    // Syntax is settled before ranges: leftover text such as a trailing blank fails here, while
    // "2024-13-01" passes and is refused below with a reason.
    if (!ok || !at_end()) {
      error = "Invalid isoformat string: '" + std::string(text_) + "'";
      return std::nullopt;
    }
    if (const char* reason = field_error(year, month, day, hour, minute, second, micro, offset)) {
      error = "Invalid isoformat string: '" + std::string(text_) + "': " + reason;
      return std::nullopt;
    }
    return DateTime::from_fields(year, month, day, hour, minute, second, micro, offset);
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  bool next_is_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  bool eat(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` digits.
  bool number(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (!next_is_digit()) return false;
      out = out * 10 + (text_[pos_] - '0');
    }
    return true;
  }

  bool time_of_day(int& hour, int& minute, int& second, int& micro) {
    if (!number(2, hour)) return false;
    // The time may end after the hour or the minute. What follows is left to zone(), which refuses
    // a fraction directly after the minutes, as in "10:30.5".
    if (!eat(':')) return true;
    if (!number(2, minute)) return false;
    if (!eat(':')) return true;
    if (!number(2, second)) return false;
    if (!eat('.') && !eat(',')) return true;
    // One or more digits; those after the sixth are dropped.
    if (!next_is_digit()) return false;
    // Weight of the next digit in microseconds: ".25" adds 2 * 100000 + 5 * 10000 = 250000. After
    // six digits the weight is 0, so further digits are read but add nothing.
    int scale = 100'000;
    for (; next_is_digit(); ++pos_, scale /= 10) micro += (text_[pos_] - '0') * scale;
    return true;
  }

  bool zone(std::optional<int>& offset) {
    if (eat('Z')) {
      offset = 0;
      return true;
    }
    if (at_end()) return true;
    // Text left at this point must start with a sign; 0 marks its absence and leads to refusal.
    const int sign = eat('+') ? 1 : (eat('-') ? -1 : 0);
    int hh = 0, mm = 0;
    if (sign == 0 || !number(2, hh)) return false;
    // After a colon the minutes are required. Without one they are optional, but a digit there
    // must begin a full pair, so "+05" and "+0530" pass and "+053" does not.
    if (eat(':') ? !number(2, mm) : (next_is_digit() && !number(2, mm))) return false;
    // Checked here because field_error sees only the total: "+05:60" would become 360 minutes and
    // pass as six hours.
    if (hh > 23 || mm > 59) return false;
    offset = sign * (hh * 60 + mm);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

double total_seconds(Duration d) { return static_cast<double>(d.count()) / 1e6; }

DateTime DateTime::from_fields(int year, int month, int day, int hour, int minute, int second,
                               int microsecond, std::optional<int> offset_minutes) {
  if (const char* error =
          field_error(year, month, day, hour, minute, second, microsecond, offset_minutes))
    throw ValueError(error);
  // The LL factors make the sum 64-bit, which the multiplication by kUsPerSecond needs.
  const std::int64_t wall = days_from_civil(year, month, day) * kUsPerDay +
                            (hour * 3600LL + minute * 60LL + second) * kUsPerSecond + microsecond;
  // The instant is wall time minus offset: 12:00 at +120 minutes is 10:00 UTC. A naive value
  // subtracts 0 and so counts as UTC.
  return DateTime(wall - offset_minutes.value_or(0) * kUsPerMinute, offset_minutes);
}

DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second,
                       int microsecond) {
  return from_fields(year, month, day, hour, minute, second, microsecond, 0);
}

DateTime DateTime::from_epoch_us(std::int64_t us, std::optional<int> offset_minutes) {
  check_offset(offset_minutes);
  return DateTime(us, offset_minutes);
}

DateTime DateTime::from_epoch_seconds(double seconds) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(seconds >= kFirstSecond && seconds < kEndSecond))
    throw ValueError("timestamp out of range: " + std::to_string(seconds));
  double whole = 0.0;
  // Both parts carry the sign of the input: -1.5 splits into -1 and -0.5, which add up to -1500000
  // microseconds below. Whole seconds are then scaled in integers, so only the fraction is
  // rounded.
  const double fraction = std::modf(seconds, &whole);
  // Microseconds rounded half to even, as the default floating-point rounding does.
  const auto micros = static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));
  return DateTime(static_cast<std::int64_t>(whole) * kUsPerSecond + micros, 0);
}

DateTime DateTime::parse_iso(std::string_view text) {
  std::string error;
  if (auto value = IsoReader(text).read(error)) return *value;
  throw ValueError(error);
}

std::optional<DateTime> DateTime::try_parse_iso(std::string_view text) {
  std::string error;
  return IsoReader(text).read(error);
}

std::string DateTime::isoformat() const {
  std::string out = date_text() + "T" + two_digits(hour()) + ":" + two_digits(minute()) + ":" +
                    two_digits(second());
  // Padded to six digits because the position carries the value: 123 microseconds must print as
  // ".000123".
  if (microsecond() != 0) out += "." + padded(microsecond(), 6);
  if (offset_minutes_) out += offset_text(*offset_minutes_, true);
  return out;
}

std::string DateTime::date_text() const {
  return padded(year(), 4) + "-" + two_digits(month()) + "-" + two_digits(day());
}

// Converts first, since the "Z" in the pattern is literal text and would be wrong for wall time at
// another offset.
std::string DateTime::compact_utc() const { return to_utc().format("%Y%m%dT%H%M%SZ"); }

std::string DateTime::format(std::string_view pattern) const {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "%" at the very end has no directive after it and is printed as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char directive = pattern[++i];
    switch (directive) {
      case 'Y':
        out += padded(year(), 4);
        break;
      case 'm':
        out += two_digits(month());
        break;
      case 'd':
        out += two_digits(day());
        break;
      case 'H':
        out += two_digits(hour());
        break;
      case 'M':
        out += two_digits(minute());
        break;
      case 'S':
        out += two_digits(second());
        break;
      case 'f':
        out += padded(microsecond(), 6);
        break;
      case 'z':
        // Writes nothing for a naive value, so "[%z]" becomes "[]".
        if (offset_minutes_) out += offset_text(*offset_minutes_, false);
        break;
      case 'b':
        out += std::string(kMonthNames[month() - 1]).substr(0, 3);
        break;
      case 'B':
        out += kMonthNames[month() - 1];
        break;
      case 'a':
        out += std::string(kDayNames[weekday()]).substr(0, 3);
        break;
      case 'A':
        out += kDayNames[weekday()];
        break;
      case 'j': {
        // Whole days since 1 January of the same wall year, plus one. The difference is not
        // negative even before 1970, so plain division is enough: 5 March 2024 gives 64 + 1 = 65.
        const auto day_of_year =
            (wall_us() - days_from_civil(year(), 1, 1) * kUsPerDay) / kUsPerDay + 1;
        out += padded(static_cast<int>(day_of_year), 3);
        break;
      }
      case '%':
        out += '%';
        break;
      // An unknown directive is kept with its "%", so "%q" prints as "%q".
      default:
        out += '%';
        out += directive;
    }
  }
  return out;
}

double DateTime::epoch_seconds() const { return total_seconds(Duration(epoch_us_)); }

DateTime DateTime::to_utc() const { return DateTime(epoch_us_, 0); }

DateTime DateTime::with_offset(std::optional<int> offset_minutes) const {
  check_offset(offset_minutes);
  // Takes the new offset from the unchanged wall time, so the instant moves: midnight at +02:00
  // changed to -05:00 is seven hours later.
  return DateTime(wall_us() - offset_minutes.value_or(0) * kUsPerMinute, offset_minutes);
}

std::int64_t DateTime::wall_us() const {
  return epoch_us_ + offset_minutes_.value_or(0) * kUsPerMinute;
}

int DateTime::year() const {
  // Rounding down puts one microsecond before the epoch on day -1, in 1969; truncating would give
  // day 0, in 1970.
  return static_cast<int>(civil_from_days(floor_div(wall_us(), kUsPerDay)).year());
}
int DateTime::month() const {
  return static_cast<int>(
      static_cast<unsigned>(civil_from_days(floor_div(wall_us(), kUsPerDay)).month()));
}
int DateTime::day() const {
  return static_cast<int>(
      static_cast<unsigned>(civil_from_days(floor_div(wall_us(), kUsPerDay)).day()));
}
int DateTime::hour() const {
  // Time since midnight first, then whole hours; the minute and second getters apply the same step
  // to the next smaller unit.
  return static_cast<int>(floor_mod(wall_us(), kUsPerDay) / kUsPerHour);
}
int DateTime::minute() const {
  return static_cast<int>(floor_mod(wall_us(), kUsPerHour) / kUsPerMinute);
}
int DateTime::second() const {
  return static_cast<int>(floor_mod(wall_us(), kUsPerMinute) / kUsPerSecond);
}
int DateTime::microsecond() const { return static_cast<int>(floor_mod(wall_us(), kUsPerSecond)); }
// Adding 3 makes day 0 a Thursday when Monday is 0. Day -1 gives 2, a Wednesday, and day -4 gives
// 6, a Sunday, because floor_mod does not go negative.
int DateTime::weekday() const {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(floor_mod(floor_div(wall_us(), kUsPerDay) + 3, 7));
}

DateTime DateTime::start_of_day() const {
  // Rounded down in wall time and only then moved back to the instant, so the result is midnight
  // at the value's own offset and not in UTC.
  const std::int64_t midnight = floor_div(wall_us(), kUsPerDay) * kUsPerDay;
  return DateTime(midnight - offset_minutes_.value_or(0) * kUsPerMinute, offset_minutes_);
}

DateTime DateTime::operator+(Duration d) const {
  // Moves the instant and keeps the offset, so the wall time shifts by the same amount; no
  // daylight-saving rules apply.
  return DateTime(epoch_us_ + d.count(), offset_minutes_);
}
DateTime DateTime::operator-(Duration d) const {
  return DateTime(epoch_us_ - d.count(), offset_minutes_);
}
Duration DateTime::operator-(const DateTime& other) const {
  return Duration(epoch_us_ - other.epoch_us_);
}

// The full qualification reaches the namespace function; a bare now_utc() would find this member
// and call itself.
DateTime DateTime::now_utc() { return ::tallymere::base::now_utc(); }

}  // namespace tallymere::base
