// The failed steps after a scan's rules: each step the user asked for (the findings store, the
// S3 archive, CUR enrichment, ingestion of AWS recommendations, drift) runs through this
// recorder, which keeps the scan going when a step fails; the command names every failed step
// at the end: one line each, with the IAM actions for an access denial.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/console.h"
#include "tallymere/base/step_failure.h"

namespace tallymere::scan {

class FailedSteps {
 public:
  // Runs one step. An error it throws is recorded (with `actions` when it is an access
  // denial) and not passed on, so the scan goes on to write its output; print_failed_steps
  // names it once at the end (the log has it at debug level only, when it happened). True
  // when the step finished.
  bool run(const std::string& step, const std::vector<std::string>& actions,
           const std::function<void()>& body);

  // Records a failure that a client handed back (a step that failed open); nullopt records
  // nothing.
  void add(std::optional<base::StepFailure> failure);

  // The failures recorded so far, in the order they happened.
  std::vector<base::StepFailure> failures() const;

 private:
  mutable std::mutex mutex_;
  std::vector<base::StepFailure> failures_;
};

// "[warning]<step> failed:[/warning] <error>", then " (missing IAM permissions: a, b)" for a
// denial; values escaped, line breaks of the error folded, so it is one line.
std::string failed_step_line(const base::StepFailure& failure);

// Prints failed_step_line of each failure, in the order they were recorded.
void print_failed_steps(base::Console& console, const std::vector<base::StepFailure>& failures);

}  // namespace tallymere::scan
