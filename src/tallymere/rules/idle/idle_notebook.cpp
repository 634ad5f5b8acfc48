/*
 * Finds in-service SageMaker notebook instances whose mean CPU lies below a threshold, prices them
 * by the month and writes the advice for stopping them. A scan reads its two settings first, then
 * opens the clients and walks the paginated listing, handing each entry to evaluate. That function
 * runs its tests from cheap to costly (status, tags, metric) and stops at the first one that rules
 * the notebook out. The evidence it stores is read again when the remediation is built, so the
 * keys in both places must agree.
 */
#include "tallymere/rules/idle/idle_notebook.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/basics.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/tags.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::idle {
namespace {

const base::Logger logger("tallymere.rules.idle.idle_notebook");
// The thresholds in the scan options are looked up under this id. The header and the module
// initializer spell out the same literal, so all three must change together.
constexpr const char* kRuleId = "AWS-SM-001";
const core::RuleSetting kLookbackDays{"lookback_days", 7};
// Must be above 0: evaluate divides by it when it scores the CPU signal.
const core::RuleSetting kCpuIdleThresholdPct{"cpu_threshold_pct", 5.0};
// An average month: 365 x 24 / 12 = 730.
constexpr int kHoursPerMonth = 730;
// Price of an instance type missing from the table.
constexpr double kDefaultHourlyPrice = 0.115;
// US dollars per hour of running. A type that is not listed still gets a finding, priced at the
// default above, so a missing large type makes the estimate too low but hides nothing.
const std::map<std::string, double, std::less<>> kNotebookHourlyPrice{
    {"ml.t3.medium", 0.05},    {"ml.t3.large", 0.1},      {"ml.t3.xlarge", 0.2},
    {"ml.t3.2xlarge", 0.4},    {"ml.m5.large", 0.115},    {"ml.m5.xlarge", 0.23},
    {"ml.m5.2xlarge", 0.461},  {"ml.m5.4xlarge", 0.922},  {"ml.c5.large", 0.102},
    {"ml.c5.xlarge", 0.204},   {"ml.p3.2xlarge", 3.825},  {"ml.p3.8xlarge", 15.3},
    {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 0.94},
};

// The settings of one scan, checked before anything is read.
struct Settings {
  // Both stay Json so that the evidence shows the number as it was configured, for example 10 and
  // not 10.0.
  Json lookback_days;
  Json cpu_threshold_pct;
};

// Mean hourly CPU over the window (each hour weighs the same; a datapoint without "Average"
// counts 0.0), 0.0 without datapoints. Windows of more than 1,440 hours are read in parts.
// A failed read leaves as an AwsError.
double average_cpu(const RegionScan& scan, providers::aws::AwsClient& cloudwatch,
                   const std::string& notebook_name, const Json& lookback_days) {
  // Days to microseconds, rounded only after the multiplication: 7 days give 604,800,000,000, and
  // a fraction of a day is not cut off here.
  const auto window = std::llround(lookback_days.get<double>() * 86400e6);
  const Json request = {
      {"Namespace", "AWS/SageMaker"},
      {"MetricName", "CPUUtilization"},
      {"Dimensions", Json::array({{{"Name", "NotebookInstanceName"}, {"Value", notebook_name}}})},
      {"Statistics", Json::array({"Average"})}};
  // The window ends at the scan time and not at the clock, so one scan measures its notebooks over
  // the same hours. The request above carries no times or period because they are passed here.
  const providers::aws::MetricDatapoints points = providers::aws::fetch_datapoints(
      cloudwatch, request, scan.scan_time - base::Duration(window), scan.scan_time, 3600);
  // Avoids a division by zero. It also means that a notebook without metrics counts as fully idle
  // and is reported.
  if (points.empty()) return 0.0;
  // Divides by the datapoints received, not by the hours in the window: hourly values 1, 2 and 6
  // give 9 / 3 = 3.0 even over 168 hours.
  return providers::aws::sum_statistic(points, &providers::aws::MetricDatapoint::average, 0.0)
             .get<double>() /
         static_cast<double>(points.size());
}

// Judges one listing entry. Null means there is nothing to report; a failed read or a malformed
// entry leaves as an exception, which evaluate_each in scan turns into a warning for this notebook
// alone.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& sagemaker,
                          providers::aws::AwsClient& cloudwatch, const Settings& settings,
                          const Json& notebook) {
  // Name and ARN are demanded before the status is looked at, so an entry lacking either is
  // skipped with a warning even if it is not in service.
  const std::string name = required_text(notebook, "NotebookInstanceName");
  const std::string arn = required_text(notebook, "NotebookInstanceArn");
  // A missing or null status becomes "" and so fails the InService test below. A missing type is
  // priced as ml.t3.medium, 0.05 x 730 = 36.50 a month.
  const std::string status = text_or(notebook, "NotebookInstanceStatus", "");
  const std::string instance_type = text_or(notebook, "InstanceType", "ml.t3.medium");
  if (status != "InService") return nullptr;

  // Read before the metric, since a tag alone can end the evaluation and save the CloudWatch
  // request.
  Json tags = sagemaker_tags(sagemaker, arn);
  // An exemption is weighed against the scan time: one whose date has passed no longer shields the
  // notebook, and the evidence records that further down.
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const double threshold = settings.cpu_threshold_pct.get<double>();
  const double avg_cpu = average_cpu(scan, cloudwatch, name, settings.lookback_days);
  // The threshold itself is not idle: with 5.0, a mean of 5.0 is left alone and 4.99 is reported.
  if (avg_cpu >= threshold) return nullptr;

  const bool owned = has_owner_key(tags);
  // The CPU score grows as the mean falls: 1.0 at no load, 1 - 3 / 5 = 0.4 for a mean of 3 under a
  // threshold of 5. Without an owner that makes 0.6 x 0.4 + 0.4 x 1.0 = 0.64.
  core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"avg_cpu_below_threshold", avg_cpu < threshold, 0.6,
       std::max(0.0, 1.0 - avg_cpu / threshold)},
      {"ownership", !owned, 0.4, owned ? 0.3 : 1.0},
  });

  const auto listed = kNotebookHourlyPrice.find(instance_type);
  const double hourly = listed == kNotebookHourlyPrice.end() ? kDefaultHourlyPrice : listed->second;
  // Covers instance hours only, not the volume, which stays when the notebook is stopped. Example:
  // ml.g4dn.xlarge, 0.736 x 730 = 537.28.
  const double monthly = base::round_to(hourly * kHoursPerMonth, 2);

  // The CPU is rounded for display only; the test and the score above used the full value, so
  // 4.996 is reported yet shown as 5.0. generate_remediation reads avg_cpu_pct and lookback_days
  // back from here.
  Json evidence = {
      {"notebook_name", name},
      {"notebook_arn", arn},
      {"instance_type", instance_type},
      {"status", status},
      {"avg_cpu_pct", base::round_to(avg_cpu, 2)},
      {"cpu_threshold_pct", settings.cpu_threshold_pct},
      {"lookback_days", settings.lookback_days},
      {"impact_scope_reason",
       "Notebook can be stopped without data loss; EBS volume persists independently and can be "
       "reattached when restarted"},
      {"cost_estimate_quality", "approximate"},
  };
  // Has to run before evidence and tags are moved into the finding.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  finding->ownership_signal = owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  return finding;
}

}  // namespace

