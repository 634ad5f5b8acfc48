/*
 * Turns errors of scan steps into a list of failures and prints that list one line each. run()
 * catches whatever a step throws, add() takes failures that clients return, and both end in the
 * same vector behind a mutex. failed_step_line() formats an entry for the console's markup.
 */
#include "tallymere/scan/failed_steps.h"

#include "tallymere/base/log.h"
#include "tallymere/base/text.h"

namespace tallymere::scan {
namespace {

// Under the name `tallymere scan` has always logged its steps with.
const base::Logger logger("tallymere.cli.steps");

std::string one_line(const std::string& text) {
  // Trimming comes first so a final line break leaves no trailing space, and "\r\n" goes before
  // the single characters so it becomes one space, not two.
  std::string line = base::replace_all(base::trim(text), "\r\n", " ");
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

}  // namespace

bool FailedSteps::run(const std::string& step, const std::vector<std::string>& actions,
                      const std::function<void()>& body) {
  try {
    // The mutex is not held here, so a body may itself call add(); locking around it would
    // deadlock.
    body();
    return true;
  } catch (const std::exception& e) {
    logger.debug("%s failed: %s", step, e.what());
    add(base::step_failure(step, e, actions));
  } catch (...) {
    logger.debug("%s failed: %s", step, base::current_exception_text());
    add(base::step_failure(step, base::current_exception_text(), actions));
  }
  return false;
}

void FailedSteps::add(std::optional<base::StepFailure> failure) {
  if (!failure) return;
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(*failure));
}

std::vector<base::StepFailure> FailedSteps::failures() const {
  // Returns a copy made under the lock, so the caller can walk it while other steps still add.
  std::lock_guard lock(mutex_);
  return failures_;
}

std::string failed_step_line(const base::StepFailure& failure) {
  std::string line = "[warning]" + base::escape_markup(one_line(failure.step)) +
                     " failed:[/warning] " + base::escape_markup(one_line(failure.error));
  if (!failure.missing_actions.empty())
    line += " (missing IAM permissions: " +
            base::escape_markup(base::join(failure.missing_actions, ", ")) + ")";
  return line;
}

void print_failed_steps(base::Console& console, const std::vector<base::StepFailure>& failures) {
  for (const auto& failure : failures) console.print(failed_step_line(failure));
}

}  // namespace tallymere::scan
