/*
 * Finds S3 buckets of one region that hold no current object and have no lifecycle configuration,
 * and writes the script that deletes such a bucket. A scan passes each bucket of the region
 * through a chain of checks: null drops the bucket, and a survivor becomes a finding with
 * confidence, evidence and owner signal. The reads go from emptiness through lifecycle and tags to
 * notifications, so the later ones are spent only on buckets still in the running. Remediation
 * works from the finding alone and calls nothing itself, so its script checks versioning and
 * emptiness again before it deletes.
 */
#include "tallymere/rules/orphaned/orphaned_bucket.h"

#include <algorithm>
#include <array>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/buckets.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

const base::Logger logger("tallymere.rules.orphaned.orphaned_bucket");
// The same id is spelled out in rule_id() and in the module initialiser; all three have to change
// together, or findings, scripts and the permission entry stop matching.
constexpr const char* kRuleId = "AWS-S3-001";
// Age at which the age signal reaches its full score. The evidence reports the same number as
// lookback_days, so a change here shows up in both.
constexpr int kFullConfidenceDays = 60;
// A bucket with one of these tags, whatever its value, has someone who looks after it.
constexpr std::array<std::string_view, 6> kOwnerKeys{"Owner", "owner",       "Team",
                                                     "team",  "Environment", "environment"};

// Returns null for a bucket that is not to be reported. A failed read is not turned into null: the
// error leaves this function, and the bucket is then skipped with a warning instead of being
// judged on half the facts.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& s3, const Json& bucket,
                          const std::string& name) {
  const base::DateTime created = required_datetime(bucket, "CreationDate");
  // Only current objects are listed: a bucket of old versions or delete markers counts as
  // empty (its deletion script stops at the versioning check).
  const Json objects = s3.call("list_objects_v2", {{"Bucket", name}, {"MaxKeys", 1}});
  // An answer without KeyCount is taken as zero, so such a bucket goes on as empty.
  if (number_or(objects, "KeyCount", 0) != 0) return nullptr;
  // Presence is what counts, not content: a configuration with an empty rule list also ends the
  // evaluation here.
  if (bucket_lifecycle_rules(s3, name)) return nullptr;  // any configuration looks after it
  Json tags = bucket_tags(s3, name);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  const bool has_owner = has_owner_key(tags, kOwnerKeys);
  // Measured against the scan's own time, not the clock, and kept fractional. A creation date
  // after the scan time gives a negative age.
  const double age_days = base::total_seconds(scan.scan_time - created) / 86400;
  // Both signals are constant because the early returns above have already settled them. They
  // still carry weight in the result: 0.3 and 0.2, against 0.2 for a missing owner and 0.3 for
  // age.
  std::vector<core::ConfidenceSignal> signals{{"is_empty", true, 0.3, 1.0},
                                              {"no_lifecycle", true, 0.2, 1.0}};
  // An owned bucket leaves this signal out instead of scoring it zero, so its weights add up to
  // 0.8 where those of an unowned bucket add up to 1.0.
  if (!has_owner) signals.push_back({"untagged", true, 0.2, 1.0});
  // The score grows linearly and is capped at the top only: 30 days give 0.5, 60 days and more
  // give 1.0, and an age of -3 days gives -0.05, which lowers the confidence.
  signals.push_back({"age_days", age_days, 0.3, std::min(age_days / kFullConfidenceDays, 1.0)});
  // Costs one more read, so it waits until every check that could drop the bucket has passed. If
  // the lookup fails, no finding is made.
  const core::BlastRadiusLevel impact =
      scan.rule.assess_impact_scope(scan.session, {{"Name", name}}, scan.region);

  Json evidence = {
      {"is_empty", true},
      {"has_lifecycle", false},
      {"is_untagged", !has_owner},
      {"days_since_creation", base::round_to(age_days, 1)},
      {"create_time", created.isoformat()},
      {"lookback_days", kFullConfidenceDays},
      {"impact_scope_reason", bucket_notification_reason(impact)},
      {"cost_estimate_quality", "exact"},
  };
  // Needs the tags, so it has to run before they are moved into the finding, and before the
  // evidence is moved as well.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(name);
  finding->confidence = core::ConfidenceEngine().evaluate(signals);
  finding->evidence = std::move(evidence);
  finding->tags = std::move(tags);
  finding->impact_scope = impact;
  finding->estimated_monthly_waste_usd = 0.0;
  // Goes through the scan although the amount is zero, because the result is empty when no cost
  // estimator is set; a plain 0.0 would hide that difference.
  finding->adjusted_monthly_waste_usd = scan.discounted(0.0);
  finding->ownership_signal =
      has_owner ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  return finding;
}

}  // namespace

