/*
 * Reports completed SageMaker training jobs that did not use managed spot training, with an
 * estimate of each job's on-demand cost and of the part spot capacity would have saved. scan reads
 * the look-back setting, lists the completed jobs page by page and hands each summary to evaluate,
 * which fetches the full description, drops spot and exempt jobs and builds a finding. A job that
 * fails inside evaluate is skipped with a warning, while a failed listing ends the whole scan. The
 * remediation and impact scope are fixed texts and levels that do not depend on the finding.
 */
#include "tallymere/rules/modernization/on_demand_training.h"

#include <cmath>
#include <map>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/tags.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::modernization {
namespace {

using namespace on_demand_training;

const base::Logger logger("tallymere.rules.modernization.on_demand_training");
// Used for both the permission lookup and the threshold lookup, so it has to stay equal to
// rule_id() in the header and to the literal in the module initializer.
constexpr const char* kRuleId = "AWS-SM-004";
const core::RuleSetting kLookbackDays{"lookback_days", 30};
// A fraction, not a percentage. The whole-number form below is cut by the cast, not rounded, and
// appears in both the evidence and the remediation text.
constexpr double kSpotSavingsPct = 0.7;
// Equals the ml.m5.xlarge entry of the table. It also prices jobs whose instance type is reported
// as "unknown".
constexpr double kDefaultHourlyPrice = 0.275;
// The saving written as a whole percentage (70).
const int kSpotSavingsWholePct = static_cast<int>(kSpotSavingsPct * 100);

// On-demand US dollars per training instance hour (us-east-1 list prices).
const std::map<std::string, double, std::less<>> kTrainingHourlyPrice{
    {"ml.m5.large", 0.138},     {"ml.m5.xlarge", 0.275},     {"ml.m5.2xlarge", 0.55},
    {"ml.m5.4xlarge", 1.1},     {"ml.m5.12xlarge", 3.3},     {"ml.c5.xlarge", 0.238},
    {"ml.c5.2xlarge", 0.476},   {"ml.c5.4xlarge", 0.952},    {"ml.c5.9xlarge", 2.142},
    {"ml.g4dn.xlarge", 0.736},  {"ml.g4dn.2xlarge", 0.94},   {"ml.g5.xlarge", 1.408},
    {"ml.g5.2xlarge", 1.515},   {"ml.p3.2xlarge", 4.284},    {"ml.p3.8xlarge", 14.688},
    {"ml.p3.16xlarge", 28.152}, {"ml.p4d.24xlarge", 37.688},
};

// The job's billable seconds: "BillableTimeInSeconds", else the time from its start to its
// end when both are given, else 0.
double billable_seconds(const Json& description) {
  if (auto billed = number_field(description, "BillableTimeInSeconds"))
    return billed->get<double>();
  // Reached only without a billed time. A time text that cannot be parsed fails the job, which is
  // then skipped, instead of counting as 0 seconds.
  const auto start = datetime_or_none(description, "TrainingStartTime");
  const auto end = datetime_or_none(description, "TrainingEndTime");
  return start && end ? base::total_seconds(*end - *start) : 0.0;
}

// The job's tags: those of its description when it carries any, else ListTags. A failed call
// leaves.
Json job_tags(providers::aws::AwsClient& sagemaker, const Json& description,
              const std::string& job_arn) {
  // An empty list in the description also leads to the ListTags call, which is keyed by ARN and
  // not by job name.
  const Json& described = list_or_empty(description, "Tags");
  return described.empty() ? sagemaker_tags(sagemaker, job_arn) : tags_from_list(described);
}

// Returns null for a job that needs no finding. Errors are left to the caller, which skips the one
// job and goes on with the rest.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& sagemaker,
                          const Json& lookback_days, const Json& summary) {
  // Both fields are read before any call, so a summary without its ARN costs no request.
  const std::string job_name = required_text(summary, "TrainingJobName");
  const std::string job_arn = required_text(summary, "TrainingJobArn");
  const Json description = sagemaker.call("describe_training_job", {{"TrainingJobName", job_name}});
  // Checked before the tags are fetched, so spot jobs cost one describe call and no tag call.
  if (field(description, "EnableManagedSpotTraining") == true) return nullptr;

  const Json& resources = object_or_empty(description, "ResourceConfig");
  const std::string instance_type = text_or(resources, "InstanceType", "unknown");
  // Kept as Json so that the evidence shows the count as it was received; only the price formula
  // turns it into a double.
  const Json instance_count = number_field(resources, "InstanceCount").value_or(1);
  const double seconds = billable_seconds(description);
  const double hours = seconds != 0 ? seconds / 3600 : 0.0;

  Json tags = job_tags(sagemaker, description, job_arn);
  if (exempt(scan, tags)) return nullptr;

  // Price times instances times hours: two ml.m5.4xlarge for 10800 seconds give 1.1 * 2 * 3 = 6.6.
  const double on_demand =
      base::round_to(_hourly_price(instance_type) * instance_count.get<double>() * hours, 2);
  // Taken from the cost already rounded, so the two evidence figures agree with each other: 0.275
  // becomes 0.28, and 0.28 * 0.7 = 0.196 becomes 0.2.
  const double spot_savings = base::round_to(on_demand * kSpotSavingsPct, 2);
  const bool untagged = !has_owner_key(tags);
  // A job without an owner key scores full ownership strength and ends up HIGH; with such a key
  // the second signal is weaker and the result is MEDIUM.
  const core::Confidence confidence = core::ConfidenceEngine().evaluate({
      {"no_spot_training", true, 0.7, 1.0},
      {"ownership", untagged, 0.3, untagged ? 1.0 : 0.3},
  });

  // Seconds lose their fraction here (5400.7 is shown as 5400) although the cost uses the full
  // value. Zero time gives the integer 0 for the hours, not 0.0.
  Json evidence = {
      {"training_job_name", job_name},
      {"training_job_arn", job_arn},
      {"instance_type", instance_type},
      {"instance_count", instance_count},
      {"billable_seconds", static_cast<std::int64_t>(seconds)},
      {"billable_hours", seconds != 0 ? Json(base::round_to(hours, 2)) : Json(0)},
      {"enable_managed_spot_training", false},
      {"estimated_on_demand_cost_usd", on_demand},
      {"estimated_spot_savings_usd", spot_savings},
      {"spot_savings_pct", kSpotSavingsWholePct},
      {"lookback_days", lookback_days},
      {"impact_scope_reason",
       "Advisory only — existing job is complete; recommendation applies to future training "
       "jobs. Spot training requires checkpointing support."},
      {"cost_estimate_quality", "approximate"},
  };

  // The monthly waste estimate stays unset, because the job is over; its figures appear in the
  // evidence only.
  auto finding = scan.new_finding(job_name);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Must come before the tags are moved into the finding on the next line.
  finding->ownership_signal = ownership_by_key(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  return finding;
}

}  // namespace

