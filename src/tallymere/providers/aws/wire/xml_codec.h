// Shape-driven XML codec of the query, ec2 and rest-xml protocols, in both directions:
// XML elements to API values (response bodies) and API values to XML (request bodies).
#pragma once

#include <pugixml.hpp>
#include <string>

#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/model.h"

namespace tallymere::providers::aws::wire {

// How XML bodies are parsed: as pugixml's default, but an element whose only content is
// white space keeps it as its text (a tag value of blanks is that text, not ""). White space
// between elements is still dropped.
inline constexpr unsigned int XML_PARSE_OPTIONS =
    pugi::parse_default | pugi::parse_ws_pcdata_single;

// The API value of an element: structures from child elements (and attributes), lists of
// wrapped or flattened elements, maps of "entry" elements, scalars from the text.
// Timestamps become ISO-8601 text, blobs their bytes. Throws WireFormatError when a text
// does not fit its shape.
Json read_xml(pugi::xml_node node, const MemberRef& ref);
Json read_xml_structure(pugi::xml_node node, const Shape& shape);

// The datapoints of a GetMetricStatistics result element (`output` its shape), straight into
// points: the same elements read and refused as read_xml_structure would, in the same order,
// without the JSON in between.
MetricDatapoints read_xml_datapoints(pugi::xml_node result, const Shape& output);

// Appends the element `name` holding `value` to `parent` (a flattened list appends one
// element per item). Timestamps default to ISO-8601.
void write_xml(pugi::xml_node parent, const std::string& name, const Json& value,
               const MemberRef& ref);

// A whole document with `value` as its root element `name`, without XML declaration.
std::string xml_document(const std::string& name, const Json& value, const MemberRef& ref);

}  // namespace tallymere::providers::aws::wire
