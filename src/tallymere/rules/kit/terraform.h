// Terraform texts of proposals.
#pragma once

#include <string>
#include <string_view>

namespace tallymere::rules {

// A "removed" block that destroys one resource Terraform manages, as one multi-line element
// of text_lines: its address is `resource_type`.`name` with the name made a valid label
// (tf_label). Values in `name` must already be sanitised.
std::string terraform_removed(std::string_view resource_type, std::string_view name);

}  // namespace tallymere::rules
