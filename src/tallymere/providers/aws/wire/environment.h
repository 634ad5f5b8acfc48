// Reading the AWS_* environment variables that configure the wire layer.
#pragma once

#include <optional>
#include <string>

namespace tallymere::providers::aws::wire {

// The variable's value; nullopt when it is unset or empty.
std::optional<std::string> env_value(const std::string& name);
// True when the variable is "true" in any letter case.
bool env_flag(const std::string& name);
// The variable's number (a time in seconds, a size in bytes); nullopt when it is unset or
// empty. Throws ValueError "NAME must be a positive number, got '...'" for any other text.
std::optional<double> env_positive_number(const std::string& name);

}  // namespace tallymere::providers::aws::wire
