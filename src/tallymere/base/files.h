// Reading whole files.
#pragma once

#include <optional>
#include <string>

namespace tallymere::base {

// The bytes of a file (or of a device such as /dev/null); nullopt when it is missing, a
// directory or cannot be read (callers word their own error).
std::optional<std::string> read_file(const std::string& path);

}  // namespace tallymere::base
