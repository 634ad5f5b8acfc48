/*
 * Builds the text and fields of an AwsError. A non-empty code yields the full sentence with code
 * and operation; an empty one leaves the message alone as the text.
 */
#include "tallymere/base/errors.h"

namespace tallymere {
namespace {

std::string aws_error_text(const std::string& code, const std::string& message,
                           const std::string& operation) {
  if (code.empty()) return message;
  return "An error occurred (" + code + ") when calling the " + operation +
         " operation: " + message;
}

}  // namespace

// The base is initialised first, so the text is built from the arguments before the moves empty
// them.
AwsError::AwsError(std::string kind, std::string code, std::string message, std::string operation,
                   int http_status, Json response)
    : Error(aws_error_text(code, message, operation)),
      kind_(std::move(kind)),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      http_status_(http_status),
      response_(response.is_null() ? Json::object() : std::move(response)) {}

}  // namespace tallymere
