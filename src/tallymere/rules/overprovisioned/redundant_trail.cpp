/*
 * Reports CloudTrail trails made redundant by a multi-region trail, working from a single
 * describe_trails answer. scan splits the trails by their multi-region flag, keeps the first
 * multi-region one by name and marks the others with a reason; create_finding then turns each
 * marked trail into a finding, or into null when it is exempt. Reading the flag and building the
 * finding both run inside evaluate_or_skip, so a malformed trail costs only itself, while a failed
 * describe_trails call ends the scan.
 */
#include "tallymere/rules/overprovisioned/redundant_trail.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/core/confidence.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {
namespace {

using namespace redundant_trail;

const base::Logger logger("tallymere.rules.overprovisioned.redundant_trail");
// Must equal the literal that rule_id() returns in the header: log lines and the permission lookup
// use this one, findings use the other.
constexpr const char* kRuleId = "AWS-CT-001";

// A null flag counts as single-region. Any other non-boolean throws, so that a trail flagged "yes"
// is skipped by scan instead of being filed as single-region and reported as covered.
bool is_multi_region(const Json& trail) {
  const Json& flag = field(trail, "IsMultiRegionTrail");
  if (!flag.is_null() && !flag.is_boolean())
    throw TypeError("field \"IsMultiRegionTrail\" is not a boolean");
  return flag.is_boolean() && flag.get<bool>();
}

// The name a trail sorts by: empty when it has none.
std::string sort_name(const Json& trail) {
  // A name that is not a string gives an empty key and does not throw. The sort in scan runs
  // outside evaluate_or_skip, so a throw here would lose the whole scan.
  const Json& name = field(trail, "Name");
  return name.is_string() ? name.get<std::string>() : "";
}

// total_trails counts the trails as listed, with the retained and the malformed ones included.
core::FindingPtr create_finding(const RegionScan& scan, const Json& trail, std::size_t total_trails,
                                const std::string& reason) {
  const std::string name = text_or(trail, "Name", "unknown");
  const std::string home_region = text_or(trail, "HomeRegion", scan.region);
  const bool multi_region = is_multi_region(trail);
  // Trails are read without tags: the checker sees none.
  const Json tags = Json::object();
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(tags, scan.scan_time)) return nullptr;

  // The weights 0.7 and 0.3 add up to 1. Three trails give 0.7 * 1.0 + 0.3 * 0.8 = 0.94, two give
  // 0.7 * 0.6 + 0.3 * 0.8 = 0.66; the tests expect HIGH and MEDIUM for them.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"trail_count", total_trails, 0.7, total_trails >= 3 ? 1.0 : 0.6},
      {"redundancy_type", reason, 0.3, 0.8},
  });
  // The tests compare the dumped text, so the order of these keys is part of the result.
  Json evidence = {
      {"trail_name", name},
      {"trail_arn", text_or(trail, "TrailARN", "")},
      {"is_multi_region", multi_region},
      {"home_region", home_region},
      {"s3_bucket", text_or(trail, "S3BucketName", "unknown")},
      {"total_trails_in_account", total_trails},
      {"redundancy_reason", reason},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Deleting a trail stops audit logging for its scope. Verify the retained trail provides "
       "equivalent coverage."},
      {"cost_estimate_quality", "approximate"},
  };
  // The finding belongs to the trail's home region, which the hash names.
  return std::make_shared<core::Finding>(core::Finding{
      .tenant_id = scan.tenant_id,
      .cloud = scan.rule.cloud(),
      .account_id = scan.account_id,
      .region = home_region,
      .resource_id = name,
      .resource_type = scan.rule.resource_type(),
      .rule_id = scan.rule.rule_id(),
      .category = scan.rule.category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_scope = core::BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = _COST_PER_EXTRA_TRAIL_MONTHLY,
      .ownership_signal = core::OwnershipSignal::UNKNOWN,
      .scanned_at = scan.scan_time.isoformat(),
  });
}

}  // namespace

std::vector<std::string> RedundantCloudTrail::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> RedundantCloudTrail::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("cloudtrail", "describe_trails", "fixed", 1,
                              "List all trails in account"),
  };
}

// Findings come out with the multi-region duplicates first, by name, then the single-region trails
// in listed order.
core::FindingList RedundantCloudTrail::scan(providers::aws::SafeSession& session,
                                            const std::string& region, const std::string& tenant_id,
                                            const core::ScanOptions& options) const {
  auto cloudtrail = session.client("cloudtrail", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  // Shadow trails are the copies other regions and member accounts show of a trail.
  const Json answer = cloudtrail->call("describe_trails", {{"includeShadowTrails", false}});
  // The vectors below hold pointers into this list, so answer must stay alive and unchanged until
  // the last finding is built.
  const Json& trails = list_or_empty(answer, "trailList");
  if (trails.size() < 2) return {};

  std::vector<const Json*> multi_region, single_region;
  for (const Json& trail : trails) {
    // The optional keeps two outcomes apart: empty means the trail was skipped, while a contained
    // false means single-region.
    const auto multi = evaluate_or_skip(logger, kRuleId, resource_label(trail, "Name"), region,
                                        [&] { return std::optional(is_multi_region(trail)); });
    if (multi) (*multi ? multi_region : single_region).push_back(&trail);
  }
  // The first trail after sorting is the one retained: of zeta and alpha, alpha stays. A nameless
  // trail sorts first, and equal names keep their listed order.
  std::stable_sort(multi_region.begin(), multi_region.end(),
                   [](const Json* a, const Json* b) { return sort_name(*a) < sort_name(*b); });

  std::vector<std::pair<const Json*, const char*>> redundant;
  // Index 0 is the retained trail. With no or one multi-region trail the loop does not run.
  for (std::size_t i = 1; i < multi_region.size(); ++i)
    redundant.emplace_back(multi_region[i], "duplicate_multi_region");
  // Single-region trails are not compared with each other: without a multi-region trail, two of
  // them yield no finding.
  if (!multi_region.empty())
    for (const Json* trail : single_region)
      redundant.emplace_back(trail, "covered_by_multi_region");

  core::FindingList findings;
  for (const auto& [trail, reason] : redundant) {
    auto finding = evaluate_or_skip(logger, kRuleId, resource_label(*trail, "Name"), region, [&] {
      return create_finding(scan, *trail, trails.size(), reason);
    });
    // Null stands for an exempt trail as well as for one that failed to evaluate.
    if (finding) findings.push_back(std::move(finding));
  }
  return findings;
}

// Reads nothing from the finding, so each trail gets the same advice.
core::Remediation RedundantCloudTrail::generate_remediation(const core::Finding&) const {
  return core::Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = {"Verify trail is not required by a separate compliance mandate",
                        "Check if trail feeds a distinct SIEM or log analysis pipeline",
                        "Confirm the retained trail covers all required regions and management "
                        "events"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate trail with same configuration (historical events remain in "
                         "S3)"},
      .reversible = true,
      .risk_summary =
          "Deleting a trail stops audit logging for its scope. Verify the retained "
          "trail provides equivalent coverage before removing duplicates.",
  };
}

// Repeats the level create_finding stores in the finding; change the two together.
core::BlastRadiusLevel RedundantCloudTrail::assess_impact_scope(providers::aws::SafeSession&,
                                                                const Json&,
                                                                const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::overprovisioned

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::RedundantCloudTrail>();
}
