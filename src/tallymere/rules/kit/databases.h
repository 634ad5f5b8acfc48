// The RDS DB instances of a region and their tags, as the rules about DB instances read them.
#pragma once

#include <string>
#include <string_view>

#include "tallymere/base/json.h"
#include "tallymere/rules/kit/basics.h"

namespace tallymere::providers::aws {
class AwsClient;
}
namespace tallymere::remediation {
class CommandArgs;
}

namespace tallymere::rules {

// Every DB instance of the client's region, in listing order: DescribeDBInstances through its
// paginator without filters, so every engine and status is listed (stopped instances, read
// replicas and the members of Aurora clusters included). A failed page leaves as an
// AwsError; "DBInstances" that is no list, a TypeError.
Json db_instances(providers::aws::AwsClient& rds);

// The tags of one listed DB instance: ListTagsForResource of its "DBInstanceArn", a tag entry
// without "Key" or "Value" taken as `missing` says. A failed call leaves as an AwsError, an
// instance without its ARN (or, by default, a tag entry lacking a part) as a LookupError.
Json db_instance_tags(providers::aws::AwsClient& rds, const Json& db_instance,
                      MissingTagPart missing = MissingTagPart::error);

// The instance's "MultiAZ" flag, false when absent; a TypeError when it is no boolean.
bool multi_az(const Json& db_instance);

// The AWS CLI command that changes a DB instance's class in its next maintenance window, each
// value sanitised and quoted through `args`.
std::string db_class_change_command(remediation::CommandArgs& args, std::string_view db_id,
                                    std::string_view instance_class, std::string_view region);

}  // namespace tallymere::rules
