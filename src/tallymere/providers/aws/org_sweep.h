// MultiAccountScanner: scans every active account of an AWS Organization on a pool of worker
// threads and merges the results.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tallymere/base/console.h"
#include "tallymere/providers/aws/organizations.h"
#include "tallymere/providers/aws/scanner.h"

namespace tallymere::providers::aws {

// Summary of scan results for a single account.
struct AccountScanResult {
  std::string account_id;
  std::string account_name;
  int finding_count = 0;
  double monthly_waste_usd = 0.0;  // rounded to cents
  int failed_rule_count = 0;
};

// Record of an account that could not be scanned.
struct FailedAccount {
  std::string account_id;
  std::string account_name;
  std::string error;
};

// Aggregated results from scanning multiple accounts.
struct MultiAccountScanResult {
  core::FindingList findings;
  std::vector<RuleFailure> failed_rules;
  std::vector<AccountScanResult> account_results;
  std::vector<FailedAccount> failed_accounts;
  bool is_partial() const { return !failed_rules.empty() || !failed_accounts.empty(); }
};

// Orchestrate scanning across all accounts in an AWS Organization.
class MultiAccountScanner {
 public:
  struct Options {
    const pricing::CostEstimator* cost_estimator = nullptr;
    const exemptions::ExemptionChecker* exemption_checker = nullptr;
    std::string tenant_id = "default";
    std::vector<std::string> exclude_accounts;
    std::optional<std::string> external_id;
    int max_workers = 5;               // 1 scans the accounts in turn on the caller's thread
    base::Console* console = nullptr;  // progress lines; standard error when null
  };

  MultiAccountScanner(SafeSession management_session, std::string role_name,
                      std::vector<RulePtr> rules, Options options);
  MultiAccountScanner(SafeSession management_session, std::string role_name,
                      std::vector<RulePtr> rules)
      : MultiAccountScanner(std::move(management_session), std::move(role_name), std::move(rules),
                            Options{}) {}

  // Lists the active accounts (errors end the sweep), leaves out the excluded ones, scans the
  // management account with its own session and every other account through the role, and
  // merges what each account's scan_with_status returns. One account's failure never stops
  // the others. ValueError when max_workers is below 1 (before any account is scanned).
  MultiAccountScanResult scan(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              const ProgressCallback& on_rule_progress = nullptr,
                              const core::ScanOptions& options = {}) const;

  // One account's scan with the given session and the scanner's rules and helpers.
  ScanResult _scan_account(const AccountInfo& account, const SafeSession& session,
                           const std::optional<std::vector<std::string>>& regions,
                           const ProgressCallback& on_rule_progress,
                           const core::ScanOptions& options) const;

  const std::set<std::string>& exclude_accounts() const { return exclude_accounts_; }
  int max_workers() const { return options_.max_workers; }

 private:
  SafeSession management_session_;
  std::string role_name_;
  std::vector<RulePtr> rules_;
  Options options_;
  std::set<std::string> exclude_accounts_;
};

}  // namespace tallymere::providers::aws
