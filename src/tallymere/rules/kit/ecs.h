// ECS services as the Fargate rules walk them: every cluster's services described ten at a
// time, whether a service runs on Fargate, and a service's tags.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "tallymere/base/json.h"
#include "tallymere/base/log.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules {

struct RegionScan;

// The most service ARNs one DescribeServices call takes.
inline constexpr std::size_t ECS_DESCRIBE_BATCH_SIZE = 10;

// Calls `visit(cluster_name, services)` for every batch of described services of
// every cluster of the region, in listing order: every page of ListClusters, for each cluster
// every page of ListServices, then one DescribeServices per ten ARNs ("services" of its answer;
// the cluster name is the ARN's last path segment). A cluster without services costs no
// description. A failed DescribeServices passes over the services of its batch, each with the
// skip warning, and the walk goes on; a failed listing leaves.
void for_each_described_services(
    const RegionScan& scan, const base::Logger& logger, providers::aws::AwsClient& ecs,
    const std::function<void(const std::string& cluster_name, const Json& services)>& visit);

// True when the service record runs on Fargate: its "launchType" is exactly "FARGATE", or a
// "capacityProvider" of its "capacityProviderStrategy", in upper case, starts with "FARGATE".
bool is_fargate_service(const Json& service);

// The tags of an ECS service from ListTagsForResource ("key"/"value"; either part missing
// reads as empty text); no call and no tags for an empty ARN. A failed call leaves.
Json ecs_service_tags(providers::aws::AwsClient& ecs, const std::string& service_arn);

}  // namespace tallymere::rules
