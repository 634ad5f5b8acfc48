/*
 * Finds custom and imported Bedrock models that are old enough to judge and hardly invoked, and
 * attaches a deletion proposal to each. scan lists both kinds and passes every summary to
 * evaluate, which checks the age first, then tags and exemption, then the invocation metric, so
 * that a model dropped early costs no further calls. A null result means no finding, while an
 * exception means the model could not be judged. evaluate must fill the finding before it asks for
 * the remediation, because generate_remediation works from the finding's id, region and evidence
 * alone.
 */
#include "tallymere/rules/orphaned/unused_custom_model.h"

#include <cstdint>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/model_lineup.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/bedrock_pt.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

const base::Logger logger("tallymere.rules.orphaned.unused_custom_model");
constexpr const char* kRuleId = "AWS-BEDROCK-003";
// The minimum age below equals this window, so a judged model has existed for all of it. The
// figure is also written out in the evidence key "invocations_last_30d", in the proposal texts and
// in api_calls, which do not follow a change made here.
constexpr int kLookbackDays = 30;
// The lower bound is inclusive: a model of exactly 30 days is judged, one of 29.9 is not.
constexpr double kMinAgeDays = 30;
// This bound is exclusive: an uninvoked model of exactly 60 days stays MEDIUM and becomes HIGH
// just after.
constexpr double kHighAgeDays = 60;
// Ten invocations still give a LOW finding; eleven give none.
constexpr std::int64_t kLowInvocationCeiling = 10;

// Every summary of one model listing, over every page ("nextToken"); none where Bedrock or
// the operation is not offered in the region. Any other failure leaves.
Json list_models(providers::aws::AwsClient& bedrock, const char* operation,
                 const std::string& region) {
  // The paging runs inside the guarded call, so an "unavailable" answer on a later page also drops
  // the summaries gathered before it, and the caller sees an empty list, not a partial one.
  auto models = unless_bedrock_unavailable(logger, kRuleId, region, [&] {
    Json listed = Json::array();
    for (const Json& page : bedrock.get_paginator(operation).paginate())
      for (const Json& model : list_or_empty(page, "modelSummaries")) listed.push_back(model);
    return listed;
  });
  return models ? std::move(*models) : Json::array();
}

// The first of the two text fields that is present and not empty, else empty text.
std::string first_text(const Json& summary, std::string_view key, std::string_view fallback_key) {
  // An empty value counts as missing. This is how an imported model gets its name from
  // importedModelName and a summary without an ARN its identity from modelId.
  std::string value = text_or(summary, key, "");
  return value.empty() ? text_or(summary, fallback_key, "") : value;
}

// "creationTime" as an aware time (UTC when AWS gives none); none when absent, empty or no
// ISO-8601 date and time.
std::optional<base::DateTime> creation_time(const Json& summary) {
  const Json& value = field(summary, "creationTime");
  if (!value.is_string()) return std::nullopt;
  auto parsed = base::DateTime::try_parse_iso(value.get_ref<const std::string&>());
  // The offset is attached without moving the clock: 2025-10-01T00:00:00 becomes
  // 2025-10-01T00:00:00+00:00. The age is then taken between two times that both have an offset.
  if (parsed && !parsed->is_aware()) return parsed->with_offset(0);
  return parsed;
}

// The model's invocations over the last 30 days, summed by day and cut to a whole number; a
// failed read leaves as ReadFailed.
std::int64_t sum_invocations(const RegionScan& scan,
                             providers::aws::CloudWatchMetricsCollector& collector,
                             const std::string& model_id) {
  // The metric is looked up by the short id, not by the ARN that the tag call uses.
  const Json dimensions = Json::array({{{"Name", "ModelId"}, {"Value", model_id}}});
  const auto& read =
      collector.read_metric("AWS/Bedrock", "Invocations", dimensions,
                            std::vector<std::string>{"Sum"}, 86400, kLookbackDays, scan.scan_time);
  // The days are added up before the cut, so 0.4 and 0.4 make 0.8 and count as 0. Cutting per day
  // would lose more: 0.6 and 0.6 would give 0 where the sum gives 1. No datapoints at all also
  // give 0, which reads as an unused model.
  return whole_count(
      providers::aws::sum_statistic(datapoints_of(read), &providers::aws::MetricDatapoint::sum, 0.0)
          .get<double>(),
      "the invocations");
}

