// The console theme of tallymere's commands and the branded header line.
#pragma once

#include <string>

#include "tallymere/base/console.h"

namespace tallymere::cli {

// Styles: muted, heading, accent.bold, success, error, warning, info (the console's own, so
// that modules below the command line print with them too).
using base::TALLYMERE_THEME;

// The first line a command prints: the product name, its version and what the command does.
std::string branded_header(const std::string& version, const std::string& subtitle);

}  // namespace tallymere::cli
