/*
 * Reads settings from the process environment. The flag and number readers go through env_value,
 * so a variable set to empty text counts as unset for them too.
 */
#include "tallymere/providers/aws/wire/environment.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "tallymere/base/errors.h"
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

std::optional<double> env_positive_number(const std::string& name) {
  auto text = env_value(name);
  if (!text) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The number must take up the whole text, so "30s" is refused rather than read as 30. Writing
  // !(value > 0) instead of value <= 0 also refuses NaN, for which every ordering comparison is
  // false.
  if (error != std::errc() || end != text->data() + text->size() || !(value > 0) ||
      !std::isfinite(value))
    throw ValueError(name + " must be a positive number, got '" + *text + "'");
  return value;
}

}  // namespace tallymere::providers::aws::wire
