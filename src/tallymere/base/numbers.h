// Number texts and rounding as every report, evidence map and script prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tallymere/base/json.h"

namespace tallymere::base {

// Shortest digits that read back to the same double: fixed notation for
// 1e-4 <= |x| < 1e16 (a whole value keeps ".0": "100.0"), exponent form with a sign and at
// least two exponent digits otherwise ("1e-05", "1e+16"); "nan", "inf", "-inf".
std::string real_text(double x);

// An integer has no point ("30"); a real as real_text; a boolean "True"/"False";
// a string as it is; null "None"; anything else its one-line JSON.
std::string number_text(const Json& value);

// The n-decimal value nearest to the exact double, exact ties to the even digit
// (0.125 -> 0.12, 2.675 -> 2.67). Negative n rounds to tens, hundreds, ...
double round_to(double x, int places);

// Fixed-decimal text of the exact double, rounded as round_to ("%.2f").
std::string fixed(double x, int places);

// Fixed-decimal text with commas between thousands ("{:,.2f}": 1234567.891 -> "1,234,567.89").
std::string grouped(double x, int places);

// An integer with commas between thousands ("{:,}": 1234567 -> "1,234,567").
std::string grouped(std::int64_t n);

// Percentage of a fraction, rounded as round_to ("{:.0%}": 0.5 -> "50%").
std::string percent(double fraction, int places);

// Reads a JSON value as a real: numbers, and strings holding a number (" 1.5 ").
// nullopt for anything else (null, booleans, non-numeric text, objects).
std::optional<double> as_real(const Json& value);

}  // namespace tallymere::base
