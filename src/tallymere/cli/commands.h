// The subcommands of the tallymere command, each added to the application by its own file.
#pragma once

#include <CLI/CLI.hpp>

#include "tallymere/base/console.h"

namespace tallymere::cli {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The console on standard error that commands print their messages to.
base::Console& err_console();
// Prints "Error: <message>" on that console, the message escaped so it prints as it is.
void report_error(const std::string& message);

// `tallymere rules`: lists the rules of every loaded rule module.
void add_rules_command(CLI::App& app);

// `tallymere plan`: the AWS calls, permissions and request costs of a scan, without calling AWS.
void add_plan_command(CLI::App& app);

}  // namespace tallymere::cli
