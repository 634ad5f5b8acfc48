/*
 * Pins the model catalogue and the reading of Bedrock errors with tables of cases, each run
 * through the public functions. Models are given both as bare identifiers and as ARNs, because
 * every lookup has to strip the ARN itself. The table checks fix the number of models and the
 * provider order, so an addition to the catalogue means changing the counts here too. Errors are
 * built in memory, with and without a service response, to show which part of an error decides.
 */
#include "tallymere/providers/aws/model_lineup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tallymere/base/errors.h"

namespace tallymere::providers::aws {
namespace {

const std::string kOpus = "anthropic.claude-3-opus-20240229-v1:0";
const std::string kSonnet3 = "anthropic.claude-3-sonnet-20240229-v1:0";
const std::string kSonnet35v1 = "anthropic.claude-3-5-sonnet-20240620-v1:0";
const std::string kSonnet35v2 = "anthropic.claude-3-5-sonnet-20241022-v2:0";
const std::string kHaiku3 = "anthropic.claude-3-haiku-20240307-v1:0";
const std::string kHaiku35 = "anthropic.claude-3-5-haiku-20241022-v1:0";

// The account field between the two colons is empty, as in real foundation model ARNs. An empty id
// gives an ARN that ends in "/", which strips to nothing.
std::string foundation_arn(const std::string& id) {
  return "arn:aws:bedrock:us-east-1::foundation-model/" + id;
}

TEST(ModelLineup, ClassifiesModelsAndArns) {
  struct Case {
    std::string model;
    std::optional<std::string> family;
    bool top_tier;
  };
  // The cases after the catalogue models show that the match is exact: another vendor, upper case,
  // a trailing space, an empty text and an ARN without a model name all stay outside. The
  // provisioned-model ARN strips to "abc123", which names no foundation model.
  const std::vector<Case> cases = {
      {foundation_arn(kOpus), "claude-opus", true},
      {kSonnet3, "claude-sonnet", true},
      {kHaiku3, "claude-haiku", false},
      {kHaiku35, "claude-haiku", false},
      {"amazon.nova-pro-v1:0", "nova-pro", true},
      {"amazon.nova-lite-v1:0", "nova-lite", false},
      {"amazon.nova-micro-v1:0", "nova-micro", false},
      {"meta.llama3-70b-instruct-v1:0", "llama3-70b", true},
      {"meta.llama3-8b-instruct-v1:0", "llama3-8b", false},
      {"mistral.mistral-large-2407-v1:0", "mistral-large", true},
      {"cohere.command-r-v1:0", std::nullopt, false},
      {"ANTHROPIC.CLAUDE-3-OPUS-20240229-V1:0", std::nullopt, false},
      {kOpus + " ", std::nullopt, false},
      {"", std::nullopt, false},
      {foundation_arn(""), std::nullopt, false},
      {"arn:aws:bedrock:us-east-1:123456789012:provisioned-model/abc123", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_family(c.model), c.family) << c.model;
    EXPECT_EQ(is_top_tier(c.model), c.top_tier) << c.model;
  }
}

TEST(ModelLineup, NewerVersionsThatAreAvailable) {
  struct Case {
    std::string model;
    std::set<std::string> available;
    std::vector<std::string> expected;
  };
  // Holds models of several families, so the cases also show that a model of another family is not
  // offered as an upgrade.
  const std::set<std::string> everything = {kOpus,   kSonnet3, kSonnet35v1,           kSonnet35v2,
                                            kHaiku3, kHaiku35, "amazon.nova-pro-v1:0"};
  // In the first case the set iterates the June version before the October one, yet the October
  // one is expected first: the order comes from the family table, not from available_models. The
  // second case leaves out the newest version because it is not available.
  const std::vector<Case> cases = {
      {kSonnet3, {kSonnet35v1, kSonnet35v2}, {kSonnet35v2, kSonnet35v1}},
      {foundation_arn(kSonnet3), {kSonnet35v1}, {kSonnet35v1}},
      {kSonnet3, {}, {}},
      {kSonnet35v1, everything, {kSonnet35v2}},
      {kHaiku3, {kHaiku35}, {kHaiku35}},
      {kSonnet35v2, everything, {}},            // already the newest
      {foundation_arn(kOpus), everything, {}},  // one-member family
      {"amazon.nova-pro-v1:0", everything, {}},
      {"cohere.command-r-v1:0", everything, {}},
      {"", everything, {}},
      {"arn/", everything, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newer_versions(c.model, c.available), c.expected) << c.model;
}

TEST(ModelLineup, StripArnAndTables) {
  EXPECT_EQ(strip_arn(foundation_arn(kOpus)), kOpus);
  EXPECT_EQ(strip_arn(kOpus), kOpus);
  EXPECT_EQ(strip_arn("a/b/"), "");
  EXPECT_EQ(strip_arn(""), "");

  std::vector<std::string> providers;
  // Shared by all providers, so an identifier is caught when it stands twice in one family, in two
  // families or under two providers.
  std::set<std::string> seen;
  std::size_t models = 0;
  for (const auto& [provider, table] : ALL_FAMILIES) {
    providers.push_back(provider);
    for (const auto& [key, ids] : *table)
      for (const auto& id : ids) {
        EXPECT_TRUE(seen.insert(id).second) << id << " stands in two families";
        ++models;
      }
  }
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "nova", "llama", "mistral"}));
  // Compares addresses: ALL_FAMILIES must refer to the exported table and not to a copy of it.
  EXPECT_EQ(ALL_FAMILIES[0].second, &CLAUDE_FAMILIES);
  // Claude has 3 + 2 + 1 models, Nova 3, Llama 2 and Mistral 1, which makes 12.
  EXPECT_EQ(models, 12u);
  EXPECT_EQ(TOP_TIER_MODELS.size(), 7u);
  // A top-tier identifier must also stand in a family, so a misspelt one fails here.
  for (const auto& id : TOP_TIER_MODELS) EXPECT_TRUE(seen.contains(id)) << id;
}