// The type must match a table key exactly: "ml.m5.4xlarge" gives 1.1, "ml.x9.huge" falls back to
// 0.275.
double on_demand_training::_hourly_price(const std::string& instance_type) {
  auto it = kTrainingHourlyPrice.find(instance_type);
  return it == kTrainingHourlyPrice.end() ? kDefaultHourlyPrice : it->second;
}

std::vector<std::string> OnDemandTrainingJobAdvisory::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::RuleSetting> OnDemandTrainingJobAdvisory::settings() const {
  return {kLookbackDays};
}

// Has to follow what evaluate really calls: list_tags is conditional because spot jobs return
// before it.
std::vector<core::ApiCallDescriptor> OnDemandTrainingJobAdvisory::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("sagemaker", "list_training_jobs", "fixed", 1,
                              "Paginated list of training jobs in lookback window"),
      core::per_resource("sagemaker", "describe_training_job",
                         "Fetch instance config and spot flag per job"),
      core::per_resource("sagemaker", "list_tags", "Tag fetch per job without managed spot",
                         "per_resource_conditional"),
  };
}

core::FindingList OnDemandTrainingJobAdvisory::scan(providers::aws::SafeSession& session,
                                                    const std::string& region,
                                                    const std::string& tenant_id,
                                                    const core::ScanOptions& options) const {
  // Read first, so that an invalid window throws before any AWS call is made.
  const Json lookback_days = kLookbackDays.read(options, kRuleId);
  auto sagemaker = session.client("sagemaker", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  // Days become microseconds, 86400e6 to a day, so 7 days are 604800000000. Rounding lets a
  // fraction of a day work as well.
  const auto window = base::Duration(std::llround(lookback_days.get<double>() * 86400e6));
  // The window applies to the creation time of a job, not to the time it ended.
  const Json params = {{"CreationTimeAfter", (scan.scan_time - window).isoformat()},
                       {"StatusEquals", "Completed"}};

  core::FindingList findings;
  for (const Json& page : sagemaker->get_paginator("list_training_jobs").paginate(params))
    evaluate_each(
        scan, logger, list_or_empty(page, "TrainingJobSummaries"), "TrainingJobName", findings,
        [&](const Json& summary) { return evaluate(scan, *sagemaker, lookback_days, summary); });
  return findings;
}

// With no script or Terraform text there is nothing to run; the advice is for people who edit
// future job configurations.
core::Remediation OnDemandTrainingJobAdvisory::generate_remediation(const core::Finding&) const {
  return {
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Training code supports checkpointing and resuming from checkpoints",
                        "Model training tolerates 2-minute interruption notice",
                        "S3 checkpoint path is configured in the estimator"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Revert EnableManagedSpotTraining=False on affected estimators if "
                         "interruption rate proves unworkable"},
      .reversible = true,
      .risk_summary =
          "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future "
          "training job configs. Expect ~" +
          std::to_string(kSpotSavingsWholePct) +
          "% compute savings. Jobs can be interrupted; ensure the training script "
          "checkpoints progress.",
  };
}

core::BlastRadiusLevel OnDemandTrainingJobAdvisory::assess_impact_scope(
    providers::aws::SafeSession&, const Json&, const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::modernization

// The result of the lookup is dropped; it runs before the registration so that a failure there
// leaves the rule unregistered.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-SM-004");
  tallymere::rules::register_rule<tallymere::rules::modernization::OnDemandTrainingJobAdvisory>();
}
