/*
 * Checks how weighted scores become a confidence grade, chiefly at the edges: means that land on a
 * threshold, weights that are zero, negative or cancel out, and a score that is not a number. A
 * table of weight and score pairs is expanded into full signals and graded by a default engine.
 * Two further tests cover the fields that grading ignores and an engine with overridden
 * thresholds.
 */
#include "tallymere/core/confidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tallymere::core {
namespace {

struct WeightScore {
  double weight;
  double score;
};

// Name and value are the same filler in each signal, since grading reads weight and score alone.
std::vector<ConfidenceSignal> signals_of(const std::vector<WeightScore>& pairs) {
  std::vector<ConfidenceSignal> signals;
  for (const auto& p : pairs) signals.push_back({"signal", Json(true), p.weight, p.score});
  return signals;
}

TEST(ConfidenceEngine, GradesTheWeightedMeanOfTheScores) {
  struct Case {
    const char* name;
    std::vector<WeightScore> signals;
    Confidence expected;
  };
  // Means of exactly 0.8 and 0.5 must reach their grade with no tolerance. The out-of-range row
  // gives (5.0 - 4.0) / 2 = 0.5, hence MEDIUM; the negative weight gives -1.8 / -2 = 0.9, hence
  // HIGH.
  const std::vector<Case> cases = {
      {"no signals", {}, Confidence::LOW},
      {"exactly the high threshold", {{1.0, 0.8}}, Confidence::HIGH},
      {"exactly the medium threshold", {{1.0, 0.5}}, Confidence::MEDIUM},
      {"just below medium", {{1.0, 0.49}}, Confidence::LOW},
      {"0.6*1.0 + 0.4*0.5 is exactly 0.8", {{0.6, 1.0}, {0.4, 0.5}}, Confidence::HIGH},
      {"0.7", {{0.4, 1.0}, {0.3, 0.5}, {0.3, 0.5}}, Confidence::MEDIUM},
      {"weights need not add up to one: 2.2/3", {{2, 0.9}, {1, 0.4}}, Confidence::MEDIUM},
      {"all weights zero", {{0.0, 1.0}, {0.0, 1.0}}, Confidence::LOW},
      {"weights cancel out", {{1, 1.0}, {-1, 1.0}}, Confidence::LOW},
      {"tiny total weight is divided", {{1e-300, 0.9}}, Confidence::HIGH},
      {"negative total weight is divided", {{-2, 0.9}}, Confidence::HIGH},
      {"scores outside 0..1 are used", {{1, 5.0}, {1, -4.0}}, Confidence::MEDIUM},
      {"a NaN score", {{1.0, std::nan("")}}, Confidence::LOW},
  };
  const ConfidenceEngine engine;
  for (const auto& c : cases)
    EXPECT_EQ(engine.evaluate(signals_of(c.signals)), c.expected) << c.name;
}

TEST(ConfidenceEngine, NamesAndValuesNeverChangeTheResult) {
  const ConfidenceEngine engine;
  const std::vector<ConfidenceSignal> a = {{"idle_days", Json(40), 0.6, 1.0},
                                           {"untagged_owner", Json(true), 0.4, 0.5}};
  const std::vector<ConfidenceSignal> b = {{"x", Json("anything"), 0.6, 1.0},
                                           {"", Json(), 0.4, 0.5}};
  EXPECT_EQ(engine.evaluate(a), Confidence::HIGH);
  EXPECT_EQ(engine.evaluate(b), Confidence::HIGH);
}

// evaluate is not virtual itself; it picks up these values through the two virtual getters.
class StrictEngine : public ConfidenceEngine {
 protected:
  double high_threshold() const override { return 0.9; }
  double medium_threshold() const override { return 0.7; }
};

TEST(ConfidenceEngine, ADerivedEngineGradesWithItsOwnThresholds) {
  const StrictEngine strict;
  // By default 0.8 would be HIGH and 0.6 MEDIUM, so both drop one grade here.
  EXPECT_EQ(strict.evaluate(signals_of({{1.0, 0.8}})), Confidence::MEDIUM);
  EXPECT_EQ(strict.evaluate(signals_of({{1.0, 0.6}})), Confidence::LOW);
  EXPECT_EQ(ConfidenceEngine::HIGH_THRESHOLD, 0.8);
  EXPECT_EQ(ConfidenceEngine::MEDIUM_THRESHOLD, 0.5);
}

}  // namespace
}  // namespace tallymere::core
