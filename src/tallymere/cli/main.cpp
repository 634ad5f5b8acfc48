// The tallymere command: parses the command line and runs one subcommand.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/narrative_command.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/cli/theme.h"
#include "tallymere/version.h"

namespace tallymere::cli {

base::Console& err_console() {
  static base::Console console(stderr, TALLYMERE_THEME);
  return console;
}

void report_error(const std::string& message) {
  err_console().print("[error]Error:[/error] " + base::escape_markup(message));
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

base::Level parse_level(const std::string& name) {
  if (name == "debug") return base::Level::debug;
  if (name == "info") return base::Level::info;
  if (name == "error") return base::Level::error;
  return base::Level::warning;
}

int run(int argc, char** argv) {
  CLI::App app{
      "tallymere finds cost waste in AWS accounts: it reads them (never changing a "
      "resource), prices what it finds and proposes fixes it never runs."};
  app.name("tallymere");
  app.set_version_flag("-V,--version", std::string("tallymere ") + VERSION);
  std::string log_level = "warning";
  app.add_option("--log-level", log_level, "Log records shown on standard error")
      ->check(CLI::IsMember({"debug", "info", "warning", "error"}))
      ->capture_default_str();
  app.require_subcommand(1);
  app.parse_complete_callback([&] { base::set_log_level(parse_level(log_level)); });

  add_rules_command(app);
  add_plan_command(app);
  add_scan_command(app);
  add_narrative_command(app);
  add_report_command(app);
  add_convert_command(app);
  add_store_command(app);
  add_archive_command(app);
  add_dashboard_command(app);
  add_iam_policy_command(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    report_error(e.what());
    std::cerr << "Run 'tallymere --help' for usage.\n";
    return kExitUsage;
  } catch (const CommandExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace
}  // namespace tallymere::cli

int main(int argc, char** argv) { return tallymere::cli::run(argc, argv); }
