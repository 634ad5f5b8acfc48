/*
 * Finds SageMaker Studio apps that have been running for at least a set number of hours on a
 * billed instance, and writes the command that deletes them. A scan walks the app list page by
 * page and passes each app to evaluate, which drops it at the first test it fails and otherwise
 * builds a finding. The remediation is made later from the finding alone, so the evidence has to
 * carry everything that identifies the app. Evidence keys are therefore a contract between the two
 * halves.
 */
#include "tallymere/rules/orphaned/stale_studio_app.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

const base::Logger logger("tallymere.rules.orphaned.stale_studio_app");
constexpr const char* kRuleId = "AWS-SM-003";
// The age limit in hours, 24 unless the scan options set stale_hours.
const core::RuleSetting kStaleHoursThreshold{"stale_hours", 24};
// An average month: 8760 hours of a year divided by 12.
constexpr int kHoursPerMonth = 730;
// Apps of other types are ignored whatever their age. The spelling must match the AppType values
// of the API exactly.
constexpr std::array<std::string_view, 4> kBillableAppTypes{"JupyterServer", "KernelGateway",
                                                            "JupyterLab", "CodeEditor"};
// Stands in when the app description names no instance type, so such an app is priced at 0.05 an
// hour.
constexpr const char* kDefaultInstanceType = "ml.t3.medium";
// Studio instance prices, US dollars per hour; any other type costs the default.
constexpr std::array<std::pair<std::string_view, double>, 10> kStudioHourlyPrice{{
    {"ml.t3.medium", 0.05},
    {"ml.t3.large", 0.1},
    {"ml.m5.large", 0.115},
    {"ml.m5.xlarge", 0.23},
    {"ml.m5.2xlarge", 0.461},
    {"ml.c5.large", 0.102},
    {"ml.c5.xlarge", 0.204},
    {"ml.g4dn.xlarge", 0.736},
    {"ml.g4dn.2xlarge", 0.94},
    {"ml.p3.2xlarge", 3.825},
}};
// The same rate as ml.m5.large. A type missing from the table is thus still given a cost rather
// than appearing free.
constexpr double kDefaultHourlyPrice = 0.115;
// Server apps run on the "system" type, which AWS does not bill for compute.
constexpr std::string_view kSystemInstanceType = "system";

// A linear search by exact name; with ten entries nothing faster is needed.
double hourly_price(const std::string& instance_type) {
  for (const auto& [type, price] : kStudioHourlyPrice)
    if (type == instance_type) return price;
  return kDefaultHourlyPrice;
}

// The instance type the app runs on, from DescribeApp; a failed read leaves.
std::string instance_type(providers::aws::AwsClient& sagemaker, const Json& params) {
  // The app list does not give this rule the instance type it needs, hence one extra request per
  // app that gets this far.
  const Json app = sagemaker.call("describe_app", params);
  return text_or(object_or_empty(app, "ResourceSpec"), "InstanceType", kDefaultInstanceType);
}

