/*
 * Maps a Bedrock model to its family, its newer versions and its tier, and decides whether an
 * error means that a region lacks Bedrock. Model lookups first reduce an ARN to the bare
 * identifier and then compare it exactly with constant tables, so case and stray spaces count. The
 * position inside a family's list is the only record of age. The error check works from the most
 * certain sign to the least: the error's kind, the service code, then the wording of a validation
 * message.
 */
#include "tallymere/providers/aws/model_lineup.h"

#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"

namespace tallymere::providers::aws {

// A new version goes to the front of its family: newer_versions() offers what stands before a
// model and knows nothing of the dates in the names.
const FamilyTable CLAUDE_FAMILIES = {
    {"claude-sonnet",
     {"anthropic.claude-3-5-sonnet-20241022-v2:0", "anthropic.claude-3-5-sonnet-20240620-v1:0",
      "anthropic.claude-3-sonnet-20240229-v1:0"}},
    {"claude-haiku",
     {"anthropic.claude-3-5-haiku-20241022-v1:0", "anthropic.claude-3-haiku-20240307-v1:0"}},
    {"claude-opus", {"anthropic.claude-3-opus-20240229-v1:0"}},
};

const FamilyTable NOVA_FAMILIES = {
    {"nova-pro", {"amazon.nova-pro-v1:0"}},
    {"nova-lite", {"amazon.nova-lite-v1:0"}},
    {"nova-micro", {"amazon.nova-micro-v1:0"}},
};

// The two sizes are separate families, so the 70B model is not offered as a newer version of the
// 8B one.
const FamilyTable LLAMA_FAMILIES = {
    {"llama3-70b", {"meta.llama3-70b-instruct-v1:0"}},
    {"llama3-8b", {"meta.llama3-8b-instruct-v1:0"}},
};

const FamilyTable MISTRAL_FAMILIES = {
    {"mistral-large", {"mistral.mistral-large-2407-v1:0"}},
};

const std::vector<std::pair<std::string, const FamilyTable*>> ALL_FAMILIES = {
    {"claude", &CLAUDE_FAMILIES},
    {"nova", &NOVA_FAMILIES},
    {"llama", &LLAMA_FAMILIES},
    {"mistral", &MISTRAL_FAMILIES},
};

const std::set<std::string> TOP_TIER_MODELS = {
    "anthropic.claude-3-opus-20240229-v1:0",
    "anthropic.claude-3-5-sonnet-20241022-v2:0",
    "anthropic.claude-3-5-sonnet-20240620-v1:0",
    "anthropic.claude-3-sonnet-20240229-v1:0",
    "amazon.nova-pro-v1:0",
    "meta.llama3-70b-instruct-v1:0",
    "mistral.mistral-large-2407-v1:0",
};

const std::set<std::string> REGIONAL_UNAVAILABLE_CODES = {
    "UnknownEndpointError", "UnknownServiceError", "EndpointConnectionError"};

namespace {

// The family (key and versions) whose list holds the model identifier, or nullptr.
const FamilyTable::value_type* find_family(const std::string& model) {
  // An identifier may stand in one family only, since the first match wins. The result points into
  // the constant tables and is not owned by the caller.
  for (const auto& [provider, table] : ALL_FAMILIES)
    for (const auto& family : *table)
      for (const auto& candidate : family.second)
        if (candidate == model) return &family;
  return nullptr;
}

}  // namespace

bool is_bedrock_unavailable_error(const std::exception& error) {
  // Tested first because an error raised before the service answered carries no response to read.
  if (const auto* known = dynamic_cast<const Error*>(&error);
      known && REGIONAL_UNAVAILABLE_CODES.contains(known->kind()))
    return true;
  const auto* aws = dynamic_cast<const AwsError*>(&error);
  if (!aws || !aws->response().is_object()) return false;

  const Json& response = aws->response();
  const auto block_it = response.find("Error");
  // A missing or non-object "Error" entry becomes an empty object, so the lookups below find
  // nothing and the answer is false.
  const Json block =
      block_it != response.end() && block_it->is_object() ? *block_it : Json::object();
  const auto code_it = block.find("Code");
  const std::string code =
      code_it != block.end() && code_it->is_string() ? code_it->get<std::string>() : "";
  if (REGIONAL_UNAVAILABLE_CODES.contains(code)) return true;
  // Of the remaining codes only this one is judged by its text, so an access error that says "not
  // available" still counts as a real error.
  if (code != "ValidationException") return false;

  const auto message_it = block.find("Message");
  std::string message;
  // A message that is not text is searched in its JSON form; null or a missing one leaves the text
  // empty, which matches nothing.
  if (message_it != block.end() && !message_it->is_null())
    message = message_it->is_string() ? message_it->get<std::string>() : message_it->dump();
  message = base::ascii_lower(message);
  // "Region is not enabled" matches through "region" and "enabled", while "feature not enabled"
  // lacks the region and does not. "unsupported" contains "supported" and so counts.
  return base::contains(message, "not available") ||
         (base::contains(message, "region") &&
          (base::contains(message, "supported") || base::contains(message, "enabled")));
}

std::string strip_arn(std::string_view model_arn) {
  const auto slash = model_arn.rfind('/');
  // A text that ends in "/" gives an empty identifier, which no table holds.
  return std::string(slash == std::string_view::npos ? model_arn : model_arn.substr(slash + 1));
}

std::optional<std::string> classify_family(std::string_view model_arn_or_id) {
  const auto* family = find_family(strip_arn(model_arn_or_id));
  if (!family) return std::nullopt;
  return family->first;
}

std::vector<std::string> newer_versions(std::string_view model_arn_or_id,
                                        const std::set<std::string>& available_models) {
  const std::string model = strip_arn(model_arn_or_id);
  const auto* family = find_family(model);
  std::vector<std::string> newer;
  // An unknown model gives an empty list, the same answer as for the newest version of a family.
  if (!family) return newer;
  // Versions before the model are newer, newest first.
  for (const auto& version : family->second) {
    // For claude-3-sonnet the two 3.5 versions are passed before this stops; for the first version
    // in a list it stops at once.
    if (version == model) break;
    if (available_models.contains(version)) newer.push_back(version);
  }
  return newer;
}

bool is_top_tier(std::string_view model_arn_or_id) {
  return TOP_TIER_MODELS.contains(strip_arn(model_arn_or_id));
}

}  // namespace tallymere::providers::aws

TALLYMERE_MODULE_INIT {}
