// The rule contract: BaseRule, the options a scan hands every rule, and the proposal banners.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"
#include "tallymere/core/preview.h"
#include "tallymere/core/schemas.h"

namespace tallymere::providers::aws {
class SafeSession;
}
namespace tallymere::pricing {
class CostEstimator;
}
namespace tallymere::exemptions {
class ExemptionChecker;
}

namespace tallymere::core {

// The named options every rule's scan receives. The scan loop always sets the estimator,
// the checker (either may be null) and scan_time; account_id when it is known. Every other
// host option (thresholds, lookback_days, discount_factor, ...) is in `extras`, unchanged.
struct ScanOptions {
  const pricing::CostEstimator* cost_estimator = nullptr;
  const exemptions::ExemptionChecker* exemption_checker = nullptr;
  std::optional<base::DateTime> scan_time;
  std::optional<std::string> account_id;
  Json extras = Json::object();

  // The option `name` of extras, or null when absent.
  const Json& get(std::string_view name) const;
  // scan_time, else now in UTC.
  base::DateTime scan_time_or_now() const;
  // The rule's own entry of `thresholds` (an object), or an empty object.
  const Json& thresholds_for(std::string_view rule_id) const;
};

// A setting a rule reads from its own entry of the `thresholds` option. A rule declares each
// of its settings once, reads it through that declaration and lists it in settings(): what
// the rule reads, what `tallymere rules` shows and what a thresholds file is checked against
// are the one declaration.
struct RuleSetting {
  // The values a setting takes.
  enum class Kind {
    positive,        // a finite number above 0
    positive_whole,  // a finite number above 0 without a fraction (7, or 7.0)
    integer,         // any integer, 0 and negative ones included
  };

  std::string name;
  Json fallback;  // the value when the rule's entry does not name the setting
  Kind kind = Kind::positive;

  // The setting in the rule's entry of the options' thresholds, as given (an integer or a
  // real kept as it is), or the fallback when absent. Any other value, an explicit null
  // included, is an error naming the rule and the setting: a ValueError for a number kind
  // ("AWS-EC2-001: threshold 'idle_days' must be a number greater than 0 (got 0)"), a
  // TypeError for an integer one.
  Json read(const ScanOptions& options, std::string_view rule_id) const;
};

// Resources a rule passed over because a read about them failed, for one rule and region.
struct SkippedResources {
  std::string rule_id;
  std::string region;
  std::size_t count = 0;
  std::string first_error;  // the text of the first skip's error
  bool operator==(const SkippedResources&) const = default;
};

// Collects the skips of the rule runs that report into it, per rule and region in the order
// first seen. The scan loop owns one per rule run and installs it with SkipScope; a rule
// reports through record_skip (the rule kit's log_skip does). Safe to share between threads.
class SkipRecorder {
 public:
  void record(std::string_view rule_id, std::string_view region, std::string_view error);
  std::vector<SkippedResources> skipped() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SkippedResources> skipped_;
};

// Makes `recorder` the one record_skip reports into on this thread while the scope lives,
// then restores the previous one. Work a rule hands to another thread opens a scope there
// with current_skip_recorder() of the rule's thread.
class SkipScope {
 public:
  explicit SkipScope(SkipRecorder* recorder);
  ~SkipScope();
  SkipScope(const SkipScope&) = delete;
  SkipScope& operator=(const SkipScope&) = delete;

 private:
  SkipRecorder* previous_;
};

// The recorder installed on this thread, or null.
SkipRecorder* current_skip_recorder();
// Counts one skipped resource in this thread's recorder; nothing happens without one.
void record_skip(std::string_view rule_id, std::string_view region, std::string_view error);

// Banners that open every proposed shell script and Terraform snippet.
extern const std::string PROPOSAL_HEADER_BASH;
extern const std::string PROPOSAL_HEADER_TF;

// Puts the banners into a remediation's script and snippet (each once); returns a value
// equal to the input when neither needs one.
Remediation stamp_proposal_headers(const Remediation& remediation);

// Every detection rule. A rule keeps no state: one object serves every region, account and
// thread of a scan. A class that leaves out an identity accessor or one of the three
// operations is abstract and cannot be registered.
class BaseRule {
 public:
  virtual ~BaseRule() = default;

  virtual std::string rule_id() const = 0;
  virtual std::string resource_type() const = 0;
  virtual Category category() const = 0;
  virtual Cloud cloud() const = 0;
  virtual std::vector<std::string> required_permissions() const = 0;
  virtual std::vector<ApiCallDescriptor> api_calls() const { return {}; }
  virtual bool is_global() const { return false; }
  // The settings the rule reads from its entry of the `thresholds` option.
  virtual std::vector<RuleSetting> settings() const { return {}; }

  // Findings of the rule in one region; errors the rule does not handle leave as exceptions.
  virtual FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                           const std::string& tenant_id, const ScanOptions& options) const = 0;
  // The proposal for one finding of this rule.
  virtual Remediation generate_remediation(const Finding& finding) const = 0;
  Remediation stamp_proposal_headers(const Remediation& remediation) const {
    return core::stamp_proposal_headers(remediation);
  }
  // How far acting on one resource (its listing map) could reach.
  virtual BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                               const Json& resource,
                                               const std::string& region) const = 0;
};

}  // namespace tallymere::core
