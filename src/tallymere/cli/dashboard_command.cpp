// `tallymere dashboard`: opens a saved scan file in the local dashboard.
#include <memory>

#include "tallymere/cli/commands.h"
#include "tallymere/cli/dashboard_server.h"

namespace tallymere::cli {

void add_dashboard_command(CLI::App& app) {
  // Shared with the callback, so the options outlive this function and are still there when
  // parsing fills them in.
  auto options = std::make_shared<BrowserOptions>();
  auto* cmd = app.add_subcommand(
      "dashboard",
      "Open a saved scan file in the dashboard, served on 127.0.0.1 only until Ctrl+C");
  cmd->add_option("SCAN_FILE", options->input_file, "Scan file (JSON) to open")->required();
  cmd->add_option("--port", options->port,
                  "First port to try; when it is taken, the next nine are tried")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  cmd->add_flag("--no-open", options->no_open, "Print the address without opening a browser");
  // Returns no status to check: run_browser throws CommandExit itself when it fails, and returns
  // normally once the server has been stopped.
  cmd->callback([options] { run_browser(*options); });
}

}  // namespace tallymere::cli
