/*
 * Flattens the pages and reservations of DescribeInstances into one array of copied instance
 * records; the state filter is sent with the request, so no state is looked at here, and a page or
 * reservation without its list adds nothing.
 */
#include "tallymere/rules/kit/instances.h"

#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

Json running_instances(providers::aws::AwsClient& ec2) {
  const Json running = {{"Name", "instance-state-name"}, {"Values", Json::array({"running"})}};
  const Json params = {{"Filters", Json::array({running})}};
  Json instances = Json::array();
  for (const Json& page : ec2.get_paginator("describe_instances").paginate(params))
    for (const Json& reservation : list_or_empty(page, "Reservations"))
      for (const Json& instance : list_or_empty(reservation, "Instances"))
        instances.push_back(instance);
  return instances;
}

}  // namespace tallymere::rules
