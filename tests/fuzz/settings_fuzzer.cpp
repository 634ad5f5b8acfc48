// Fuzzes the JSON settings files: the text is read as the base kit reads every settings file,
// then as a price snapshot, as a plan's cost model and as the rules' thresholds, and written
// back. Bad files must be a ValueError (or a TypeError of the value's kind), nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/core/preview.h"
#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"

namespace {

// Reads every setting of every rule's entry as each kind of setting.
void read_as_thresholds(const tallymere::Json& document) {
  using tallymere::core::RuleSetting;
  tallymere::core::ScanOptions options;
  options.extras["thresholds"] = document;
  if (!document.is_object()) return;
  for (const auto& entry : document.items()) {
    const std::string& rule_id = entry.key();
    for (const auto& setting : options.thresholds_for(rule_id).items()) {
      for (auto kind : {RuleSetting::Kind::positive, RuleSetting::Kind::positive_whole,
                        RuleSetting::Kind::integer}) {
        try {
          RuleSetting{setting.key(), 1, kind}.read(options, rule_id);
        } catch (const tallymere::ValueError&) {
        } catch (const tallymere::TypeError&) {
        }
      }
    }
  }
}

}  // namespace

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
  read_as_thresholds(document);
  return 0;
}
