/*
 * Finds running EC2 instances with low CPU use and proposes the next smaller size, with the
 * commands to change to it. A scan sets up one region context and one metrics collector, then
 * passes each running instance through evaluate, which returns a finding or nullptr. The
 * remediation is built later from the finding alone, so it depends on the evidence keys that
 * evaluate wrote. Prices come from the shared snapshot handle first and from the built-in table
 * second; a missing price leaves the finding in place without a saving.
 */
#include "tallymere/rules/overprovisioned/oversized_instance.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/instances.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/type_change.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {

namespace oi = oversized_instance;

// A few types here, such as c5.9xlarge, have a size that is not on the ladder: they get a current
// price but no recommendation. The test pins the number of entries at 102, so a new row changes
// the test and the header comment as well.
const HourlyPriceTable oi::_HOURLY_PRICES_US_EAST_1{
    {"t2.nano", 0.0058},     {"t2.micro", 0.0116},    {"t2.small", 0.0232},
    {"t2.medium", 0.0464},   {"t2.large", 0.0928},    {"t2.xlarge", 0.1856},
    {"t2.2xlarge", 0.3712},  {"t3.nano", 0.0052},     {"t3.micro", 0.0104},
    {"t3.small", 0.0208},    {"t3.medium", 0.0416},   {"t3.large", 0.0832},
    {"t3.xlarge", 0.1664},   {"t3.2xlarge", 0.3328},  {"t3a.nano", 0.0047},
    {"t3a.micro", 0.0094},   {"t3a.small", 0.0188},   {"t3a.medium", 0.0376},
    {"t3a.large", 0.0752},   {"t3a.xlarge", 0.1504},  {"t3a.2xlarge", 0.3008},
    {"t4g.nano", 0.0042},    {"t4g.micro", 0.0084},   {"t4g.small", 0.0168},
    {"t4g.medium", 0.0336},  {"t4g.large", 0.0672},   {"t4g.xlarge", 0.1344},
    {"t4g.2xlarge", 0.2688}, {"m5.large", 0.096},     {"m5.xlarge", 0.192},
    {"m5.2xlarge", 0.384},   {"m5.4xlarge", 0.768},   {"m5.8xlarge", 1.536},
    {"m5.12xlarge", 2.304},  {"m5.16xlarge", 3.072},  {"m5.24xlarge", 4.608},
    {"m6i.large", 0.096},    {"m6i.xlarge", 0.192},   {"m6i.2xlarge", 0.384},
    {"m6i.4xlarge", 0.768},  {"m6i.8xlarge", 1.536},  {"m6i.12xlarge", 2.304},
    {"m6i.16xlarge", 3.072}, {"m6i.24xlarge", 4.608}, {"m6g.medium", 0.0385},
    {"m6g.large", 0.077},    {"m6g.xlarge", 0.154},   {"m6g.2xlarge", 0.308},
    {"m6g.4xlarge", 0.616},  {"m6g.8xlarge", 1.232},  {"m7g.medium", 0.0408},
    {"m7g.large", 0.0816},   {"m7g.xlarge", 0.1632},  {"m7g.2xlarge", 0.3264},
    {"m7g.4xlarge", 0.6528}, {"m7i.large", 0.1008},   {"m7i.xlarge", 0.2016},
    {"m7i.2xlarge", 0.4032}, {"m7i.4xlarge", 0.8064}, {"c5.large", 0.085},
    {"c5.xlarge", 0.17},     {"c5.2xlarge", 0.34},    {"c5.4xlarge", 0.68},
    {"c5.9xlarge", 1.53},    {"c6i.large", 0.085},    {"c6i.xlarge", 0.17},
    {"c6i.2xlarge", 0.34},   {"c6i.4xlarge", 0.68},   {"c6g.medium", 0.034},
    {"c6g.large", 0.068},    {"c6g.xlarge", 0.136},   {"c6g.2xlarge", 0.272},
    {"c6g.4xlarge", 0.544},  {"c7g.medium", 0.0361},  {"c7g.large", 0.0723},
    {"c7g.xlarge", 0.1445},  {"c7g.2xlarge", 0.289},  {"c7i.large", 0.0893},
    {"c7i.xlarge", 0.1785},  {"c7i.2xlarge", 0.357},  {"c7i.4xlarge", 0.714},
    {"r5.large", 0.126},     {"r5.xlarge", 0.252},    {"r5.2xlarge", 0.504},
    {"r5.4xlarge", 1.008},   {"r6i.large", 0.126},    {"r6i.xlarge", 0.252},
    {"r6i.2xlarge", 0.504},  {"r6i.4xlarge", 1.008},  {"r6g.medium", 0.0504},
    {"r6g.large", 0.1008},   {"r6g.xlarge", 0.2016},  {"r6g.2xlarge", 0.4032},
    {"r6g.4xlarge", 0.8064}, {"r7g.medium", 0.0534},  {"r7g.large", 0.1067},
    {"r7g.xlarge", 0.2134},  {"r7g.2xlarge", 0.4268}, {"r7i.large", 0.1323},
    {"r7i.xlarge", 0.2646},  {"r7i.2xlarge", 0.5292}, {"r7i.4xlarge", 1.0584},
};

