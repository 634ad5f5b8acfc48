/*
 * Finds available RDS instances that average under 10 % CPU and turns each into a finding with the
 * next smaller class, a confidence and, where both prices are known, a monthly saving. scan()
 * lists the instances and hands them one by one to evaluate(), which reads tags first, then
 * status, then metrics, so that instances ruled out early cost no metric reads.
 * generate_remediation() works later from the finding alone, through the evidence keys that
 * evaluate() wrote. The sizing and price helpers share one price snapshot for the whole module.
 */
#include "tallymere/rules/overprovisioned/oversized_database.h"

#include <algorithm>

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/core/confidence.h"
#include "tallymere/providers/aws/cloudwatch.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/databases.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/type_change.h"
#include "tallymere/rules/kit/workflow.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::overprovisioned {

namespace od = oversized_database;

// Within a family each listed size costs twice the one before, so a step down priced from this
// table saves half the hourly price. The table is shorter than the size ladder: db.m5.medium, for
// one, has no entry, and a step to it yields no saving figure.
const HourlyPriceTable od::_RDS_HOURLY_PRICES{
    {"db.t3.micro", 0.017},    {"db.t3.small", 0.034},    {"db.t3.medium", 0.068},
    {"db.t3.large", 0.136},    {"db.t3.xlarge", 0.272},   {"db.t3.2xlarge", 0.544},
    {"db.m5.large", 0.171},    {"db.m5.xlarge", 0.342},   {"db.m5.2xlarge", 0.684},
    {"db.m5.4xlarge", 1.368},  {"db.m6i.large", 0.171},   {"db.m6i.xlarge", 0.342},
    {"db.m6i.2xlarge", 0.684}, {"db.m6i.4xlarge", 1.368}, {"db.r5.large", 0.25},
    {"db.r5.xlarge", 0.5},     {"db.r5.2xlarge", 1.0},    {"db.r5.4xlarge", 2.0},
    {"db.r6i.large", 0.25},    {"db.r6i.xlarge", 0.5},    {"db.r6i.2xlarge", 1.0},
};

// State shared by every scan. Prices stay as first loaded until reset() is called, after which the
// next lookup reads the price data again.
pricing::LazySnapshot od::_rds_snapshot;

