/*
 * Compares each running EC2 instance's mean CPU in business hours with its mean in the remaining
 * hours, and reports those that are busy in the first and quiet in the second. scan opens the
 * clients and hands instances to evaluate, which tries the tag checks before the CPU read, then
 * prices the off-hours and fills a finding. generate_remediation quotes that finding's evidence,
 * so the evidence has to be set before it is called. A null result from evaluate means nothing to
 * report, while an exception costs only that instance, with a warning.
 */
#include "tallymere/rules/schedule_blindness/schedule_blind_instance.h"

#include <algorithm>
#include <array>
#include <optional>

#include "tallymere/base/clock.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/core/confidence.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/instances.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/overprovisioned/oversized_instance.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::schedule_blindness {

namespace sbi = schedule_blind_instance;

namespace {

const base::Logger logger("tallymere.rules.schedule_blindness.schedule_blind_instance");
// Must stay equal to the text rule_id() returns in the class; here it is the key for the
// permission lookup.
constexpr const char* kRuleId = "AWS-EC2-003";
// The share of a month's hours priced as off-hours: 128 of the week's 168 hours.
constexpr double kOffHoursFraction = 0.7619047619047619;
// About 556.19 hours: 0.7619 of a 730-hour month.
constexpr double kOffHoursPerMonth = kOffHoursFraction * 730.0;
// Both CPU limits are exclusive: an average of exactly 5.0 in off-hours, or exactly 15.0 in
// business hours, yields no finding.
constexpr double kOffHoursCpuThreshold = 5.0;
constexpr double kBusinessCpuThreshold = 15.0;
constexpr int kLookbackDays = 14;
// The hourly price of an instance type no price source knows.
constexpr double kUnknownHourlyPrice = 0.1;
// Entries must be lower case, because _has_schedule_tags lowers the instance's key before
// comparing; an entry with a capital would never match.
constexpr std::array<std::string_view, 5> kScheduleTagKeys{
    "schedule", "auto:start", "auto:stop", "tallymere:schedule", "aws:autoscaling:groupname"};

// Needs at least one value, since it divides by the count; evaluate returns before calling it when
// either list is empty.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The CPU averages of the datapoints (each with its time) in business hours and off-hours, in
// datapoint order; a datapoint without an average counts as 0.0.
std::pair<std::vector<double>, std::vector<double>> split_by_hours(
    const providers::aws::MetricDatapoints& datapoints) {
  std::vector<double> business, off_hours;
  // Reading the time with value() relies on the collector passing over datapoints that have none,
  // as evaluate configures it.
  for (const providers::aws::MetricDatapoint& point : datapoints)
    (sbi::_is_business_hours(point.timestamp.value()) ? business : off_hours)
        .push_back(point.average.value_or(0.0));
  return {std::move(business), std::move(off_hours)};
}

core::FindingPtr evaluate(const RegionScan& scan,
                          const std::shared_ptr<providers::aws::AwsClient>& cloudwatch,
                          const Json& instance) {
  // An instance without an identifier ends here with an exception and is skipped with a warning.
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = text_or(instance, "InstanceType", "unknown");
  Json tags = tags_from_list(list_or_empty(instance, "Tags"));
  if (sbi::_has_schedule_tags(tags)) return nullptr;
  // Without a checker, exemption tags are not consulted and the instance is judged like any other.
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(tags, base::now_utc())) return nullptr;

  // The window ends now: the collector's own clock, not the scan time. Every window is its
  // own, so no read is ever asked twice: a collector of the instance's own keeps its 336
  // datapoints only while the instance is judged, not for the whole region. A datapoint
  // without a time is passed over.
  providers::aws::CloudWatchMetricsCollector cw(cloudwatch, {.refuse_untimed = false});
  const Json dimensions = Json::array({{{"Name", "InstanceId"}, {"Value", instance_id}}});
  const providers::aws::MetricDatapoints& datapoints =
      datapoints_of(cw.read_metric("AWS/EC2", "CPUUtilization", dimensions,
                                   std::vector<std::string>{"Average"}, 3600, kLookbackDays));
  if (datapoints.empty()) return nullptr;
  const auto [business_cpus, offhours_cpus] = split_by_hours(datapoints);
  // Both sides need samples: an instance that ran only by day is left out, not taken as idle at
  // night.
  if (business_cpus.empty() || offhours_cpus.empty()) return nullptr;
  const double avg_business = mean(business_cpus);
  const double avg_offhours = mean(offhours_cpus);
  if (avg_offhours >= kOffHoursCpuThreshold) return nullptr;
  if (avg_business <= kBusinessCpuThreshold) return nullptr;

  // Only a missing price gets the fallback. A listed price of 0 stays 0 and gives savings of 0.
  const double hourly_price =
      overprovisioned::oversized_instance::_get_hourly_price(instance_type, scan.region)
          .value_or(kUnknownHourlyPrice);
  // At 0.096 an hour: 0.096 * 556.19 * 0.9 = 48.05 a month.
  const double estimated_savings = base::round_to(hourly_price * kOffHoursPerMonth * 0.9, 2);