// State shared by all price lookups of the module. The tests call reset() after they rewrite the
// price file, so that the next lookup loads it again.
pricing::LazySnapshot oi::_snapshot;

namespace {

const base::Logger logger("tallymere.rules.overprovisioned.oversized_instance");
// Must equal what rule_id() returns in the header and the literal in the module init block. It is
// also the key under which the permissions are looked up.
constexpr const char* kRuleId = "AWS-EC2-002";
// Sets the metric window and is reported as lookback_days. The description in api_calls() spells
// out 14 days as text and has to change with it.
constexpr int kLookbackDays = 14;

// Keeps a missing price in the evidence as an explicit null instead of dropping its key.
Json or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

// Returns nullptr for an instance that is exempt, parked, without CPU figures or too busy. A
// finding is still returned when no smaller type or no price is known. The tag check stands before
// the metric read so that an exempt instance costs no CloudWatch call. An error thrown in here
// makes evaluate_each skip this one instance with a warning.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::CloudWatchMetricsCollector& cw,
                          const Json& instance) {
  const std::string instance_id = required_text(instance, "InstanceId");
  // A missing type is no error: "unknown" has no dot, so it gets no recommendation further down.
  const std::string instance_type = text_or(instance, "InstanceType", "unknown");
  Json tags = oi::_extract_tags(list_or_empty(instance, "Tags"));
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const Json dimensions = Json::array({{{"Name", "InstanceId"}, {"Value", instance_id}}});
  const auto cpu = providers::aws::average_and_max(datapoints_of(cw.read_metric(
      "AWS/EC2", "CPUUtilization", dimensions, std::nullopt, 3600, kLookbackDays, scan.scan_time)));
  // Both figures are needed. Reading a missing one as 0 would pass the gate below and report an
  // instance nobody has measured.
  if (!cpu.average || !cpu.maximum) return nullptr;
  const double avg_cpu = *cpu.average;
  const double max_cpu = *cpu.maximum;
  // Peaks under 10 %, or a low average with peaks under 30 %, fit the next size down.
  if (!(max_cpu < 10.0 || (avg_cpu < 5.0 && max_cpu < 30.0))) return nullptr;

  // Each factor has a weight and a score, and the weights add up to 1. With a maximum of 6 and an
  // average of 2 the sum is 0.5 * 0.8 + 0.3 * 0.8 + 0.2 * 1.0 = 0.84, which rates HIGH. A maximum
  // of 8 and an average of 3 give 0.777, which rates MEDIUM.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"cpu_max_utilization", max_cpu, 0.5, std::max(0.0, 1.0 - max_cpu / 30.0)},
      {"cpu_avg_utilization", avg_cpu, 0.3, std::max(0.0, 1.0 - avg_cpu / 10.0)},
      {"observation_completeness", kLookbackDays, 0.2, 1.0},
  });

  const std::optional<std::string> recommended = oi::_get_next_size_down(instance_type);
  const std::optional<double> current_price = oi::_get_hourly_price(instance_type, scan.region);
  // Stays empty when there is no smaller type. Each lookup answered by the built-in table logs its
  // own warning, so one finding can produce two.
  std::optional<double> recommended_price;
  if (recommended) recommended_price = oi::_get_hourly_price(*recommended, scan.region);
  // Without a smaller type there is no saving to price: the whole price is not waste.
  std::optional<double> monthly;
  // For an m5.xlarge at the built-in prices this is (0.192 - 0.096) * 730 = 70.08. An m5.large
  // steps down to m5.medium, which the table does not price, so monthly stays empty. A recommended
  // type that costs more gives 0 and a warning, not a negative saving.
  if (known_price(current_price) && known_price(recommended_price))
    monthly = monthly_saving(logger, kRuleId, instance_id, scan.region, *current_price,
                             *recommended_price, oi::_HOURS_PER_MONTH);

  // generate_remediation reads instance_type, avg_cpu_pct and recommended_instance_type back by
  // these names. Rounding happens only here, after the gate: a maximum of 9.999 passes as under 10
  // and is shown as 10.0.
  Json evidence = {
      {"instance_type", instance_type},
      {"avg_cpu_pct", base::round_to(avg_cpu, 2)},
      {"max_cpu_pct", base::round_to(max_cpu, 2)},
      {"lookback_days", kLookbackDays},
      {"recommended_instance_type", recommended ? Json(*recommended) : Json()},
      {"current_hourly_price_usd", or_null(current_price)},
      {"recommended_hourly_price_usd", or_null(recommended_price)},
      {"impact_scope_reason", "Instance resize requires a stop/start cycle"},
      {"cost_estimate_quality", "approximate"},
  };

  auto finding = scan.new_finding(instance_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Has to read the tags before the next line moves them into the finding.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::MEDIUM;
  // An empty value means that no saving could be priced, which is not the same as a saving of 0.
  finding->estimated_monthly_waste_usd = monthly;
  if (monthly) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  return finding;
}

}  // namespace

