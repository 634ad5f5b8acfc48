/*
 * Reports EC2 instances that have been stopped for at least idle_days, with the cost of the
 * volumes they still hold. scan() reads the setting, pages through the stopped instances and hands
 * each one to evaluate(), which filters by tags and age before it spends a describe_volumes call
 * on it. The volumes then feed both the price and the evidence, and the evidence says whether real
 * or assumed sizes were used. generate_remediation() works later from the finding alone and writes
 * the termination texts. The rule is registered when the module is initialized.
 */
#include "tallymere/rules/idle/idle_instance.h"

#include <algorithm>
#include <regex>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/pricing/decay.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

using core::ConfidenceSignal;
using namespace idle_instance;

const base::Logger logger("tallymere.rules.idle.idle_instance");
// Size assumed for each volume, and the gp2 price per GB-month, when no estimator is given.
constexpr int kDefaultVolumeGb = 20;
constexpr double kGp2PricePerGb = 0.10;
constexpr const char* kRuleId = "AWS-EC2-001";
// One object serves both settings(), which publishes it, and scan(), which reads it, so name and
// default cannot drift apart.
const core::RuleSetting kIdleDays{"idle_days", 7};

// The "VolumeId" of each mapping's "Ebs" map, in mapping order, where present and not empty.
std::vector<std::string> volume_ids(const Json& mappings) {
  std::vector<std::string> ids;
  for (const Json& mapping : mappings) {
    // A mapping without an "Ebs" map yields an empty id and is left out, so this list can be
    // shorter than the mappings.
    std::string id = text_or(object_or_empty(mapping, "Ebs"), "VolumeId", "");
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// The described volumes; an answer without volumes gives an empty list, a failed call leaves.
Json describe_volumes(providers::aws::AwsClient& ec2, const std::vector<std::string>& ids) {
  // Without volume ids the EC2 API describes the volumes of the whole region, so an empty list
  // must not reach the call.
  if (ids.empty()) return Json::array();
  return all_listed(ec2, "describe_volumes", {{"VolumeIds", ids}}, "Volumes");
}

// An empty field means that no figure is known, which is not the same as a cost of 0.
struct Money {
  std::optional<double> monthly, adjusted, cumulative;
};

Money price_volumes(const RegionScan& scan, const Json& mappings,
                    const std::vector<std::string>& ids, const Json& volumes,
                    const std::optional<base::DateTime>& idle_since) {
  // There are two ways to a price: a flat guess per mapping without an estimator, otherwise a sum
  // over volumes. Only the second can fill adjusted and cumulative.
  Money money;
  const pricing::CostEstimator* estimator = scan.options.cost_estimator;
  if (estimator == nullptr) {
    // Counts the mappings and not the volume ids. Two mappings give 2 x 20 x 0.10 = 4.00 a month;
    // with no mapping the price stays empty.
    if (!mappings.empty())
      money.monthly = base::round_to(
          static_cast<double>(mappings.size()) * kDefaultVolumeGb * kGp2PricePerGb, 2);
    return money;
  }
  double total = 0.0;
  // A volume the estimator has no price for adds nothing, so the total may cover just some of the
  // volumes.
  auto add = [&](const std::string& type, double gb) {
    auto cost = estimator->estimate_monthly_waste("ec2_volume", scan.region, type, gb);
    if (cost && *cost != 0.0) total += *cost;
  };
  // Described volumes are priced by their own type and size. A missing type counts as gp2 and a
  // missing size as 20 GB.
  if (!volumes.empty()) {
    for (const Json& volume : volumes)
      add(text_or(volume, "VolumeType", "gp2"), number_or(volume, "Size", kDefaultVolumeGb));
  } else {
    // No volume was described, so each known id is priced as a 20 GB gp2 volume. Without ids the
    // total stays 0.
    for (std::size_t i = 0; i < ids.size(); ++i) add("gp2", kDefaultVolumeGb);
  }
  // A total of 0 leaves the three figures empty, so a finding does not claim that the volumes are
  // free.
  if (total > 0.0) {
    // The adjusted and cumulative figures start from this rounded value and so agree with the
    // monthly cost shown in the finding.
    money.monthly = base::round_to(total, 4);
    money.adjusted = scan.discounted(*money.monthly);
    if (idle_since)
      money.cumulative = pricing::CostDecayCurveCalculator().calculate_cumulative_waste(
          *money.monthly, idle_since, scan.scan_time);
  }
  return money;
}

// The distinct volume types, in the order first seen ("unknown" for a volume without one).
Json volume_types(const Json& volumes) {
  Json types = Json::array();
  for (const Json& volume : volumes) {
    std::string type = text_or(volume, "VolumeType", "unknown");
    // A linear search keeps the order of first appearance, which a set would lose: gp3, gp2, gp3
    // gives gp3, gp2.
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  return types;
}

// 2 x idle_days, keeping the setting's kind (integer or real).
Json doubled(const Json& idle_days) {
  // An integer 7 gives 14 and a real 7.5 gives 15.0, so the evidence shows the number in the form
  // in which it was configured.
  if (idle_days.is_number_integer()) return 2 * idle_days.get<std::int64_t>();
  return 2.0 * idle_days.get<double>();
}

// `idle_days_setting` is the threshold as configured: an integer or a real.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& ec2,
                          const Json& idle_days_setting, const Json& instance) {
  // The checks run from cheap to costly: the tags and the stop time come with the listing, and
  // only an instance that passes both costs a further request. A null result means that there is
  // nothing to report.
  const std::string instance_id = required_text(instance, "InstanceId");
  Json tags = _extract_tags(list_or_empty(instance, "Tags"));
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (exempt_or_parked(checker, tags, scan.scan_time)) return nullptr;

  // The stop time comes from a free text that may lack a date. LaunchTime then stands in, and the
  // days are counted from the last start.
  std::optional<base::DateTime> idle_since = _parse_stop_time(instance);
  if (!idle_since) idle_since = datetime_or_none(instance, "LaunchTime");
  // Fractions of a day are kept, so 36 hours give 1.5. Without either time the value is 0, which
  // stays below any positive threshold.
  const double days_stopped =
      idle_since ? base::total_seconds(scan.scan_time - *idle_since) / 86400.0 : 0.0;
  const double idle_days = idle_days_setting.get<double>();
  // An instance stopped for exactly idle_days is reported. The comparison uses the unrounded
  // value, not the one shown in the evidence.
  if (days_stopped < idle_days) return nullptr;

  const core::OwnershipSignal owner = ownership_by_key(tags);
  // The last number grows with the time stopped and is capped at 1.0 from twice the threshold on.
  // With a threshold of 7, 7 days give 0.5, 10.5 days give 0.75, and 14 days or more give 1.0.
  std::vector<ConfidenceSignal> signals{
      {"days_stopped", days_stopped, 0.6, std::min(days_stopped / (2 * idle_days), 1.0)},
      owner_key_signal(tags)};
  core::Confidence confidence = core::ConfidenceEngine().evaluate(signals);

  const Json& mappings = list_or_empty(instance, "BlockDeviceMappings");
  const std::vector<std::string> ids = volume_ids(mappings);
  const Json volumes = describe_volumes(ec2, ids);
  // Decides below whether sizes and types appear in the evidence and how the estimate is graded.
  const bool used_real_volumes = !volumes.empty();
  Money money = price_volumes(scan, mappings, ids, volumes, idle_since);

  Json evidence = Json::object();
  evidence["instance_type"] = text_or(instance, "InstanceType", "unknown");
  evidence["state"] = "stopped";
  // Rounded for display; the threshold and the confidence have already used the exact value.
  evidence["days_stopped"] = base::round_to(days_stopped, 1);
  evidence["stopped_since"] = idle_since ? Json(idle_since->isoformat()) : Json();
  evidence["attached_volumes"] = mappings.size();
  // Null when no volume was described: the assumed 20 GB enter the price but are not presented as
  // a measured size.
  evidence["total_volume_gb"] = used_real_volumes ? sum_field(volumes, "Size") : Json();
  evidence["volume_types"] = used_real_volumes ? volume_types(volumes) : Json();
  // Twice the threshold, the age at which the days_stopped signal reaches its maximum.
  evidence["lookback_days"] = doubled(idle_days_setting);
  evidence["idle_days_threshold"] = idle_days_setting;
  evidence["impact_scope_reason"] = "Stopped instance; EBS volumes persist independently";
  evidence["cost_estimate_quality"] = used_real_volumes ? "approximate" : "rough";
  // An exemption still in force has already ended the evaluation above, so this marks an instance
  // that is reported again because its exemption ran out.
  if (checker != nullptr && checker->is_expired_exemption(tags, scan.scan_time))
    evidence["exempt_expired"] = true;

  auto finding = scan.new_finding(instance_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Moved only here because the exemption check above still reads the tags.
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = money.monthly;
  finding->cumulative_waste_usd = money.cumulative;
  finding->adjusted_monthly_waste_usd = money.adjusted;
  finding->ownership_signal = owner;
  return finding;
}

}  // namespace

Json idle_instance::_extract_tags(const Json& tag_list) { return tags_from_list(tag_list); }

// Reads the time from a reason such as "User initiated (2024-05-01 12:34:56 GMT)". Any other
// wording gives no value, and evaluate() falls back to LaunchTime.
std::optional<base::DateTime> idle_instance::_parse_stop_time(const Json& instance) {
  // Static, so the pattern is compiled once and not for each instance.
  static const std::regex pattern(R"(\((\d{4}-\d{2}-\d{2})\s+(\d{2}:\d{2}:\d{2})\s+GMT\))");
  const std::string reason = text_or(instance, "StateTransitionReason", "");
  std::smatch match;
  if (!std::regex_search(reason, match, pattern)) return std::nullopt;
  // The pattern checks digits, not the calendar: month 13 gets this far and is turned away by the
  // parser.
  auto parsed = base::DateTime::try_parse_iso(match[1].str() + "T" + match[2].str());
  if (!parsed) return std::nullopt;
  // The joined text carries no zone, so the offset 0 for GMT is set explicitly before the time is
  // compared with the scan time.
  return parsed->with_offset(0);
}

std::vector<std::string> IdleEC2Instance::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::RuleSetting> IdleEC2Instance::settings() const { return {kIdleDays}; }

std::vector<core::ApiCallDescriptor> IdleEC2Instance::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                              "Paginated list of stopped instances"),
      core::per_resource("ec2", "describe_volumes", "Fetch volume type/size per stopped instance"),
  };
}

