// The Bedrock model catalogue shared by the Bedrock rules: model families with their
// versions, the top-tier models, and telling "Bedrock is not offered here" from real errors.
#pragma once

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallymere::providers::aws {

// Family key -> model identifiers, newest version first, in catalogue order.
using FamilyTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const FamilyTable CLAUDE_FAMILIES;
extern const FamilyTable NOVA_FAMILIES;
extern const FamilyTable LLAMA_FAMILIES;
extern const FamilyTable MISTRAL_FAMILIES;

// Provider key -> its family table ("claude", "nova", "llama", "mistral", in this order).
extern const std::vector<std::pair<std::string, const FamilyTable*>> ALL_FAMILIES;

// The top-tier models (every Opus and Sonnet model, Nova Pro, Llama 3 70B, Mistral Large),
// sorted.
extern const std::set<std::string> TOP_TIER_MODELS;

// Error kinds (or service codes) that mean the region has no Bedrock endpoint.
extern const std::set<std::string> REGIONAL_UNAVAILABLE_CODES;

// True when an error from a Bedrock call means Bedrock is not offered in the region (its
// kind or code says so, or a ValidationException says the model or region is not
// available/supported/enabled); false for access errors, throttling and everything else.
bool is_bedrock_unavailable_error(const std::exception& error);

// The model identifier of a model ARN: the text after the last "/", or the text unchanged.
std::string strip_arn(std::string_view model_arn);

// The family key of a model (ARN or identifier), or nullopt outside the catalogue.
std::optional<std::string> classify_family(std::string_view model_arn_or_id);

// The model's newer versions that are in available_models, newest first.
std::vector<std::string> newer_versions(std::string_view model_arn_or_id,
                                        const std::set<std::string>& available_models);

bool is_top_tier(std::string_view model_arn_or_id);

}  // namespace tallymere::providers::aws
