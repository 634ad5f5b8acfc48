/*
 * Turns a list of rules into report rows by joining what each rule says about itself with a
 * heading and a line of prose. Building and filtering are separate steps: get_rule_coverage_data
 * resolves the rules and hands them to coverage_rows, which takes the prose from rule_description,
 * and the rows can then go through without_failed_rules to drop rules that failed in a scan. Rows
 * and failures are matched by the text under "rule_id" alone. No step sorts, so the order of the
 * rules carries through to the result, and the one piece of shared state is a constant table.
 */
#include "tallymere/output/coverage.h"

#include <set>

#include "tallymere/base/modules.h"
#include "tallymere/output/narrative.h"

namespace tallymere::output {

// Each entry pairs an identifier with one sentence, and neighbouring string literals join into a
// single text, so a wrapped sentence needs its space kept before the closing quote. A vector of
// pairs does not enforce unique keys, so a new entry must not repeat an identifier. The text must
// hold no line break, since reports show it as one line. Thresholds such as "14 days" are plain
// prose here: changing a rule's limit does not change its sentence. The table is filled during
// static initialisation, so a static initialiser in another source file cannot count on finding it
// ready.
const std::vector<std::pair<std::string, std::string>> RULE_DESCRIPTIONS = {
    // Idle resources
    {"AWS-EC2-001",
     "EC2 instances stopped for a week or more whose attached EBS volumes are still billed."},
    {"AWS-ELB-001",
     "Load balancers without target groups, or with no healthy target and no requests or flows "
     "in 14 days."},
    {"AWS-NGW-001", "NAT gateways that sent less than 1 MiB in 14 days while billed by the hour."},
    {"AWS-DDB-001", "DynamoDB tables that consumed no read or write capacity in 30 days."},
    {"AWS-S3-005",
     "S3 buckets with request metrics that received no request in 60 days while holding data."},
    {"AWS-LAMBDA-001",
     "Lambda functions not invoked in 30 days, priced by their provisioned concurrency."},
    {"AWS-SM-002",
     "SageMaker real-time endpoints in service that received no invocation in the look-back "
     "window."},
    {"AWS-SM-001",
     "SageMaker notebook instances in service whose average CPU stays under 5% in the look-back "
     "window."},
    {"AWS-CWL-001",
     "CloudWatch log groups with no log stream, or no event for over 30 days, still storing "
     "data."},
    {"AWS-RS-002",
     "Redshift clusters averaging under 5% CPU and under one connection over 14 days."},
    // Orphaned resources
    {"AWS-EBS-001", "EBS volumes attached to no instance, billed for their provisioned size."},
    {"AWS-SNAP-001",
     "EBS snapshots of the account, 14 days old or more, whose source volume no longer exists."},
    {"AWS-AMI-001",
     "AMIs of the account, 30 days old or more, that no instance uses, keeping their snapshots "
     "billed."},
    {"AWS-SG-001", "Security groups that no network interface uses and no other group references."},
    {"AWS-EIP-001", "Elastic IP addresses associated with nothing, billed while unused."},
    {"AWS-S3-001", "Empty S3 buckets without a lifecycle configuration."},
    {"AWS-S3-003",
     "S3 buckets holding incomplete multipart uploads a week old or more, with no lifecycle rule "
     "to abort them."},
    {"AWS-BEDROCK-003",
     "Bedrock custom and imported models, 30 days old or more, invoked at most 10 times in 30 "
     "days."},
    {"AWS-ECR-001",
     "ECR repositories without a lifecycle policy, where old and untagged images pile up."},
    {"AWS-SECRETS-001",
     "Secrets Manager secrets not read in 90 days or never read, each billed a monthly fee."},
    {"AWS-SM-003", "SageMaker Studio apps of a billable type left running for a day or more."},
    // Overprovisioned resources
    {"AWS-EC2-002",
     "Running EC2 instances whose 14-day CPU fits the next smaller size of their family."},
    {"AWS-RDS-001",
     "RDS instances averaging under 10% CPU over 14 days that fit the next smaller class."},
    {"AWS-EBS-002",
     "Attached gp2 volumes, and io1 or io2 volumes with little I/O, that would cost less as gp3."},
    {"AWS-DDB-002",
     "Provisioned-capacity DynamoDB tables whose read or write capacity has no auto scaling."},
    {"AWS-ECS-001", "Fargate ECS services running a fixed task count without auto scaling."},
    {"AWS-BEDROCK-004",
     "Regions whose on-demand Bedrock traffic falls in a short daily window that batch inference "
     "could serve."},
    {"AWS-S3-002",
     "S3 buckets with 100 GiB or more in Standard storage and no lifecycle or Intelligent-Tiering "
     "configuration."},
    {"AWS-S3-004",
     "Versioned S3 buckets whose noncurrent versions no lifecycle rule expires or moves."},
    {"AWS-CWL-002", "CloudWatch log groups holding data with no retention, kept forever."},
    {"AWS-CT-001", "CloudTrail trails whose coverage another trail already gives."},
    // Modernization opportunities
    {"AWS-EC2-004",
     "Running EC2 instances of an older generation whose family has a newer successor."},
    {"AWS-RDS-002",
     "RDS instances of the db.t2, db.m3, db.m4, db.r3 or db.r4 families, which have current "
     "successors."},
    {"AWS-RDS-003",
     "RDS and Aurora instances on MySQL 5.7 or PostgreSQL 11, billed for Extended Support."},
    {"AWS-EC2-005",
     "Running x86_64 EC2 instances whose family has a Graviton (ARM64) counterpart."},
    {"AWS-EBS-003", "io1 EBS volumes that can change to io2 in place."},
    {"AWS-ECS-002", "Fargate task definitions on X86_64 that could run on Graviton (ARM64)."},
    {"AWS-LAMBDA-003", "x86_64 Lambda functions whose runtime is offered on arm64 (Graviton)."},
    {"AWS-SM-004", "Finished SageMaker training jobs that ran without managed spot training."},
    {"AWS-BEDROCK-002",
     "Bedrock provisioned throughput on a model that a newer version of its family supersedes."},
    {"AWS-BEDROCK-005", "Accounts spending 40% or more of their Bedrock cost on top-tier models."},
    // Schedule-blind resources
    {"AWS-EC2-003", "Running EC2 instances without a schedule tag whose CPU follows office hours."},
    {"AWS-RS-001", "Redshift clusters running around the clock with no pause or resume schedule."},
    // Commitment mismatches
    {"AWS-RI-001", "Reserved Instances used below the utilisation threshold (80% by default)."},
    {"AWS-RI-002", "Active EC2 Reserved Instances expiring within the look-ahead window."},
    {"AWS-ELASTICACHE-001",
     "ElastiCache clusters on on-demand nodes for 90 days or more with no reserved node of their "
     "type."},
    {"AWS-BEDROCK-001",
     "Bedrock provisioned throughput whose 14-day p95 utilisation stays under 80%."},
    {"AWS-SP-001", "Savings Plans used below 80% over the look-back window."},
    {"AWS-SP-002",
     "Accounts whose Savings Plans cover too little of their eligible spend, leaving much "
     "on-demand."},
};

// A missing entry gives empty text instead of an error, so a rule without a sentence still gets
// its row and the gap shows only as a blank description.
std::string rule_description(std::string_view rule_id) {
  return table_entry(RULE_DESCRIPTIONS, rule_id).value_or("");
}

// Gives exactly one row per pointer, in input order and with duplicates kept, so row i always
// belongs to rule i. The pointers are dereferenced unchecked and must not be null.
std::vector<CoverageRow> coverage_rows(const std::vector<rules::RulePtr>& rules) {
  std::vector<CoverageRow> rows;
  rows.reserve(rules.size());
  // The category goes through category_label as its raw text, not as a known enum member, so a
  // category without a heading of its own still yields a row: "cost_spike" becomes "Cost Spike".
  for (const auto& rule : rules)
    rows.push_back({{"rule_id", rule->rule_id()},
                    {"category_label", category_label(rule->category().value())},
                    {"description", rule_description(rule->rule_id())}});
  return rows;
}

// A single failed run is enough to drop a rule, even if it succeeded in other regions, because a
// partly scanned rule cannot be reported as covering the scan. With rows A, B, C and one failure
// of B in us-east-1, the result is A, C. The input rows are left unchanged and the kept ones are
// copied.
std::vector<CoverageRow> without_failed_rules(const std::vector<CoverageRow>& rows,
                                              const Json& failed_rules) {
  // A set, because a rule that failed in several regions appears once per region in the failures,
  // while one lookup per row is all that is needed.
  std::set<std::string> failed;
  // The identifier is checked for presence and for being text before it is read, so a malformed
  // failure entry is skipped and does not abort the report. The region and error of a failure play
  // no part.
  for (const Json& failure : failed_rules)
    if (const auto it = failure.find("rule_id"); it != failure.end() && it->is_string())
      failed.insert(it->get<std::string>());
  std::vector<CoverageRow> covered;
  for (const CoverageRow& row : rows) {
    const auto id = row.find("rule_id");
    // The tests run in this order so that the identifier is read only once it is known to be text.
    // A row without a usable identifier cannot be matched to a failure and is therefore kept.
    if (id == row.end() || !id->is_string() || !failed.contains(id->get<std::string>()))
      covered.push_back(row);
  }
  return covered;
}

std::vector<CoverageRow> get_rule_coverage_data() { return coverage_rows(rules::resolve_rules()); }

}  // namespace tallymere::output

TALLYMERE_MODULE_INIT {}
