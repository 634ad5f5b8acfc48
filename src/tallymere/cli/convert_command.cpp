// `tallymere convert`: writes a scan saved as JSON in another output format, so one scan can
// be kept as JSON and CSV (or NDJSON) with the same findings.
#include <memory>
#include <optional>
#include <string>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/narrative_command.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/output/formatters.h"

namespace tallymere::cli {
namespace {

struct ConvertSettings {
  std::string scan_file;
  std::string format;
  std::optional<std::string> output;
};

// Checks the output path before reading the scan, so a bad path ends with status 2 and no work
// done; later failures end with 1.
int run_convert(const ConvertSettings& settings) {
  try {
    if (settings.output) check_output_path(*settings.output);
  } catch (const ValueError& e) {
    report_error(e.what());
    return kExitUsage;
  }
  try {
    // The scan is read and the formatter found before write_output is called, so a scan file that
    // cannot be read leaves an existing output file as it was.
    const output::ScanEnvelope envelope = read_scan_file(settings.scan_file);
    const auto formatter = output::get_formatter(settings.format);
    write_output(settings.output, [&](base::TextSink& out) { formatter->write(envelope, out); });
    // Goes to standard error, so it never mixes with a scan converted to standard output.
    tell_terminal(base::ascii_upper(settings.format) + " " +
                  base::escape_markup(output_place(settings.output)));
    return kExitOk;
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

}  // namespace

void add_convert_command(CLI::App& app) {
  // The callback shares ownership, because it runs during parsing, after this function has
  // returned.
  auto settings = std::make_shared<ConvertSettings>();
  auto* cmd =
      app.add_subcommand("convert", "Write a scan saved with --format json as JSON, CSV or NDJSON");
  cmd->footer("Exit status: 0 written, 1 failed (the scan file cannot be read), 2 bad usage.");
  cmd->add_option("SCAN_FILE", settings->scan_file, "JSON scan written by tallymere scan")
      ->required();
  // Other names are refused while parsing, so run_convert sees only these three, in whatever case
  // they were typed.
  cmd->add_option("--format", settings->format, "Output format")
      ->check(CLI::IsMember({"json", "csv", "ndjson"}, CLI::ignore_case))
      ->required();
  add_output_option(cmd, settings->output);
  cmd->callback([settings] {
    if (int status = run_convert(*settings); status != kExitOk) throw CommandExit{status};
  });
}

}  // namespace tallymere::cli