std::vector<std::string> OrphanedS3Bucket::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// Mirrors the order of reads in evaluate(), each conditional entry naming the buckets that get
// that far. A read added, dropped or moved there needs the same change here.
std::vector<core::ApiCallDescriptor> OrphanedS3Bucket::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed"),
      core::ApiCallDescriptor("s3", "list_buckets", "fixed"),
      core::per_resource("s3", "get_bucket_location",
                         "1 call per bucket to filter to target region"),
      core::per_resource("s3", "list_objects_v2", "1 call per in-region bucket to check emptiness",
                         "per_resource_conditional"),
      core::per_resource("s3", "get_bucket_lifecycle_configuration",
                         "1 call per empty in-region bucket", "per_resource_conditional"),
      core::per_resource("s3", "get_bucket_tagging", "1 call per empty bucket without lifecycle",
                         "per_resource_conditional"),
      core::per_resource("s3", "get_bucket_notification_configuration",
                         "1 call per candidate bucket to assess blast radius",
                         "per_resource_conditional"),
  };
}

core::FindingList OrphanedS3Bucket::scan(providers::aws::SafeSession& session,
                                         const std::string& region, const std::string& tenant_id,
                                         const core::ScanOptions& options) const {
  auto s3 = session.client("s3", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  core::FindingList findings;
  // Buckets outside the region do not reach the callback, so evaluate() need not check the
  // location. The callback borrows locals by reference, which holds because it is used only during
  // this call.
  evaluate_region_buckets(scan, logger, *s3, findings,
                          [&](const Json& bucket, const std::string& name) {
                            return evaluate(scan, *s3, bucket, name);
                          });
  return findings;
}

// Every piece of the finding that enters a command goes through args, which remembers whether any
// of them had to be changed. The texts are built in full first and that memory is consulted at the
// end.
core::Remediation OrphanedS3Bucket::generate_remediation(const core::Finding& finding) const {
  remediation::CommandArgs args;
  // This form is for text inside double quotes, as in the echo and --bucket parts of the script;
  // the delete command uses the quoted() form, which brings its own quotes.
  const std::string bucket = args.for_double_quotes(finding.resource_id);
  const std::string delete_command = "aws s3 rb " + args.quoted("s3://" + finding.resource_id) +
                                     " --region " + args.quoted(finding.region);

  // With set -e a failed aws lookup ends the script at its assignment, so the delete is not
  // reached without both answers. Suspended versioning stops it as well as Enabled, since old
  // versions can remain after suspension. The script and the openops action share one delete
  // command, so they cannot drift apart.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere Remediation — " + std::string(kRuleId),
          "# Bucket: " + bucket,
          "set -euo pipefail",
          "",
          "# Check versioning — aws s3 rb fails on versioned buckets",
          "VERSIONING=$(aws s3api get-bucket-versioning --bucket \"" + bucket +
              "\" --query 'Status' --output text 2>/dev/null)",
          "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then",
          "  echo \"WARNING: Bucket " + bucket + " has versioning ($VERSIONING).\"",
          "  echo \"Delete all object versions first, then re-run this script.\"",
          "  exit 1",
          "fi",
          "",
          "COUNT=$(aws s3api list-objects-v2 --bucket \"" + bucket +
              "\" --max-items 1 --query 'KeyCount' --output text 2>/dev/null)",
          "if [ \"$COUNT\" != \"0\" ]; then",
          "  echo \"Bucket " + bucket + " is no longer empty. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Delete bucket " + bucket + "?"),
          "",
          delete_command,
          "echo \"Deleted bucket " + bucket + "\"",
      }),
      .terraform = text_lines({
          "# TallyMere — " + std::string(kRuleId) + ": " + bucket,
          "removed {",
          "  from = aws_s3_bucket." + remediation::tf_label("orphaned_" + bucket),
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("remediate-" + bucket),
          "steps:",
          "  - notify:",
          "      message: \"Orphaned S3 bucket " + bucket + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar(delete_command),
      }),
      .preconditions = {"Bucket is empty",
                        "Bucket versioning is disabled, or all object versions have been deleted",
                        "Bucket has no event notifications"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Recreate bucket with the same name and configuration"},
      .reversible = true,
      .risk_summary = "Bucket name may be claimed by another account after deletion",
  };
  // A changed name or region would point the commands at something other than the finding's
  // bucket, so the whole remediation is then replaced by advice for manual handling. Asking
  // altered() before the last conversion would miss a change.
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

core::BlastRadiusLevel OrphanedS3Bucket::assess_impact_scope(providers::aws::SafeSession& session,
                                                             const Json& resource,
                                                             const std::string& region) const {
  return bucket_notification_impact(session, resource, region);
}

}  // namespace tallymere::rules::orphaned

// The lookup's result is dropped; the call is there for its failure, and it comes first so that
// the rule is not registered when the entry is missing.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-S3-001");
  tallymere::rules::register_rule<tallymere::rules::orphaned::OrphanedS3Bucket>();
}
