// Grading a finding's confidence from weighted observations.
#pragma once

#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/core/schemas.h"

namespace tallymere::core {

// One observation behind a finding: how strongly it indicates waste (score, 0..1 by
// convention) and how much it counts (weight). Neither range is enforced.
struct ConfidenceSignal {
  std::string name;
  Json value;  // the observed value, for the reader; never graded
  double weight;
  double score;
};

// The weighted mean of the signals' scores, graded against two thresholds. Keeps no state;
// a derived engine may use other thresholds.
class ConfidenceEngine {
 public:
  static constexpr double HIGH_THRESHOLD = 0.8;
  static constexpr double MEDIUM_THRESHOLD = 0.5;

  virtual ~ConfidenceEngine() = default;

  // LOW for no signals or a total weight of exactly zero; otherwise HIGH at or above the high
  // threshold, MEDIUM at or above the medium one, else LOW (a NaN score gives LOW).
  Confidence evaluate(const std::vector<ConfidenceSignal>& signals) const;

 protected:
  virtual double high_threshold() const { return HIGH_THRESHOLD; }
  virtual double medium_threshold() const { return MEDIUM_THRESHOLD; }
};

}  // namespace tallymere::core
