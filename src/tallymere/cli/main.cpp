// The tallymere command: parses the command line and runs one subcommand.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <set>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/text.h"
#include "tallymere/base/text_sink.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/narrative_command.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/cli/theme.h"
#include "tallymere/version.h"

namespace tallymere::cli {

// The console is a function-local static, built on the first call and shared by the later ones, so
// errors, warnings and notes go to standard error through a single object.
base::Console& err_console() {
  static base::Console console(stderr, TALLYMERE_THEME);
  return console;
}

// The message is escaped because it may quote paths or parser text: a bracketed part such as "[a]"
// must print as typed, not be taken as console markup.
void report_error(const std::string& message) {
  err_console().print("[error]Error:[/error] " + base::escape_markup(message));
}

void report_warning(const std::string& message) {
  err_console().print("[warning]Warning:[/warning] " + base::escape_markup(message));
}

// The markup is printed as given, so callers escape the parts that come from outside. Nothing is
// printed when standard error is redirected to a file or pipe.
void tell_terminal(const std::string& markup) {
  if (isatty(STDERR_FILENO) == 1) err_console().print(markup);
}

std::string output_place(const std::optional<std::string>& path) {
  return path ? "written to " + *path : "printed on standard output";
}

CLI::Option* add_output_option(CLI::App* cmd, std::optional<std::string>& output) {
  return cmd->add_option("-o,--output", output, "File to write (default: standard output)")
      ->each([](const std::string& path) {
        // The formats of this command line and the --output formats of AWS's own.
        static const std::set<std::string> formats = {"json", "csv",  "ndjson",     "table",
                                                      "text", "yaml", "yaml-stream"};
        // The comparison ignores case: "-o JSON" draws the warning too. It is only a warning, and
        // the output still goes to a file of that name.
        if (formats.contains(base::ascii_lower(path)))
          report_warning("-o " + path + " writes a file named '" + path +
                         "': -o names the file to write, not its format");
      });
}

void print_out(std::string_view text) {
  base::StandardOutput out;
  out.write(text);
  out.finish();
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
  // Options of the command itself (--log-level) are taken after the subcommand too.
  app.fallthrough();
  // CLI11 calls this once the options are parsed and before the subcommand's callback, so the
  // level is in force when the command starts its work.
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
    // Parsing also runs the chosen subcommand's callback, so the handlers below receive failures
    // of the work itself as well as command-line mistakes.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests are subclasses of ParseError in CLI11, so they must be caught
    // ahead of it, or asking for help would end as a usage error.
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
    // The subcommand has already reported what went wrong; only its status is passed on, without a
    // second message.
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
