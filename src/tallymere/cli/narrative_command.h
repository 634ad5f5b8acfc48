// `tallymere narrative`: the executive narrative of a saved scan, written by rules or by a
// language model. The pieces here are shared with other commands that show a narrative.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "tallymere/output/llm_narrative.h"

namespace tallymere::cli {

// Reads a scan saved by `tallymere scan --format json`. Throws IoError when the file is
// missing or unreadable and ValueError when it is not JSON or not a scan; each message names
// the file and the fault.
output::ScanEnvelope read_scan_file(const std::string& path);

// Prints "Warning: " and the partial-scan notice on standard error when rule runs or accounts
// of the scan failed, so a reader of its narrative or documents knows findings may be missing.
void warn_if_partial(const output::ScanEnvelope& envelope);

// A request for the language-model narrative.
struct ModelNarrativeRequest {
  std::string api_key;
  std::string model = output::DEFAULT_MODEL;
  double timeout_seconds = output::DEFAULT_TIMEOUT_SECONDS;
};

// The request with the key of ANTHROPIC_API_KEY. Throws ValueError naming the variable when
// it is unset or empty, when ANTHROPIC_BASE_URL is no address the key may go to or
// TALLYMERE_AWS_MAX_ANSWER_BYTES no positive number, and for a time-out that is not above 0 or
// an empty model name: a usage error, to be reported before any work.
ModelNarrativeRequest model_request_from_env(std::string model, double timeout_seconds);

struct NarrativeOutcome {
  output::ExecutiveNarrative narrative;
  bool model_failed = false;  // the model was asked and failed: end with status 3
};

// The narrative a command shows. Without a request, the rule-based one. With one, the
// model's; when that fails (AINarrativeError), a warning naming the failure on standard
// error and the rule-based narrative, with model_failed set. Other errors pass through.
NarrativeOutcome executive_narrative(const output::ScanEnvelope& envelope,
                                     const std::optional<ModelNarrativeRequest>& model);

void add_narrative_command(CLI::App& app);

}  // namespace tallymere::cli
