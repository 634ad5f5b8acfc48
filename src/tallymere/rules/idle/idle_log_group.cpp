/*
 * Finds CloudWatch log groups that no longer receive events, prices their stored bytes and
 * proposes to delete them. scan() pages through the groups and hands each one to evaluate(), which
 * reads the newest stream first and fetches tags only once the group has proved idle. Three
 * weighted signals then give the confidence, and the estimator gives the cost.
 * generate_remediation() works later from the finding alone, using its resource id, which is the
 * group name, and its region. The module's start-up block registers the rule.
 */
#include "tallymere/rules/idle/idle_log_group.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/exemptions/tag_waiver.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

const base::Logger logger("tallymere.rules.idle.idle_log_group");
constexpr const char* kRuleId = "AWS-CWL-001";
// The limit is exclusive: an age of exactly 30 days is not idle, 30.01 is. The same number goes
// into the evidence as lookback_days.
constexpr int kIdleDays = 30;
// 1024 * 1024 * 1024, so a stored size of 1073741824 bytes is priced as exactly 1 GB.
constexpr double kBytesPerGb = 1073741824.0;

// The group's newest stream: whether it has one, and the age in days of its last event when
// that stream carries a (non-zero) event time. A failed read leaves as an AwsError.
struct Streams {
  // When this is true and age_days is empty, the group has a stream but no known event time.
  // evaluate() does not report such a group, as its silence cannot be measured.
  bool any = false;
  std::optional<double> age_days;
};

Streams newest_stream(const RegionScan& scan, providers::aws::AwsClient& logs,
                      const std::string& group_name) {
  // Sorted by last event in descending order, the first stream is the newest one, so one entry is
  // enough however many streams the group has.
  const Json answer = logs.call("describe_log_streams", {{"logGroupName", group_name},
                                                         {"orderBy", "LastEventTime"},
                                                         {"descending", true},
                                                         {"limit", 1}});
  const Json& streams = list_or_empty(answer, "logStreams");
  Streams newest;
  newest.any = !streams.empty();
  if (!newest.any) return newest;
  // A missing timestamp reads as 0 and is treated as no event time. Taken as a real time, it would
  // date the event to 1970 and make the group look idle for decades.
  const double last_event_ms = number_or(streams[0], "lastEventTimestamp", 0);
  if (last_event_ms != 0) {
    // The timestamp is in milliseconds, the constructor takes seconds. The age keeps its fraction,
    // so 2592864 seconds give 30.01 days.
    const auto last_event = base::DateTime::from_epoch_seconds(last_event_ms / 1000);
    newest.age_days = base::total_seconds(scan.scan_time - last_event) / 86400;
  }
  return newest;
}

// Monthly cost of the stored bytes through the estimator: 0.0 when nothing is stored, none
// without an estimator or a price for the region.
std::optional<double> storage_cost(const RegionScan& scan, double stored_bytes) {
  // This test comes before the one for the estimator, so an empty group costs 0.0 even when
  // nothing can be priced.
  if (stored_bytes == 0) return 0.0;
  const pricing::CostEstimator* estimator = scan.options.cost_estimator;
  if (estimator == nullptr || stored_bytes < 0) return std::nullopt;
  return estimator->estimate_monthly_waste("cloudwatch_log_group", scan.region,
                                           "storage_per_gb_month", stored_bytes / kBytesPerGb);
}

// Returns null for a group that is not to be reported. Failed reads are not caught here: they
// leave for evaluate_each(), which warns and moves on to the next group.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& logs,
                          const Json& group) {
  const std::string name = required_text(group, "logGroupName");
  // Kept as Json rather than double so that the evidence shows the number as it was listed,
  // 1073741824 and not 1073741824.0. A missing size counts as 0.
  const Json stored_bytes = number_field(group, "storedBytes").value_or(0);
  const std::optional<Json> retention = number_field(group, "retentionInDays");

  const Streams streams = newest_stream(scan, logs, name);
  // Passing this test means that either there is no stream or age_days is set, and the signals
  // below rely on that when they dereference the age.
  const bool idle = !streams.any || (streams.age_days && *streams.age_days > kIdleDays);
  if (!idle) return nullptr;

  // Read after the idle test to spare active groups a call, and before the exemption test, which
  // needs the tags.
  Json tags = tags_from_map(
      object_or_empty(logs.call("list_tags_log_group", {{"logGroupName", name}}), "tags"));
  const exemptions::ExemptionChecker* checker = scan.options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(tags, scan.scan_time)) return nullptr;

  // Means that no owner key was found, not that the group has no tags: a group tagged only with
  // backup is untagged here.
  const bool untagged = !has_owner_key(tags);
  // Each signal holds a name, the observed value, a weight and a score. The weights add up to 1.0.
  // An age scores a sixtieth per day up to 1.0, so 45 days with a retention and an owner give 0.4
  // * 0.75 + 0.3 * 0.2 + 0.3 * 0.2 = 0.42.
  std::vector<core::ConfidenceSignal> signals;
  if (!streams.any)
    signals.push_back({"no_streams", true, 0.4, 1.0});
  else
    signals.push_back(
        {"last_event_age", *streams.age_days, 0.4, std::min(*streams.age_days / 60.0, 1.0)});
  signals.push_back(retention ? core::ConfidenceSignal{"has_retention", false, 0.3, 0.2}
                              : core::ConfidenceSignal{"no_retention", true, 0.3, 1.0});
  signals.push_back(untagged ? core::ConfidenceSignal{"untagged", true, 0.3, 1.0}
                             : core::ConfidenceSignal{"tagged", false, 0.3, 0.2});
  const core::Confidence confidence = core::ConfidenceEngine().evaluate(signals);

  const std::optional<double> monthly = storage_cost(scan, stored_bytes.get<double>());
  // An empty group has a known cost of 0.0 but gets no discounted figure, so the cost alone cannot
  // decide this.
  const bool priced = monthly && stored_bytes.get<double>() > 0;

  const bool has_age = streams.age_days && *streams.age_days != 0;
  // Keys appear in the dumped evidence in the order written here. The age is rounded to one
  // decimal, so a group idle for 30.01 days shows 30.0, and a group without streams shows null.
  Json evidence = {
      {"has_streams", streams.any},
      {"tag_fetch_failed", false},
      {"last_event_age_days", has_age ? Json(base::round_to(*streams.age_days, 1)) : Json()},
      {"retention_days", retention.value_or(Json())},
      {"stored_bytes", stored_bytes},
      {"lookback_days", kIdleDays},
      {"impact_scope_reason", "Log groups have no downstream resource dependencies"},
      {"cost_estimate_quality", "approximate"},
  };
  // Has to run before the evidence and the tags are moved into the finding below.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  if (priced) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  finding->ownership_signal =
      untagged ? core::OwnershipSignal::UNOWNED : core::OwnershipSignal::OWNED;
  return finding;
}

