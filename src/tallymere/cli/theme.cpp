/*
 * Builds a one-line styled header, escaping the version and subtitle so that brackets in them are
 * not read as markup.
 */
#include "tallymere/cli/theme.h"

#include "tallymere/base/modules.h"

namespace tallymere::cli {

std::string branded_header(const std::string& version, const std::string& subtitle) {
  return "[accent.bold]TallyMere[/accent.bold] [muted]v" + base::escape_markup(version) + " · " +
         base::escape_markup(subtitle) + "[/muted]";
}

}  // namespace tallymere::cli

TALLYMERE_MODULE_INIT {}
