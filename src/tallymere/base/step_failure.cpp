/*
 * Builds failure records, decides from the error text alone whether the needed IAM actions belong
 * in them, and merges repeated failures into one slot.
 */
#include "tallymere/base/step_failure.h"

#include <algorithm>

#include "tallymere/base/text.h"

namespace tallymere::base {

bool is_access_denial(std::string_view error_text) {
  // The two error codes must match in case; the phrase is lowered first, so "Not Authorized"
  // counts too.
  return contains(error_text, "AccessDenied") || contains(error_text, "UnauthorizedOperation") ||
         contains(ascii_lower(error_text), "not authorized");
}

StepFailure step_failure(std::string step, std::string error,
                         const std::vector<std::string>& actions) {
  StepFailure failure{std::move(step), std::move(error), {}};
  // Reads failure.error because the parameter has been moved from.
  if (is_access_denial(failure.error)) failure.missing_actions = actions;
  return failure;
}

StepFailure step_failure(std::string step, const std::exception& error,
                         const std::vector<std::string>& actions) {
  return step_failure(std::move(step), std::string(error.what()), actions);
}

void add_step_failure(std::optional<StepFailure>& slot, StepFailure failure) {
  if (!slot) {
    slot = std::move(failure);
    return;
  }
  // The slot is searched before each append, so repeats within one failure are dropped too.
  for (auto& action : failure.missing_actions)
    if (std::find(slot->missing_actions.begin(), slot->missing_actions.end(), action) ==
        slot->missing_actions.end())
      slot->missing_actions.push_back(std::move(action));
}

}  // namespace tallymere::base
