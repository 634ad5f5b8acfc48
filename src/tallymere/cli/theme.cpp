#include "tallymere/cli/theme.h"

#include "tallymere/base/modules.h"

namespace tallymere::cli {

const base::Theme TALLYMERE_THEME = {
    {"muted", "2"},    {"heading", "1"},  {"accent.bold", "1;36"}, {"success", "32"},
    {"error", "1;31"}, {"warning", "33"}, {"info", "34"},
};

std::string branded_header(const std::string& version, const std::string& subtitle) {
  return "[accent.bold]TallyMere[/accent.bold] [muted]v" + base::escape_markup(version) + " · " +
         base::escape_markup(subtitle) + "[/muted]";
}

}  // namespace tallymere::cli

TALLYMERE_MODULE_INIT {}