// The module initializer makes the same lookup, so a missing entry already shows at load time.
std::vector<std::string> IdleSageMakerNotebook::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// The same constants that scan reads, so the published defaults cannot drift from the ones in
// force.
std::vector<core::RuleSetting> IdleSageMakerNotebook::settings() const {
  return {kLookbackDays, kCpuIdleThresholdPct};
}

// Real counts differ from one per notebook: those out of service cost no tag or metric call, and a
// look-back above 60 days needs several metric calls.
std::vector<core::ApiCallDescriptor> IdleSageMakerNotebook::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("sagemaker", "list_notebook_instances", "fixed", 1,
                              "Paginated list of notebook instances"),
      core::per_resource("sagemaker", "list_tags", "Fetch tags per notebook"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "CPUUtilization metric over 7-day lookback"),
  };
}

core::FindingList IdleSageMakerNotebook::scan(providers::aws::SafeSession& session,
                                              const std::string& region,
                                              const std::string& tenant_id,
                                              const core::ScanOptions& options) const {
  // Read outside the per-notebook error handling and before any client exists, so a bad setting
  // ends the whole scan without a request to AWS.
  const Settings settings{kLookbackDays.read(options, kRuleId),
                          kCpuIdleThresholdPct.read(options, kRuleId)};
  auto sagemaker = session.client("sagemaker", region);
  auto cloudwatch = session.client("cloudwatch", region);
  const RegionScan scan(*this, session, region, tenant_id, options);

  core::FindingList findings;
  for (const Json& page : sagemaker->get_paginator("list_notebook_instances").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "NotebookInstances"), "NotebookInstanceName",
                  findings, [&](const Json& notebook) {
                    return evaluate(scan, *sagemaker, *cloudwatch, settings, notebook);
                  });
  return findings;
}