  // The floor of 0.1 keeps the division finite when the off-hours average is 0: 40 / 0.1 = 400.
  const double ratio = avg_business / std::max(avg_offhours, 0.1);
  // Past the two limits the ratio is above 3, so its score is capped at 1.0, and the tag factor is
  // fixed at 1.0; the off-hours average alone moves the grade. Taking the last two numbers as
  // weight and score, an average of 2.0 gives 0.5 * 0.6 + 0.3 + 0.2 = 0.8.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"off_hours_idle", avg_offhours, 0.5,
       std::max(0.0, 1.0 - avg_offhours / kOffHoursCpuThreshold)},
      {"business_vs_off_ratio", ratio, 0.3, std::min(1.0, ratio)},
      {"no_schedule_tags", true, 0.2, 1.0},
  });

  // The averages are rounded only after the limits were tested, so an off-hours mean of 4.99 is
  // reported as 5.0. has_schedule_tags can be a constant because tagged instances have already
  // returned.
  Json evidence = {
      {"instance_type", instance_type},
      {"avg_business_cpu_pct", base::round_to(avg_business, 1)},
      {"avg_offhours_cpu_pct", base::round_to(avg_offhours, 1)},
      {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
      {"off_hours_pct", base::round_to(kOffHoursFraction * 100, 1)},
      {"lookback_days", kLookbackDays},
      {"has_schedule_tags", false},
      {"current_hourly_price_usd", hourly_price},
      {"impact_scope_reason", "Scheduling change requires coordination with workload owners"},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(instance_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  finding->estimated_monthly_waste_usd = estimated_savings;
  finding->ownership_signal = core::OwnershipSignal::UNKNOWN;
  // The proposal headers are added here, so a direct caller of generate_remediation gets the text
  // without them.
  finding->remediation = scan.rule.stamp_proposal_headers(scan.rule.generate_remediation(*finding));
  // The finding's time is when it was made, not the scan's.
  finding->scanned_at = core::utc_now_text();
  return finding;
}

}  // namespace

bool sbi::_is_business_hours(const base::DateTime& at) {
  // Weekdays count from Monday as 0, so below 5 means Monday to Friday. 19:59 is inside and 20:00
  // is outside.
  return at.weekday() < 5 && at.hour() >= 8 && at.hour() < 20;
}

bool sbi::_has_schedule_tags(const Json& tags) {
  for (const auto& [key, value] : tags.items())
    if (std::find(kScheduleTagKeys.begin(), kScheduleTagKeys.end(), base::ascii_lower(key)) !=
        kScheduleTagKeys.end())
      return true;
  return false;
}

std::vector<std::string> ScheduleBlindEC2Instance::required_permissions() const {
  return providers::aws::rule_permissions_or(kRuleId);
}

std::vector<core::ApiCallDescriptor> ScheduleBlindEC2Instance::api_calls() const {
  return {
      core::ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                              "Paginated list of running instances"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "Hourly CPU datapoints per instance (14-day window, 1-hour period)"),
  };
}

core::FindingList ScheduleBlindEC2Instance::scan(providers::aws::SafeSession& session,
                                                 const std::string& region,
                                                 const std::string& tenant_id,
                                                 const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan = RegionScan::from_options(*this, session, region, tenant_id, options);
  const auto cloudwatch = session.client("cloudwatch", region);

  core::FindingList findings;
  // One CloudWatch client serves the whole region; only the collector is new for each instance.
  evaluate_each(scan, logger, running_instances(*ec2), "InstanceId", findings,
                [&](const Json& instance) { return evaluate(scan, cloudwatch, instance); });
  return findings;
}

core::Remediation ScheduleBlindEC2Instance::generate_remediation(
    const core::Finding& finding) const {
  // Remembers whether a value it handled had to be changed, so the resource identifier and the
  // region must reach the texts through it.
  remediation::CommandArgs args;
  const std::string id = args.for_double_quotes(finding.resource_id);
  const std::string command =
      "aws ec2 create-tags --resources " + args.quoted(finding.resource_id) +
      " --tags Key=Schedule,Value=office-hours --region " + args.quoted(finding.region);

  // Designated initialisers must follow the order in which Remediation declares its fields. For a
  // finding without evidence the two CPU lines read 0.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = command,
      .terraform = text_lines({
          "# Add schedule tag to instance " + id,
          "resource \"aws_ec2_tag\" \"schedule\" {",
          "  resource_id = \"" + id + "\"",
          "  key         = \"Schedule\"",
          "  value       = \"office-hours\"",
          "}",
      }),
      .openops = text_lines({
          "# Schedule-Blind Instance Alert",
          "# Instance: " + id,
          "# Off-hours CPU: " + evidence_number(finding.evidence, "avg_offhours_cpu_pct") + "%",
          "# Business CPU: " + evidence_number(finding.evidence, "avg_business_cpu_pct") + "%",
          "# Action: Configure Instance Scheduler or add schedule tags",
      }),
      .preconditions = {"Verify application can tolerate nightly stops",
                        "Confirm business hours alignment with team timezone"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Remove the Schedule tag from the instance"},
      .reversible = true,
      .risk_summary = "None — tagging is non-destructive",
  };
  // Asked last, after the identifier and region have passed through args. An altered value would
  // no longer name the finding's own resource, so the advice text takes the place of the command
  // and the Terraform.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel ScheduleBlindEC2Instance::assess_impact_scope(providers::aws::SafeSession&,
                                                                     const Json&,
                                                                     const std::string&) const {
  // evaluate writes the same level into the finding without calling this method, so a change
  // belongs in both places.
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::schedule_blindness

// Runs when the module is loaded. If the identifier is already taken, the earlier registration
// stays and this one is refused.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<tallymere::rules::schedule_blindness::ScheduleBlindEC2Instance>();
}
