/*
 * Converts timestamps, base64 text and numbers from wire text and back, giving nullopt for input
 * that cannot be read. Timestamp text takes one of two paths: utc_fast reads the common UTC form
 * field by field, and anything it turns down goes to parse_any, which tries a number, then
 * ISO-8601, then RFC 822. Both paths must give the same result for the same instant, down to
 * leaving out a zero fraction, because callers cannot tell which one ran.
 */
#include "tallymere/providers/aws/wire/values.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "tallymere/base/text.h"

namespace tallymere::providers::aws::wire {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives 0 for anything but a three-letter English abbreviation in any case, which parse_rfc822
// takes as a failure.
int month_number(std::string_view name) {
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lower = base::ascii_lower(name);
  for (int i = 0; i < 12; ++i)
    if (lower == months[i]) return i + 1;
  return 0;
}

// "Mon, 15 Jan 2024 10:30:00 GMT" (the weekday is optional; "GMT", "UTC", "Z" or +HHMM).
std::optional<base::DateTime> parse_rfc822(std::string_view text) {
  // The weekday is dropped unread, so one that does not match the date makes no difference.
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  std::vector<std::string> words;
  // Double spaces yield empty words; leaving them out keeps the positions below right and means
  // words[4] has a first character to look at.
  for (const auto& word : base::split(base::trim(text), ' '))
    if (!word.empty()) words.push_back(word);
  if (words.size() < 4) return std::nullopt;
  auto day = parse_integer(words[0]);
  int month = month_number(words[1]);
  auto year = parse_integer(words[2]);
  auto clock = base::split(words[3], ':');
  if (!day || !month || !year || clock.size() != 3) return std::nullopt;
  auto hour = parse_integer(clock[0]), minute = parse_integer(clock[1]),
       second = parse_integer(clock[2]);
  if (!hour || !minute || !second) return std::nullopt;
  int offset = 0;
  // For "+0530" the number is 530, and 530 / 100 * 60 + 530 % 100 gives 330 minutes; "-0530" gives
  // -330. With "GMT", "UTC", "Z" or no zone at all the offset stays 0.
  if (words.size() > 4 && (words[4][0] == '+' || words[4][0] == '-') && words[4].size() == 5) {
    auto hhmm = parse_integer(words[4].substr(1));
    if (!hhmm) return std::nullopt;
    offset = static_cast<int>(*hhmm / 100 * 60 + *hhmm % 100) * (words[4][0] == '-' ? -1 : 1);
  }
  // Fields that from_fields rejects by throwing count as unreadable text, like every other failure
  // here.
  try {
    return base::DateTime::from_fields(static_cast<int>(*year), month, static_cast<int>(*day),
                                       static_cast<int>(*hour), static_cast<int>(*minute),
                                       static_cast<int>(*second), 0, offset);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ISO-8601 with a fraction of any length (cut to microseconds); naive text is UTC.
std::optional<base::DateTime> parse_iso(std::string_view text) {
  std::string s(base::trim(text));
  auto dot = s.find('.');
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // Keeps the point and six digits. With ".123456789" there are nine, so the three from dot + 7
    // on are erased and whatever follows, such as a zone, moves up.
    if (end - dot - 1 > 6) s.erase(dot + 7, end - dot - 7);
  }
  auto parsed = base::DateTime::try_parse_iso(s);
  if (!parsed) return std::nullopt;
  return parsed->is_aware() ? *parsed : parsed->with_offset(0);
}

// Microseconds since the epoch of `seconds`, nullopt unless it falls in the years 1 to 9999
// (the times DateTime and ISO-8601 text can hold).
std::optional<std::int64_t> epoch_us(double seconds) {
  constexpr double kFirst = -62135596800.0;                         // 0001-01-01T00:00:00Z
  constexpr double kEnd = 253402300800.0;                           // 10000-01-01T00:00:00Z
  if (!(seconds >= kFirst && seconds < kEnd)) return std::nullopt;  // NaN included
  // The range check comes first because llround has no defined result for a number too large.
  // Within the range the product stays near 2.5e17 at most, far below the 64-bit limit of about
  // 9.2e18.
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

// Whether the UTC instant `us` microseconds after the epoch falls in the years 1 to 9999.
bool in_iso_years(std::int64_t us) {
  constexpr std::int64_t kFirst = -62135596800LL * 1'000'000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kEnd = 253402300800LL * 1'000'000;    // 10000-01-01T00:00:00Z
  return us >= kFirst && us < kEnd;
}

std::optional<base::DateTime> parse_any(std::string_view text) {
  // Numbers come first, so text of digits alone is always seconds: "20240115" is a moment in
  // August 1970, not a date in 2024. A number out of range ends the search here.
  if (auto seconds = parse_real(text)) {
    if (auto us = epoch_us(*seconds)) return base::DateTime::from_epoch_us(*us);
    return std::nullopt;
  }
  if (auto iso = parse_iso(text)) return iso;
  return parse_rfc822(text);
}

// A time in the common "YYYY-MM-DDTHH:MM:SS[.fff]Z" form, checked field by field without the
// general parser (large pages carry thousands of these).
struct FastUtc {
  // A view of the caller's text, as is fraction, so a FastUtc must not outlive that text.
  std::string_view text;
  int year, month, day, hour, minute, second;
  std::string_view fraction;  // up to six digits after the point; empty when they are all 0

  // The ISO-8601 text of the instant: the text's own fields, the fraction to six digits.
  std::string iso_text() const {
    std::string out;
    out.reserve(32);
    // The first 19 characters are the date and time up to the seconds, already in the wanted form.
    out.append(text.substr(0, 19));
    if (!fraction.empty()) out.append(".").append(fraction).append(6 - fraction.size(), '0');
    out.append("+00:00");
    return out;
  }
  base::DateTime instant() const {
    const std::chrono::sys_days date = std::chrono::year_month_day{
        std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day))};
    std::int64_t fraction_us = 0;
    // Reads the fraction as if padded to six digits: "25" runs through 2, 25, 250 and so on to
    // 250000 microseconds.
    for (std::size_t i = 0; i < 6 && !fraction.empty(); ++i)
      fraction_us = fraction_us * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // The day count is negative before 1970 and the time of day is added to it, so early dates
    // need no special case.
    const std::int64_t seconds =
        date.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second;
    return base::DateTime::from_epoch_us(seconds * 1'000'000 + fraction_us, 0);
  }
};

// The number that the N characters at `p` write in decimal digits; -1 when one is no digit.
template <std::size_t N>
int digits(const char* p) {
  int value = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // The subtraction is unsigned, so a character below '0' wraps round to a huge number and the
    // one comparison rejects characters on both sides of the digits.
    const unsigned digit = static_cast<unsigned char>(p[i]) - '0';
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

// The fields of `t` when it is in the common form; nullopt for any other form.
std::optional<FastUtc> utc_fast(std::string_view t) {
  // The shortest accepted text, "2024-01-15T10:30:00Z", has 20 characters. Testing the length
  // first keeps the fixed positions below within the text.
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const char* p = t.data();
  // A field with a character that is no digit becomes -1 and falls to the range checks below.
  FastUtc at{t,
             digits<4>(p),
             digits<2>(p + 5),
             digits<2>(p + 8),
             digits<2>(p + 11),
             digits<2>(p + 14),
             digits<2>(p + 17),
             {}};
  // February has 29 here, and the separate leap test takes that day away in other years: 2024 and
  // 2000 keep it, 2100 does not.
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = at.year % 4 == 0 && (at.year % 100 != 0 || at.year % 400 == 0);
  // The month is tested before it serves as an index into month_days, so the order of these
  // conditions matters. A refusal only passes the text on to parse_any.
  if (at.year < 1 || at.month < 1 || at.month > 12 || at.day < 1 ||
      at.day > month_days[at.month - 1] || (at.month == 2 && at.day == 29 && !leap) ||
      at.hour < 0 || at.hour > 23 || at.minute < 0 || at.minute > 59 || at.second < 0 ||
      at.second > 59)
    return std::nullopt;
  if (t.size() > 20) {
    // A length of 21 would be a point with no digit after it.
    if (t[19] != '.' || t.size() == 21) return std::nullopt;
    std::string_view fraction = t.substr(20, t.size() - 21);
    for (char c : fraction)
      if (c < '0' || c > '9') return std::nullopt;
    // Cut only after all digits were checked, so a stray letter in the eighth place still refuses
    // the text. The zero test comes after the cut: "0000001" counts as no fraction.
    fraction = fraction.substr(0, 6);
    if (fraction.find_first_not_of('0') != std::string_view::npos) at.fraction = fraction;
  }
  return at;
}

// Writes `value` as `width` digits (with leading zeros) at `at`.
char* put_digits(char* at, std::int64_t value, int width) {
  // Fills from the right: 7 with width 2 gives "07". The value must not be negative, and digits
  // beyond the width are lost.
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  return at + width;
}

// The ISO-8601 text of the UTC instant `us` microseconds after the epoch, as
// DateTime::isoformat writes it, without its general formatting (pages of epoch timestamps
// carry thousands). nullopt outside the years 1 to 9999.
std::optional<std::string> utc_iso_from_us(std::int64_t us) {
  constexpr std::int64_t kUsPerDay = 86'400'000'000;
  // Division rounds toward zero, so a negative remainder takes one more day off. For -1 the day is
  // -1 and in_day is 86399999999, the last microsecond of 1969-12-31.
  std::int64_t days = us / kUsPerDay - (us % kUsPerDay < 0 ? 1 : 0);
  std::int64_t in_day = us - days * kUsPerDay;
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  int year = static_cast<int>(date.year());
  if (year < 1 || year > 9999) return std::nullopt;
  // The longest text is 19 characters, a fraction of 7 and an offset of 6, 32 in all.
  char text[40];
  char* at = put_digits(text, year, 4);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  at = put_digits(at, in_day / 3'600'000'000, 2);
  *at++ = ':';
  at = put_digits(at, in_day / 60'000'000 % 60, 2);
  *at++ = ':';
  at = put_digits(at, in_day / 1'000'000 % 60, 2);
  // A zero fraction is left out, as in FastUtc::iso_text.
  if (in_day % 1'000'000 != 0) {
    *at++ = '.';
    at = put_digits(at, in_day % 1'000'000, 6);
  }
  for (char c : std::string_view("+00:00")) *at++ = c;
  return std::string(text, at);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) compact += c;
  // Text without its padding is refused here, unless its length happens to be a multiple of four.
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out(compact.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(compact.data()),
                          static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" gives 3, and taking off the two signs
  // leaves the single byte "M".
  std::size_t padding = 0;
  for (std::size_t i = compact.size(); i > 0 && compact[i - 1] == '=' && padding < 2; --i)
    ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Validation uses this same function as its type test for timestamps, so a change in what it
// accepts also changes which requests are let through.
std::optional<base::DateTime> timestamp_param(const Json& value) {
  if (value.is_number()) {
    if (auto us = epoch_us(value.get<double>())) return base::DateTime::from_epoch_us(*us);
    return std::nullopt;
  }
  if (value.is_string()) return parse_any(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string format_timestamp(const base::DateTime& at, std::string_view format) {
  // The formats below write a literal "Z" or "GMT", which is true only of a UTC time.
  base::DateTime utc = at.to_utc();
  if (format == "unixTimestamp") {
    std::int64_t us = utc.epoch_us();
    // Rounds down, also before 1970: -500000 microseconds is second -1, not 0. A plain division
    // would give 0.
    std::int64_t seconds = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
    return std::to_string(seconds);
  }
  if (format == "rfc822") return utc.format("%a, %d %b %Y %H:%M:%S GMT");
  return utc.format(utc.microsecond() ? "%Y-%m-%dT%H:%M:%S.%fZ" : "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<std::string> parse_timestamp(std::string_view text) {
  if (auto fast = utc_fast(text)) return fast->iso_text();
  auto at = parse_any(text);
  if (!at) return std::nullopt;
  // An offset can carry a time of the years 1 or 9999 beyond them in UTC.
  return utc_iso_from_us(at->epoch_us());
}

std::optional<base::DateTime> parse_timestamp_utc(std::string_view text) {
  if (auto fast = utc_fast(text)) return fast->instant();
  auto at = parse_any(text);
  // Refuses the same times as parse_timestamp does through utc_iso_from_us.
  // "9999-12-31T23:30:00-01:00" can be read, but in UTC it falls in the year 10000.
  if (!at || !in_iso_years(at->epoch_us())) return std::nullopt;
  return base::DateTime::from_epoch_us(at->epoch_us(), 0);
}

std::optional<std::string> timestamp_from_epoch(double seconds) {
  auto us = epoch_us(seconds);
  if (!us) return std::nullopt;
  return utc_iso_from_us(*us);
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes a minus sign but no plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up, so "12abc" and "12 " fail, and so does a number beyond 64
  // bits.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  // from_chars also reads "inf" and "nan" without an error, which is why the result is tested with
  // isfinite.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace tallymere::providers::aws::wire