core::Remediation IdleSageMakerNotebook::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // Each value is needed in two forms: one to stand inside a double-quoted echo or prompt, and one
  // quoted as an argument of its own, such as 'research-nb'. args remembers whether a value had to
  // be changed on the way.
  const std::string name = args.for_double_quotes(finding.resource_id);
  const std::string name_arg = args.quoted(finding.resource_id);
  const std::string region_arg = args.quoted(finding.region);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string header =
      "# TallyMere — " + remediation::sanitize_shell_arg(finding.rule_id) + ": " + name;
  // Shared by the script and the workflow so that both run the same command.
  const std::string stop_command =
      "aws sagemaker stop-notebook-instance --notebook-instance-name " + name_arg + " --region " +
      region_arg;
  // Evidence that is missing or not a number is printed as "?" instead of failing the remediation.
  const std::string cpu = remediation::number_or_unknown(field(finding.evidence, "avg_cpu_pct"));
  const std::string days = remediation::number_or_unknown(field(finding.evidence, "lookback_days"));

  // The script asks for the status again because the notebook may have changed since the scan.
  // With set -e a failed describe call ends it before the prompt is reached.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          header,
          "set -euo pipefail",
          "",
          "STATUS=$(aws sagemaker describe-notebook-instance --notebook-instance-name " + name_arg +
              " --region " + region_arg + " --query 'NotebookInstanceStatus' --output text)",
          "if [ \"$STATUS\" != \"InService\" ]; then",
          "  echo \"Notebook " + name + " is $STATUS, not InService. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Stop notebook instance " + name + "?"),
          "",
          stop_command,
          "echo \"Stop requested for " + name +
              ". Poll describe-notebook-instance for Status=Stopped.\"",
      }),
      // Terraform has no stopped state for a notebook instance, and destroying it would delete
      // its volume: the snippet only advises.
      .terraform = text_lines({
          header,
          "# Consider removing the notebook from Terraform or adding an",
          "# idle-shutdown lifecycle configuration instead of destroying.",
          "# The stop is done outside Terraform (see the script); keep",
          "# aws_sagemaker_notebook_instance." + remediation::tf_label("idle_" + name) +
              " in the configuration,",
          "# since destroying it deletes the notebook and its volume.",
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + name,
          .message = {"Idle SageMaker notebook " + name + " in " + region,
                      "Avg CPU " + cpu + "% over last " + days + " days"},
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(stop_command),
      }),
      .preconditions = {"Notebook is still in InService state",
                        "No scheduled jobs depend on this notebook being online"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Start notebook again via start-notebook-instance",
                         "EBS volume and files persist while stopped — no data loss"},
      .reversible = true,
      .risk_summary =
          "Stopping an InService notebook interrupts any running kernels. EBS volume "
          "and files persist, so restarting is safe.",
  };
  // Checked last, once every value has passed through args. A changed name would no longer point
  // at the notebook that was found, so the commands are then dropped for advice only.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// evaluate writes LOW into the finding itself and does not call this; change both together.
core::BlastRadiusLevel IdleSageMakerNotebook::assess_impact_scope(providers::aws::SafeSession&,
                                                                  const Json&,
                                                                  const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::idle

// Runs outside the rule's namespace, where kRuleId cannot be seen, hence the literal. The lookup
// stands before the registration so that its failure leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-SM-001");
  tallymere::rules::register_rule<tallymere::rules::idle::IdleSageMakerNotebook>();
}
