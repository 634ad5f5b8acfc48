// Fuzzes the readers of times: AWS timestamps in every wire form, epoch seconds, and the
// ISO-8601 reader of the base kit. Each gives a time or says it has none; never more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tallymere/base/datetime.h"
#include "tallymere/providers/aws/wire/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = tallymere::providers::aws::wire;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto instant = wire::parse_timestamp_utc(text);
  if (auto iso = wire::parse_timestamp(text)) {
    // What the reader writes must read back as the same instant, the one it reads as a time.
    if (wire::parse_timestamp(*iso) != iso) __builtin_trap();
    if (!instant || instant->isoformat() != *iso) __builtin_trap();
  } else if (instant) {
    __builtin_trap();
  }
  wire::timestamp_param(tallymere::Json(text));
  wire::parse_integer(text);
  wire::parse_real(text);
  tallymere::base::DateTime::try_parse_iso(text);
  if (size >= sizeof(double)) {
    double seconds;
    std::memcpy(&seconds, data, sizeof seconds);
    wire::timestamp_from_epoch(seconds);
    wire::timestamp_param(tallymere::Json(seconds));
  }
  return 0;
}
