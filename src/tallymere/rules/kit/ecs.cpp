/*
 * Walks the ECS clusters of a region and hands their services, described in batches, to a
 * callback; two helpers then answer questions about one service: does it run on Fargate, and which
 * tags does it carry. All service ARNs of a cluster are gathered before its first batch is
 * described, and the callback runs between the calls. Only a failed description is caught, so a
 * failed listing or an ARN that is not text ends the walk after earlier batches may already have
 * been visited.
 */
#include "tallymere/rules/kit/ecs.h"

#include <algorithm>
#include <vector>

#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {
namespace {

// Every service ARN of the cluster, over all pages.
std::vector<std::string> service_arns(providers::aws::AwsClient& ecs,
                                      const std::string& cluster_arn) {
  std::vector<std::string> arns;
  for (const Json& page : ecs.get_paginator("list_services").paginate({{"cluster", cluster_arn}}))
    for (const Json& arn : list_or_empty(page, "serviceArns")) {
      if (!arn.is_string()) throw TypeError("a service ARN is not a text");
      arns.push_back(arn.get<std::string>());
    }
  return arns;
}

}  // namespace

void for_each_described_services(
    const RegionScan& scan, const base::Logger& logger, providers::aws::AwsClient& ecs,
    const std::function<void(const std::string& cluster_name, const Json& services)>& visit) {
  const std::string rule_id = scan.rule.rule_id();
  for (const Json& page : ecs.get_paginator("list_clusters").paginate()) {
    for (const Json& cluster : list_or_empty(page, "clusterArns")) {
      if (!cluster.is_string()) throw TypeError("a cluster ARN is not a text");
      const std::string cluster_arn = cluster.get<std::string>();
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole ARN becomes the
      // name.
      const std::string cluster_name = cluster_arn.substr(cluster_arn.rfind('/') + 1);
      const std::vector<std::string> arns = service_arns(ecs, cluster_arn);
      // With 23 ARNs the batches start at 0, 10 and 20, and std::min cuts the last one to three.
      for (std::size_t first = 0; first < arns.size(); first += ECS_DESCRIBE_BATCH_SIZE) {
        const std::vector<std::string> batch(
            arns.begin() + first,
            arns.begin() + std::min(arns.size(), first + ECS_DESCRIBE_BATCH_SIZE));
        // Declared outside the try so that visit runs outside it too: an AwsError thrown by the
        // visitor must not be logged as a failed description.
        Json described;
        try {
          described =
              ecs.call("describe_services", {{"cluster", cluster_arn}, {"services", batch}});
        } catch (const AwsError& e) {
          for (const std::string& arn : batch)
            log_skip(logger, rule_id, arn, scan.region, e.what());
          continue;
        }
        visit(cluster_name, list_or_empty(described, "services"));
      }
    }
  }
}

bool is_fargate_service(const Json& service) {
  if (text_or(service, "launchType", "") == "FARGATE") return true;
  for (const Json& strategy : list_or_empty(service, "capacityProviderStrategy"))
    if (base::ascii_upper(text_or(strategy, "capacityProvider", "")).starts_with("FARGATE"))
      return true;
  return false;
}

Json ecs_service_tags(providers::aws::AwsClient& ecs, const std::string& service_arn) {
  if (service_arn.empty()) return Json::object();
  const Json answer = ecs.call("list_tags_for_resource", {{"resourceArn", service_arn}});
  return tags_from_list(list_or_empty(answer, "tags"), MissingTagPart::empty);
}

}  // namespace tallymere::rules
