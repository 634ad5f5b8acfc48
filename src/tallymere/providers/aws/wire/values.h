// Scalar values between their AWS wire forms and the JSON values the wire layer hands out:
// timestamps, base64 blobs and numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"

namespace tallymere::providers::aws::wire {

// A wire value that does not fit its shape (a response body that cannot be read).
class WireFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string base64_encode(std::string_view bytes);
// The bytes of base64 text (white space ignored); nullopt when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// A timestamp request parameter: ISO-8601 text (naive read as UTC) or seconds since the
// epoch. nullopt when it is neither.
std::optional<base::DateTime> timestamp_param(const Json& value);

// A timestamp as a request carries it: "iso8601" ("2024-01-15T10:30:00Z", with ".ffffff"
// only when there are microseconds), "unixTimestamp" (whole seconds) or "rfc822"
// ("Mon, 15 Jan 2024 10:30:00 GMT").
std::string format_timestamp(const base::DateTime& at, std::string_view format);

// A timestamp as AWS sends it (ISO-8601 with any fraction, RFC 822 / 1123 dates, or epoch
// seconds) as the ISO-8601 text of the UTC instant ("2024-01-15T10:30:00+00:00").
// Both give nullopt for a time outside the years 1 to 9999 (an answer no service sends).
std::optional<std::string> parse_timestamp(std::string_view text);
std::optional<std::string> timestamp_from_epoch(double seconds);
// The same instant as parse_timestamp's text, as a time at offset 0.
std::optional<base::DateTime> parse_timestamp_utc(std::string_view text);

// Whole numbers (64-bit) and finite reals of wire text; nullopt when the text is not one, is
// out of range, or is "NaN" or "Infinity" (a value no reading of a resource can use).
std::optional<std::int64_t> parse_integer(std::string_view text);
std::optional<double> parse_real(std::string_view text);

}  // namespace tallymere::providers::aws::wire
