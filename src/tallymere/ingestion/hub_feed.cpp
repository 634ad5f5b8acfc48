/*
 * Fetches recommendations from AWS Cost Optimization Hub and turns them into native findings.
 * ingest opens a client, walks the pages of the answer and hands each item to _map_recommendation,
 * which picks category and type from two tables and derives the rest from the ARN and the savings
 * fields. Exceptions in opening the client or reading pages are logged and recorded in failure_
 * instead of reaching the caller, so an empty or short list can also mean a failed step.
 */
#include "tallymere/ingestion/hub_feed.h"

#include <algorithm>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"
#include "tallymere/ingestion/native_kit.h"

namespace tallymere::ingestion {
namespace {

const base::Logger logger("tallymere.ingestion.hub_feed");
const char* const kStep = "Cost Optimization Hub ingestion";
const char* const kAction = "cost-optimization-hub:ListRecommendations";

// Scans in order and returns the first match, or nullptr for an unknown kind. The pointer leads
// into the table itself, so it is valid only as long as the table lives; the two tables used here
// are constants that last for the whole run.
template <typename Value>
const Value* lookup(const std::vector<std::pair<std::string, Value>>& table,
                    const std::string& kind) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const auto& entry) { return entry.first == kind; });
  return it == table.end() ? nullptr : &it->second;
}

// Resource identifier of an ARN: the text after its last "/", then after its last ":".
std::string arn_resource_id(const std::string& arn) {
  // "arn:aws:ec2:us-east-1:111122223333:instance/i-1" has a "/" and gives "i-1".
  // "arn:aws:lambda:us-east-1:111122223333:function:resize" has none, so the whole text is kept
  // here and the cut at the last ":" gives "resize".
  std::string tail = arn.substr(arn.rfind('/') == std::string::npos ? 0 : arn.rfind('/') + 1);
  const auto colon = tail.rfind(':');
  return colon == std::string::npos ? tail : tail.substr(colon + 1);
}

// The lower bounds are inclusive: 50 is HIGH, 49.9 and 20 are MEDIUM, 19.9 is LOW. The caller
// passes 0.0 when the field is absent, which makes LOW the default.
core::Confidence percentage_confidence(const Json& percentage) {
  if (!percentage.is_number())
    throw TypeError("estimatedSavingsPercentage is not a number: " +
                    base::dump_json_line(percentage));
  const double p = percentage.get<double>();
  if (p >= 50) return core::Confidence::HIGH;
  if (p >= 20) return core::Confidence::MEDIUM;
  return core::Confidence::LOW;
}

// The client's modelled AccessDeniedException.
bool is_access_denied(const std::exception& e) {
  // The cast gives null for exceptions of other types, which then count as ordinary failures.
  const auto* aws = dynamic_cast<const AwsError*>(&e);
  return aws && (aws->kind() == "AccessDeniedException" || aws->code() == "AccessDeniedException");
}

