#include "tallymere/providers/aws/wire/environment.h"

#include <cstdlib>

#include "tallymere/base/text.h"

namespace tallymere::providers::aws::wire {

std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool env_flag(const std::string& name) {
  auto value = env_value(name);
  return value && base::ascii_lower(base::trim(*value)) == "true";
}

}  // namespace tallymere::providers::aws::wire
