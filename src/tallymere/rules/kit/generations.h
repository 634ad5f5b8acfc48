// Instance families and their generations: the family of an EC2 instance type or an RDS
// instance class, how many generations lie between two families, and the same size in a
// newer family.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tallymere/core/confidence.h"

namespace tallymere::rules {

// The family of an EC2 instance type: the text before its dot ("m4.xlarge" -> "m4"); nullopt
// unless the type has exactly one dot ("unknown", "m4", "a.b.c").
std::optional<std::string> instance_family(std::string_view instance_type);

// The family of an RDS instance class: its first two dot-separated parts ("db.m4.large" ->
// "db.m4", also for a class of more parts); nullopt for fewer than three parts ("db.m4").
std::optional<std::string> db_class_family(std::string_view instance_class);

// How many generations `new_family` is ahead of `old_family`, at least 1: the difference of
// the first runs of digits after each family's last dot (m4 -> m6i is 2, db.t2 -> db.t3 is
// 1, i3 -> i3en is raised to 1); 1 when either family has no digits.
int generation_gap(std::string_view old_family, std::string_view new_family);

// The type or class `type` of family `family` in `new_family`, its size carried over
// unchanged: ("m4.2xlarge", "m4", "m6i") -> "m6i.2xlarge", ("db.m4.large", "db.m4", "db.m6i")
// -> "db.m6i.large". Whether that size exists is not asked.
std::string same_size_in(std::string_view type, std::string_view family,
                         std::string_view new_family);

// The confidence signal of a generation gap: "generation_gap", weight 0.6, scored by the
// share of three generations (capped at 1).
core::ConfidenceSignal generation_gap_signal(int gap);

}  // namespace tallymere::rules