// Returns null for an app that is not worth reporting. The checks on the listed fields come first,
// so the DescribeApp request is spent only on apps that are in service, of a billable type and old
// enough.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& sagemaker,
                          const Json& app, const Json& stale_hours) {
  const std::string app_type = text_or(app, "AppType", "");
  const std::string app_name = text_or(app, "AppName", "");
  const std::string domain_id = text_or(app, "DomainId", "");
  const std::string profile = text_or(app, "UserProfileName", "");
  // An app without a user profile belongs to a space.
  const bool of_space = profile.empty();
  // Holds the space name or the profile name; which of the two it is gets recorded as owner_kind
  // in the evidence, because the delete command needs a different flag for each.
  const std::string owner = of_space ? text_or(app, "SpaceName", "") : profile;
  // Apps that are pending, failed or already deleted are left out.
  if (text_or(app, "Status", "") != "InService") return nullptr;
  if (std::find(kBillableAppTypes.begin(), kBillableAppTypes.end(), app_type) ==
      kBillableAppTypes.end())
    return nullptr;
  const std::optional<base::DateTime> created = datetime_or_none(app, "CreationTime");
  // Without a creation time there is no age to compare, so the app is passed over rather than
  // guessed to be old.
  if (!created) return nullptr;
  // Age is measured against the scan's own time, not the clock, so all apps of a scan are judged
  // at the same moment.
  const double hours = base::total_seconds(scan.scan_time - *created) / 3600;
  const double threshold = stale_hours.get<double>();
  // The limit is inclusive: with the default, an app running exactly 24 hours is reported.
  if (hours < threshold) return nullptr;

  // An app is identified by its domain, type, name and exactly one owner field, so the key of the
  // last entry is chosen to fit the owner.
  const std::string instance =
      instance_type(sagemaker, {{"DomainId", domain_id},
                                {"AppType", app_type},
                                {"AppName", app_name},
                                {of_space ? "SpaceName" : "UserProfileName", owner}});
  if (instance == kSystemInstanceType) {
    logger.debug("Studio app %s runs on the system instance type, which has no compute charge",
                 app_name);
    return nullptr;
  }
  // A full month of running at the hourly price: ml.t3.medium gives 0.05 x 730 = 36.5 and
  // ml.g4dn.xlarge 0.736 x 730 = 537.28.
  const double monthly = base::round_to(hourly_price(instance) * kHoursPerMonth, 2);

  // The remediation reads domain_id, app_type, app_name, user_profile_or_space, owner_kind and
  // hours_running back by these names, so renaming one here means changing it there. The threshold
  // is stored as the setting gave it, so a whole number stays whole.
  Json evidence = {
      {"app_type", app_type},
      {"app_name", app_name},
      {"domain_id", domain_id},
      {"user_profile_or_space", owner},
      {"instance_type", instance},
      {"hours_running", base::round_to(hours, 1)},
      {"stale_hours_threshold", stale_hours},
      {"creation_time", created->isoformat()},
      {"lookback_days", 0},
      {"impact_scope_reason",
       "Deleting a running app closes the user's notebook session; "
       "unsaved work in the kernel is lost but persistent files remain"},
      {"cost_estimate_quality", "approximate"},
      {"owner_kind", of_space ? "space" : "user_profile"},
  };

  // All four parts are needed, since the same app name can occur under several owners, types and
  // domains.
  auto finding = scan.new_finding(domain_id + "/" + owner + "/" + app_type + "/" + app_name);
  // The age factor grows with the running time and is full at three times the threshold: with 24
  // hours it is 1/3 at 24, 2/3 at 48 and 1.0 from 72 on. The second factor is constant, because an
  // app of another type has already been turned away.
  finding->confidence = core::ConfidenceEngine().evaluate({
      {"hours_running", hours, 0.8, std::min(hours / (3 * threshold), 1.0)},
      {"jupyter_or_kernel", true, 0.2, 1.0},
  });
  finding->evidence = std::move(evidence);
  // This rule reads no tags, so the finding carries an empty object.
  finding->tags = Json::object();
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  // The discount is taken from the amount already rounded to cents.
  finding->adjusted_monthly_waste_usd = scan.discounted(monthly);
  return finding;
}

// The hours of the evidence with at least one decimal (30.5, 48.0), "?" when missing.
std::string hours_text(const Json& evidence) {
  // A value that is present but not a number also gives "?", so the workflow message can be
  // written for incomplete evidence.
  const Json& hours = field(evidence, "hours_running");
  return hours.is_number() ? base::real_text(hours.get<double>()) : "?";
}

}  // namespace

std::vector<std::string> StaleSageMakerStudioApp::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::RuleSetting> StaleSageMakerStudioApp::settings() const {
  return {kStaleHoursThreshold};
}

// Describes the requests made by the scan; a request added to or dropped from the code above
// should be reflected here. DescribeApp is listed per app, although apps turned away early do not
// cause one.
std::vector<core::ApiCallDescriptor> StaleSageMakerStudioApp::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("sagemaker", "list_apps", "fixed", 1,
                              "Paginated list of all Studio apps"),
      core::per_resource("sagemaker", "describe_app", "Fetch ResourceSpec (instance type) per app"),
  };
}

