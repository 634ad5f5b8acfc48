// A whole scan from its settings: the rules over one account or every account of the
// Organization, then, in order, each step that finishes the findings, the envelope, the
// output and the steps that keep the scan.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/console.h"
#include "tallymere/base/json.h"
#include "tallymere/base/step_failure.h"
#include "tallymere/output/manifest.h"
#include "tallymere/providers/aws/org_sweep.h"
#include "tallymere/providers/aws/scanner.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/scan/cost_data_steps.h"
#include "tallymere/scan/keeping.h"

namespace tallymere::scan {

// The member accounts of an organisation scan and how they are reached.
struct OrgSweep {
  std::string role_name;
  std::optional<std::string> external_id;
  std::vector<std::string> exclude_accounts;
  int max_workers = 5;
};

// What one scan is asked to do, its settings read and checked.
struct ScanRequest {
  std::vector<std::string> regions;  // empty: every enabled region (each account's own, --org)
  bool skip_empty_regions = false;
  std::optional<int> lookback_days;
  std::optional<Json> thresholds;  // per-rule settings, keyed by rule identifier
  double discount = 0.0;
  std::string exempt_tag = "tallymere:exempt";
  std::string tenant = "default";
  std::string scan_profile = "quick";
  std::optional<OrgSweep> org;  // absent: the session's own account
  bool remediation = false;
  bool spend_context = false;
  std::optional<CurTable> cur;
  NativeSources native;
  KeepTargets keep;
};

// What a scan gives back once its output is written and the scan kept.
struct ScanRun {
  output::ScanEnvelope envelope;
  std::vector<providers::aws::RuleFailure> failed_rules;
  std::vector<providers::aws::FailedAccount> failed_accounts;  // --org only
  std::vector<base::StepFailure> failed_steps;                 // in the order they failed
  // True when a rule run, an account or an asked-for step failed.
  bool partial() const;
};

// Writes the scan's output from its envelope. An error it throws ends the scan there, before
// the scan is kept.
using WriteOutput = std::function<void(const output::ScanEnvelope&)>;

// Runs the scan through `session` with `rules`: reads the caller's account (an STS error
// leaves: the credentials are the problem), scans, then in this order adds the proposals
// (request.remediation), AWS's recommendations and CUR costs, the priority, the drift against
// the findings store, builds the envelope, writes it through `write_output` and keeps it.
// Each asked-for step after the rules that fails is recorded in failed_steps, and the scan
// goes on. Progress lines of an organisation scan and where the scan was kept go to `console`.
ScanRun run_scan(const ScanRequest& request, const providers::aws::SafeSession& session,
                 const std::vector<providers::aws::RulePtr>& rules, const WriteOutput& write_output,
                 base::Console& console);

}  // namespace tallymere::scan
