// Fuzzes the JSON settings files: the text is read as the base kit reads every settings file,
// then as a price snapshot and as a plan's cost model, and written back. Bad files must be a
// ValueError (or a TypeError of the value's kind), nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/core/preview.h"
#include "tallymere/pricing/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = tallymere::base;
  tallymere::Json document;
  try {
    document = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tallymere::ValueError&) {
    return 0;
  }
  base::dump_json_pretty(document, /*sort_keys=*/true);
  try {
    auto snapshot = tallymere::pricing::SnapshotLoader::from_json(document, "fuzz.json");
    snapshot.get_price("ec2_instance", "us-east-1", "t3.micro");
  } catch (const tallymere::ValueError&) {
  } catch (const tallymere::TypeError&) {
  }
  try {
    tallymere::core::cost_model_from_json(document);
  } catch (const tallymere::ValueError&) {
  } catch (const tallymere::TypeError&) {
  }
  return 0;
}
