// HTTP requests and responses as the wire layer builds, signs, sends and parses them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallymere/base/text.h"

namespace tallymere::providers::aws::wire {

// Header names keep the case they were added with; lookups ignore case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string scheme = "https";
  std::string host;        // "ec2.us-east-1.amazonaws.com" or "127.0.0.1:4566"
  std::string path = "/";  // already percent-encoded, as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values, in order
  Headers headers;
  std::string body;

  std::string url() const;  // scheme://host/path?query (query percent-encoded)
  const std::string* header(std::string_view name) const;
  void set_header(std::string name, std::string value);  // replaces one of the same name
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// RFC 3986 percent-encoding: unreserved characters stay; `keep_slash` keeps "/" too.
inline std::string uri_encode(std::string_view text, bool keep_slash = false) {
  return base::percent_encode(text, keep_slash);
}

}  // namespace tallymere::providers::aws::wire
