// Shape-driven JSON codec of the json and rest-json protocols, in both directions: API
// values (member names, ISO-8601 timestamps, decoded blobs) to wire JSON and back.
#pragma once

#include <string_view>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::providers::aws::wire {

// Wire JSON of an API value (request bodies; response bodies of a server). Timestamps
// without a format of their own use `timestamp_format` ("unixTimestamp" for the JSON
// protocols); blobs are base64 text. Members the shape lacks are left out.
Json write_json(const Json& value, const MemberRef& ref,
                std::string_view timestamp_format = "unixTimestamp");
Json write_json_structure(const Json& value, const Shape& shape,
                          std::string_view timestamp_format = "unixTimestamp");

// The API value of wire JSON (response bodies; request bodies of a server): members the
// shape lacks and nulls are dropped, integers and reals follow the shape, timestamps become
// ISO-8601 text. Throws WireFormatError when the wire value does not fit the shape.
Json read_json(const Json& wire, const MemberRef& ref);
Json read_json_structure(const Json& wire, const Shape& shape);

}  // namespace tallymere::providers::aws::wire
