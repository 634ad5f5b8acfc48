/*
 * Turns Compute Optimizer recommendations for EC2 instances, EBS volumes and Lambda functions into
 * findings. ingest goes region by region, makes one client for each and runs the three kinds
 * through ingest_kind, which pages through an operation and hands every record to that kind's
 * mapper. A mapper returns nullptr for a record that needs no finding and throws for one it cannot
 * read. Failures are caught per region for the client and per kind for the paging, logged as
 * warnings and added to failure_, so the rest of the run goes on.
 */
#include "tallymere/ingestion/optimizer_feed.h"

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"
#include "tallymere/ingestion/native_kit.h"

namespace tallymere::ingestion {
namespace {

const base::Logger logger("tallymere.ingestion.optimizer_feed");
// Names the step in each failure recorded here.
const char* const kStep = "Compute Optimizer ingestion";
const char* const kSource = "compute-optimizer";

// The ARN under `key`; empty when the recommendation names no resource.
std::string arn_of(const Json& rec, const char* key) {
  // An absent or null ARN both end up as empty text, which the mappers answer with nullptr; an ARN
  // of another type throws with the key's name.
  return text_of(member_or(rec, key, ""), key);
}

// Compares the JSON value directly, so a finding that is not text simply matches nothing and the
// record is dropped without an error.
bool finding_is(const Json& finding, std::initializer_list<const char*> values) {
  for (const char* value : values)
    if (finding == value) return true;
  return false;
}

// The first recommended option, or null when there is none.
Json first_option(const Json& rec, const char* key) {
  const Json options = member_or(rec, key, Json::array());
  // Null, an absent key and an empty list all mean that there is no option. A different non-list
  // value, or a first entry that is not a map, throws.
  if (options.is_null() || (options.is_array() && options.empty())) return nullptr;
  if (!options.is_array())
    throw TypeError(std::string(key) + " is not a list: " + base::dump_json_line(options));
  require_map(options[0], std::string("The first of ") + key);
  return options[0];
}

// savingsOpportunity.estimatedMonthlySavings.value of an option, 0.0 at any level absent.
double monthly_saving(const Json& option) {
  if (option.is_null()) return 0.0;
  // Only absence is forgiven: a "savingsOpportunity" that is present but null is not a map and
  // throws, and the same holds for the level below.
  const Json opportunity = member_or(option, "savingsOpportunity", Json::object());
  require_map(opportunity, "savingsOpportunity");
  const Json monthly = member_or(opportunity, "estimatedMonthlySavings", Json::object());
  require_map(monthly, "estimatedMonthlySavings");
  return saving_amount(member_or(monthly, "value", 0.0), "estimatedMonthlySavings value");
}

// The lower AWS rates the risk of the change, the surer the saving.
core::Confidence risk_confidence(const Json& risk) {
  if (!risk.is_number())
    throw TypeError("performanceRisk is not a number: " + base::dump_json_line(risk));
  // Both limits are inclusive: 2.0 is HIGH, 2.5 and 4.0 are MEDIUM, 4.5 is LOW.
  const double r = risk.get<double>();
  if (r <= 2.0) return core::Confidence::HIGH;
  if (r <= 4.0) return core::Confidence::MEDIUM;
  return core::Confidence::LOW;
}

// "arn:aws:ec2:eu-west-1:111122223333:instance/i-1" with "/" gives "i-1"; text without the
// separator comes back whole.
std::string after_last(const std::string& text, char separator) {
  const auto at = text.rfind(separator);
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

core::FindingPtr _map_ec2_recommendation(const Json& rec, const std::string& tenant_id) {
  require_map(rec, "An EC2 instance recommendation");
  const std::string arn = arn_of(rec, "instanceArn");
  if (arn.empty()) return nullptr;
  // The finding is judged before the options are read, so a malformed option can raise an error
  // only for a record that would be reported.
  const Json finding = member_or(rec, "finding", "");
  if (finding_is(finding, {"Underprovisioned", "UNDER_PROVISIONED"})) {
    // A larger instance costs more: there is no waste to report.
    logger.debug("Skipping under-provisioned instance %s", arn);
    return nullptr;
  }
  // Anything else, such as an instance that is already optimized, is dropped without a log line.
  if (!finding_is(finding, {"Overprovisioned", "OVER_PROVISIONED"})) return nullptr;

  const Json current_type = member_or(rec, "currentInstanceType", "unknown");
  const Json option = first_option(rec, "recommendationOptions");
  // Without an option the evidence names the current type as the recommended one, and the saving
  // is then 0.0.
  const Json recommended_type =
      option.is_null() ? current_type : member_or(option, "instanceType", current_type);
  // No option gives MEDIUM, while an option without "performanceRisk" counts as risk 0.0 and so
  // gives HIGH.
  const core::Confidence confidence =
      option.is_null() ? core::Confidence::MEDIUM
                       : risk_confidence(member_or(option, "performanceRisk", 0.0));
  const ArnPlace place = arn_place(arn);
  return native_finding(
      tenant_id,
      {.account_id = place.account_id,
       .region = place.region,
       .resource_id = after_last(arn, '/'),
       .resource_type = "ec2:instance",
       .rule_id = "CO-EC2-RIGHTSIZE",
       .category = core::Category::OVERPROVISIONED,
       .confidence = confidence,
       .evidence = {{"source", kSource},
                    {"finding_type", finding},
                    {"current_instance_type", current_type},
                    {"recommended_instance_type", recommended_type},
                    {"finding_reasons", member_or(rec, "findingReasonCodes", Json::array())}},
       .impact_scope = core::BlastRadiusLevel::HIGH,
       .monthly_saving = monthly_saving(option)});
}

core::FindingPtr _map_ebs_recommendation(const Json& rec, const std::string& tenant_id) {
  require_map(rec, "An EBS volume recommendation");
  const std::string arn = arn_of(rec, "volumeArn");
  if (arn.empty()) return nullptr;
  const Json finding = member_or(rec, "finding", "");
  // Volumes are reported on this one value whichever way they are mis-sized; there is no separate
  // case for under-provisioned ones as for EC2.
  if (!finding_is(finding, {"NotOptimized"})) return nullptr;

  // Used for the evidence alone, so an absent configuration still gives a finding, with empty text
  // and zeros in it.
  const Json current = member_or(rec, "currentConfiguration", Json::object());
  require_map(current, "currentConfiguration");
  // A volume without options is still reported, with a saving of 0.0.
  const double saving = monthly_saving(first_option(rec, "volumeRecommendationOptions"));
  const ArnPlace place = arn_place(arn);
  return native_finding(
      tenant_id, {.account_id = place.account_id,
                  .region = place.region,
                  .resource_id = after_last(arn, '/'),
                  .resource_type = "ec2:volume",
                  .rule_id = "CO-EBS-RIGHTSIZE",
                  .category = core::Category::OVERPROVISIONED,
                  .confidence = core::Confidence::MEDIUM,
                  .evidence = {{"source", kSource},
                               {"finding_type", finding},
                               {"current_volume_type", member_or(current, "volumeType", "")},
                               {"current_size_gb", member_or(current, "volumeSize", 0)},
                               {"current_iops", member_or(current, "volumeBaselineIOPS", 0)}},
                  .impact_scope = core::BlastRadiusLevel::MEDIUM,
                  .monthly_saving = saving});
}

core::FindingPtr _map_lambda_recommendation(const Json& rec, const std::string& tenant_id) {
  require_map(rec, "A Lambda function recommendation");
  const std::string arn = arn_of(rec, "functionArn");
  if (arn.empty()) return nullptr;
  const Json finding = member_or(rec, "finding", "");
  if (!finding_is(finding, {"NotOptimized"})) return nullptr;

  const double saving = monthly_saving(first_option(rec, "memorySizeRecommendationOptions"));
  // arn:aws:lambda:REGION:ACCOUNT:function:NAME[:VERSION]
  const std::vector<std::string> parts = base::split(arn, ':');
  const ArnPlace place = arn_place(arn);
  // The name is taken by position so that a version suffix does not replace it: an ARN ending in
  // "function:resize:3" gives "resize", where the text after the last ":" would be "3". That
  // shorter rule serves only ARNs with fewer than seven parts.
  return native_finding(
      tenant_id, {.account_id = place.account_id,
                  .region = place.region,
                  .resource_id = parts.size() > 6 ? parts[6] : after_last(arn, ':'),
                  .resource_type = "lambda:function",
                  .rule_id = "CO-LAMBDA-RIGHTSIZE",
                  .category = core::Category::OVERPROVISIONED,
                  .confidence = core::Confidence::MEDIUM,
                  .evidence = {{"source", kSource},
                               {"finding_type", finding},
                               {"current_memory_mb", member_or(rec, "currentMemorySize", 0)}},
                  .impact_scope = core::BlastRadiusLevel::LOW,
                  .monthly_saving = saving});
}

// How one kind of resource is read.
struct OptimizerKind {
  const char* label;       // "EC2", in the warning text
  const char* operation;   // the SDK operation
  const char* list_key;    // the answer's list of recommendations
  const char* iam_action;  // what the operation needs
  // Makes a finding of one record; a null result means the record is skipped.
  core::FindingPtr (*map)(const Json&, const std::string&);
};

namespace {

// In each entry the operation, list key and mapper belong together: a wrong list key would look
// like an empty answer, because an absent list is read as empty.
const OptimizerKind kEc2{"EC2", "get_ec2_instance_recommendations", "instanceRecommendations",
                         "compute-optimizer:GetEC2InstanceRecommendations",
                         _map_ec2_recommendation};
const OptimizerKind kEbs{"EBS", "get_ebs_volume_recommendations", "volumeRecommendations",
                         "compute-optimizer:GetEBSVolumeRecommendations", _map_ebs_recommendation};
const OptimizerKind kLambda{
    "Lambda", "get_lambda_function_recommendations", "lambdaFunctionRecommendations",
    "compute-optimizer:GetLambdaFunctionRecommendations", _map_lambda_recommendation};

}  // namespace

core::FindingList ComputeOptimizerClient::ingest(
    const std::string& tenant_id, const std::optional<std::vector<std::string>>& regions) {
  core::FindingList result;
  // Leaving out the regions means us-east-1 alone, whereas a list that is given but empty reads
  // nothing.
  for (const auto& region : regions.value_or(std::vector<std::string>{"us-east-1"})) {
    std::shared_ptr<providers::aws::AwsClient> client;
    try {
      client = session_.client("compute-optimizer", region);
    } catch (const std::exception& e) {
      logger.warning("Could not create Compute Optimizer client for %s: %s", region, e.what());
      base::add_step_failure(
          failure_, base::step_failure(kStep, "Could not create Compute Optimizer client for " +
                                                  region + ": " + e.what()));
      // Only this region is lost; the next one gets a client of its own.
      continue;
    }
    // ingest_kind catches its own errors, so a denial for one kind does not keep the others from
    // being read. Findings come out by region, then EC2, EBS and Lambda.
    for (const OptimizerKind* kind : {&kEc2, &kEbs, &kLambda}) {
      core::FindingList found = ingest_kind(*client, tenant_id, region, *kind);
      result.insert(result.end(), found.begin(), found.end());
    }
  }
  logger.info("Ingested %d findings from Compute Optimizer", result.size());
  return result;
}

core::FindingList ComputeOptimizerClient::_ingest_ec2(providers::aws::AwsClient& client,
                                                      const std::string& tenant_id,
                                                      const std::string& region) {
  // Reads one kind through a client the caller supplies, with the same handling of failures as in
  // ingest.
  return ingest_kind(client, tenant_id, region, kEc2);
}

core::FindingList ComputeOptimizerClient::_ingest_ebs(providers::aws::AwsClient& client,
                                                      const std::string& tenant_id,
                                                      const std::string& region) {
  return ingest_kind(client, tenant_id, region, kEbs);
}

core::FindingList ComputeOptimizerClient::_ingest_lambda(providers::aws::AwsClient& client,
                                                         const std::string& tenant_id,
                                                         const std::string& region) {
  return ingest_kind(client, tenant_id, region, kLambda);
}

core::FindingList ComputeOptimizerClient::ingest_kind(providers::aws::AwsClient& client,
                                                      const std::string& tenant_id,
                                                      const std::string& region,
                                                      const OptimizerKind& kind) {
  // Stands outside the try so that findings from before an error are still returned.
  core::FindingList found;
  try {
    page_by_next_token(client, kind.operation, Json::object(), [&](const Json& page) {
      // An exception from a mapper leaves the paging loop too. If the third record of page 2 is
      // unreadable, the findings of page 1 and of the two records before it are kept, and the rest
      // of this kind is not read.
      for (const Json& rec : list_member(page, kind.list_key))
        if (auto finding = kind.map(rec, tenant_id)) found.push_back(std::move(finding));
      // There is no upper limit here: paging runs until the service gives no further token.
      return true;
    });
  } catch (const std::exception& e) {
    const std::string message =
        std::string(kind.label) + " Compute Optimizer failed in " + region + ": " + e.what();
    // The message goes in as an argument because it holds exception text, in which a percent sign
    // would otherwise be taken as a format.
    logger.warning("%s", message);
    base::add_step_failure(failure_, base::step_failure(kStep, message, {kind.iam_action}));
  }
  return found;
}

}  // namespace tallymere::ingestion

TALLYMERE_MODULE_INIT {}