// Builds an error with a full service response. The default kind, "ClientError", is not a regional
// code, so the answer has to come from the code and message in the response. The error's own text
// needs a string, hence the dump() for other JSON, while the response keeps the message in its
// original type.
AwsError service_error(const std::string& code, const Json& message,
                       const std::string& kind = "ClientError") {
  return AwsError(kind, code, message.is_string() ? message.get<std::string>() : message.dump(),
                  "ListProvisionedModelThroughputs", 400,
                  {{"Error", {{"Code", code}, {"Message", message}}}});
}

TEST(ModelLineup, TellsUnavailableRegionsFromRealErrors) {
  struct Case {
    const char* name;
    AwsError error;
    bool unavailable;
  };
  // The first two cases have no response and are recognised by kind alone. "no service response"
  // is the counterpart: its code and text would match, but they are read from the response only,
  // so the answer is false. In the last case "Error" is a plain string, and the regional code in
  // it must not count.
  const std::vector<Case> cases = {
      {"host does not resolve",
       AwsError("EndpointConnectionError", "", "Could not connect", "ListCustomModels"), true},
      {"unknown endpoint kind", AwsError("UnknownEndpointError", "", "no endpoint", "X"), true},
      {"unknown endpoint code", service_error("UnknownEndpointError", "x"), true},
      {"unknown service code", service_error("UnknownServiceError", "x"), true},
      {"not available, any case",
       service_error("ValidationException", "This model is NOT AVAILABLE here"), true},
      {"region not supported",
       service_error("ValidationException", "Operation not supported in this Region"), true},
      {"unsupported counts as supported",
       service_error("ValidationException", "unsupported region"), true},
      {"region not enabled", service_error("ValidationException", "Region is not enabled"), true},
      {"region alone", service_error("ValidationException", "bad region name"), false},
      {"enabled without region", service_error("ValidationException", "feature not enabled"),
       false},
      {"code is case-sensitive", service_error("validationexception", "not available"), false},
      {"non-text message is read as text",
       service_error("ValidationException", Json{{"detail", "Not Available"}}), true},
      {"access denied",
       service_error("AccessDeniedException", "not available", "AccessDeniedException"), false},
      {"throttling", service_error("ThrottlingException", "Rate exceeded"), false},
      {"time-out is another kind", AwsError("ConnectTimeoutError", "", "timed out", "X"), false},
      {"no service response", AwsError("ClientError", "ValidationException", "not available", "X"),
       false},
      {"error block not a map",
       AwsError("ClientError", "", "", "X", 400, {{"Error", "UnknownEndpointError"}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_bedrock_unavailable_error(c.error), c.unavailable) << c.name;

  // Both errors merely mention a regional code in their message. The text is not searched for such
  // codes, so neither counts.
  EXPECT_FALSE(is_bedrock_unavailable_error(std::runtime_error("EndpointConnectionError")));
  EXPECT_FALSE(is_bedrock_unavailable_error(ValueError("UnknownEndpointError")));
}

}  // namespace
}  // namespace tallymere::providers::aws