namespace {

const base::Logger logger("tallymere.rules.overprovisioned.oversized_database");
// Must equal rule_id() in the header and the literal in the module init block, since the
// permission entry is looked up under it.
constexpr const char* kRuleId = "AWS-RDS-001";
// Also recorded in the evidence. The 14-day texts in api_calls() are written out separately and
// have to change with it.
constexpr int kLookbackDays = 14;

// Keeps the evidence key present when a metric has no figure: the value is then null, not 0, which
// would read as an idle instance.
Json rounded_or_null(const std::optional<double>& value, int places) {
  return value ? Json(base::round_to(*value, places)) : Json();
}

// Returns nullptr for an instance that is no finding. One whose tags or metrics can't be read is
// left by an exception instead, which evaluate_each() in scan() turns into a logged skip, so the
// other instances are still evaluated.
core::FindingPtr evaluate(const RegionScan& scan, providers::aws::AwsClient& rds,
                          providers::aws::CloudWatchMetricsCollector& cw, const Json& db) {
  // The identifier is required because the metric dimension and the finding depend on it. Class
  // and engine may be missing: "unknown" lacks the "db." prefix, so such an instance gets no
  // recommendation but can still be reported.
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  const std::string db_class = text_or(db, "DBInstanceClass", "unknown");
  const std::string engine = text_or(db, "Engine", "unknown");
  // Every listed instance's tags are read; a failed read passes the instance over.
  Json tags = db_instance_tags(rds, db, MissingTagPart::empty);
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;
  // A missing status reads as "" and is passed over like a stopped instance.
  if (text_or(db, "DBInstanceStatus", "") != "available") return nullptr;

  const Json dimensions = Json::array({{{"Name", "DBInstanceIdentifier"}, {"Value", db_id}}});
  // Both metrics go through this one function, so their figures cover the same window up to the
  // scan time. A statistic without datapoints comes back empty.
  auto read = [&](const std::string& metric) {
    return providers::aws::average_and_max(datapoints_of(cw.read_metric(
        "AWS/RDS", metric, dimensions, std::nullopt, 3600, kLookbackDays, scan.scan_time)));
  };
  const providers::aws::AverageAndMax cpu = read("CPUUtilization");
  const providers::aws::AverageAndMax connections = read("DatabaseConnections");
  // The limit is exclusive: 9.99 passes and 10.0 does not. No average means no evidence, hence no
  // finding, and the code below relies on this check when it dereferences the average.
  if (!cpu.average || *cpu.average >= 10.0) return nullptr;

  // The last number falls in a straight line from 1 at no load to 0 at the limit: an average of 2
  // % gives 1 - 2/10 = 0.8. Maxima are measured against 30 % CPU and 10 connections, and max()
  // holds them at 0 beyond that, so a 40 % peak gives 0 and not -0.33.
  std::vector<core::ConfidenceSignal> signals{
      {"cpu_avg_utilization", *cpu.average, 0.4, std::max(0.0, 1.0 - *cpu.average / 10.0)}};
  // A missing maximum adds no signal, so absent data counts neither as idle nor as busy.
  if (cpu.maximum)
    signals.push_back(
        {"cpu_max_utilization", *cpu.maximum, 0.3, std::max(0.0, 1.0 - *cpu.maximum / 30.0)});
  // The connection average goes into the evidence but not into the confidence.
  if (connections.maximum)
    signals.push_back({"low_connections", *connections.maximum, 0.3,
                       std::max(0.0, 1.0 - *connections.maximum / 10.0)});
  const core::Confidence confidence = core::ConfidenceEngine().evaluate(signals);

  const std::optional<std::string> recommended = od::_get_next_rds_size_down(db_class);
  const std::optional<double> current_price = od::_get_rds_hourly_price(db_class, scan.region);
  std::optional<double> recommended_price;
  if (recommended) recommended_price = od::_get_rds_hourly_price(*recommended, scan.region);
  // Stays empty unless both prices are known, so an unknown saving is never shown as 0. For
  // db.m5.xlarge from the built-in table it is (0.342 - 0.171) * 730 = 124.83.
  std::optional<double> monthly;
  if (known_price(current_price) && known_price(recommended_price))
    monthly = monthly_saving(logger, kRuleId, db_id, scan.region, *current_price,
                             *recommended_price, od::_HOURS_PER_MONTH);

  // generate_remediation() reads the class, engine, average CPU and recommended class back under
  // these keys, so a renamed key has to change there too.
  Json evidence = {
      {"db_instance_class", db_class},
      {"db_engine", engine},
      {"avg_cpu_pct", base::round_to(*cpu.average, 2)},
      {"max_cpu_pct", rounded_or_null(cpu.maximum, 2)},
      {"avg_connections", rounded_or_null(connections.average, 1)},
      {"max_connections", rounded_or_null(connections.maximum, 1)},
      {"lookback_days", kLookbackDays},
      {"recommended_instance_class", recommended ? Json(*recommended) : Json()},
      {"impact_scope_reason", "Database resize affects all connected applications"},
      {"cost_estimate_quality", "approximate"},
  };

  // The CPU limit alone decides from here on: an instance without a smaller class or a price is
  // still reported.
  auto finding = scan.new_finding(db_id);
  finding->confidence = confidence;
  finding->evidence = std::move(evidence);
  // Must come before the tags are moved into the finding below, because the owner keys are looked
  // up in the local copy.
  finding->ownership_signal =
      has_owner_key(tags) ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED;
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::HIGH;
  finding->estimated_monthly_waste_usd = monthly;
  // Without a cost estimator in the options the discounted figure stays empty, while the
  // undiscounted one is still set.
  if (monthly) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  return finding;
}

}  // namespace

