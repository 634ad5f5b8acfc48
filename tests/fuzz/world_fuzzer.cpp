// Fuzzes the reader of fakeaws worlds: a fixture that cannot be read must be a ValueError
// naming the field, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymere/base/errors.h"
#include "world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    tallymere::fakeaws::parse_world(std::string_view(reinterpret_cast<const char*>(data), size),
                                    "fuzz.json");
  } catch (const tallymere::ValueError&) {
  }
  return 0;
}
