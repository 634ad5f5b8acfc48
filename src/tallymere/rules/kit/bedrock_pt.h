// Bedrock provisioned throughput as the rules that judge it read it, and the region guard that
// keeps a Bedrock rule quiet where Bedrock is not offered without hiding a refused listing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"
#include "tallymere/base/log.h"
#include "tallymere/providers/aws/model_lineup.h"

namespace tallymere::providers::aws {
class AwsClient;
class SafeSession;
}  // namespace tallymere::providers::aws

namespace tallymere::rules {

// The tag keys that name who owns a Bedrock resource; a key counts whatever its value.
inline constexpr std::array<std::string_view, 6> BEDROCK_OWNER_KEYS{
    "Owner", "owner", "Team", "team", "CostCentre", "cost-centre"};

// One entry of a ListProvisionedModelThroughputs answer.
struct ProvisionedThroughput {
  std::string arn;               // "provisionedModelArn"; empty when absent
  std::string id;                // the ARN's last path segment; empty for an empty ARN
  std::string model_arn;         // "modelArn", else "foundationModelArn"; empty when neither
  std::string model_id;          // the model ARN's last path segment, else "modelId", else empty
  std::string status;            // "status"; "unknown" when absent
  std::string commitment;        // "commitmentDuration"; "NoCommitment" when absent
  std::int64_t model_units = 0;  // "modelUnits", else "desiredModelUnits" when that is 0 or
                                 // absent; 0 when both are
  bool operator==(const ProvisionedThroughput&) const = default;
};

// Reads one summary. A summary that is no map, or a field of the wrong kind, is a TypeError.
ProvisionedThroughput read_provisioned_throughput(const Json& summary);

// Every provisioned-throughput summary of the client's region, in listing order: requests of
// "maxResults" 100, each after the first with the previous answer's "nextToken", until an
// answer carries none or an empty one. A failed request leaves as its AwsError; a token
// handed back twice as one of kind "PaginationError".
Json list_provisioned_throughputs(providers::aws::AwsClient& bedrock);

// The tags of a Bedrock resource from ListTagsForResource ("key"/"value" entries). A failed
// call leaves as its AwsError, an entry without its key or value as a LookupError.
Json bedrock_tags(providers::aws::AwsClient& bedrock, const std::string& arn);

// The Bedrock client of a scanned region, or nullptr when it cannot be made: then the warning
// "<rule>: Bedrock client not available in <region> (<error kind>)" followed by `note` is
// logged and the rule reports nothing there.
std::shared_ptr<providers::aws::AwsClient> bedrock_client_or_none(
    providers::aws::SafeSession& session, const std::string& region, const base::Logger& logger,
    std::string_view rule_id, std::string_view note = "");

// Runs one Bedrock listing of a region. When it fails with an error that says Bedrock is not
// offered there (is_bedrock_unavailable_error: an endpoint whose host does not resolve, an
// unknown service, a region that is not supported), the debug line "<rule>: Skipping
// <region>: Bedrock unavailable" is logged and the result is nullopt. Every other error
// (access denied, throttling, a connection that failed) leaves, so the scan records the
// rule's failure.
template <typename List>
auto unless_bedrock_unavailable(const base::Logger& logger, std::string_view rule_id,
                                std::string_view region, List&& list)
    -> std::optional<decltype(list())> {
  try {
    return list();
  } catch (const AwsError& e) {
    if (!providers::aws::is_bedrock_unavailable_error(e)) throw;
    logger.debug("%s: Skipping %s: Bedrock unavailable", rule_id, region);
    return std::nullopt;
  }
}

}  // namespace tallymere::rules