std::shared_ptr<const pricing::SnapshotLoader> oi::_get_snapshot() { return _snapshot.get(); }

// Splits at the single dot, finds the size on the ladder and joins the family with the rung before
// it: "r5.12xlarge" becomes "r5." plus "8xlarge".
std::optional<std::string> oi::_get_next_size_down(std::string_view instance_type) {
  const auto dot = instance_type.find('.');
  // The second search rejects names with two dots, such as "a.b.large"; the first rejects "m5" and
  // the empty string.
  if (dot == std::string_view::npos || instance_type.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view size = instance_type.substr(dot + 1);
  const auto rung = std::find(_INSTANCE_SIZES.begin(), _INSTANCE_SIZES.end(), size);
  // The check for begin() protects the step back below, since nothing lies before the first rung.
  // A size such as "9xlarge" ends the search at end().
  if (rung == _INSTANCE_SIZES.end() || rung == _INSTANCE_SIZES.begin()) return std::nullopt;
  return std::string(instance_type.substr(0, dot + 1)) + std::string(*(rung - 1));
}

// The order of snapshot, table and nothing is kept by hourly_price; this function supplies the
// handle, the kind to look up, the table and the message logged when the snapshot does not load.
std::optional<double> oi::_get_hourly_price(std::string_view instance_type,
                                            std::string_view region) {
  return hourly_price(
      {_snapshot, logger, "ec2_instance", "Failed to load pricing snapshot for EC2 instance lookup",
       _HOURLY_PRICES_US_EAST_1},
      instance_type, region);
}

Json oi::_extract_tags(const Json& tag_list) { return tags_from_list(tag_list); }

std::vector<std::string> OversizedEC2Instance::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::ApiCallDescriptor> OversizedEC2Instance::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                              "Paginated list of running instances"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "CPU avg+max per instance (14-day window)"),
  };
}

