// The subcommands of the tallymere command, each added to the application by its own file.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Prints "Warning: <message>" on that console, the message escaped.
void report_warning(const std::string& message);

// For the person at a terminal: prints one line on that console when standard error is a
// terminal, and nothing otherwise, so what scripts read on standard error stays as it was.
void tell_terminal(const std::string& markup);
// Where a command's output went: "written to FILE", or "printed on standard output".
std::string output_place(const std::optional<std::string>& path);

// Adds "-o,--output FILE", the file a command writes (standard output when absent). A name
// that is one of the output formats ("-o table", "-o csv") is written as asked, with a
// warning that -o names a file.
CLI::Option* add_output_option(CLI::App* cmd, std::optional<std::string>& output);

// Writes text to standard output as it is (never read as markup), ending a last line that
// has no line feed with one.
void print_out(std::string_view text);

// The usage error of a plan (`what`: "A plan", "A dry run") given no --region: the enabled
// regions are found through AWS, which a plan never calls.
inline std::string needs_named_regions(const std::string& what) {
  return what +
         " needs the regions named with --region: finding the account's enabled "
         "regions would call AWS";
}

// `tallymere rules`: lists the rules of every loaded rule module.
void add_rules_command(CLI::App& app);

// `tallymere convert`: a scan saved as JSON written in another output format.
void add_convert_command(CLI::App& app);

// `tallymere plan`: the AWS calls, permissions and request costs of a scan, without calling AWS.
void add_plan_command(CLI::App& app);

// `tallymere store`: the scans, findings and waste summaries of a findings store (--db).
void add_store_command(CLI::App& app);

// `tallymere archive`: the scans of the S3 scan archive, their links and their deletion.
void add_archive_command(CLI::App& app);

// `tallymere dashboard`: opens a saved scan in the local dashboard until Ctrl+C.
void add_dashboard_command(CLI::App& app);

// `tallymere report`: the PDF and HTML reports of a saved scan.
void add_report_command(CLI::App& app);

// `tallymere iam-policy`: the read-only IAM policy, member role or CloudFormation template.
void add_iam_policy_command(CLI::App& app);

}  // namespace tallymere::cli