// Judges one summary. Failed tag or metric reads are left to throw, since treating them as "no
// tags" or "no calls" would report exempt or busy models.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& bedrock,
                          providers::aws::CloudWatchMetricsCollector& collector,
                          const Json& summary, const char* model_kind) {
  if (!summary.is_object()) throw TypeError("a model summary is not a map");
  const std::string model_arn = first_text(summary, "modelArn", "modelId");
  // strip_arn keeps the part after the last slash, so ".../custom-model/a/b/nested" becomes
  // "nested". Summaries with neither ARN nor id all share the id "unknown".
  const std::string model_id = model_arn.empty() ? "unknown" : providers::aws::strip_arn(model_arn);
  const std::optional<base::DateTime> created = creation_time(summary);
  if (!created) {
    logger.debug("AWS-BEDROCK-003: unknown creationTime for %s — skipping", model_id);
    return nullptr;
  }
  const double age_days = base::total_seconds(scan.scan_time - *created) / 86400.0;
  // The unrounded age is compared, and before any tag or metric call is made.
  if (age_days < kMinAgeDays) return nullptr;

  Json tags = bedrock_tags(bedrock, model_arn);
  // Exemption is settled before the metric read, so an exempt model costs no CloudWatch call.
  if (exempt(scan, tags)) return nullptr;

  const std::int64_t invocations = sum_invocations(scan, collector, model_id);
  // LOW is what remains for 1 to 10 invocations; the branches below handle the busier and the
  // uninvoked models.
  core::Confidence confidence = core::Confidence::LOW;
  if (invocations > kLowInvocationCeiling) return nullptr;
  if (invocations == 0)
    confidence = age_days > kHighAgeDays ? core::Confidence::HIGH : core::Confidence::MEDIUM;

  // generate_remediation reads model_name, model_kind, age_days and invocations_last_30d back from
  // here. A renamed key would not fail there but fall to a default, and a lost model_kind would
  // turn an imported model into a custom one. The age is rounded for display only: 60.04 is shown
  // as 60.0 yet graded HIGH.
  Json evidence = {
      {"model_arn", model_arn},
      {"model_id", model_id},
      {"model_name", first_text(summary, "modelName", "importedModelName")},
      {"model_kind", model_kind},
      {"base_model_arn", text_or(summary, "baseModelArn", "")},
      {"creation_time", created->isoformat()},
      {"age_days", base::round_to(age_days, 1)},
      {"invocations_last_30d", invocations},
      {"lookback_days", kLookbackDays},
      {"impact_scope_reason",
       "Custom models represent sunk training cost — the fine-tuning job that produced them "
       "cannot be replayed without the original training data. Deletion is irreversible. "
       "Verify the original training artefacts (JSONL files, evaluation data) are archived and "
       "no downstream application references this model before deleting."},
      {"cost_estimate_quality", "rough"},
  };

  auto finding = scan.new_finding(model_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // The owner is read from the tags before the next line moves them into the finding.
  finding->ownership_signal = ownership_by_key(tags, BEDROCK_OWNER_KEYS);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->pricing_basis = "bedrock-custom-model-storage";
  // This step comes last because the proposal is written from the fields set above; stamping then
  // adds the proposal header.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  return finding;
}

}  // namespace

std::vector<std::string> UnusedCustomBedrockModel::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

// The list has to match what scan and evaluate call, as a test compares the two. The per-resource
// entries carry no count because it grows with the number of models.
std::vector<core::ApiCallDescriptor> UnusedCustomBedrockModel::api_calls() const {
  return {
      core::ApiCallDescriptor("bedrock", "list_custom_models", "fixed", 1,
                              "Enumerate custom models (fine-tunes) in the region"),
      core::ApiCallDescriptor("bedrock", "list_imported_models", "fixed", 1,
                              "Enumerate imported models in the region"),
      core::ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                              "Invocations (Sum) per model over 30 days"),
      core::ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource", std::nullopt,
                              "Tags per model (owner and exemption)"),
  };
}

core::FindingList UnusedCustomBedrockModel::scan(providers::aws::SafeSession& session,
                                                 const std::string& region,
                                                 const std::string& tenant_id,
                                                 const core::ScanOptions& options) const {
  // No client means Bedrock cannot be used in this region, which gives an empty result and not an
  // error.
  auto bedrock = bedrock_client_or_none(session, region, logger, kRuleId);
  if (!bedrock) return {};
  const Json custom = list_models(*bedrock, "list_custom_models", region);
  const Json imported = list_models(*bedrock, "list_imported_models", region);
  // Leaving here keeps a region without models free of any metric call and of building the scan
  // context.
  if (custom.empty() && imported.empty()) return {};

  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector collector(session, region);
  core::FindingList findings;
  // Custom models go first, so their findings precede the imported ones. The kind passed along
  // later decides the delete command, and "modelArn" is the field that names a model in a skip
  // warning.
  for (const auto& [models, kind] : {std::pair{&custom, "custom"}, {&imported, "imported"}})
    evaluate_each(scan, logger, *models, "modelArn", findings, [&](const Json& summary) {
      return evaluate(scan, *bedrock, collector, summary, kind);
    });
  return findings;
}

