// De-duplication of native recommendations: joins the rule findings and the findings made
// from AWS's own recommendations into one list that names every resource once.
#pragma once

#include <string>

#include "tallymere/core/schemas.h"

namespace tallymere::ingestion {

// Rank of a confidence when two sides meet: LOW 0, MEDIUM 1, HIGH 2; any other text 0.
int _confidence_rank(const core::Confidence& confidence);

// The resource key of a finding: account, region and resource identifier joined by ":",
// compared as exact text.
std::string _finding_key(const core::Finding& f);

// The finding that stands for a resource found on both sides: the rule finding's analysis,
// tags, priority and remediation, the higher confidence, AWS's amount when it is neither
// absent nor 0, and the native recommendation in the evidence. Changes neither finding.
core::FindingPtr _merge_pair(const core::Finding& tallymere_f, const core::Finding& native_f);

// One finding per resource on each side (the largest estimated waste, the first on a tie),
// a merged finding in place of each resource found on both sides; own findings first in
// order of their resources' first appearance, then the native-only ones. A resource is its
// resource key and the AWS service its type names (the text before the type's first ":"):
// findings of two services never merge, whatever their names. The returned own and
// native findings are the given objects, with evidence "source" set where none was
// ("tallymere", "aws-native"); merged findings carry "merged". Throws TypeError for a
// finding whose evidence is not a map.
core::FindingList deduplicate(const core::FindingList& tallymere_findings,
                              const core::FindingList& native_findings);

}  // namespace tallymere::ingestion
