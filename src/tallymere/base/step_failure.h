// A step the user asked for after the scan (the findings store, the S3 archive, CUR
// enrichment, ingestion of AWS recommendations, drift) that failed wholly or in part.
//
// A client whose step fails open keeps its documented answer (an empty map, the findings so
// far) and also hands a StepFailure to the host, as read_metric hands back its error beside
// the datapoints; a step that throws is caught by the host, which makes the StepFailure
// itself. The host names every failed step on standard error and ends with the partial
// status.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallymere::base {

struct StepFailure {
  std::string step;   // what the user asked for, as the user knows it: "Findings store"
  std::string error;  // the error text
  // For an access denial: the IAM actions the step needs. Empty for any other error.
  std::vector<std::string> missing_actions;

  bool operator==(const StepFailure&) const = default;
};

// True when an error text is AWS refusing access ("AccessDenied", "UnauthorizedOperation",
// "... is not authorized to perform ...").
bool is_access_denial(std::string_view error_text);

// The failure of `step` with this error text; `actions` (the IAM actions the step needs) are
// kept only when the text is an access denial.
StepFailure step_failure(std::string step, std::string error,
                         const std::vector<std::string>& actions = {});
StepFailure step_failure(std::string step, const std::exception& error,
                         const std::vector<std::string>& actions = {});

// Records a failure of a step that can fail several times (a read per region, per page):
// the first failure is kept as it is, and each later one adds the IAM actions it lacks, so
// the step is named once with everything it needs.
void add_step_failure(std::optional<StepFailure>& slot, StepFailure failure);

}  // namespace tallymere::base
