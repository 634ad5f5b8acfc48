/*
 * Gathers one resource's tags from all pages into an object of key to value. DynamoDB's pages are
 * followed here token by token, while SageMaker's are read by all_listed.
 */
#include "tallymere/rules/kit/tags.h"

#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/rules/kit/resources.h"

namespace tallymere::rules {

Json dynamodb_tags(providers::aws::AwsClient& dynamodb, const std::string& table_arn) {
  Json tags = Json::object();
  Json params = {{"ResourceArn", table_arn}};
  providers::aws::PageTokens sent("list_tags_of_resource");
  while (true) {
    const Json answer = dynamodb.call("list_tags_of_resource", params);
    const Json page_tags = tags_from_list(list_or_empty(answer, "Tags"));
    for (const auto& [key, value] : page_tags.items()) tags[key] = value;
    const std::string next = text_or(answer, "NextToken", "");
    if (next.empty()) return tags;
    // Throws when the token was sent before; without this a repeated token would keep the loop
    // going forever.
    sent.send(next);
    // ResourceArn stays in params, so the next call asks for the same table.
    params["NextToken"] = next;
  }
}

Json sagemaker_tags(providers::aws::AwsClient& sagemaker, const std::string& arn) {
  return tags_from_list(all_listed(sagemaker, "list_tags", {{"ResourceArn", arn}}, "Tags"));
}

}  // namespace tallymere::rules
