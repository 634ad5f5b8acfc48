// Ranking of a scan's finished findings: a priority score and P1-P4 label for each, and
// whether the tenant's previous stored scan already found it (drift).
#pragma once

#include <string>
#include <unordered_set>

#include "tallymere/core/schemas.h"
#include "tallymere/store/database.h"

namespace tallymere::output {

// How soon to act on a finding, 0.0 to 100.0 to one place: 100 x W x C x B.
// W weighs the monthly waste, min(1, log10(1 + waste) / 3), so $999 or more weighs fully and
// an absent, non-finite or non-positive amount weighs 0. C weighs the confidence (HIGH 1.0,
// MEDIUM 0.6, any other text 0.15) and B the impact scope (LOW 1.0, MEDIUM 0.75, any other
// text 0.5). Neither the remediation effort nor the customer discount enters.
double priority_score(const core::Finding& finding);

// The label of a (rounded) score: "P1" from 60, "P2" from 40, "P3" from 20, else "P4".
std::string priority_label(double score);

// Sets priority_score and priority_label of every finding, replacing any it carried.
void assign_priority(const core::FindingList& findings);

// The finding hashes of the tenant's newest scan in the store (every finding of it, no row
// limit); empty when the tenant has no stored scan. Errors of the store reach the caller.
std::unordered_set<std::string> previous_scan_hashes(store::FindingsStore& store,
                                                     const std::string& tenant_id);

// Sets drift_status of every finding: RECURRING when its finding_hash is among
// `previous_hashes` (the findings of the tenant's newest stored scan), NEW otherwise.
void mark_drift(const core::FindingList& findings,
                const std::unordered_set<std::string>& previous_hashes);

}  // namespace tallymere::output