std::shared_ptr<const pricing::SnapshotLoader> od::_get_rds_snapshot() {
  return _rds_snapshot.get();
}

// "rds_instance" is the kind under which the price data files these classes; under another name
// the lookup would fall through to the built-in table.
std::optional<double> od::_get_rds_hourly_price(std::string_view instance_class,
                                                std::string_view region) {
  return hourly_price({_rds_snapshot, logger, "rds_instance",
                       "Failed to load pricing snapshot for RDS lookup", _RDS_HOURLY_PRICES},
                      instance_class, region);
}

// For "db.m5.xlarge" the rest is "m5.xlarge" with its dot at 2, the size "xlarge" is found on the
// ladder, and the first 3 + 2 + 1 = 6 characters "db.m5." are joined to the rung before it,
// "large". The price table is not consulted, so the result may have no price.
std::optional<std::string> od::_get_next_rds_size_down(std::string_view instance_class) {
  constexpr std::string_view prefix = "db.";
  if (!instance_class.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = instance_class.substr(prefix.size());
  const auto dot = rest.find('.');
  // Exactly one dot may remain: "db.serverless" has none and "db.m5.large.x" has two.
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  const auto rung = std::find(_RDS_SIZES.begin(), _RDS_SIZES.end(), rest.substr(dot + 1));
  // The first test catches a size that is not on the ladder, such as "metal"; the second keeps
  // rung - 1 from pointing before the array for "micro".
  if (rung == _RDS_SIZES.end() || rung == _RDS_SIZES.begin()) return std::nullopt;
  return std::string(instance_class.substr(0, prefix.size() + dot + 1)) + std::string(*(rung - 1));
}

// Fills missing parts the same way as the tag read in evaluate(). If a key occurs twice, the later
// entry wins.
Json od::_extract_tags(const Json& tag_list) {
  return tags_from_list(tag_list, MissingTagPart::empty);
}

std::vector<std::string> OversizedRDSInstance::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

// The two get_metric_statistics entries match the two metric reads in evaluate(); another metric
// there needs another entry here.
std::vector<core::ApiCallDescriptor> OversizedRDSInstance::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      core::ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                              "Paginated list of DB instances"),
      core::per_resource("rds", "list_tags_for_resource", "Tag fetch per DB instance"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "CPU utilization per instance (14-day window)"),
      core::per_resource("cloudwatch", "get_metric_statistics",
                         "DatabaseConnections per instance (14-day window)"),
  };
}

