// Reading whole files, and replacing them whole.
#pragma once

#include <optional>
#include <string>

namespace tallymere::base {

// The bytes of a file (or of a device such as /dev/null); nullopt when it is missing, a
// directory or cannot be read (callers word their own error).
std::optional<std::string> read_file(const std::string& path);

// Writes the whole text to a new file beside `path` and renames it into place, so a failed
// write never leaves a cut-off file under the real name. A file replaced keeps its mode (a
// report kept private stays private); a new one gets 0666 less the umask. A path that is no
// regular file (/dev/stdout, a named pipe) is written directly. IoError on failure.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace tallymere::base