core::FindingList IdleEC2Instance::scan(providers::aws::SafeSession& session,
                                        const std::string& region, const std::string& tenant_id,
                                        const core::ScanOptions& options) const {
  // Read before a client is created, so a bad setting ends the scan before an instance is
  // requested.
  const Json idle_days = kIdleDays.read(options, kRuleId);
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // The filter is applied by EC2, which is why evaluate() can record the state as "stopped"
  // without looking at it.
  const Json stopped = {{"Name", "instance-state-name"}, {"Values", Json::array({"stopped"})}};
  const Json params = {{"Filters", Json::array({stopped})}};
  for (const Json& page : ec2->get_paginator("describe_instances").paginate(params)) {
    for (const Json& reservation : list_or_empty(page, "Reservations")) {
      for (const Json& instance : list_or_empty(reservation, "Instances")) {
        // Names the instance in messages even when its id is missing, the case in which evaluate()
        // cannot proceed.
        const std::string label = text_or(instance, "InstanceId", "an instance without InstanceId");
        auto finding = evaluate_or_skip(logger, kRuleId, label, region,
                                        [&] { return evaluate(scan, *ec2, idle_days, instance); });
        // Null for an instance that is exempt, parked or not stopped long enough, as well as for
        // one that was skipped.
        if (finding) findings.push_back(std::move(finding));
      }
    }
  }
  return findings;
}

