/*
 * Reports Elastic IPs that are allocated but not associated, and writes the steps to release them.
 * For a region, scan lists the addresses with one call and hands each to evaluate, which either
 * drops it or builds a priced finding. generate_remediation later works from such a finding alone
 * and turns its values into a script, a Terraform block and an OpenOps workflow. When those values
 * do not suit a command, it returns advisory text instead.
 */
#include "tallymere/rules/orphaned/orphaned_address.h"

#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/pricing/cost_estimator.h"
#include "tallymere/providers/aws/iam_permissions.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/remediation/sanitize.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/kit/terraform.h"
#include "tallymere/rules/registry.h"

namespace tallymere::rules::orphaned {
namespace {

const base::Logger logger("tallymere.rules.orphaned.orphaned_address");
// The module init at the end of the file spells this id out again, so change both together.
constexpr const char* kRuleId = "AWS-EIP-001";

// Returns null when the address gives no finding: it is associated, or its tags exempt or park it.
core::FindingPtr evaluate(const RegionScan& scan, const Json& address) {
  // A missing AssociationId reads as empty text, so both forms count as unassociated.
  if (!text_or(address, "AssociationId", "").empty()) return nullptr;
  const std::string public_ip = text_or(address, "PublicIp", "unknown");
  // Falls back from the allocation id to the public IP and then to "unknown", so the address is
  // still reported. generate_remediation tells these apart by the "eipalloc-" prefix.
  const std::string resource_id = text_or(address, "AllocationId", public_ip);
  Json tags = tags_from_list(list_or_empty(address, "Tags"));
  if (exempt_or_parked(scan.options.exemption_checker, tags, scan.scan_time)) return nullptr;

  // Stays empty without an estimator, and the finding then carries no waste figure at all. An
  // unknown cost is thus not mistaken for a cost of 0.
  std::optional<double> monthly;
  if (scan.options.cost_estimator != nullptr)
    monthly = scan.options.cost_estimator->estimate_monthly_waste("eip", scan.region,
                                                                  pricing::DEFAULT_VARIANT, 1.0);
  Json evidence = {
      {"public_ip", public_ip},
      {"allocation_id", resource_id},
      {"domain", text_or(address, "Domain", "vpc")},
      {"association_id", nullptr},
      {"impact_scope_reason", "Elastic IPs have no downstream dependencies"},
      {"cost_estimate_quality", "approximate"},
  };
  // Has to run before the evidence is moved into the finding below.
  note_lapsed_exemption(scan, tags, evidence);

  auto finding = scan.new_finding(resource_id);
  finding->confidence = core::Confidence::HIGH;
  finding->evidence = std::move(evidence);
  // Reads the tags, so it must stay ahead of the next line, which moves them away.
  finding->ownership_signal = ownership_by_value(tags);
  finding->tags = std::move(tags);
  finding->impact_scope = core::BlastRadiusLevel::LOW;
  finding->estimated_monthly_waste_usd = monthly;
  // The discount applies only to an estimate that exists; dereferencing an empty optional would be
  // undefined behaviour.
  if (monthly) finding->adjusted_monthly_waste_usd = scan.discounted(*monthly);
  return finding;
}

}  // namespace

std::vector<std::string> OrphanedElasticIP::required_permissions() const {
  return providers::aws::rule_permissions(kRuleId);
}

std::vector<core::ApiCallDescriptor> OrphanedElasticIP::api_calls() const {
  return {
      core::ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
      core::ApiCallDescriptor("ec2", "describe_addresses", "fixed", 1,
                              "Returns all EIPs in the region"),
  };
}

core::FindingList OrphanedElasticIP::scan(providers::aws::SafeSession& session,
                                          const std::string& region, const std::string& tenant_id,
                                          const core::ScanOptions& options) const {
  // Nothing is caught here, so a failure to create the client or to list the addresses leaves scan
  // instead of looking like a region without orphans.
  auto ec2 = session.client("ec2", region);
  const RegionScan scan(*this, session, region, tenant_id, options);
  const Json answer = ec2->call("describe_addresses");

  core::FindingList findings;
  evaluate_each(scan, logger, list_or_empty(answer, "Addresses"), "AllocationId", findings,
                [&](const Json& address) { return evaluate(scan, address); });
  return findings;
}

core::Remediation OrphanedElasticIP::generate_remediation(const core::Finding& finding) const {
  // Values bound for a command go through this one object, so that the altered() check at the end
  // covers them together.
  remediation::CommandArgs args;
  const std::string allocation_id = args.for_double_quotes(finding.resource_id);
  const std::string region = args.for_double_quotes(finding.region);
  const std::string title = "# TallyMere Remediation — " + std::string(kRuleId);
  const std::string resource = "# Resource: " + allocation_id;
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  // The OpenOps action is a single command without the script's variables, so the values are
  // quoted straight into it. yaml_scalar later adds the quoting that YAML needs around the whole
  // line.
  const std::string release_command = "aws ec2 release-address --allocation-id " +
                                      args.quoted(finding.resource_id) + " --region " +
                                      args.quoted(finding.region);
  const std::string alloc_var = remediation::shell_var("ALLOC_ID");
  const std::string region_var = remediation::shell_var("REGION");

  // The script asks AWS again just before the release, because the address may have been
  // associated since the scan. With text output the CLI prints "None" for a null field, so "None"
  // and an empty answer both mean unassociated, and anything else exits with 1. Under set -e a
  // failed lookup stops the script at that line, before the release. Only the exact answer "YES"
  // goes on; any other exits with 0.
  core::Remediation fix{
      .safe_to_automate = true,
      .requires_approval = true,
      .cli_script = text_lines({
          "#!/bin/bash",
          title,
          "# Finding: " + remediation::sanitize_shell_arg(finding.finding_id),
          resource,
          "# Est. Monthly Waste: $" + waste,
          "#",
          "set -euo pipefail",
          "",
          "ALLOC_ID=\"" + allocation_id + "\"",
          "REGION=\"" + region + "\"",
          "",
          "# Precondition: verify EIP is still unassociated",
          "ASSOC=$(aws ec2 describe-addresses --allocation-ids " + alloc_var + " --region " +
              region_var + " --query 'Addresses[0].AssociationId' --output text 2>/dev/null)",
          "if [ \"$ASSOC\" != \"None\" ] && [ -n \"$ASSOC\" ]; then",
          "  echo \"EIP $ALLOC_ID is now associated ($ASSOC). Aborting.\"",
          "  exit 1",
          "fi",
          "",
          "read -p \"Release EIP $ALLOC_ID? Type YES to confirm: \" CONFIRM",
          "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi",
          "",
          "aws ec2 release-address --allocation-id " + alloc_var + " --region " + region_var,
          "echo \"Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = text_lines({
          title,
          resource,
          "",
          terraform_removed("aws_eip", "orphaned_" + allocation_id),
      }),
      .openops = text_lines({
          "name: " + remediation::yaml_scalar("remediate-" + allocation_id),
          "trigger: manual",
          "steps:",
          "  - notify:",
          "      message: \"Orphaned EIP " + allocation_id + " — $" + waste + "/mo\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remediation::yaml_scalar(release_command),
      }),
      .preconditions = {"EIP is not associated to any instance or ENI"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Allocate a new Elastic IP",
                         "Update DNS records and dependent services with new IP"},
      .reversible = true,
      .risk_summary = "DNS or service disruption until new IP is allocated and configured",
  };
  // Tested first, so a finding that fails both checks gets this advisory, without the reason given
  // below. Each move of fix stands in a return, so it is not used after being moved.
  if (args.altered()) return remediation::advisory_remediation(std::move(fix), finding);
  // A public IP or "unknown" in place of an allocation id would make every command act on
  // nothing, or on something else.
  if (!finding.resource_id.starts_with("eipalloc-"))
    return remediation::advisory_remediation(std::move(fix), finding,
                                             "the address has no allocation id to release it by");
  // Reached only with an "eipalloc-" id and values that went into the commands unaltered.
  return fix;
}

// Gives the same level that evaluate stores in the finding, whatever the arguments; keep the two
// equal.
core::BlastRadiusLevel OrphanedElasticIP::assess_impact_scope(providers::aws::SafeSession&,
                                                              const Json&,
                                                              const std::string&) const {
  return core::BlastRadiusLevel::LOW;
}

}  // namespace tallymere::rules::orphaned

TALLYMERE_MODULE_INIT {
  // The module does not load without its permission entry.
  tallymere::providers::aws::rule_permissions("AWS-EIP-001");
  tallymere::rules::register_rule<tallymere::rules::orphaned::OrphanedElasticIP>();
}
