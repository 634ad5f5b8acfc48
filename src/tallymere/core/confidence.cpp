#include "tallymere/core/confidence.h"

#include "tallymere/base/modules.h"

namespace tallymere::core {

Confidence ConfidenceEngine::evaluate(const std::vector<ConfidenceSignal>& signals) const {
  // Sums run left to right in list order so that results on a threshold are exact.
  double total_weight = 0.0;
  for (const auto& signal : signals) total_weight += signal.weight;
  if (signals.empty() || total_weight == 0.0) return Confidence::LOW;

  double weighted = 0.0;
  for (const auto& signal : signals) weighted += signal.weight * signal.score;
  const double score = weighted / total_weight;
  if (score >= high_threshold()) return Confidence::HIGH;
  if (score >= medium_threshold()) return Confidence::MEDIUM;
  return Confidence::LOW;
}

}  // namespace tallymere::core

TALLYMERE_MODULE_INIT {}