core::Remediation IdleEC2Instance::generate_remediation(const core::Finding& finding) const {
  // Collects whether any value had to be changed while it was made fit for the shell. That is
  // asked at the end, so each value from the finding that enters a command must go through this
  // object.
  remediation::CommandArgs args;
  // The id is needed in two forms: this one stands inside double quotes and comments, while id_arg
  // is a complete argument.
  const std::string id = args.for_double_quotes(finding.resource_id);
  const std::string id_arg = args.quoted(finding.resource_id);
  const std::string region_arg = args.quoted(finding.region);
  // Evidence without a usable number still gives a text, with a mark for unknown in place of the
  // days.
  const std::string days = remediation::number_or_unknown(field(finding.evidence, "days_stopped"));
  const std::string header = "# TallyMere — " + std::string(kRuleId) + ": " + id;
  // Built once so that the script and the workflow run the same command.
  const std::string terminate =
      "aws ec2 terminate-instances --instance-ids " + id_arg + " --region " + region_arg;

  // The script asks for the state again because the instance may have been started since the scan.
  // It stops unless the answer is "stopped", and only then prompts for YES and terminates.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          header,
          "set -euo pipefail",
          "",
          "STATE=$(aws ec2 describe-instances --instance-ids " + id_arg + " --region " +
              region_arg + " --query 'Reservations[0].Instances[0].State.Name' --output text)",
          "if [ \"$STATE\" != \"stopped\" ]; then",
          "  echo \"Instance " + id + " is $STATE, not stopped. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Terminate instance " + id + "?"),
          "",
          terminate,
          "echo \"Terminated " + id + "\"",
      }),
      .terraform = text_lines({
          header,
          "removed {",
          "  from = aws_instance." + remediation::tf_label("idle_" + id),
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("remediate-" + id),
          "steps:",
          "  - notify:",
          "      message: \"Idle EC2 " + id + " stopped " + days + " days\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar(terminate),
      }),
      .preconditions = {"Instance is still in stopped state",
                        "No attached volumes contain irreplaceable data"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Create AMI from instance before termination",
                         "Relaunch instance from AMI backup"},
      .reversible = true,
      .risk_summary = "Application downtime; create AMI before termination",
  };
  // If a value was altered, the commands might name a different resource than the finding does, so
  // an advisory remediation is returned in their place.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel IdleEC2Instance::assess_impact_scope(providers::aws::SafeSession&,
                                                            const Json&, const std::string&) const {
  // The same level that evaluate() writes into its findings; the two have to be changed together.
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::idle

// The permission lookup comes before the registration, so a failure there leaves the rule
// unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-EC2-001");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleEC2Instance>();
}
