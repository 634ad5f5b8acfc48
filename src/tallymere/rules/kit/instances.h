// The running EC2 instances of a region, as the rules about running instances list them.
#pragma once

#include "tallymere/base/json.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules {

// Every running instance of the client's region, in listing order (page, reservation,
// instance): DescribeInstances through its paginator with the one filter
// instance-state-name = running, so the service leaves out every other state. A failed
// page leaves as an AwsError; "Reservations" or "Instances" that is no list, a TypeError.
Json running_instances(providers::aws::AwsClient& ec2);

}  // namespace tallymere::rules