// The Terraform label of a group: "idle_" and the name with every character a label cannot
// hold made "_", leading ones dropped (/aws/lambda/my-func -> idle_aws_lambda_my_func).
std::string terraform_label(const std::string& group_name) {
  std::string suffix = remediation::tf_label(group_name);
  // If the suffix holds nothing but underscores, the search returns npos and erase removes all of
  // it, leaving the label "idle_".
  suffix.erase(0, suffix.find_first_not_of('_'));
  return "idle_" + suffix;
}

}  // namespace

std::vector<std::string> IdleCloudWatchLogGroup::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Declares the calls that a scan makes. A call added to evaluate() stays undeclared until it is
// listed here as well.
std::vector<core::ApiCallDescriptor> IdleCloudWatchLogGroup::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1,
                              "Paginated list of all log groups"),
      core::per_resource("logs", "describe_log_streams",
                         "Check last event timestamp per log group"),
      core::per_resource("logs", "list_tags_log_group",
                         "Fetch tags only for log groups identified as idle",
                         "per_resource_conditional"),
  };
}

core::FindingList IdleCloudWatchLogGroup::scan(providers::aws::SafeSession& session,
                                               const std::string& region,
                                               const std::string& tenant_id,
                                               const core::ScanOptions& options) const {
  auto logs = session.client("logs", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  // All pages append to the same list, and evaluate_each() treats each group on its own, so a
  // group that cannot be read does not end the scan.
  for (const Json& page : logs->get_paginator("describe_log_groups").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "logGroups"), "logGroupName", findings,
                  [&](const Json& group) { return evaluate(scan, *logs, group); });
  return findings;
}

core::Remediation IdleCloudWatchLogGroup::generate_remediation(const core::Finding& finding) const {
  // Remembers whether sanitising changed any value passed through it. Text taken from the finding
  // must go through this object, or altered() at the end would miss it.
  remediation::CommandArgs args;
  const std::string name = args.for_double_quotes(finding.resource_id);
  const std::string name_arg = args.quoted(finding.resource_id);
  const std::string region_arg = args.quoted(finding.region);
  const std::string header = "# TallyMere — " + std::string(kRuleId) + ": " + name;
  // Built once so that the script and the workflow run the same command.
  const std::string delete_command =
      "aws logs delete-log-group --log-group-name " + name_arg + " --region " + region_arg;

  // The proposal is filled in even when the name was altered, because the choice between it and
  // plain advice is made afterwards. In the script the retention command is commented out, so only
  // the deletion runs, and only after the prompt.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          header,
          "set -euo pipefail",
          "",
          "# Option 1: Set retention (less destructive)",
          "# aws logs put-retention-policy --log-group-name " + name_arg +
              " --retention-in-days 1 --region " + region_arg,
          "",
          "# Option 2: Delete log group",
          yes_prompt("Delete log group " + name + "?"),
          "",
          delete_command,
          "echo \"Deleted log group " + name + "\"",
      }),
      .terraform = text_lines({
          header,
          "removed {",
          "  from = aws_cloudwatch_log_group." + terraform_label(name),
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = text_lines({
          "name: remediate-loggroup",
          "steps:",
          "  - notify:",
          "      message: \"Idle log group " + name + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"Log group has no active log streams",
                        "No application is configured to write to this log group"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: log group deletion is irreversible",
                         "Export logs to S3 before deletion if needed for compliance"},
      .reversible = false,
      .risk_summary = "Permanent log data loss if not exported before deletion",
  };
  // An altered name could be that of another existing group, so the delete command must not
  // survive in that case.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// evaluate() sets the same level directly instead of calling this, so the two have to be changed
// together.
core::BlastRadiusLevel IdleCloudWatchLogGroup::assess_impact_scope(providers::aws::SafeSession&,
                                                                   const Json&,
                                                                   const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::idle

// The permission lookup comes first so that its failure also prevents the registration. The rule
// id is written out here, in kRuleId and in rule_id(), and the three must agree.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-CWL-001");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleCloudWatchLogGroup>();
}
