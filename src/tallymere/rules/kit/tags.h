// Tags that take calls of their own to read.
#pragma once

#include <string>

#include "tallymere/base/json.h"

namespace tallymere::providers::aws {
class AwsClient;
}

namespace tallymere::rules {

// The tags of a DynamoDB table (by ARN) from every page of ListTagsOfResource; a later key
// replaces an earlier one. A failed call, or a token sent before, leaves as an AwsError; an
// entry without "Key" or "Value" as a LookupError.
Json dynamodb_tags(providers::aws::AwsClient& dynamodb, const std::string& table_arn);

// The tags of a SageMaker resource (by ARN) from every page of ListTags. A failed call, or a
// token sent before, leaves as an AwsError; an entry without "Key" or "Value" as a LookupError.
Json sagemaker_tags(providers::aws::AwsClient& sagemaker, const std::string& arn);

}  // namespace tallymere::rules
