// The failed steps of a command after its scan: each step the user asked for (the findings
// store, the S3 archive, CUR enrichment, ingestion of AWS recommendations, drift) runs
// through this reporter, which keeps the command going when a step fails, and names every
// failed step at the end: one line each, with the IAM actions for an access denial.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/console.h"
#include "tallymere/base/step_failure.h"

namespace tallymere::cli {

class FailedSteps {
 public:
  // Runs one step. An error it throws is recorded (with `actions` when it is an access
  // denial) and not passed on, so the command goes on to write its output; print() names it
  // once at the end (the log has it at debug level only, when it happened). True when the
  // step finished.
  bool run(const std::string& step, const std::vector<std::string>& actions,
           const std::function<void()>& body);

  // Records a failure that a client handed back (a step that failed open); nullopt records
  // nothing.
  void add(std::optional<base::StepFailure> failure);

  bool any() const;
  std::vector<base::StepFailure> failures() const;

  // Prints failed_step_line of each failure, in the order they were recorded.
  void print(base::Console& console) const;

 private:
  mutable std::mutex mutex_;
  std::vector<base::StepFailure> failures_;
};

// "[warning]<step> failed:[/warning] <error>", then " (missing IAM permissions: a, b)" for a
// denial; values escaped, line breaks of the error folded, so it is one line.
std::string failed_step_line(const base::StepFailure& failure);

}  // namespace tallymere::cli
