/*
 * Turns a saved scan into its executive narrative and prints it as text or JSON. The command
 * settles the model request first, then reads the scan, warns when it is partial, builds the
 * narrative and prints it. A mistake in the request thus ends with the usage status before the
 * scan file is opened. When the language model fails, the rule-based narrative takes its place and
 * the exit status tells the difference. The reading, warning and narrative functions sit outside
 * the anonymous namespace because the report command runs the same steps.
 */
#include "tallymere/cli/narrative_command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/json.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/output/report_kit.h"
#include "tallymere/providers/aws/wire/transport.h"
#include "tallymere/scan/failed_steps.h"

namespace tallymere::cli {
namespace {

// A bad command line, reported with the usage status.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct NarrativeSettings {
  std::string scan_file;
  std::string format = "text";
  bool ai_narrative = false;
  std::string model = output::DEFAULT_MODEL;
  double timeout_seconds = output::DEFAULT_TIMEOUT_SECONDS;
};

// Text for a terminal: a model's reply may hold control characters (colour codes, a carriage
// return that writes over a line), which print as visible escapes, as in log records; the
// line breaks between and within the sections stay.
std::string terminal_text(const std::string& text) {
  std::vector<std::string> lines = base::split(text, '\n');
  for (auto& line : lines) line = base::escape_controls(line);
  return base::join(lines, "\n");
}

// The two formats take different routes: JSON text goes out as the serializer made it, while plain
// text first has its control characters made visible. Both end with one added newline.
void print_narrative(const output::ExecutiveNarrative& narrative, const std::string& format) {
  std::string text;
  if (format == "json") {
    base::JsonStyle style;
    style.indent = 2;
    style.ensure_ascii = true;
    text = base::dump_json(narrative.to_dict(), style);
  } else {
    text = terminal_text(narrative.full_text());
  }
  // Plain text on standard output: never read as console markup.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int run_narrative(const NarrativeSettings& settings) {
  // Stays empty without --ai-narrative, which executive_narrative takes as a request for the
  // rule-based text. The environment is then not consulted, so no API key is needed.
  std::optional<ModelNarrativeRequest> model;
  try {
    if (settings.ai_narrative)
      model = model_request_from_env(settings.model, settings.timeout_seconds);
  } catch (const ValueError& e) {
    // The UsageError thrown while building the request is a ValueError, so it ends here with
    // status 2. A ValueError from reading the scan is caught by the second block instead and gives
    // status 1.
    report_error(e.what());
    return kExitUsage;
  }
  try {
    const output::ScanEnvelope envelope = read_scan_file(settings.scan_file);
    warn_if_partial(envelope);
    const NarrativeOutcome outcome = executive_narrative(envelope, model);
    print_narrative(outcome.narrative, settings.format);
    // The narrative has been printed in both cases; the partial status only tells a script that
    // the rules wrote it, not the model.
    return outcome.model_failed ? kExitPartial : kExitOk;
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

}  // namespace

output::ScanEnvelope read_scan_file(const std::string& path) {
  const auto text = base::read_file(path);
  if (!text) throw IoError("Cannot read the scan file " + path + ": it is missing or unreadable");
  Json map;
  try {
    // Parsing and conversion have separate try blocks so the message can tell a file that is not
    // JSON from valid JSON that is not a scan.
    map = base::parse_json(*text);
  } catch (const std::exception& e) {
    throw ValueError("The scan file " + path + " is not JSON: " + e.what());
  }
  try {
    return output::ScanEnvelope::from_dict(map);
  } catch (const std::exception& e) {
    throw ValueError("The file " + path + " is not a tallymere scan: " + e.what());
  }
}

void warn_if_partial(const output::ScanEnvelope& envelope) {
  if (const auto notice = output::partial_scan_notice(envelope))
    err_console().print("[warning]Warning:[/warning] " + base::escape_markup(*notice));
}

ModelNarrativeRequest model_request_from_env(std::string model, double timeout_seconds) {
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  // An empty variable counts as unset, so a blank key is refused here and not sent with a request.
  if (key == nullptr || *key == '\0')
    throw UsageError(
        "--ai-narrative needs an Anthropic API key in the environment variable "
        "ANTHROPIC_API_KEY, which is unset or empty");
  // The negated comparison also refuses NaN, for which "> 0" is false; infinity passes that test
  // and is caught by isfinite.
  if (!(timeout_seconds > 0) || !std::isfinite(timeout_seconds))
    throw UsageError("--timeout must be a number of seconds above 0");
  if (model.empty()) throw UsageError("--model must name a model");
  // Settings of the client that would fail its request are mistakes to fix, not failures of
  // the model.
  try {
    // Both calls are made for their exceptions alone and their results are dropped. A bad setting
    // is thus reported as a usage error, where otherwise it would surface during the request and
    // look like a model failure.
    output::anthropic_base_url();
    providers::aws::wire::max_answer_bytes_setting();
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
  return {key, std::move(model), timeout_seconds};
}

NarrativeOutcome executive_narrative(const output::ScanEnvelope& envelope,
                                     const std::optional<ModelNarrativeRequest>& model) {
  if (!model) return {output::generate_narrative(envelope), false};
  try {
    return {output::generate_llm_narrative(envelope, model->api_key, model->model,
                                           model->timeout_seconds),
            false};
  } catch (const output::AINarrativeError& e) {
    // Only AINarrativeError leads to the fallback. The same envelope is then narrated by the
    // rules, and the true flag lets the caller end with the partial status.
    err_console().print(scan::failed_step_line(base::step_failure("Language-model narrative", e)) +
                        "; showing the rule-based narrative");
    return {output::generate_narrative(envelope), true};
  }
}

void add_narrative_command(CLI::App& app) {
  // The options write into this object during parsing, after this function has returned. The
  // callback's copy of the shared pointer keeps it alive until then.
  auto settings = std::make_shared<NarrativeSettings>();
  auto* cmd = app.add_subcommand(
      "narrative", "Print the executive narrative of a scan saved with --format json");
  cmd->footer(
      "--ai-narrative sends aggregates of the scan (counts and sums per category and priority, "
      "maturity signals, the five largest findings and the accounts under positional labels; "
      "never an identifier, tag or the tenant) to Anthropic's Messages API with the key of "
      "ANTHROPIC_API_KEY. Exit status: 0 done, 1 failed, 2 bad usage, 3 the language model "
      "failed and the rule-based narrative was printed.");
  cmd->add_option("SCAN_FILE", settings->scan_file, "JSON scan written by tallymere scan")
      ->required();
  cmd->add_option("--format", settings->format, "Output format: the text, or its sections as JSON")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  cmd->add_flag("--ai-narrative", settings->ai_narrative,
                "Have a language model write the narrative (needs ANTHROPIC_API_KEY)");
  cmd->add_option("--model", settings->model, "Model of --ai-narrative")->capture_default_str();
  cmd->add_option("--timeout", settings->timeout_seconds,
                  "Seconds the --ai-narrative request may take")
      ->capture_default_str();
  cmd->callback([settings] {
    // A CLI11 callback returns nothing, so a status other than success travels to the top level as
    // an exception.
    if (int status = run_narrative(*settings); status != kExitOk) throw CommandExit{status};
  });
}

}  // namespace tallymere::cli