core::FindingList OversizedRDSInstance::scan(providers::aws::SafeSession& session,
                                             const std::string& region,
                                             const std::string& tenant_id,
                                             const core::ScanOptions& options) const {
  auto rds = session.client("rds", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  providers::aws::CloudWatchMetricsCollector cw(session, region);

  core::FindingList findings;
  // The lambda borrows the client, the collector and the scan by reference, which holds because
  // they are locals that outlive this call.
  evaluate_each(scan, logger, db_instances(*rds), "DBInstanceIdentifier", findings,
                [&](const Json& db) { return evaluate(scan, *rds, cw, db); });
  return findings;
}

core::Remediation OversizedRDSInstance::generate_remediation(const core::Finding& finding) const {
  // Empty when the evidence key is null or absent.
  const std::optional<std::string> target =
      proposed_type(finding.evidence, "recommended_instance_class");
  // Remembers whether any text passed through it had to be changed, so altered() may be asked only
  // after every command argument has been built.
  remediation::CommandArgs args;
  // This form is for text inside double quotes, such as the echo lines; quoted() makes the
  // single-quoted command arguments.
  const std::string id = args.for_double_quotes(finding.resource_id);
  const std::string recommended = args.for_double_quotes(target.value_or("unknown"));
  // The current class and the engine appear only in comments and descriptions, not in a command,
  // so they don't go through args.
  const std::string current = remediation::sanitize_shell_arg(
      evidence_text(finding.evidence, "db_instance_class", "unknown"));
  const std::string engine =
      remediation::sanitize_shell_arg(evidence_text(finding.evidence, "db_engine", "engine"));
  const std::string avg_cpu =
      remediation::number_or_unknown(field(finding.evidence, "avg_cpu_pct"));
  const std::string region_arg = " --region " + args.quoted(finding.region);
  const std::string id_arg = "--db-instance-identifier " + args.quoted(finding.resource_id);
  // Built once and used in both the script and the workflow, so the two run the same command.
  const std::string modify = db_class_change_command(args, finding.resource_id,
                                                     target.value_or("unknown"), finding.region);
  const std::string rule_id(kRuleId);

  // The script reads the status again because the instance may have changed since the scan.
  // Everything is filled in even without a target, with "unknown" in its place, and the return
  // statements below then turn such a proposal into advice.
  core::Remediation fix{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          "# TallyMere — " + rule_id + ": Resize " + id,
          "# Current: " + current + " -> Recommended: " + recommended,
          "set -euo pipefail",
          "",
          "STATUS=$(aws rds describe-db-instances " + id_arg + region_arg +
              " --query 'DBInstances[0].DBInstanceStatus' --output text)",
          "if [ \"$STATUS\" != \"available\" ]; then",
          "  echo \"RDS " + id + " is $STATUS, not available. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          yes_prompt("Resize " + id + " to " + recommended + "? This will cause a brief outage."),
          "",
          modify,
          "# WARNING: This applies during the next maintenance window.",
          "# Add --apply-immediately instead only if you accept a brief outage NOW.",
          "echo \"Resize scheduled for " + id + " to " + recommended +
              " (next maintenance window)\"",
      }),
      .terraform = text_lines({
          "# TallyMere — " + rule_id + ": " + id,
          "# Resize from " + current + " to " + recommended,
          "# Update the instance_class attribute in your Terraform config:",
          "# resource \"aws_db_instance\" \"...\" {",
          "#   instance_class = \"" + recommended + "\"",
          "# }",
      }),
      .openops = approval_workflow("resize-rds-" + id,
                                   "Oversized RDS " + id + " (" + current + ") — recommend " +
                                       recommended + ", avg CPU " + avg_cpu + "%",
                                   {modify}),
      .preconditions = {"RDS instance is in available state",
                        "Application tolerates brief downtime during resize",
                        "Multi-AZ deployment provides failover during modification",
                        "Target class " + recommended + " supports " + engine},
      .estimated_effort_minutes = 45,
      .rollback_steps = {"Modify RDS instance back to original instance class"},
      .reversible = true,
      .risk_summary = "Brief failover if Multi-AZ; verify connections before proceeding",
  };
  // Tested first, so a finding without a class gets this specific reason even when its identifier
  // was altered too.
  if (!target)
    return remediation::advisory_remediation(std::move(fix), finding,
                                             "no smaller instance class is known");
  return args.altered() ? remediation::advisory_remediation(std::move(fix), finding) : fix;
}

// The parameters are unnamed because the answer needs neither a call nor the resource. evaluate()
// sets the same level itself, so the two have to change together.
core::BlastRadiusLevel OversizedRDSInstance::assess_impact_scope(providers::aws::SafeSession&,
                                                                 const Json&,
                                                                 const std::string&) const {
  return core::BlastRadiusLevel::HIGH;
}

}  // namespace tallymere::rules::overprovisioned

// The result of the lookup is dropped; it is made for its failure alone, and made first so that
// the rule is not registered in that case.
TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-RDS-001");
  tallymere::rules::register_rule<tallymere::rules::overprovisioned::OversizedRDSInstance>();
}
