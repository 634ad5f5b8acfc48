// Shape-driven form codec of the query and ec2 protocols: API values to the flat
// "Name.member.1.Key=value" pairs of a request body.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::providers::aws::wire {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

enum class QueryDialect { Query, Ec2 };

// Appends the pairs of a structure value, members in the caller's order.
void write_query_structure(const Json& value, const Shape& shape, const std::string& prefix,
                           QueryDialect dialect, FormPairs& out);

// The text of a scalar as the form, query string or header carries it: booleans "true" /
// "false", reals in shortest round-trip form, timestamps in `timestamp_format`.
std::string scalar_text(const Json& value, const MemberRef& ref, std::string_view timestamp_format);

// "application/x-www-form-urlencoded" text of the pairs.
std::string form_encode(const FormPairs& pairs);

}  // namespace tallymere::providers::aws::wire
