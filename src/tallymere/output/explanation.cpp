/*
 * Composes a short text about a finding's proposed fix from two lookup tables, the finding and its
 * remediation. build_remediation_explanation first rules out a missing proposal, then asks
 * is_advisory whether there is a script to talk about, and only then assembles the action,
 * preconditions and blast radius. The tables depend on each other: the first decides whether the
 * second is consulted at all, so a rule added to one usually needs a row in the other.
 */
#include "tallymere/output/explanation.h"

#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"

namespace tallymere::output {

// A row here also affects the wording: a rule listed with a type other than "advisory" gets the
// script sentence without its cli_script being looked at, while for an unlisted rule the script
// decides.
const std::vector<std::pair<std::string, std::string>> RULE_REMEDIATION_TYPE = {
    {"AWS-EBS-001", "delete"},  {"AWS-EIP-001", "delete"},    {"AWS-SG-001", "delete"},
    {"AWS-AMI-001", "delete"},  {"AWS-SNAP-001", "delete"},   {"AWS-S3-001", "delete"},
    {"AWS-EC2-001", "delete"},  {"AWS-ELB-001", "delete"},    {"AWS-CWL-001", "delete"},
    {"AWS-NGW-001", "delete"},  {"AWS-EC2-002", "modify"},    {"AWS-EBS-002", "modify"},
    {"AWS-RDS-001", "modify"},  {"AWS-S3-002", "add_config"}, {"AWS-EC2-003", "tag"},
    {"AWS-RI-001", "advisory"}, {"AWS-SP-001", "advisory"},   {"AWS-SP-002", "advisory"},
};

// The three advisory rules have no row because their explanation is finished before this table is
// read. Each phrase starts with a verb and has no final stop, since it is placed between "This
// script will " and the resource identifier.
const std::vector<std::pair<std::string, std::string>> RULE_ACTION = {
    {"AWS-EBS-001", "delete orphaned EBS volume"},
    {"AWS-EIP-001", "release unassociated Elastic IP"},
    {"AWS-SG-001", "delete unused security group"},
    {"AWS-AMI-001", "deregister orphaned AMI"},
    {"AWS-SNAP-001", "delete orphaned EBS snapshot"},
    {"AWS-S3-001", "delete empty S3 bucket"},
    {"AWS-EC2-001", "terminate idle EC2 instance"},
    {"AWS-ELB-001", "delete idle load balancer"},
    {"AWS-CWL-001", "delete empty CloudWatch log group"},
    {"AWS-NGW-001", "delete idle NAT Gateway"},
    {"AWS-EC2-002", "rightsize overprovisioned EC2 instance"},
    {"AWS-EBS-002", "migrate EBS volume to recommended type"},
    {"AWS-RDS-001", "rightsize overprovisioned RDS instance"},
    {"AWS-S3-002", "add lifecycle policy to S3 bucket"},
    {"AWS-EC2-003", "add schedule tag to EC2 instance"},
};

namespace {

// A linear search where the first match wins. The caller picks the fallback, which lets one table
// answer both "what type is this" and "is this rule listed".
std::string lookup(const std::vector<std::pair<std::string, std::string>>& table,
                   std::string_view rule_id, const char* fallback) {
  for (const auto& [id, value] : table)
    if (id == rule_id) return value;
  return fallback;
}

// The evidence's impact_scope_reason as text; empty when missing, null or empty.
std::string impact_reason(const Json& evidence) {
  auto it = evidence.find("impact_scope_reason");
  if (it == evidence.end() || it->is_null()) return "";
  // A reason that is not text is written as its JSON form, so the number 3 reads "3" and the
  // explanation does not fail on it.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A rule listed as advisory, or a rule of neither table whose proposal is advice without a
// script: the "This script will ..." sentence would describe a script that does not exist.
bool is_advisory(std::string_view rule_id, const core::Remediation& remediation) {
  // The fallback is empty here, unlike the "delete" of remediation_type, because an unlisted rule
  // must stay distinguishable from a listed deleting one.
  const std::string type = lookup(RULE_REMEDIATION_TYPE, rule_id, "");
  return type == "advisory" || (type.empty() && !remediation.cli_script);
}

}  // namespace

std::string remediation_type(std::string_view rule_id) {
  return lookup(RULE_REMEDIATION_TYPE, rule_id, "delete");
}

std::string build_remediation_explanation(const core::Finding& finding,
                                          const std::optional<core::Remediation>& remediation) {
  // This check must come first, as the next one dereferences the optional. It also means an
  // advisory rule without a proposal gets no text.
  if (!remediation) return "";
  if (is_advisory(finding.rule_id, *remediation))
    return "This is an advisory finding for " + finding.resource_id +
           ". No automated remediation is available — review the recommendation and take action "
           "through your AWS console or FinOps workflow.";

  std::vector<std::string> sentences = {"This script will " +
                                        lookup(RULE_ACTION, finding.rule_id, "remediate") + " " +
                                        finding.resource_id + "."};
  // Preconditions are inserted as they are, so one that ends in a stop keeps it: "Snapshot taken."
  // and "Owner agreed" give "Snapshot taken.; Owner agreed."
  if (!remediation->preconditions.empty())
    sentences.push_back("Before proceeding: " + base::join(remediation->preconditions, "; ") + ".");
  const std::string reason = impact_reason(finding.evidence);
  // The level is written as its raw text, so a value outside the known levels still appears. The
  // dash is added only with a reason, which avoids a dangling one.
  sentences.push_back("Blast radius is " + finding.impact_scope.value() +
                      (reason.empty() ? "" : " — " + reason) + ".");
  return base::join(sentences, " ");
}

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
