/*
 * Reads RDS instances and their tags through a given client, and builds the command that changes
 * an instance's class. Reads do not catch failures, so a caller gets a complete answer or an
 * exception.
 */
#include "tallymere/rules/kit/databases.h"

#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::rules {

Json db_instances(providers::aws::AwsClient& rds) {
  Json instances = Json::array();
  // Instances are gathered across all pages before returning; a failure on a later page discards
  // those already collected.
  for (const Json& page : rds.get_paginator("describe_db_instances").paginate())
    for (const Json& instance : list_or_empty(page, "DBInstances")) instances.push_back(instance);
  return instances;
}

Json db_instance_tags(providers::aws::AwsClient& rds, const Json& db_instance,
                      MissingTagPart missing) {
  const Json answer = rds.call("list_tags_for_resource",
                               {{"ResourceName", required_text(db_instance, "DBInstanceArn")}});
  return tags_from_list(list_or_empty(answer, "TagList"), missing);
}

bool multi_az(const Json& db_instance) {
  const Json& flag = field(db_instance, "MultiAZ");
  // Absent and explicit null both count as single-AZ; a string such as "yes" is an error, not
  // true.
  if (flag.is_null()) return false;
  if (!flag.is_boolean()) throw TypeError("field \"MultiAZ\" is not a boolean");
  return flag.get<bool>();
}

std::string db_class_change_command(remediation::CommandArgs& args, std::string_view db_id,
                                    std::string_view instance_class, std::string_view region) {
  // Sanitising may change a value; the caller can ask args.altered() afterwards.
  return "aws rds modify-db-instance --db-instance-identifier " + args.quoted(db_id) +
         " --db-instance-class " + args.quoted(instance_class) +
         " --no-apply-immediately --region " + args.quoted(region);
}

}  // namespace tallymere::rules