// Findings from all pages collect in one list, in listing order. The callback captures locals by
// reference, so it must not be kept beyond the call.
core::FindingList StaleSageMakerStudioApp::scan(providers::aws::SafeSession& session,
                                                const std::string& region,
                                                const std::string& tenant_id,
                                                const core::ScanOptions& options) const {
  // Read once, so every app of the scan is held to the same threshold.
  const Json stale_hours = kStaleHoursThreshold.read(options, kRuleId);
  auto sagemaker = session.client("sagemaker", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  core::FindingList findings;
  for (const Json& page : sagemaker->get_paginator("list_apps").paginate())
    evaluate_each(scan, logger, list_or_empty(page, "Apps"), "AppName", findings,
                  [&](const Json& app) { return evaluate(scan, *sagemaker, app, stale_hours); });
  return findings;
}

// Works from the finding alone and makes no AWS request. The complete remediation is built first
// and then handed over as advice if the command cannot be relied on to name the right app.
core::Remediation StaleSageMakerStudioApp::generate_remediation(
    const core::Finding& finding) const {
  const Json& evidence = finding.evidence;
  const std::string domain_id = evidence_text(evidence, "domain_id", "");
  const std::string app_type = evidence_text(evidence, "app_type", "");
  const std::string app_name = evidence_text(evidence, "app_name", "");
  const std::string owner = evidence_text(evidence, "user_profile_or_space", "");
  const std::string owner_kind = evidence_text(evidence, "owner_kind", "");

  // Remembers whether quoting had to change any argument, so every value that goes into the
  // command must pass through this one object.
  remediation::CommandArgs args;
  // Any owner kind other than "space" gets the user profile flag here, even an empty one; the
  // check near the end keeps such a command from being returned as ready to run.
  const std::string delete_command =
      "aws sagemaker delete-app --domain-id " + args.quoted(domain_id) +
      (owner_kind == "space" ? " --space-name " : " --user-profile-name ") + args.quoted(owner) +
      " --app-type " + args.quoted(app_type) + " --app-name " + args.quoted(app_name) +
      " --region " + args.quoted(finding.region);
  // These cleaned forms are for titles, prompts and messages. The delete command uses the quoted
  // values instead.
  const std::string name = remediation::sanitize_shell_arg(app_name);
  const std::string type = remediation::sanitize_shell_arg(app_type);
  const std::string title = "# TallyMere — " + std::string(kRuleId) + ": " + name;

  // Deletion loses unsaved kernel state, so the script asks for a YES first, the workflow waits
  // for the resource owner and automation stays off. The same command serves both; in the workflow
  // it passes through yaml_scalar, because its quoting has to survive inside YAML.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          title,
          "set -euo pipefail",
          "",
          yes_prompt("Delete SageMaker Studio app " + name + " (" + type + ")?"),
          "",
          delete_command,
          "echo \"Delete requested for " + name + ". User will need to relaunch to resume work.\"",
      }),
      .terraform = text_lines({
          title,
          "# SageMaker Studio apps are ephemeral session resources and typically",
          "# not managed in Terraform. Prefer the AWS CLI for cleanup.",
      }),
      .openops = slack_approval_workflow({
          .name = "remediate-" + name,
          .message = {"Stale SageMaker Studio app " + name + " (" + type + ") in " +
                          remediation::sanitize_shell_arg(finding.region),
                      "Running for " + hours_text(evidence) + " hours"},
          .timeout = "24h",
          .approvers = "resource-owner",
          .action = remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"User is not actively running notebooks in this app",
                        "Unsaved kernel state has been checkpointed or discarded"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"User can re-open their Studio workspace and launch a new app",
                         "Persistent files in EFS/S3 are unaffected"},
      .reversible = true,
      .risk_summary =
          "Deleting an app ends the user's active kernel session. Unsaved work in "
          "notebook cells is lost; persistent files in Studio EFS survive.",
  };
  // An altered argument means the command may point at a different app or at none. This can be
  // asked only after the command has been put together.
  if (args.altered()) return remediation::advisory_remediation(std::move(fix), finding);
  // Evidence without owner_kind reads as an empty string and ends up here, since a name alone does
  // not tell a profile from a space.
  if (owner_kind != "user_profile" && owner_kind != "space")
    return remediation::advisory_remediation(
        std::move(fix), finding,
        "the finding does not say whether a user profile or a space owns the app");
  return fix;
}

// The answer does not depend on the app, so the arguments are unused; it must agree with the level
// that evaluate puts on the finding.
core::BlastRadiusLevel StaleSageMakerStudioApp::assess_impact_scope(providers::aws::SafeSession&,
                                                                    const Json&,
                                                                    const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::orphaned

// Runs the permission lookup before the registration, so a missing entry keeps the rule from being
// registered at all. The lookup's result is not used, and the id written out here has to match
// kRuleId.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-SM-003");
  tallymere::rules::register_rule<tallymere::rules::orphaned::StaleSageMakerStudioApp>();
}
