// Identifiers and digests: random UUIDs and SHA-256.
#pragma once

#include <string>
#include <string_view>

namespace tallymere::base {

// A random (version 4) UUID in its 36-character text form.
std::string new_uuid4();
// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

}  // namespace tallymere::base
