// Plain-language explanation of a finding's proposed fix: what the script does to which
// resource, what must hold first, and how wide the impact of acting is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymere/core/schemas.h"

namespace tallymere::output {

// Rule identifier -> kind of change its proposal makes: "delete", "modify", "add_config",
// "tag" or "advisory". A rule without a row counts as "delete".
extern const std::vector<std::pair<std::string, std::string>> RULE_REMEDIATION_TYPE;

// Rule identifier -> what its script does, phrased so the resource identifier follows
// ("delete orphaned EBS volume"). A rule without a row takes "remediate".
extern const std::vector<std::pair<std::string, std::string>> RULE_ACTION;

// The kind of change of a rule's proposal ("delete" for a rule without a row).
std::string remediation_type(std::string_view rule_id);

// One line of plain text (no escaping for any document format); empty when the finding has
// no proposal. Advisory rules, and rules without a row whose proposal has no script, get one
// sentence pointing to manual review; the others get the action, the preconditions when there
// are any, and the blast radius with its reason.
std::string build_remediation_explanation(const core::Finding& finding,
                                          const std::optional<core::Remediation>& remediation);

}  // namespace tallymere::output
