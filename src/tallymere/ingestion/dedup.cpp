#include "tallymere/ingestion/dedup.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"

namespace tallymere::ingestion {
namespace {

const base::Logger logger("tallymere.ingestion.dedup");

// An absent or zero amount counts as 0 when two findings of one resource are compared.
double amount_of(const core::Finding& f) { return f.estimated_monthly_waste_usd.value_or(0.0); }

bool present_and_not_zero(const std::optional<double>& amount) {
  return amount.has_value() && *amount != 0.0;
}

Json& evidence_map(core::Finding& f) {
  if (!f.evidence.is_object())
    throw TypeError("The evidence of finding " + f.finding_id + " (" + f.resource_id +
                    ") is not a map");
  return f.evidence;
}

void set_source_if_absent(core::Finding& f, const char* source) {
  Json& evidence = evidence_map(f);
  if (!evidence.contains("source")) evidence["source"] = source;
}

// One finding per resource key, in order of the keys' first appearance: the one with the
// largest amount, the first on a tie.
class ResourceIndex {
 public:
  explicit ResourceIndex(const core::FindingList& findings) {
    keys_.reserve(findings.size());
    positions_.reserve(findings.size());
    for (const auto& f : findings) {
      std::string key = _finding_key(*f);
      auto [it, added] = positions_.try_emplace(key, entries_.size());
      if (added) {
        entries_.push_back(f);
        keys_.push_back(std::move(key));
      } else if (amount_of(*f) > amount_of(*entries_[it->second])) {
        entries_[it->second] = f;
      }
    }
  }
  std::size_t size() const { return entries_.size(); }
  const std::string& key(std::size_t i) const { return keys_[i]; }
  const core::FindingPtr& finding(std::size_t i) const { return entries_[i]; }
  const core::FindingPtr* find(const std::string& key) const {
    auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &entries_[it->second];
  }

 private:
  std::vector<std::string> keys_;
  core::FindingList entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace

int _confidence_rank(const core::Confidence& confidence) {
  if (confidence == core::Confidence::HIGH) return 2;
  if (confidence == core::Confidence::MEDIUM) return 1;
  return 0;
}

std::string _finding_key(const core::Finding& f) {
  return f.account_id + ":" + f.region + ":" + f.resource_id;
}

core::FindingPtr _merge_pair(const core::Finding& tallymere_f, const core::Finding& native_f) {
  if (!tallymere_f.evidence.is_object() || !native_f.evidence.is_object())
    throw TypeError("Cannot merge the findings of " + tallymere_f.resource_id +
                    ": an evidence is not a map");
  const bool native_amount = present_and_not_zero(native_f.estimated_monthly_waste_usd);

  Json evidence = tallymere_f.evidence;
  auto native_source = native_f.evidence.find("source");
  evidence["native_source"] =
      native_source != native_f.evidence.end() ? *native_source : Json("aws-native");
  evidence["native_rule_id"] = native_f.rule_id;
  Json native_evidence = Json::object();
  for (const auto& [key, value] : native_f.evidence.items())
    if (key != "source") native_evidence[key] = value;
  evidence["native_evidence"] = std::move(native_evidence);

  auto merged = std::make_shared<core::Finding>(core::Finding{
      .tenant_id = tallymere_f.tenant_id,
      .cloud = tallymere_f.cloud,
      .account_id = tallymere_f.account_id,
      .region = tallymere_f.region,
      .resource_id = tallymere_f.resource_id,
      .resource_type = tallymere_f.resource_type,
      .rule_id = tallymere_f.rule_id,
      .category = tallymere_f.category,
      .confidence = _confidence_rank(native_f.confidence) > _confidence_rank(tallymere_f.confidence)
                        ? native_f.confidence
                        : tallymere_f.confidence,
      .evidence = std::move(evidence),
      .tags = tallymere_f.tags,
      .impact_scope = tallymere_f.impact_scope,
      .estimated_monthly_waste_usd = native_amount ? native_f.estimated_monthly_waste_usd
                                                   : tallymere_f.estimated_monthly_waste_usd,
      .pricing_basis = native_amount ? std::string("actual") : tallymere_f.pricing_basis,
      .cumulative_waste_usd = tallymere_f.cumulative_waste_usd,
      .adjusted_monthly_waste_usd = tallymere_f.adjusted_monthly_waste_usd,
      .ownership_signal = tallymere_f.ownership_signal,
      .drift_status = tallymere_f.drift_status,
      .priority_score = tallymere_f.priority_score,
      .priority_label = tallymere_f.priority_label,
      .remediation = tallymere_f.remediation,
  });
  merged->evidence["source"] = "merged";
  return merged;
}

core::FindingList deduplicate(const core::FindingList& tallymere_findings,
                              const core::FindingList& native_findings) {
  const ResourceIndex own(tallymere_findings);
  const ResourceIndex native(native_findings);

  core::FindingList result;
  result.reserve(own.size() + native.size());
  std::unordered_set<std::string> merged_keys;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const auto& f = own.finding(i);
    if (const core::FindingPtr* match = native.find(own.key(i))) {
      result.push_back(_merge_pair(*f, **match));
      merged_keys.insert(own.key(i));
    } else {
      set_source_if_absent(*f, "tallymere");
      result.push_back(f);
    }
  }
  for (std::size_t i = 0; i < native.size(); ++i) {
    if (merged_keys.contains(native.key(i))) continue;
    set_source_if_absent(*native.finding(i), "aws-native");
    result.push_back(native.finding(i));
  }
  logger.info("Dedup: %d merged, %d TallyMere-only, %d native-only, %d total", merged_keys.size(),
              own.size() - merged_keys.size(), native.size() - merged_keys.size(), result.size());
  return result;
}

}  // namespace tallymere::ingestion

TALLYMERE_MODULE_INIT {}
