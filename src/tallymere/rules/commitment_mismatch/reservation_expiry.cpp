/*
 * Lists the region's active Reserved Instances and reports those that end within the warning
 * window. The scan reads its setting, makes one EC2 request and passes each reservation to
 * evaluate(), which returns a finding or null. Errors split by place: a bad setting or a failed
 * listing ends the scan, while a malformed reservation costs only itself. The advice is then
 * written from the finding's evidence.
 */
#include "tallymere/rules/commitment_mismatch/reservation_expiry.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/commitments.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::commitment_mismatch {
namespace {

using namespace reservation_expiry;

const base::Logger logger("tallymere.rules.commitment_mismatch.reservation_expiry");
constexpr const char* kRuleId = "AWS-RI-002";
// Both settings() and scan() use this object, so the published name and default are the ones
// applied.
const core::RuleSetting kWarningDays{"warning_days", _DEFAULT_WARNING_DAYS};
// Stands in when a reservation gives no Duration.
constexpr double kDefaultDurationS = 31536000;  // a one-year term
constexpr double kSecondsPerMonth = 2592000;    // 30 days
constexpr int kHoursPerMonth = 730;

// The hourly fees of No and Partial Upfront reservations, summed.
double hourly_recurring_charges(const Json& reservation) {
  double total = 0.0;
  // Charges of another frequency are left out, because the caller multiplies the sum by the hours
  // of a month. An hourly Amount given as text throws, and the reservation is skipped.
  for (const Json& charge : list_or_empty(reservation, "RecurringCharges"))
    if (text_or(charge, "Frequency", "") == "Hourly") total += number_or(charge, "Amount", 0.0);
  return total;
}

// One active reservation; null when it has no end or does not end within the window.
core::FindingPtr evaluate(const RegionScan& scan, const Json& warning_days,
                          const Json& reservation) {
  const auto expiry = datetime_or_none(reservation, "End");
  if (!expiry) return nullptr;
  // Measured from the scan time, not the current clock, and kept as a fraction of days.
  const double days_until_expiry = base::total_seconds(*expiry - scan.scan_time) / 86400.0;
  const double window = warning_days.get<double>();
  // Both ends belong to the window: a reservation ending exactly now or in exactly 60 days is
  // reported, one second beyond either is not.
  if (days_until_expiry > window || days_until_expiry < 0) return nullptr;

  const std::string ri_id = text_or(reservation, "ReservedInstancesId", "unknown");
  // Kept as Json so the evidence shows the count as it was listed; a missing count means one
  // instance.
  const Json instance_count = number_field(reservation, "InstanceCount").value_or(1);
  const double count = instance_count.get<double>();
  const double fixed_price = number_or(reservation, "FixedPrice", 0.0);
  const double hourly_price =
      number_or(reservation, "UsagePrice", 0.0) + hourly_recurring_charges(reservation);
  // A year gives 31,536,000 / 2,592,000 = 12.17 months. The floor of 1 matters for short terms:
  // one day would be 0.033 months and turn a $1,000 price into $30,000 a month.
  const double term_months =
      std::max(1.0, number_or(reservation, "Duration", kDefaultDurationS) / kSecondsPerMonth);
  // The up-front price is spread over the term once; the hourly prices count per instance.
  const double monthly_commitment =
      fixed_price / term_months + hourly_price * kHoursPerMonth * count;

  // The nearer the end and the more instances, the higher the score; five instances or more count
  // in full. With 15 of 60 days left and two instances: 0.7 x 0.75 + 0.3 x 0.4 = 0.645. The window
  // cannot be zero here, since the setting must be above 0.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"days_until_expiry", days_until_expiry, 0.7,
       std::max(0.0, 1.0 - days_until_expiry / window)},
      {"instance_count", instance_count, 0.3, std::min(1.0, count / 5.0)},
  });
  // The id, the type and the rounded days are read back by generate_remediation(), so their keys
  // must match. Rounding happens only here, after the window test and the score.
  Json evidence = {
      {"ri_id", ri_id},
      {"instance_type", text_or(reservation, "InstanceType", "unknown")},
      {"instance_count", instance_count},
      {"offering_type", text_or(reservation, "OfferingType", "unknown")},
      {"expiration_date", expiry->isoformat()},
      {"days_until_expiry", base::round_to(days_until_expiry, 1)},
      {"monthly_commitment_usd", base::round_to(monthly_commitment, 2)},
      {"warning_days", warning_days},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "RI expiration affects account-wide pricing; on-demand rates apply after expiry"},
      {"cost_estimate_quality", "approximate"},
  };
  // A commitment about to end is no waste: the amount stays in the evidence only.
  return commitment_finding(scan, ri_id, confidence, std::move(evidence),
                            core::BlastRadiusLevel::MEDIUM);
}

}  // namespace

std::vector<std::string> RIExpirationLookahead::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::RuleSetting> RIExpirationLookahead::settings() const { return {kWarningDays}; }

std::vector<core::ApiCallDescriptor> RIExpirationLookahead::api_calls() const {
  return {core::ApiCallDescriptor("ec2", "describe_reserved_instances", "fixed", 1,
                                  "List active reserved instances")};
}

core::FindingList RIExpirationLookahead::scan(providers::aws::SafeSession& session,
                                              const std::string& region,
                                              const std::string& tenant_id,
                                              const core::ScanOptions& options) const {
  // Read before the client is used, so a bad value throws without a request being made.
  const Json warning_days = kWarningDays.read(options, kRuleId);
  const auto scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  auto ec2 = session.client("ec2", region);
  const Json active = {{"Name", "state"}, {"Values", Json::array({"active"})}};
  // An error from this call is not caught and fails the rule, unlike an error inside evaluate().
  const Json answer =
      ec2->call("describe_reserved_instances", {{"Filters", Json::array({active})}});

  core::FindingList findings;
  // The id field is passed along so a warning can name the skipped reservation. A null result, for
  // one outside the window, adds no finding and no warning.
  evaluate_each(scan, logger, list_or_empty(answer, "ReservedInstances"), "ReservedInstancesId",
                findings,
                [&](const Json& reservation) { return evaluate(scan, warning_days, reservation); });
  return findings;
}

core::Remediation RIExpirationLookahead::generate_remediation(const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  // The id and type come from the listing and are sanitized before they enter the text; days that
  // are not a number are shown as unknown.
  return advice_only(
      text_lines({
          "# Reserved Instance Expiration Alert",
          "# Reservation: " +
              remediation::sanitize_shell_arg(evidence_text(evidence, "ri_id", "unknown")),
          "# Instance type: " +
              remediation::sanitize_shell_arg(evidence_text(evidence, "instance_type", "unknown")),
          "# Expires in: " + remediation::number_or_unknown(field(evidence, "days_until_expiry")) +
              " days",
          "# Actions to evaluate:",
          "#   1. Renew the RI if workload is steady",
          "#   2. Convert to Savings Plan for flexibility",
          "#   3. Let expire if workload is being decommissioned",
      }),
      {"Review workload forecast for the next 1-3 years",
       "Compare RI renewal vs Savings Plan pricing",
       "Check if the instance type is still appropriate (right-size first)"},
      60);
}

core::BlastRadiusLevel RIExpirationLookahead::assess_impact_scope(providers::aws::SafeSession&,
                                                                  const Json&,
                                                                  const std::string&) const {
  // Matches the level that evaluate() puts on the finding; change both together.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::commitment_mismatch

TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::commitment_mismatch::RIExpirationLookahead>();
}