// Builds the full script first and decides at the end whether it may be handed out. Only the id
// and the region, which reach the command as arguments, go through args and can turn the result
// into advice.
core::Remediation UnusedCustomBedrockModel::generate_remediation(
    const core::Finding& finding) const {
  remediation::CommandArgs args;
  const std::string model_id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const Json& evidence = finding.evidence;
  // Name and kind are cleaned on their own, and a change to them does not hold the script back. A
  // line break in a name is removed, so the rest of the name cannot leave its comment line.
  const std::string name =
      remediation::sanitize_shell_arg(evidence_text(evidence, "model_name", "unknown"));
  const std::string kind =
      remediation::sanitize_shell_arg(evidence_text(evidence, "model_kind", "custom"));
  // A missing number is shown as 0 and a value that is no number as "?".
  const std::string age = evidence_number(evidence, "age_days");
  const std::string invocations = evidence_number(evidence, "invocations_last_30d");
  // Any kind other than "custom" selects the command for imported models; a missing kind has
  // already become "custom" above.
  const std::string delete_command =
      kind == "custom" ? "delete-custom-model" : "delete-imported-model";

  // In the script, "set -e" stands before the prompt, so a read that meets the end of input stops
  // it ahead of the delete, as does any answer but DELETE.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere — " + std::string(kRuleId) + ": Delete " + kind + " Bedrock model",
          "# Model: " + name + " (" + model_id + ")",
          "# Age: " + age + " days | Invocations (30d): " + invocations,
          "#",
          "# WARNING: Deletion is effectively irreversible. The fine-tuning job",
          "# that produced this model cannot be replayed without the original",
          "# training data. Re-creating the model requires re-training and",
          "# re-validating from scratch. Confirm evaluation artefacts,",
          "# training JSONL, and downstream application references before",
          "# proceeding.",
          "set -euo pipefail",
          "",
          "MODEL_ID=\"" + model_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "read -p \"Delete " + kind + " model $MODEL_ID (IRREVERSIBLE)? Type DELETE: \" CONFIRM",
          "if [ \"$CONFIRM\" != \"DELETE\" ]; then echo \"Aborted.\"; exit 0; fi",
          "",
          "aws bedrock " + delete_command + " \\",
          "    --model-identifier \"$MODEL_ID\" --region \"$REGION\"",
          "echo \"Deleted " + kind + " model $MODEL_ID.\"",
      }),
      .terraform = std::nullopt,
      .openops = text_lines({
          "# Unused Bedrock " + kind + " model",
          "# Model: " + name + " (" + model_id + ")",
          "# Age: " + age + " days, Invocations (30d): " + invocations,
          "# Action: Archive training artefacts, then delete.",
      }),
      .preconditions = {"Training data archived to durable storage (JSONL, evaluation sets)",
                        "Sunk training cost acknowledged and signed off",
                        "Evaluation artefacts saved (quality benchmarks, eval runs)",
                        "No downstream application references this model ID",
                        "Team owner notified and sign-off recorded"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"WARNING: Deletion is effectively irreversible. Re-creating requires "
                         "re-running the fine-tuning job with the original training data and "
                         "re-validating from scratch."},
      .reversible = false,
      .risk_summary =
          "High risk: deletion cannot be undone. Verify training artefacts are "
          "archived and no application depends on the model ID before proceeding.",
  };
  // An id such as "tuned;7" is altered by the quoting and would then name a different model, so
  // the proposal becomes advice for manual handling.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel UnusedCustomBedrockModel::assess_impact_scope(providers::aws::SafeSession&,
                                                                     const Json&,
                                                                     const std::string&) const {
  // evaluate sets the same level on its findings directly and does not call this method, so the
  // two have to be changed together.
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::orphaned

// Makes the rule known to the registry. The tests construct the class themselves and would not
// notice if this were missing.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::orphaned::UnusedCustomBedrockModel>();
}
