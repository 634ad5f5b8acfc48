// Scriptable detection rules for tests of the scan loop and the organisation sweep.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::fake {

// One call of a TestRule's scan.
struct RuleRun {
  std::string rule_id;
  std::string region;
  std::string tenant_id;
  core::ScanOptions options;
  std::shared_ptr<providers::aws::RawSession> session;
};

// The runs of one or more TestRules, in the order they happened; safe across threads.
class RunLog {
 public:
  void add(RuleRun run) {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
  }
  std::vector<RuleRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RuleRun> runs_;
};

// Records every run into a (shared) log, then does what `behaviour` says: returns findings
// or throws. Without a behaviour it returns one finding per run, worth `waste`.
class TestRule : public core::BaseRule {
 public:
  using Behaviour = std::function<core::FindingList(const RuleRun&)>;

  TestRule(std::string rule_id, bool global = false, Behaviour behaviour = nullptr,
           std::shared_ptr<RunLog> log = nullptr)
      : rule_id_(std::move(rule_id)),
        global_(global),
        behaviour_(std::move(behaviour)),
        log_(log ? std::move(log) : std::make_shared<RunLog>()) {}

  std::string rule_id() const override { return rule_id_; }
  std::string resource_type() const override { return "test:resource"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override { return {}; }
  bool is_global() const override { return global_; }

  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override {
    RuleRun run{rule_id_, region, tenant_id, options, session.raw()};
    log_->add(run);
    if (behaviour_) return behaviour_(run);
    return {finding(run, "res-" + region, 1.0)};
  }
  core::Remediation generate_remediation(const core::Finding&) const override { return {}; }
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession&, const Json&,
                                             const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }

  std::vector<RuleRun> runs() const { return log_->runs(); }

  // A finding of this run.
  static core::FindingPtr finding(const RuleRun& run, const std::string& resource_id,
                                  std::optional<double> waste) {
    auto finding = std::make_shared<core::Finding>();
    finding->tenant_id = run.tenant_id;
    finding->account_id = run.options.account_id.value_or("unknown");
    finding->region = run.region;
    finding->resource_id = resource_id;
    finding->resource_type = "test:resource";
    finding->rule_id = run.rule_id;
    finding->category = core::Category::ORPHANED;
    finding->confidence = core::Confidence::HIGH;
    finding->impact_scope = core::BlastRadiusLevel::LOW;
    finding->estimated_monthly_waste_usd = waste;
    return finding;
  }

 private:
  std::string rule_id_;
  bool global_;
  Behaviour behaviour_;
  std::shared_ptr<RunLog> log_;
};

}  // namespace tallymere::fake
