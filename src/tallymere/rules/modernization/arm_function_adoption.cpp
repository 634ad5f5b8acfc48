/*
 * Finds Lambda functions that could move from x86_64 to arm64 and describes the move as manual
 * advice. `scan` pages through the region's functions and hands the records to `evaluate`, which
 * returns a finding, or a null pointer when a gate rejects the function. The gates on package,
 * architecture and runtime read only the listing record, and the tag lookup follows them.
 * `generate_remediation` works from the finding, so the evidence keys written in `evaluate` are a
 * contract between the two.
 */
#include "tallymere/rules/modernization/arm_function_adoption.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/rollback.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

using namespace arm_function_adoption;

const base::Logger logger("tallymere.rules.modernization.arm_function_adoption");
// Has to equal the text that `rule_id()` returns in the header, since the permissions are looked
// up by this copy.
constexpr const char* kRuleId = "AWS-LAMBDA-003";

// "Architectures" of a function: ["x86_64"] when the listing leaves it out; anything but a
// list is a malformed record.
Json architectures(const Json& function) {
  if (!function.contains("Architectures")) return Json::array({"x86_64"});
  const Json& value = function.at("Architectures");
  if (!value.is_array()) throw TypeError("field \"Architectures\" is not a list");
  return value;
}

// The function's tags: those of the listing record when it carries any, else ListTags. A
// failed call leaves.
Json function_tags(providers::aws::AwsClient& lambda, const Json& function,
                   const std::string& function_arn) {
  // An empty "Tags" object counts as absent here, so it still costs a ListTags call.
  const Json& listed = object_or_empty(function, "Tags");
  if (!listed.empty()) return tags_from_map(listed);
  const Json answer = lambda.call("list_tags", {{"Resource", function_arn}});
  return tags_from_map(object_or_empty(answer, "Tags"));
}

// A null pointer means the rule does not apply. A malformed record or a refused tag call throws
// instead, which `evaluate_each` turns into a logged skip of that one function.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& lambda,
                          const Json& function) {
  const std::string function_name = required_text(function, "FunctionName");
  const std::string function_arn = required_text(function, "FunctionArn");
  // The gates that need no tags come first: only a function that could move to arm64 costs
  // a tag call.
  const std::string package_type = text_or(function, "PackageType", "Zip");
  if (package_type == "Image") return nullptr;
  const Json archs = architectures(function);
  const auto holds = [&](const char* arch) {
    return std::find(archs.begin(), archs.end(), Json(arch)) != archs.end();
  };
  // A list of both architectures is rejected because arm64 is already in it, and an empty list
  // because x86_64 is not.
  if (holds("arm64") || !holds("x86_64")) return nullptr;
  // A function without a runtime gets the empty text, which starts with none of the prefixes and
  // so ends here.
  const std::string runtime = text_or(function, "Runtime", "");
  if (!_is_graviton_compatible(runtime)) return nullptr;

  Json tags = function_tags(lambda, function, function_arn);
  if (exempt(scan, tags)) return nullptr;

  // An owner key lowers the result: the tests expect HIGH for an untagged function and MEDIUM for
  // one with a "team" tag.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate(
      {{"graviton_compatible_runtime", true, 0.6, 1.0}, owner_key_signal(tags)});

  Json evidence = {
      {"function_name", function_name},
      {"function_arn", function_arn},
      {"runtime", runtime},
      {"current_architecture", "x86_64"},
      {"recommended_architecture", "arm64"},
      {"estimated_savings_pct", "up to 20%"},
      {"package_type", package_type},
      {"compatibility_unknown", true},
      {"impact_scope_reason",
       "Architecture change from x86_64 to arm64. Native compiled dependencies must be rebuilt "
       "for ARM. Requires testing."},
      {"cost_estimate_quality", "approximate"},
      {"lookback_days", 0},
  };

  auto finding = scan.new_finding(function_arn);
  finding->confidence = confidence;
  // No amount is computed, so the saving appears only as text in the evidence.
  finding->estimated_monthly_waste_usd = 0.0;
  finding->evidence = std::move(evidence);
  // Must run before the next line moves `tags` away.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  return finding;
}

}  // namespace

bool arm_function_adoption::_is_graviton_compatible(std::string_view runtime) {
  // "provided.al2023" already matches at "provided.al2", while plain "provided" is too short to
  // match either.
  return std::any_of(_GRAVITON_COMPATIBLE_PREFIXES.begin(), _GRAVITON_COMPATIBLE_PREFIXES.end(),
                     [&](std::string_view prefix) { return runtime.starts_with(prefix); });
}

std::vector<std::string> LambdaGravitonAdoption::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> LambdaGravitonAdoption::api_calls() const {
  // The tag call is conditional because functions stopped by an earlier gate, or carrying tags in
  // the listing, never cause it.
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                              "Paginated list of Lambda functions"),
      core::per_resource("lambda", "list_tags",
                         "Tag fetch per x86_64 Zip function on an arm64-ready runtime",
                         "per_resource_conditional"),
  };
}

core::FindingList LambdaGravitonAdoption::scan(providers::aws::SafeSession& session,
                                               const std::string& region,
                                               const std::string& tenant_id,
                                               const core::ScanOptions& options) const {
  auto lambda = session.client("lambda", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The findings of all pages gather in one list. A bad record costs only itself, but an error
  // from the listing leaves `scan`.
  for (const Json& page : lambda->get_paginator("list_functions").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "Functions"), "FunctionArn", findings,
                  [&](const Json& function) { return evaluate(scan, *lambda, function); });
  return findings;
}

core::Remediation LambdaGravitonAdoption::generate_remediation(const core::Finding& finding) const {
  // The same `args` goes to `quoted` and then to `rollback_command_step`, so a name that cannot be
  // accepted, such as "-f", replaces the whole step with one that starts "# Manual handling".
  remediation::CommandArgs args;
  const std::string function_name =
      args.quoted(evidence_text(finding.evidence, "function_name", "unknown"));
  return {
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Verify all Lambda layers are available for arm64",
                        "Test function with arm64 architecture in non-production",
                        "Rebuild any native compiled dependencies for ARM"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {rollback_command_step(
          args, finding,
          "Update function configuration to set Architectures back to x86_64: aws lambda "
          "update-function-configuration --function-name " +
              function_name + " --architectures x86_64")},
      .reversible = true,
      .risk_summary =
          "Architecture change. Native dependencies must support ARM. AWS reports "
          "~20% cost improvement.",
  };
}

core::BlastRadiusLevel LambdaGravitonAdoption::assess_impact_scope(providers::aws::SafeSession&,
                                                                   const Json&,
                                                                   const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::modernization

// Hands the rule to the registry at module initialisation; a renamed class has to be renamed here
// as well.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::LambdaGravitonAdoption>();
}
