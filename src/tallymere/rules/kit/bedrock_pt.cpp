/*
 * Lists provisioned throughputs, turns a raw summary into a plain struct with its fallbacks filled
 * in, and fetches a resource's tags. Listing and reading are separate steps: the listing returns
 * the summaries as the service sent them, and a caller can pass each one to the reader. The client
 * these calls need can come from a helper that logs and returns null when it cannot be made.
 */
#include "tallymere/rules/kit/bedrock_pt.h"

#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {
namespace {

constexpr int kPageSize = 100;

// A model-unit count: an integer as given, a real cut toward zero; 0 when absent or null.
std::int64_t units(const Json& summary, std::string_view key) {
  const auto value = number_field(summary, key);
  if (!value) return 0;
  // Integers skip the trip through double, which is exact only up to 2^53; a real such as 2.9
  // becomes 2.
  return value->is_number_integer() ? value->get<std::int64_t>()
                                    : static_cast<std::int64_t>(value->get<double>());
}

}  // namespace

ProvisionedThroughput read_provisioned_throughput(const Json& summary) {
  if (!summary.is_object()) throw TypeError("a provisioned-throughput summary is not a map");
  ProvisionedThroughput pt;
  pt.arn = text_or(summary, "provisionedModelArn", "");
  pt.id = providers::aws::strip_arn(pt.arn);
  pt.model_arn = text_or(summary, "modelArn", "");
  if (pt.model_arn.empty()) pt.model_arn = text_or(summary, "foundationModelArn", "");
  pt.model_id = providers::aws::strip_arn(pt.model_arn);
  // Tests the stripped id and not the ARN, so an ARN that ends in a slash also falls back to
  // modelId.
  if (pt.model_id.empty()) pt.model_id = text_or(summary, "modelId", "");
  pt.status = text_or(summary, "status", "unknown");
  pt.commitment = text_or(summary, "commitmentDuration", "NoCommitment");
  pt.model_units = units(summary, "modelUnits");
  if (pt.model_units == 0) pt.model_units = units(summary, "desiredModelUnits");
  return pt;
}

Json list_provisioned_throughputs(providers::aws::AwsClient& bedrock) {
  Json summaries = Json::array();
  Json params = {{"maxResults", kPageSize}};
  providers::aws::PageTokens sent("list_provisioned_model_throughputs");
  while (true) {
    const Json page = bedrock.call("list_provisioned_model_throughputs", params);
    for (const Json& summary : list_or_empty(page, "provisionedModelSummaries"))
      summaries.push_back(summary);
    const std::string next = text_or(page, "nextToken", "");
    if (next.empty()) return summaries;
    // Throws on a repeated token before the next request, so a circling service cannot keep the
    // loop running.
    sent.send(next);
    params["nextToken"] = next;
  }
}

Json bedrock_tags(providers::aws::AwsClient& bedrock, const std::string& arn) {
  const Json answer = bedrock.call("list_tags_for_resource", {{"resourceARN", arn}});
  // A repeated key keeps its last value, and a resource without tags gives an empty map.
  return tags_from_list(list_or_empty(answer, "tags"));
}

std::shared_ptr<providers::aws::AwsClient> bedrock_client_or_none(
    providers::aws::SafeSession& session, const std::string& region, const base::Logger& logger,
    std::string_view rule_id, std::string_view note) {
  try {
    return session.client("bedrock", region);
  } catch (const Error& e) {
    logger.warning("%s: Bedrock client not available in %s (%s)%s", rule_id, region, e.kind(),
                   note);
    return nullptr;
  }
}

}  // namespace tallymere::rules
