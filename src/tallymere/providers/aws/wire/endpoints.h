// Where a service's requests go: the AWS endpoint of a service in a region (partition DNS
// suffix, global services, S3's special forms), the endpoint overrides of the environment
// and of the client configuration, and S3 bucket addressing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::providers::aws::wire {

// What endpoint resolution needs to know of a service (from its model).
struct ServiceEndpointInfo {
  std::string client_name;      // "ce"
  std::string service_id;       // "Cost Explorer": names the AWS_ENDPOINT_URL_<SERVICE> variable
  std::string endpoint_prefix;  // "ce"
  std::string signing_name;     // "ce"
};

struct ResolvedEndpoint {
  std::string scheme = "https";
  std::string host;            // host and, when not the scheme's default, port
  std::string base_path;       // path prefix of a custom endpoint URL ("" or "/prefix")
  std::string signing_region;  // the region the request is signed for
  bool custom = false;         // from an override rather than AWS's own naming
  std::string url() const;     // scheme://host[base_path]
};

// The AWS endpoint, or the override: ClientConfig::endpoint_url first, then
// AWS_ENDPOINT_URL_<SERVICE> (service id upper-cased, spaces and hyphens as "_"), then
// AWS_ENDPOINT_URL (both ignored when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true").
// A custom endpoint is signed for the client's region. Organizations, Cost Explorer and
// Cost Optimization Hub have one endpoint per partition: their AWS endpoint and signing
// region do not depend on the region asked for. Throws AwsError "InvalidRegionError" for a
// region that is no host label and ValueError for a malformed endpoint URL.
ResolvedEndpoint resolve_endpoint(const ServiceEndpointInfo& service, const std::string& region,
                                  const ClientConfig& config = {});

// "COST_EXPLORER" for "Cost Explorer".
std::string endpoint_env_suffix(std::string_view service_id);

// "amazonaws.com", or "amazonaws.com.cn" for the China regions.
std::string partition_dns_suffix(std::string_view region);

// True for a bucket name S3 accepts: 3 to 63 of a-z, 0-9, "." and "-", starting and ending
// with a letter or digit.
bool is_bucket_name(std::string_view name);

// Whether an S3 request for this bucket puts the bucket in the host name: "path" never,
// "virtual" always, otherwise (auto) on AWS endpoints when the bucket name is a plain DNS
// label (lower case, digits and hyphens, 3 to 63 characters, no dots: dotted names break
// the certificate match).
bool s3_virtual_host(std::string_view bucket, const ResolvedEndpoint& endpoint,
                     const std::optional<std::string>& addressing_style);

// A bucket's region from GetBucketLocation's LocationConstraint: the legacy "EU" is
// eu-west-1, empty or null is us-east-1.
std::string normalize_bucket_region(const Json& location_constraint);

}  // namespace tallymere::providers::aws::wire