core::FindingList OversizedEC2Instance::scan(providers::aws::SafeSession& session,
                                             const std::string& region,
                                             const std::string& tenant_id,
                                             const core::ScanOptions& options) const {
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector cw(session, region);

  core::FindingList findings;
  // The lambda holds references to locals, so it must not outlive this call. "InstanceId" names
  // the field that identifies an instance in the skip warnings.
  evaluate_each(scan, logger, running_instances(*ec2), "InstanceId", findings,
                [&](const Json& instance) { return evaluate(scan, cw, instance); });
  return findings;
}

// Builds every text first, even without a target, and decides at the end whether they go out or
// are replaced by advice. The args object notes whether an identifier had to be altered, so
// altered() may be read only after all values have passed through it.
core::Remediation OversizedEC2Instance::generate_remediation(const core::Finding& finding) const {
  // Empty when the evidence holds no type, a null or the text "unknown".
  const std::optional<std::string> target =
      proposed_type(finding.evidence, "recommended_instance_type");
  remediation::CommandArgs args;
  const std::string id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string recommended = args.for_double_quotes(target.value_or("unknown"));
  // Appears only in messages and comments, not as a command argument. It does not pass through
  // args, so a change to it does not count towards altered().
  const std::string current =
      remediation::sanitize_shell_arg(evidence_text(finding.evidence, "instance_type", "unknown"));
  const std::string avg_cpu =
      remediation::number_or_unknown(field(finding.evidence, "avg_cpu_pct"));

  // The identifiers go in as they are, with args passed along to the command builders; the
  // question and the message use the escaped copies because they end up inside double quotes.
  const InstanceTypeChange change{
      .instance_id = finding.resource_id,
      .region = finding.region,
      .target_type = target.value_or("unknown"),
      .question = "Stop " + id + ", resize to " + recommended + ", and restart?",
      .done_message = "Resized " + id + " from " + current + " to " + recommended,
  };
  const std::string script =
      type_change_script({"# TallyMere — " + std::string(kRuleId) + ": Resize " + id,
                          "# Current: " + current + " -> Recommended: " + recommended},
                         change, args);
  // The workflow has no typed YES; its approve step takes that place.
  const std::string openops =
      approval_workflow("resize-" + id,
                        "Oversized EC2 " + id + " (" + current + ") — recommend " + recommended +
                            ", avg CPU " + avg_cpu + "%",
                        type_change_commands(change, args));

  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = script,
      .terraform = text_lines({
          "# TallyMere — " + std::string(kRuleId) + ": " + id,
          "# Resize from " + current + " to " + recommended,
          "# Update the instance_type attribute in your Terraform config:",
          "# resource \"aws_instance\" \"...\" {",
          "#   instance_type = \"" + recommended + "\"",
          "# }",
      }),
      .openops = openops,
      .preconditions = {"Instance is in running state",
                        "Application supports brief downtime for resize",
                        "Target instance type " + recommended + " is available in " + region},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Stop instance and resize back to original instance type",
                         "Start instance"},
      .reversible = true,
      .risk_summary = "Brief downtime during stop/start cycle",
  };
  // Checked before altered(), so a finding without a target gets this reason in either case. The
  // texts above then contain "unknown" as the type and must not go out as commands.
  if (!target)
    return remediation::advisory_remediation(std::move(fix), finding,
                                             "no smaller instance type is known");
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// The level does not depend on the resource. evaluate sets the same MEDIUM on its own, so both
// places change together.
core::BlastRadiusLevel OversizedEC2Instance::assess_impact_scope(providers::aws::SafeSession&,
                                                                 const Json&,
                                                                 const std::string&) const {
  return core::BlastRadiusLevel::MEDIUM;
}

}  // namespace tallymere::rules::overprovisioned

// The result of the permission lookup is dropped, as only its failure matters. It has to come
// first, so that a rule without an entry is not registered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-EC2-002");
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::OversizedEC2Instance>();
}
