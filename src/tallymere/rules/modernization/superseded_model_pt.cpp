/*
 * Finds Bedrock provisioned throughputs that run on a model with a newer version and turns each
 * into an advisory finding. A scan lists the throughputs, then the models the region offers, and
 * passes both with the price snapshot to `evaluate`, which judges one throughput at a time.
 * `_candidates` supplies the newer versions, and the first of them is the recommendation. The
 * advice text is built last, because `generate_remediation` reads its values back from the
 * evidence that `evaluate` has just stored. The price snapshot is shared by all scans.
 */
#include "tallymere/rules/modernization/superseded_model_pt.h"

#include <algorithm>
#include <optional>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/model_lineup.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/bedrock_pt.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {

pricing::LazySnapshot superseded_model_pt::_snapshot;

namespace {

using namespace superseded_model_pt;
namespace lineup = providers::aws;

const base::Logger logger("tallymere.rules.modernization.superseded_model_pt");
// Used for log texts and the permission lookup; it must stay equal to the literal that `rule_id()`
// returns in the header.
constexpr const char* kRuleId = "AWS-BEDROCK-002";

// An unknown price becomes JSON null, which keeps it apart from a price of 0.
Json price_or_null(const std::optional<double>& price) { return price ? Json(*price) : Json(); }

// Judges one listed throughput; a null result means there is nothing to report. The checks that
// need no request come first, so the tag request is made just for an in-service throughput that
// has a newer version. Errors are not caught here: they leave to `evaluate_each`, which logs the
// entry as skipped and goes on with the next.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& bedrock,
                          const pricing::SnapshotLoader& prices,
                          const std::set<std::string>& available_models, const Json& summary) {
  const ProvisionedThroughput pt = read_provisioned_throughput(summary);
  if (pt.status != "InService") return nullptr;
  const std::optional<std::string> family = lineup::classify_family(pt.model_id);
  if (!family) return nullptr;
  const std::vector<std::string> candidates = _candidates(pt.model_id, available_models);
  if (candidates.empty()) return nullptr;

  Json tags = bedrock_tags(bedrock, pt.arn);
  if (exempt(scan, tags)) return nullptr;

  // Both prices are taken for the throughput's own commitment and region, so like is compared with
  // like. A missing price on either side makes `cheaper` false, as does an equal one: 30 against
  // 35 is cheaper, 70 against 70 is not.
  const auto current = prices.get_bedrock_pt_price(pt.model_id, pt.commitment, scan.region);
  const auto recommended =
      prices.get_bedrock_pt_price(candidates.front(), pt.commitment, scan.region);
  const bool cheaper = current && recommended && *recommended < *current;

  // `generate_remediation` reads `provisioned_model_id`, `model_id`, `family` and
  // `recommended_version` from here, so a renamed key has to change there too or the text falls
  // back to its defaults. `foundation_models_probe_succeeded` is false when the region listed no
  // models and the candidates came from the catalogue; a listing that failed with an AwsError ends
  // the scan before this point.
  Json evidence = {
      {"provisioned_model_arn", pt.arn},
      {"provisioned_model_id", pt.id},
      {"model_id", pt.model_id},
      {"family", *family},
      {"commitment_duration", pt.commitment},
      {"model_units", pt.model_units},
      {"newer_versions_available", candidates},
      {"recommended_version", candidates.front()},
      {"current_hourly_price_usd", price_or_null(current)},
      {"recommended_hourly_price_usd", price_or_null(recommended)},
      {"cheaper_available", cheaper},
      {"foundation_models_probe_succeeded", !available_models.empty()},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Switching to a newer model version is a behavioural change: output characteristics, "
       "prompt compatibility, and evaluation metrics must be re-validated before cutover. A "
       "parallel PT reservation is typically maintained during the validation window. No "
       "customer data is destroyed by this advisory."},
      {"cost_estimate_quality", "rough"},
  };

  // An ARN that yields no identifier would leave the finding without a name, so the ARN itself is
  // used.
  auto finding = scan.new_finding(pt.id.empty() ? pt.arn : pt.id);
  finding->confidence = cheaper ? core::Confidence::MEDIUM : core::Confidence::LOW;
  finding->evidence = std::move(evidence);
  // The owner has to be read before the next line moves the tags away.
  finding->ownership_signal = ownership_by_key(tags, BEDROCK_OWNER_KEYS);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->pricing_basis = "bedrock-pt-snapshot";
  // Has to come after the evidence is set, since the advice is built from it.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  return finding;
}

}  // namespace

std::set<std::string> superseded_model_pt::_list_foundation_models(
    providers::aws::AwsClient& bedrock) {
  const Json answer = bedrock.call("list_foundation_models");
  std::set<std::string> models;
  // Entries without a model id are dropped, and the set removes duplicates. An empty result has a
  // meaning of its own: it makes `_candidates` turn to the catalogue.
  for (const Json& model : list_or_empty(answer, "modelSummaries"))
    if (std::string id = text_or(model, "modelId", ""); !id.empty()) models.insert(std::move(id));
  return models;
}

