// AWSScanner: runs the detection rules over the regions of one account, records every rule
// run that fails, and decides which regions a scan visits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::providers::aws {

using RulePtr = std::shared_ptr<const core::BaseRule>;

// One rule run that failed.
struct RuleFailure {
  std::string rule_id;
  std::string region;  // for a global rule, the region it ran through
  std::string error;   // the message, possibly followed by the missing-permission hint

  // {"rule_id", "region", "error"}.
  Json to_dict() const;
  bool operator==(const RuleFailure&) const = default;
};

// The outcome of one scan.
struct ScanResult {
  core::FindingList findings;
  std::vector<RuleFailure> failed_rules;
  bool is_partial() const { return !failed_rules.empty(); }
};

// Called after every rule run with (rule identifier, region).
using ProgressCallback = std::function<void(const std::string& rule_id, const std::string& region)>;

class AWSScanner {
 public:
  AWSScanner(SafeSession session, std::vector<RulePtr> rules,
             const pricing::CostEstimator* cost_estimator = nullptr,
             const exemptions::ExemptionChecker* exemption_checker = nullptr,
             std::string tenant_id = "default");

  // Runs the global rules once in the first region ("us-east-1" without regions), then every
  // regional rule region by region. regions absent: the enabled regions (discover_regions;
  // its errors end the scan). A rule run that fails becomes a RuleFailure and the scan goes
  // on; one that passed over resources after failed reads keeps its findings and adds a
  // RuleFailure per rule and region of the skips ("Skipped N resource(s) ..."; a run that
  // fails after skipping reports its failure alone). The caller's
  // options reach every rule with the scanner's estimator, checker and scan time, and the account
  // resolved through STS when the options name none.
  ScanResult scan_with_status(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              const ProgressCallback& on_progress = nullptr,
                              const core::ScanOptions& options = {}) const;
  // scan_with_status's findings.
  core::FindingList scan(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                         const core::ScanOptions& options = {}) const;

  // The regions enabled for the account, sorted. Errors pass through.
  std::vector<std::string> discover_regions() const;
  // The regions (in input order) that hold a taggable resource, or Bedrock provisioned
  // throughput when a Bedrock rule is in the scan. Fails open: a region whose probe fails
  // stays, with a warning.
  std::vector<std::string> regions_with_resources(const std::vector<std::string>& regions) const;
  // True when the region holds Bedrock provisioned throughput (first page only). Throws
  // when the probe fails, so that the caller keeps the region.
  bool _has_bedrock_resources(const std::string& region) const;

  const SafeSession& session() const { return session_; }
  const std::vector<RulePtr>& rules() const { return rules_; }
  const std::string& tenant_id() const { return tenant_id_; }

 private:
  void run_rule(const core::BaseRule& rule, const std::string& region, bool global,
                const core::ScanOptions& options, ScanResult& result) const;

  SafeSession session_;
  std::vector<RulePtr> rules_;
  const pricing::CostEstimator* cost_estimator_;
  const exemptions::ExemptionChecker* exemption_checker_;
  std::string tenant_id_;
};

// The failure text of a rule run: the message, and for an access denial the IAM actions
// the rule needs with the command that grants them.
std::string rule_failure_text(const std::string& rule_id, const std::string& message);

}  // namespace tallymere::providers::aws
