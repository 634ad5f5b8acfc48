#include "tallymere/base/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/base/text.h"

namespace tallymere::base {
namespace {

// Above this many places every double is already exact, so the text is only longer.
constexpr int kMaxPlaces = 1100;

std::string non_finite_text(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

// "%.*f" of the exact double, rounded correctly with ties to even (std::to_chars gives
// printf's text without its cost).
std::string printf_fixed(double x, int places) {
  // Sign, 309 integer digits at most, the point and the places.
  std::string out(static_cast<std::size_t>(places) + 312, '\0');
  const auto result =
      std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, places);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

// The double nearest to a decimal text, as strtod reads it (which also gives infinity for a
// rounding that overflows).
double parse_decimal(const std::string& text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) return std::strtod(text.c_str(), nullptr);
  return value;
}

// Inserts commas between groups of three digits of the leading integer part of a number text.
std::string group_integer_part(const std::string& text) {
  const std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::string out = text.substr(0, start);
  for (std::size_t i = start; i < end; ++i) {
    if (i > start && (end - i) % 3 == 0) out += ',';
    out += text[i];
  }
  out += text.substr(end);
  return out;
}

void check_places(int places) {
  if (places < 0)
    throw ValueError("Format precision must not be negative: " + std::to_string(places));
}

// Rounds to a multiple of 10^digits (digits > 0) on the exact decimal expansion of x.
double round_to_tens(double x, int digits) {
  // A double of magnitude 1 or more has at most 52 fraction digits: "%.60f" is exact.
  const std::string exact = printf_fixed(std::fabs(x), 60);
  const std::string integer = exact.substr(0, exact.find('.'));
  const std::string fraction = exact.substr(exact.find('.') + 1);
  const double zero = std::signbit(x) ? -0.0 : 0.0;
  if (std::fabs(x) < 1.0 || static_cast<std::size_t>(digits) > integer.size()) return zero;

  std::string kept = integer.substr(0, integer.size() - digits);
  const std::string dropped = integer.substr(integer.size() - digits) + fraction;
  const bool more_than_half =
      dropped[0] > '5' ||
      (dropped[0] == '5' && dropped.find_first_not_of('0', 1) != std::string::npos);
  const bool exactly_half = dropped[0] == '5' && !more_than_half;
  const bool odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
  if (more_than_half || (exactly_half && odd)) {
    // Add one to the kept digits.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  if (kept.empty()) return zero;
  const std::string result = (std::signbit(x) ? "-" : "") + kept + std::string(digits, '0');
  return parse_decimal(result);
}

}  // namespace

std::string real_text(double x) {
  if (!std::isfinite(x)) return non_finite_text(x);
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  std::string_view exp_text = sci.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const std::string magnitude = std::to_string(std::abs(exponent));
    out += std::string(exponent < 0 ? "e-" : "e+") + (magnitude.size() < 2 ? "0" : "") + magnitude;
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() < whole) digits.append(whole - digits.size(), '0');
    const std::string fraction = digits.substr(whole);
    out += digits.substr(0, whole) + "." + (fraction.empty() ? "0" : fraction);
  }
  return out;
}

std::string number_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return real_text(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
      return "None";
    default:
      return dump_json_line(value);
  }
}

double round_to(double x, int places) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (places < 0) return round_to_tens(x, -places);
  if (places > kMaxPlaces) return x;
  return parse_decimal(printf_fixed(x, places));
}

std::string fixed(double x, int places) {
  check_places(places);
  if (!std::isfinite(x)) return non_finite_text(x);
  return printf_fixed(x, places);
}

std::string grouped(double x, int places) {
  check_places(places);
  if (!std::isfinite(x)) return non_finite_text(x);
  return group_integer_part(printf_fixed(x, places));
}

std::string grouped(std::int64_t n) { return group_integer_part(std::to_string(n)); }

std::string percent(double fraction, int places) { return fixed(fraction * 100.0, places) + "%"; }

std::optional<double> as_real(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get_ref<const std::string&>());
  // from_chars takes no "+" sign; float() does.
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  double out = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::strtod(text.c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return out;
}

}  // namespace tallymere::base
