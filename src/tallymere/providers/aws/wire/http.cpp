/*
 * Assembles the URL of a request and finds or replaces headers, matching their names without
 * regard to ASCII case.
 */
#include "tallymere/providers/aws/wire/http.h"

#include "tallymere/base/text.h"

namespace tallymere::providers::aws::wire {
namespace {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (base::equals_ascii_ignoring_case(key, name)) return &value;
  return nullptr;
}

}  // namespace

std::string HttpRequest::url() const {
  std::string out = scheme + "://" + host + path;
  // The path may already contain a query: "/b?acl" with the parameter a=1 must give "/b?acl&a=1",
  // not a second "?".
  char separator = path.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    out += separator;
    out += uri_encode(name) + "=" + uri_encode(value);
    separator = '&';
  }
  return out;
}

const std::string* HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (base::equals_ascii_ignoring_case(key, name)) {
      // The first match keeps its place and the spelling of its name; only the value changes.
      existing = std::move(value);
      return;
    }
  }
  // Growing the vector can move its elements, so a pointer obtained earlier from header() must not
  // be used after this.
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

}  // namespace tallymere::providers::aws::wire
