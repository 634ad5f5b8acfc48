/*
 * Builds the block as text around the two parts of the address. The closing brace has no line feed
 * after it, as the caller's text_lines ends the element.
 */
#include "tallymere/rules/kit/terraform.h"

#include "tallymere/remediation/sanitize.h"

namespace tallymere::rules {

std::string terraform_removed(std::string_view resource_type, std::string_view name) {
  return "removed {\n"
         "  from = " +
         std::string(resource_type) + "." + remediation::tf_label(name) +
         "\n"
         "\n"
         "  lifecycle {\n"
         "    destroy = true\n"
         "  }\n"
         "}";
}

}  // namespace tallymere::rules
