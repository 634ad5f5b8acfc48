// Checks request parameters against an operation's input shape before anything is sent.
#pragma once

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::providers::aws::wire {

// Throws ValueError "Parameter validation failed:" followed by one line per problem:
// missing required members, unknown members (with the valid names) and values of the
// wrong type, each naming where it is ("Filters[0]", "Tags.Key").
void validate_params(const Json& params, const Shape* input);

}  // namespace tallymere::providers::aws::wire
