/*
 * Works out where a request for a service goes and which region it is signed for. resolve_endpoint
 * checks the region first, then replaces it with the home region for services that have a single
 * endpoint, and only then looks for a configured URL; without one it builds an AWS host name. The
 * bucket functions at the end decide whether a bucket name can go into that host name, and turn a
 * location constraint into a region. Nothing is cached, so environment variables are read again on
 * each call.
 */
#include "tallymere/providers/aws/wire/endpoints.h"

#include <algorithm>

#include "tallymere/base/errors.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/environment.h"
#include "tallymere/providers/aws/wire/transport.h"

namespace tallymere::providers::aws::wire {
namespace {

enum class Partition { aws, china, us_gov };

Partition partition_of(std::string_view region) {
  if (region.starts_with("cn-")) return Partition::china;
  if (region.starts_with("us-gov-")) return Partition::us_gov;
  // Any other prefix lands here, so a region name not seen before still resolves, under
  // amazonaws.com.
  return Partition::aws;
}

// Services with one endpoint per partition, in the region that hosts it.
std::optional<std::string> home_region(std::string_view endpoint_prefix, Partition partition) {
  if (endpoint_prefix != "organizations" && endpoint_prefix != "ce" &&
      endpoint_prefix != "cost-optimization-hub" && endpoint_prefix != "iam")
    return std::nullopt;
  // For example "ce" asked for in cn-north-1 goes to cn-northwest-1, while "iam" in cn-northwest-1
  // goes to cn-north-1.
  switch (partition) {
    case Partition::china:
      return std::string(endpoint_prefix == "iam" ? "cn-north-1" : "cn-northwest-1");
    case Partition::us_gov:
      return std::string("us-gov-west-1");
    case Partition::aws:
      break;
  }
  return std::string("us-east-1");
}

// A region becomes part of a host name: it must be one DNS label.
void check_region(const std::string& region) {
  // aws_host puts the region between two dots, so a "." or "/" inside it would change the host
  // that is addressed. The empty test comes first because front() and back() need at least one
  // character.
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-';
  for (char c : region)
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok)
    throw AwsError("InvalidRegionError", "",
                   "Provided region_name '" + region + "' doesn't match a supported format.", "");
}

ResolvedEndpoint parse_endpoint_url(const std::string& url, const std::string& region) {
  UrlParts parts = parse_url(url);
  if (!parts.query.empty())
    throw ValueError("Invalid endpoint URL '" + url + "': no query allowed");
  ResolvedEndpoint out;
  out.custom = true;
  out.signing_region = region;
  out.scheme = parts.scheme;
  out.host = parts.host;
  // Trailing slashes are stripped so that a request path, which starts with "/", can be appended
  // directly: "/aws/" becomes "/aws", and "/" becomes "".
  out.base_path = parts.path;
  while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
  return out;
}

std::optional<std::string> configured_endpoint_url(const ServiceEndpointInfo& service,
                                                   const ClientConfig& config) {
  // Tested before the ignore flag, so the flag switches off the environment's URLs but not one set
  // on the client.
  if (config.endpoint_url) return config.endpoint_url;
  if (env_flag("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) return std::nullopt;
  if (auto own = env_value("AWS_ENDPOINT_URL_" + endpoint_env_suffix(service.service_id)))
    return own;
  return env_value("AWS_ENDPOINT_URL");
}

std::string aws_host(const ServiceEndpointInfo& service, const std::string& region,
                     const ClientConfig& config) {
  const std::string& prefix = service.endpoint_prefix;
  Partition partition = partition_of(region);
  // This form has no region in the host name; the signing region is still us-east-1.
  if (prefix == "s3" && region == "us-east-1" && !config.s3_us_east_1_regional)
    return "s3.amazonaws.com";
  // IAM hosts carry no region in these two partitions. In China the general form below applies,
  // giving iam.cn-north-1.amazonaws.com.cn.
  if (prefix == "iam" && partition == Partition::aws) return "iam.amazonaws.com";
  if (prefix == "iam" && partition == Partition::us_gov) return "iam.us-gov.amazonaws.com";
  return prefix + "." + region + "." + partition_dns_suffix(region);
}

}  // namespace

std::string ResolvedEndpoint::url() const { return scheme + "://" + host + base_path; }

std::string endpoint_env_suffix(std::string_view service_id) {
  std::string out = base::ascii_upper(service_id);
  for (char& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

std::string partition_dns_suffix(std::string_view region) {
  return partition_of(region) == Partition::china ? "amazonaws.com.cn" : "amazonaws.com";
}

ResolvedEndpoint resolve_endpoint(const ServiceEndpointInfo& service, const std::string& region,
                                  const ClientConfig& config) {
  // Checked even when a configured URL replaces the host, because the region is also what the
  // request is signed for.
  check_region(region);
  // A service with one endpoint signs for its home region, also behind a configured URL.
  std::string endpoint_region =
      home_region(service.endpoint_prefix, partition_of(region)).value_or(region);
  if (auto url = configured_endpoint_url(service, config))
    return parse_endpoint_url(*url, endpoint_region);
  ResolvedEndpoint out;
  out.host = aws_host(service, endpoint_region, config);
  out.signing_region = endpoint_region;
  return out;
}

bool is_bucket_name(std::string_view name) {
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The size test must stay ahead of front() and back(), which are undefined on an empty view.
  if (name.size() < 3 || name.size() > 63 || !plain(name.front()) || !plain(name.back()))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return plain(c) || c == '.' || c == '-'; });
}

bool s3_virtual_host(std::string_view bucket, const ResolvedEndpoint& endpoint,
                     const std::optional<std::string>& addressing_style) {
  if (addressing_style == "path") return false;
  if (addressing_style == "virtual") return true;
  // Reached for an unset style and for any text other than "path" and "virtual", such as "auto".
  // The length test also keeps the front() and back() calls below from an empty name.
  if (endpoint.custom || bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string normalize_bucket_region(const Json& location_constraint) {
  if (!location_constraint.is_string()) return "us-east-1";
  std::string region = location_constraint.get<std::string>();
  if (region.empty()) return "us-east-1";
  if (region == "EU") return "eu-west-1";
  return region;
}

}  // namespace tallymere::providers::aws::wire
