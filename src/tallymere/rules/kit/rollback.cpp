/*
 * Picks the command or the advice by what args has recorded, so the command's values must have
 * gone through args before the call.
 */
#include "tallymere/rules/kit/rollback.h"

namespace tallymere::rules {

std::string rollback_command_step(const remediation::CommandArgs& args,
                                  const core::Finding& finding, std::string step) {
  if (!args.altered()) return step;
  std::string advice = remediation::advisory_comment(finding);
  advice.pop_back();  // the comment's closing line feed
  return advice;
}

}  // namespace tallymere::rules