core::BlastRadiusLevel type_impact(const std::string& resource_type) {
  // The "ce:" prefix covers both savings plans and reservations. Types not named here, including
  // the "hub:" ones, fall through to MEDIUM.
  if (resource_type.starts_with("ce:")) return core::BlastRadiusLevel::LOW;
  if (resource_type == "ec2:instance" || resource_type == "rds:instance")
    return core::BlastRadiusLevel::HIGH;
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace

// Holds the same kinds as the resource type table below; a new kind belongs in both. A kind found
// in neither is still ingested, as OVERPROVISIONED with a "hub:" type.
const std::vector<std::pair<std::string, core::Category>> _SOURCE_TO_CATEGORY{
    {"Ec2Instance", core::Category::OVERPROVISIONED},
    {"Ec2InstanceSavingsPlans", core::Category::COMMITMENT_MISMATCH},
    {"ComputeSavingsPlans", core::Category::COMMITMENT_MISMATCH},
    {"SageMakerSavingsPlans", core::Category::COMMITMENT_MISMATCH},
    {"Ec2ReservedInstances", core::Category::COMMITMENT_MISMATCH},
    {"RdsReservedInstances", core::Category::COMMITMENT_MISMATCH},
    {"ElastiCacheReservedNodes", core::Category::COMMITMENT_MISMATCH},
    {"OpenSearchReservedInstances", core::Category::COMMITMENT_MISMATCH},
    {"RedshiftReservedNodes", core::Category::COMMITMENT_MISMATCH},
    {"EbsVolume", core::Category::OVERPROVISIONED},
    {"LambdaFunction", core::Category::OVERPROVISIONED},
    {"EcsService", core::Category::OVERPROVISIONED},
    {"Ec2AutoScalingGroup", core::Category::OVERPROVISIONED},
    {"RdsDbInstance", core::Category::OVERPROVISIONED},
    {"RdsDbInstanceStorage", core::Category::OVERPROVISIONED},
    {"ElastiCacheReservedInstances", core::Category::COMMITMENT_MISMATCH},
    {"RedshiftReservedInstances", core::Category::COMMITMENT_MISMATCH},
};

// The text before ":" decides which rule findings a recommendation can merge with, so it must be
// spelled as the rules spell it. The "ce:" prefix also sets the impact to LOW in type_impact.
const std::vector<std::pair<std::string, std::string>> _SOURCE_TO_RESOURCE_TYPE{
    {"Ec2Instance", "ec2:instance"},
    {"EbsVolume", "ec2:volume"},
    {"LambdaFunction", "lambda:function"},
    {"EcsService", "ecs:service"},
    {"Ec2AutoScalingGroup", "autoscaling:group"},
    {"RdsDbInstance", "rds:instance"},
    {"RdsDbInstanceStorage", "rds:storage"},
    {"Ec2InstanceSavingsPlans", "ce:savings-plan"},
    {"ComputeSavingsPlans", "ce:savings-plan"},
    {"SageMakerSavingsPlans", "ce:savings-plan"},
    {"Ec2ReservedInstances", "ce:reservation"},
    {"RdsReservedInstances", "ce:reservation"},
    {"ElastiCacheReservedNodes", "ce:reservation"},
    {"OpenSearchReservedInstances", "ce:reservation"},
    {"RedshiftReservedNodes", "ce:reservation"},
    {"ElastiCacheReservedInstances", "ce:reservation"},
    {"RedshiftReservedInstances", "ce:reservation"},
};

// Returns nullptr for a recommendation without an ARN, which ingest skips. Throws TypeError when
// the resource kind is not text or the savings percentage is not a number.
core::FindingPtr _map_recommendation(const Json& rec, const std::string& tenant_id) {
  require_map(rec, "A Cost Optimization Hub recommendation");
  // "source" names where the recommendation came from in the API; older answers used it for
  // the resource kind.
  const Json kind_value = rec.contains("currentResourceType") ? rec["currentResourceType"]
                                                              : member_or(rec, "source", "");
  if (!kind_value.is_string())
    throw TypeError("The resource kind is not text: " + base::dump_json_line(kind_value));
  const std::string kind = kind_value.get<std::string>();
  const core::Category* category = lookup(_SOURCE_TO_CATEGORY, kind);
  const std::string* known_type = lookup(_SOURCE_TO_RESOURCE_TYPE, kind);
  // An unknown "Ec2InstanceFleet" becomes the type "hub:ec2instancefleet", while its rule
  // identifier keeps the original case: "HUB-Ec2InstanceFleet".
  const std::string resource_type = known_type ? *known_type : "hub:" + base::ascii_lower(kind);

  // Presence decides, not content: the second name is consulted only when the first key is missing
  // altogether.
  const Json arn_value = rec.contains("resourceArn")
                             ? rec["resourceArn"]
                             : member_or(rec, "recommendationResourceArn", "");
  const std::string arn = text_of(arn_value, "resourceArn");
  if (arn.empty()) return nullptr;

  Json saving = member_or(rec, "estimatedMonthlySavings", 0.0);
  // The saving may be a bare number or an object that holds it under "value". An absent saving, or
  // an object without "value", counts as 0.0.
  if (saving.is_object()) saving = member_or(saving, "value", 0.0);
  const Json percentage = member_or(rec, "estimatedSavingsPercentage", 0.0);
  ArnPlace place = arn_place(arn);
  // Some ARNs carry no region. The region is part of the key that findings are joined on, so it
  // must not stay empty.
  if (place.region.empty()) place.region = "us-east-1";
  return native_finding(
      tenant_id,
      {.account_id = place.account_id,
       .region = place.region,
       .resource_id = arn_resource_id(arn),
       .resource_type = resource_type,
       .rule_id = "HUB-" + kind,
       .category = category ? *category : core::Category::OVERPROVISIONED,
       .confidence = percentage_confidence(percentage),
       .evidence = {{"source", "cost-optimization-hub"},
                    {"recommendation_id", member_or(rec, "recommendationId", "")},
                    {"action_type", member_or(rec, "actionType", "")},
                    {"current_resource_summary", member_or(rec, "currentResourceSummary", "")},
                    {"recommended_resource_summary",
                     member_or(rec, "recommendedResourceSummary", "")},
                    {"estimated_savings_percentage", percentage}},
       .impact_scope = type_impact(resource_type),
       .monthly_saving = saving_amount(saving, "estimatedMonthlySavings")});
}

core::FindingList CostOptimizationHubClient::ingest(const std::string& tenant_id,
                                                    long long max_results) {
  std::shared_ptr<providers::aws::AwsClient> client;
  // Opening the client has its own handler because nothing can be fetched without it: the failure
  // is recorded and the list is empty.
  try {
    client = session_.client("cost-optimization-hub", "us-east-1");
  } catch (const std::exception& e) {
    logger.warning("Could not create Cost Optimization Hub client: %s", e.what());
    base::add_step_failure(
        failure_,
        base::step_failure(
            kStep, std::string("Could not create Cost Optimization Hub client: ") + e.what()));
    return {};
  }
  // Declared outside the try block, so findings from before a failure are still returned. A
  // malformed item also ends the reading, because its exception leaves the page loop.
  core::FindingList found;
  try {
    // Asks for at most 100 items a page: a limit of 250 sends 100, a limit of 40 sends 40.
    const Json first_page{{"maxResults", max_results > 100 ? 100 : max_results}};
    page_by_next_token(*client, "list_recommendations", first_page, [&](const Json& page) {
      for (const Json& rec : list_member(page, "items"))
        if (auto finding = _map_recommendation(rec, tenant_id)) found.push_back(std::move(finding));
      // The limit is tested after a whole page, and skipped items do not count towards it. With a
      // limit of 250 and full pages of 100, reading goes on at 100 and 200 and stops at 300.
      return static_cast<long long>(found.size()) < max_results;
    });
  } catch (const std::exception& e) {
    // Denied access is told apart so that the log names the permission to add; both branches
    // record the action with the failure.
    if (is_access_denied(e)) {
      logger.warning(
          "Access denied for Cost Optimization Hub. Ensure the IAM policy includes "
          "cost-optimization-hub:ListRecommendations");
      base::add_step_failure(failure_, base::step_failure(kStep, e, {kAction}));
    } else {
      logger.warning("Cost Optimization Hub ingestion failed: %s", e.what());
      base::add_step_failure(
          failure_, base::step_failure(
                        kStep, std::string("Cost Optimization Hub ingestion failed: ") + e.what(),
                        {kAction}));
    }
  }
  logger.info("Ingested %d findings from Cost Optimization Hub", found.size());
  return found;
}

}  // namespace tallymere::ingestion

TALLYMERE_MODULE_INIT {}