std::vector<std::string> superseded_model_pt::_candidates(
    const std::string& model_id, const std::set<std::string>& available_models) {
  // A region that lists models but no newer version gives an empty answer here. The catalogue is
  // not asked then, so a version that the region does not offer is not recommended.
  if (!available_models.empty()) return lineup::newer_versions(model_id, available_models);
  // Nothing listed: every newer version the catalogue knows, regardless of the region.
  const std::optional<std::string> family = lineup::classify_family(model_id);
  if (!family) return {};
  for (const auto& [vendor, table] : lineup::ALL_FAMILIES)
    for (const auto& [key, versions] : *table) {
      if (key != *family) continue;
      // Versions are stored newest first, so those in front of the model are the newer ones. For
      // versions A, B, C and model C the result is A, B; for model A it is empty, and `evaluate`
      // reports nothing.
      const auto position = std::find(versions.begin(), versions.end(), model_id);
      if (position != versions.end()) return {versions.begin(), position};
    }
  return {};
}

std::vector<std::string> SupersededBedrockModelPT::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> SupersededBedrockModelPT::api_calls() const {
  return {
      core::ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                              "Enumerate PT reservations in the region"),
      core::ApiCallDescriptor("bedrock", "list_foundation_models", "fixed", 1,
                              "Enumerate models GA in the region"),
      core::per_resource("bedrock", "list_tags_for_resource",
                         "Tag fetch per in-service PT on a superseded model",
                         "per_resource_conditional"),
  };
}

// The throughputs are listed first, so a region without any costs no model listing. A missing
// client or an unavailable Bedrock gives an empty result, while other errors from the throughput
// listing, such as denied access, leave to the caller.
core::FindingList SupersededBedrockModelPT::scan(providers::aws::SafeSession& session,
                                                 const std::string& region,
                                                 const std::string& tenant_id,
                                                 const core::ScanOptions& options) const {
  auto bedrock = bedrock_client_or_none(session, region, logger, kRuleId);
  if (!bedrock) return {};
  const auto listed = unless_bedrock_unavailable(
      logger, kRuleId, region, [&] { return list_provisioned_throughputs(*bedrock); });
  if (!listed || listed->empty()) return {};

  // Which newer versions the region offers decides every finding: without the answer there
  // is nothing to judge against.
  std::set<std::string> available_models;
  // The failure must not be treated as an empty set: `_candidates` would then answer from the
  // catalogue and could recommend a model that the region lacks.
  try {
    available_models = _list_foundation_models(*bedrock);
  } catch (const AwsError& e) {
    log_skip(logger, kRuleId, "the provisioned throughputs", region, e.what());
    return {};
  }

  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  const auto prices = _snapshot.get();
  core::FindingList findings;
  // The ARN field names the entry in a skip warning, so one unreadable throughput does not cost
  // the others their findings.
  evaluate_each(scan, logger, *listed, "provisionedModelArn", findings, [&](const Json& summary) {
    return evaluate(scan, *bedrock, *prices, available_models, summary);
  });
  return findings;
}

core::Remediation SupersededBedrockModelPT::generate_remediation(
    const core::Finding& finding) const {
  // The finding may come from elsewhere than `scan` and lack evidence, hence a fallback for each
  // value. Sanitizing also removes line breaks, so that a value cannot leave the comment line it
  // is printed on.
  const Json& evidence = finding.evidence;
  const auto safe = [&](std::string_view key, std::string_view fallback) {
    return remediation::sanitize_shell_arg(evidence_text(evidence, key, fallback));
  };
  const std::string pt_id = safe("provisioned_model_id", finding.resource_id);
  const std::string model = safe("model_id", "unknown");
  const std::string recommended = safe("recommended_version", "unknown");
  const std::string family = safe("family", "unknown");
  // There is no script or Terraform text, and each OpenOps line is a comment. Nothing is executed,
  // so there are no rollback steps either.
  return {
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = text_lines({
          "# Bedrock Model Version Advisory",
          "# PT: " + pt_id,
          "# Current model: " + model + " (family: " + family + ")",
          "# Recommended:   " + recommended,
          "# Actions to evaluate:",
          "#   1. Run regression tests against the newer model version",
          "#   2. Compare prompt compatibility and output quality",
          "#   3. Confirm MU pricing for the newer version in your region",
          "#   4. Plan a parallel PT reservation during cutover",
          "#   5. Only after validation, let the current PT lapse at term end",
      }),
      .preconditions = {"Run evaluation benchmarks against the newer model version",
                        "Compare MU pricing at the same commitment duration",
                        "Plan parallel PT reservation during cutover validation",
                        "Budget approval for potential overlapping commitments"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "No execution risk — advisory only. Model swap itself is a behavioural "
          "change requiring regression testing.",
  };
}

// `evaluate` sets the same level on its findings directly, so a change here has to be made there
// as well.
core::BlastRadiusLevel SupersededBedrockModelPT::assess_impact_scope(providers::aws::SafeSession&,
                                                                     const Json&,
                                                                     const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::modernization

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::modernization::SupersededBedrockModelPT>();
}
