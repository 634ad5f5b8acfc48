#include "tallymere/ingestion/dedup.h"

#include <optional>
#include <string_view>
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

// Appends the resource key of a finding: account, region and resource joined by ":".
void append_key(std::string& out, const core::Finding& f) {
  out.append(f.account_id).append(1, ':').append(f.region).append(1, ':').append(f.resource_id);
}

// The AWS service a resource type names: its text before the first ":". The rules and both
// native feeds write types in one "service:kind" form ("dynamodb:table", "ec2:instance",
// "rds:storage"); a hub kind the feed does not know is "hub:<kind>", a service no rule names.
std::string_view service_of(std::string_view resource_type) {
  return resource_type.substr(0, resource_type.find(':'));
}

// Appends what names one resource: its service, then its resource key. Names are not unique
// across services (a DynamoDB table and an ElastiCache cluster may both be "sessions"), and
// the service holds no ":", so the two parts never run into each other.
void append_resource(std::string& out, const core::Finding& f) {
  out.append(service_of(f.resource_type)).append(1, ':');
  append_key(out, f);
}

// One finding per resource, in order of the resources' first appearance: the one with the
// largest amount, the first on a tie. The keys share one buffer and are found through an
// open-addressing table of positions, so indexing allocates nothing per finding.
class ResourceIndex {
 public:
  explicit ResourceIndex(const core::FindingList& findings) {
    std::size_t text_size = 0;
    for (const auto& f : findings)
      text_size += service_of(f->resource_type).size() + f->account_id.size() + f->region.size() +
                   f->resource_id.size() + 3;
    text_.reserve(text_size);
    entries_.reserve(findings.size());
    keys_.reserve(findings.size());
    std::size_t slots = 16;
    while (slots < 2 * findings.size()) slots *= 2;
    slots_.assign(slots, kEmpty);

    for (const auto& f : findings) {
      const std::size_t start = text_.size();
      append_resource(text_, *f);
      const Key key{start, text_.size() - start,
                    std::hash<std::string_view>{}(std::string_view(text_).substr(start))};
      std::size_t& slot = slots_[slot_index(text(key), key.hash)];
      if (slot == kEmpty) {
        slot = entries_.size();
        entries_.push_back(f);
        keys_.push_back(key);
      } else {
        text_.resize(start);
        if (amount_of(*f) > amount_of(*entries_[slot])) entries_[slot] = f;
      }
    }
  }
  std::size_t size() const { return entries_.size(); }
  std::string_view key(std::size_t i) const { return text(keys_[i]); }
  const core::FindingPtr& finding(std::size_t i) const { return entries_[i]; }
  // The position of a key, if it is indexed.
  std::optional<std::size_t> find(std::string_view key) const {
    const std::size_t position = slots_[slot_index(key, std::hash<std::string_view>{}(key))];
    return position == kEmpty ? std::nullopt : std::optional(position);
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  struct Key {
    std::size_t start, length, hash;
  };
  std::string_view text(const Key& key) const { return {text_.data() + key.start, key.length}; }
  // The slot that holds the key's position, or the empty slot where it would go (the table
  // is kept at most half full, so there is always one).
  std::size_t slot_index(std::string_view key, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::size_t position = slots_[i];
      if (position == kEmpty || (keys_[position].hash == hash && text(keys_[position]) == key))
        return i;
    }
  }

  std::string text_;
  core::FindingList entries_;
  std::vector<Key> keys_;
  std::vector<std::size_t> slots_;
};

// A copy of an evidence map, without `left_out`, with room for `more` keys: a map of
// findings keeps its keys in order in one array, which is copied whole each time it grows.
Json copy_of(const Json& evidence, std::size_t more, const char* left_out = nullptr) {
  const auto& from = evidence.get_ref<const Json::object_t&>();
  Json copy = Json::object();
  auto& to = copy.get_ref<Json::object_t&>();
  to.reserve(from.size() + more);
  for (const auto& member : from)
    if (left_out == nullptr || member.first != left_out) to.push_back(member);
  return copy;
}

// The merged finding of a resource, stamped with `scanned_at`. Its identity is new: a new
// identifier, and the hash of the rule finding's tenant, account, region, rule and resource,
// which is the rule finding's own hash.
core::FindingPtr merge_at(const core::Finding& tallymere_f, const core::Finding& native_f,
                          const std::string& scanned_at) {
  if (!tallymere_f.evidence.is_object() || !native_f.evidence.is_object())
    throw TypeError("Cannot merge the findings of " + tallymere_f.resource_id +
                    ": an evidence is not a map");
  const bool native_amount = present_and_not_zero(native_f.estimated_monthly_waste_usd);

  // Room for the four keys added below, so that the map is never moved as it grows.
  Json evidence = copy_of(tallymere_f.evidence, 4);
  auto native_source = native_f.evidence.find("source");
  evidence["native_source"] =
      native_source != native_f.evidence.end() ? *native_source : Json("aws-native");
  evidence["native_rule_id"] = native_f.rule_id;
  Json native_evidence = copy_of(native_f.evidence, 0, "source");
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
      .scanned_at = scanned_at,
      .finding_id = core::new_finding_id(),
      .finding_hash = tallymere_f.finding_hash,
  });
  merged->evidence["source"] = "merged";
  return merged;
}

}  // namespace

int _confidence_rank(const core::Confidence& confidence) {
  if (confidence == core::Confidence::HIGH) return 2;
  if (confidence == core::Confidence::MEDIUM) return 1;
  return 0;
}

std::string _finding_key(const core::Finding& f) {
  std::string key;
  append_key(key, f);
  return key;
}

core::FindingPtr _merge_pair(const core::Finding& tallymere_f, const core::Finding& native_f) {
  return merge_at(tallymere_f, native_f, core::utc_now_text());
}

core::FindingList deduplicate(const core::FindingList& tallymere_findings,
                              const core::FindingList& native_findings) {
  const ResourceIndex own(tallymere_findings);
  const ResourceIndex native(native_findings);

  // Every merged finding of one call is stamped with one reading of the clock.
  const std::string now = core::utc_now_text();
  core::FindingList result;
  result.reserve(own.size() + native.size());
  std::vector<bool> merged(native.size(), false);
  std::size_t merged_count = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const auto& f = own.finding(i);
    if (const auto match = native.find(own.key(i))) {
      result.push_back(merge_at(*f, *native.finding(*match), now));
      merged[*match] = true;
      ++merged_count;
    } else {
      set_source_if_absent(*f, "tallymere");
      result.push_back(f);
    }
  }
  for (std::size_t i = 0; i < native.size(); ++i) {
    if (merged[i]) continue;
    set_source_if_absent(*native.finding(i), "aws-native");
    result.push_back(native.finding(i));
  }
  logger.info("Dedup: %d merged, %d TallyMere-only, %d native-only, %d total", merged_count,
              own.size() - merged_count, native.size() - merged_count, result.size());
  return result;
}

}  // namespace tallymere::ingestion

TALLYMERE_MODULE_INIT {}
