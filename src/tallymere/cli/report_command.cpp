// `tallymere report`: the documents people read, rendered from a scan saved as JSON: the
// executive report as PDF and as HTML, the one-page summary PDF and the HTML report.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/files.h"
#include "tallymere/base/text.h"
#include "tallymere/cli/commands.h"
#include "tallymere/cli/narrative_command.h"
#include "tallymere/cli/scan_command.h"
#include "tallymere/output/board_pdf.h"
#include "tallymere/output/html_document.h"
#include "tallymere/output/summary_sheet.h"

namespace tallymere::cli {
namespace {

// An absent path means that document was not asked for. The same four fields decide what is
// checked, rendered and written.
struct ReportSettings {
  std::string scan_file;
  std::optional<std::string> pdf;
  std::optional<std::string> summary_pdf;
  std::optional<std::string> html;
  std::optional<std::string> executive_html;
  bool ai_narrative = false;
};

// The documents asked for, as (option, file).
std::vector<std::pair<std::string, std::string>> requested(const ReportSettings& settings) {
  std::vector<std::pair<std::string, std::string>> documents;
  if (settings.pdf) documents.emplace_back("--pdf", *settings.pdf);
  if (settings.summary_pdf) documents.emplace_back("--summary-pdf", *settings.summary_pdf);
  if (settings.html) documents.emplace_back("--html", *settings.html);
  if (settings.executive_html) documents.emplace_back("--executive-html", *settings.executive_html);
  return documents;
}

// Runs before the scan is read or a model is asked, so a bad destination costs no work. The
// exceptions of check_output_path are ValueErrors too, and run_report turns them into the usage
// status.
void check_documents(const std::vector<std::pair<std::string, std::string>>& documents) {
  if (documents.empty())
    throw ValueError(
        "Name at least one document to write: --pdf, --summary-pdf, --html or "
        "--executive-html");
  std::set<std::string> paths;
  for (const auto& [option, path] : documents) {
    check_output_path(path);
    // insert reports false for a path already seen. With "--pdf r.pdf --summary-pdf r.pdf" the
    // second insert fails, and the message names --summary-pdf as the clashing option.
    if (!paths.insert(path).second)
      throw ValueError(option + " names " + path + ", which another document is written to");
  }
}

int run_report(const ReportSettings& settings) {
  const auto documents = requested(settings);
  // Two of the four documents carry the narrative. When neither is asked for, no narrative is
  // built, and --ai-narrative needs no key and sends nothing.
  const bool executive = settings.pdf || settings.executive_html;
  std::optional<ModelNarrativeRequest> model;
  try {
    check_documents(documents);
    // Only the executive report shows a narrative a model may write.
    if (settings.ai_narrative && executive)
      model = model_request_from_env(output::DEFAULT_MODEL, output::DEFAULT_TIMEOUT_SECONDS);
  } catch (const ValueError& e) {
    report_error(e.what());
    return kExitUsage;
  }
  try {
    // From here on errors give status 1, even a ValueError about the scan file, because the
    // command line itself has already passed.
    const output::ScanEnvelope envelope = read_scan_file(settings.scan_file);
    warn_if_partial(envelope);
    // Without an executive document this default stays in place: its model_failed is false, so the
    // run can end with the success status.
    NarrativeOutcome narrative;
    // The narrative is made once and given to both the PDF and the HTML version, so the two tell
    // the same story and the model is asked at most once.
    if (executive) narrative = executive_narrative(envelope, model);
    // Every document is rendered before any is written: a failure leaves no file behind.
    std::vector<std::pair<std::string, std::string>> rendered;
    if (settings.pdf)
      rendered.emplace_back(
          *settings.pdf, output::board_pdf::generate_executive_pdf(envelope, narrative.narrative));
    if (settings.summary_pdf)
      rendered.emplace_back(*settings.summary_pdf,
                            output::summary_sheet::generate_summary_sheet(envelope));
    if (settings.html)
      rendered.emplace_back(*settings.html, output::HtmlReportGenerator().generate(envelope));
    if (settings.executive_html)
      rendered.emplace_back(*settings.executive_html, output::board_pdf::generate_executive_html(
                                                          envelope, narrative.narrative));
    std::vector<std::string> written;
    // The files are written in the order they were rendered: executive PDF, summary PDF, HTML
    // report, executive HTML.
    for (const auto& [path, content] : rendered) {
      base::write_file_atomically(path, content);
      // Escaped here because the joined list becomes part of a markup string, where brackets in a
      // file name would otherwise be read as styling.
      written.push_back(base::escape_markup(path));
    }
    tell_terminal("[success]Wrote[/success] " + base::join(written, ", "));
    // The documents are on disk in both cases; the partial status says their narrative came from
    // the rules after the model failed.
    return narrative.model_failed ? kExitPartial : kExitOk;
  } catch (const std::exception& e) {
    report_error(e.what());
    return kExitFailed;
  }
}

}  // namespace

void add_report_command(CLI::App& app) {
  // Held by shared pointer because parsing fills the fields after this function has returned; the
  // callback's copy keeps them alive.
  auto settings = std::make_shared<ReportSettings>();
  auto* cmd = app.add_subcommand(
      "report", "Write the PDF and HTML reports of a scan saved with --format json");
  cmd->footer(
      "--ai-narrative has a language model write the executive report's narrative (--pdf, "
      "--executive-html) from the scan's aggregates, with the key of ANTHROPIC_API_KEY; see "
      "`tallymere narrative --help`. Exit status: 0 written, 1 failed (nothing is written), "
      "2 bad usage, 3 the language model failed and the reports carry the rule-based "
      "narrative.");
  cmd->add_option("SCAN_FILE", settings->scan_file, "JSON scan written by tallymere scan")
      ->required();
  cmd->add_option("--pdf", settings->pdf, "Executive report (PDF) to write");
  cmd->add_option("--summary-pdf", settings->summary_pdf, "One-page executive summary (PDF)");
  cmd->add_option("--html", settings->html, "HTML report with every finding");
  cmd->add_option("--executive-html", settings->executive_html, "Executive report as HTML");
  cmd->add_flag("--ai-narrative", settings->ai_narrative,
                "Have a language model write the executive narrative (needs ANTHROPIC_API_KEY)");
  cmd->callback([settings] {
    // The status leaves the callback as an exception, since the callback has no return value;
    // success simply returns.
    if (int status = run_report(*settings); status != kExitOk) throw CommandExit{status};
  });
}

}  // namespace tallymere::cli
