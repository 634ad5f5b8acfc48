// Rollback steps that name a command, for proposals that are advice only.
#pragma once

#include <string>

#include "tallymere/core/schemas.h"
#include "tallymere/remediation/sanitize.h"

namespace tallymere::rules {

// `step` when no value put into its command was altered by sanitising (see CommandArgs); else
// the finding's advisory comment as one line, so the operator is never handed a command that
// could act on another resource.
std::string rollback_command_step(const remediation::CommandArgs& args,
                                  const core::Finding& finding, std::string step);

}  // namespace tallymere::rules
