/*
 * Checks how deduplicate and _merge_pair join rule findings with native ones. The own and native
 * helpers build findings from a Side, with fields that differ between the two, so a result shows
 * which side it came from. Most tests pass such lists through deduplicate and compare the evidence
 * "source" of the results, in order, with the expected list. Others call _merge_pair directly to
 * look at the fields of one merged finding. Comparing pointers tells a finding handed back as the
 * given object from one newly made.
 */
#include "tallymere/ingestion/dedup.h"

#include <gtest/gtest.h>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"

namespace tallymere::ingestion {
namespace {

using core::Confidence;
using core::Finding;
using core::FindingPtr;

// Tests fill this by position, so the order of the fields matters: resource and waste come first
// because they vary most, and a test that sets the region must also write out evidence, confidence
// and account.
struct Side {
  std::string resource;
  std::optional<double> waste;
  Json evidence = Json::object();
  Confidence confidence = Confidence::MEDIUM;
  std::string account = "111122223333";
  std::string region = "us-east-1";
  std::string type = "ec2:instance";
};

// The category, tags, impact scope and the scoring fields are set to values that native() does not
// share, so a merged finding that took one of them from the wrong side fails the comparison.
FindingPtr own(const Side& s, const std::string& rule = "AWS-EC2-001") {
  return std::make_shared<Finding>(Finding{.tenant_id = "acme",
                                           .account_id = s.account,
                                           .region = s.region,
                                           .resource_id = s.resource,
                                           .resource_type = s.type,
                                           .rule_id = rule,
                                           .category = core::Category::IDLE,
                                           .confidence = s.confidence,
                                           .evidence = s.evidence,
                                           .tags = {{"Owner", "ops"}},
                                           .impact_scope = core::BlastRadiusLevel::LOW,
                                           .estimated_monthly_waste_usd = s.waste,
                                           .cumulative_waste_usd = 90.0,
                                           .adjusted_monthly_waste_usd = 9.0,
                                           .ownership_signal = core::OwnershipSignal::OWNED,
                                           .drift_status = core::DriftStatus::RECURRING,
                                           .priority_score = 61.2,
                                           .priority_label = "P1",
                                           .remediation = core::Remediation{.cli_script = "x"}});
}

FindingPtr native(const Side& s, const std::string& rule = "CO-EC2-RIGHTSIZE") {
  Json evidence = s.evidence;
  // Empty evidence stands for "use the usual native map". A test that wants a native finding
  // without a source must therefore pass a map with some other key, as {"finding_type", "x"}.
  if (evidence.empty())
    evidence = {{"source", "compute-optimizer"}, {"finding_type", "Overprovisioned"}};
  return std::make_shared<Finding>(Finding{.tenant_id = "acme",
                                           .account_id = s.account,
                                           .region = s.region,
                                           .resource_id = s.resource,
                                           .resource_type = s.type,
                                           .rule_id = rule,
                                           .category = core::Category::OVERPROVISIONED,
                                           .confidence = s.confidence,
                                           .evidence = evidence,
                                           .tags = Json::object(),
                                           .impact_scope = core::BlastRadiusLevel::HIGH,
                                           .estimated_monthly_waste_usd = s.waste,
                                           .pricing_basis = "actual"});
}

// A finding without a source yields "?", so a missing stamp shows up as a plain mismatch in the
// compared list.
std::vector<std::string> sources(const core::FindingList& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f->evidence.value("source", "?"));
  return out;
}

TEST(Dedup, CountsResourcesOnEachSideAndOrdersOwnKeysFirst) {
  // The capture must exist before deduplicate runs, since the summary line is logged at the end of
  // that call.
  base::LogCapture logs;
  // Two own findings on i-2 (two rules): the larger amount stands for the resource.
  const core::FindingList own_side{own({"i-1", 5.0}), own({"i-2", 3.0}),
                                   own({"i-2", 7.0}, "AWS-EC2-002"), own({"i-3", 1.0})};
  // i-2 and i-3 also exist on the own side and i-9 and i-8 do not. The native order differs from
  // the own order, so the result can show that merged findings follow the own side.
  const core::FindingList native_side{native({"i-9", 4.0}), native({"i-2", 40.0}),
                                      native({"i-3", 2.0}), native({"i-8", 1.0})};
  const core::FindingList result = ingestion::deduplicate(own_side, native_side);

  // Four own findings name three resources and four native findings name four. Two are shared, so
  // 3 + 4 - 2 = 5.
  ASSERT_EQ(result.size(), 5u);
  // Compares pointers: a finding without a counterpart is returned as the same object, not as a
  // copy.
  EXPECT_EQ(result[0], own_side[0]);
  EXPECT_EQ(result[1]->rule_id, "AWS-EC2-002");  // merged, in its own finding's place
  EXPECT_EQ(result[2]->resource_id, "i-3");
  EXPECT_EQ(result[3], native_side[0]);
  EXPECT_EQ(result[4], native_side[3]);
  // The native-only findings keep "compute-optimizer" because a source is filled in only where
  // none is present.
  EXPECT_EQ(sources(result), (std::vector<std::string>{"tallymere", "merged", "merged",
                                                       "compute-optimizer", "compute-optimizer"}));
  // The left-out own finding is not touched.
  EXPECT_FALSE(own_side[1]->evidence.contains("source"));
  // The counts are of resources, not findings: the own side counts 3 although it was given 4, and
  // 3 - 2 merged leaves 1.
  EXPECT_TRUE(logs.contains(base::Level::info,
                            "Dedup: 2 merged, 1 TallyMere-only, 2 native-only, 5 total"));

  // Two empty lists give an empty result, and the summary is still logged, with zeros.
  EXPECT_TRUE(ingestion::deduplicate({}, {}).empty());
  EXPECT_TRUE(logs.contains(base::Level::info,
                            "Dedup: 0 merged, 0 TallyMere-only, 0 native-only, 0 total"));
}

TEST(Dedup, KeepsTheFirstOfEqualAmountsAndSetsSourceOnlyWhereNoneIs) {
  // An absent amount and 0.0 both compare as 0. Only a strictly larger amount replaces the held
  // finding, so the first one stays although the second carries an explicit number.
  const auto first = own({"i-1", std::nullopt});
  const auto second = own({"i-1", 0.0}, "AWS-EC2-009");
  const auto tagged = own({"i-2", 1.0, {{"source", "import"}}});
  const auto bare_native = native({"i-3", 1.0, {{"finding_type", "NotOptimized"}}});
  const auto result = ingestion::deduplicate({first, second, tagged}, {bare_native});
  ASSERT_EQ(result.size(), 3u);
  // Pointer equality proves which of the two stayed, which the amounts alone could not tell.
  EXPECT_EQ(result[0], first);
  EXPECT_EQ(sources(result), (std::vector<std::string>{"tallymere", "import", "aws-native"}));
}

// Account and region are compared letter for letter. The three keys here are
// "ec2:111122223333:us-east-1:i-1", "ec2:unknown:us-east-1:i-1" and
// "ec2:111122223333:US-EAST-1:i-1", so nothing merges and three findings come back.
TEST(Dedup, KeysAreExactText) {
  // The same instance seen with an unknown account or another region spelling stays apart.
  const auto result = ingestion::deduplicate(
      {own({"i-1", 1.0})},
      {native({"i-1", 2.0, {}, Confidence::HIGH, "unknown"}),
       native({"i-1", 2.0, {}, Confidence::HIGH, "111122223333", "US-EAST-1"})});
  EXPECT_EQ(sources(result),
            (std::vector<std::string>{"tallymere", "compute-optimizer", "compute-optimizer"}));
}

TEST(Dedup, FindingsMergeOnlyWhenTheirTypesNameTheSameService) {
  // Name, account, region and amount are the same for each type, so the service in front of ":"
  // alone decides whether two findings meet.
  auto typed = [](const std::string& type) {
    return Side{"sessions",  5.0, Json::object(), Confidence::MEDIUM, "111122223333",
                "us-east-1", type};
  };
  // The expected sources are in result order: own resources first, merged or not, then those found
  // only on the native side.
  struct Case {
    std::vector<std::string> own_types, native_types;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      // A table and a cache cluster of one name are two resources, on either side.
      {{"dynamodb:table", "elasticache:cluster"}, {}, {"tallymere", "tallymere"}},
      {{}, {"dynamodb:table", "elasticache:cluster"}, {"compute-optimizer", "compute-optimizer"}},
      {{"dynamodb:table"}, {"elasticache:cluster"}, {"tallymere", "compute-optimizer"}},
      // Two kinds of one service's resource (a database and its storage) are one resource.
      {{"rds:db-instance"}, {"rds:storage"}, {"merged"}},
      {{"dynamodb:table", "elasticache:cluster"}, {"elasticache:cluster"}, {"tallymere", "merged"}},
      // A hub kind the feed does not know names no service of a rule.
      {{"ec2:instance"}, {"hub:ec2instancefleet"}, {"tallymere", "compute-optimizer"}},
      // A type without ":" is a service of its own name.
      {{"sessions"}, {"sessions"}, {"merged"}},
      {{"dynamodb"}, {"dynamodb:table"}, {"merged"}},
  };
  for (const Case& c : cases) {
    core::FindingList own_side, native_side;
    for (const auto& type : c.own_types) own_side.push_back(own(typed(type)));
    for (const auto& type : c.native_types) native_side.push_back(native(typed(type)));
    SCOPED_TRACE(::testing::PrintToString(c.own_types) + " " +
                 ::testing::PrintToString(c.native_types));
    const auto result = ingestion::deduplicate(own_side, native_side);
    EXPECT_EQ(sources(result), c.sources);
    // Own results come first and no case repeats a service on its own side, so result i belongs to
    // own type i. This also shows that a merged finding keeps the rule's type: "rds:db-instance"
    // stays when it meets "rds:storage". The second bound avoids reading past a result that is
    // shorter than expected.
    for (std::size_t i = 0; i < own_side.size() && i < result.size(); ++i)
      EXPECT_EQ(result[i]->resource_type, c.own_types[i]);
  }
}

TEST(Dedup, AMergedFindingKeepsTheRuleAnalysisAndTakesAwsAmountAndTheHigherConfidence) {
  struct Case {
    Confidence own_confidence, native_confidence, merged;
    std::optional<double> native_amount;
    std::optional<double> waste;
    std::string basis;
  };
  // The amounts cover the choice between the sides: 42.5 and even -3.0 replace the rule's 10.0 and
  // make the basis "actual", while an absent amount and 0.0 leave both as they were. "SURE" is no
  // known confidence and ranks 0, below MEDIUM.
  const Case cases[] = {
      {Confidence::MEDIUM, Confidence::HIGH, Confidence::HIGH, 42.5, 42.5, "actual"},
      {Confidence::HIGH, Confidence::LOW, Confidence::HIGH, -3.0, -3.0, "actual"},
      {Confidence::LOW, Confidence::LOW, Confidence::LOW, std::nullopt, 10.0, "on-demand"},
      {Confidence::MEDIUM, Confidence("SURE"), Confidence::MEDIUM, 0.0, 10.0, "on-demand"},
  };
  for (const Case& c : cases) {
    // The -99 only labels an absent amount in the failure message; no case uses it as a real
    // amount.
    SCOPED_TRACE(c.native_confidence.value() + " " + std::to_string(c.native_amount.value_or(-99)));
    const auto mine = own({"i-1", 10.0, {{"impact_scope_reason", "no traffic"}}, c.own_confidence});
    const auto theirs = native({"i-1",
                                c.native_amount,
                                {{"source", "cost-optimization-hub"}, {"recommendation_id", "r-1"}},
                                c.native_confidence},
                               "HUB-Ec2Instance");
    const auto merged = _merge_pair(*mine, *theirs);
    EXPECT_EQ(merged->confidence, c.merged);
    EXPECT_EQ(merged->estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(merged->pricing_basis, c.basis);
    // The adjusted amount is carried over from the rule finding and not worked out again, even
    // where the estimate becomes 42.5.
    EXPECT_EQ(merged->adjusted_monthly_waste_usd, 9.0);
    // The native source moves up to "native_source" and is left out of "native_evidence", so it is
    // recorded once. The rule's own evidence keys stay at the top level.
    EXPECT_EQ(merged->evidence, Json({{"impact_scope_reason", "no traffic"},
                                      {"native_source", "cost-optimization-hub"},
                                      {"native_rule_id", "HUB-Ec2Instance"},
                                      {"native_evidence", {{"recommendation_id", "r-1"}}},
                                      {"source", "merged"}}));
    // Everything else is the rule finding's; identity is new.
    Json expected = mine->to_dict(), got = merged->to_dict();
    // Drops the fields that merging may change or that belong to identity and time. What remains
    // must equal the rule finding field for field, so a field added to Finding later is covered
    // too if to_dict writes it.
    for (const char* key : {"confidence", "estimated_monthly_waste_usd", "pricing_basis",
                            "evidence", "finding_id", "finding_hash", "scanned_at"}) {
      expected.erase(key);
      got.erase(key);
    }
    EXPECT_EQ(got, expected);
    EXPECT_NE(merged->finding_id, mine->finding_id);
    EXPECT_EQ(mine->evidence, Json({{"impact_scope_reason", "no traffic"}}));  // unchanged
  }
}

// A clock that moves on a second each time it is read.
class TickingClock : public base::Clock {
 public:
  // The increment happens after the value is used, so the first read gives the base time and the
  // next one a second later. Two reads can never give the same stamp.
  base::DateTime now() override {
    return base::DateTime::from_epoch_seconds(1735689600.0 + reads_++);
  }

 private:
  int reads_ = 0;
};

// With a clock that moves on at each read, one reading per merged finding would give three
// different stamps. Equal stamps therefore prove that deduplicate reads the time once and passes
// it to each merge.
TEST(Dedup, FindingsMergedInOneStepShareItsTimeAndKeepTheRuleFindingsHash) {
  base::ScopedClock clock(std::make_shared<TickingClock>());
  const core::FindingList own_side{own({"i-1", 1.0}), own({"i-2", 1.0}), own({"i-3", 1.0})};
  const auto result = ingestion::deduplicate(
      own_side, {native({"i-1", 2.0}), native({"i-2", 2.0}), native({"i-3", 2.0})});
  ASSERT_EQ(result.size(), 3u);
  for (std::size_t i = 0; i < result.size(); ++i) {
    SCOPED_TRACE(result[i]->resource_id);
    EXPECT_EQ(result[i]->scanned_at, result[0]->scanned_at);
    EXPECT_NE(result[i]->scanned_at, own_side[i]->scanned_at);
    EXPECT_NE(result[i]->finding_id, own_side[i]->finding_id);
    // The wrap-around compares 0 with 1, 1 with 2 and 2 with 0, which covers each pair of the
    // three identifiers.
    EXPECT_NE(result[i]->finding_id, result[(i + 1) % result.size()]->finding_id);
    // The expected hash uses the rule's identifier, "AWS-EC2-001"; the native rule
    // "CO-EC2-RIGHTSIZE" plays no part in it.
    EXPECT_EQ(result[i]->finding_hash,
              core::compute_finding_hash("acme", "111122223333", "us-east-1", "AWS-EC2-001",
                                         result[i]->resource_id));
  }
}

TEST(Dedup, AnOwnSourceIsReplacedInItsPlaceAndANativeWithoutOneIsNamedAwsNative) {
  // The own evidence already has a "source", so stamping "merged" overwrites that value instead of
  // adding a key, and "import" is not kept elsewhere.
  const auto merged = _merge_pair(*own({"i-1", 1.0, {{"source", "import"}, {"k", 1}}}),
                                  *native({"i-1", 2.0, {{"finding_type", "x"}}}));
  EXPECT_EQ(merged->evidence, Json({{"source", "merged"},
                                    {"k", 1},
                                    {"native_source", "aws-native"},
                                    {"native_rule_id", "CO-EC2-RIGHTSIZE"},
                                    {"native_evidence", {{"finding_type", "x"}}}}));
}

TEST(Dedup, EvidenceThatIsNotAMapFails) {
  auto broken = own({"i-1", 1.0});
  // An array is valid JSON but has no keys. With no native match, the error comes from the step
  // that sets a missing source, not from merging.
  broken->evidence = Json::array();
  EXPECT_THROW(ingestion::deduplicate({broken}, {}), TypeError);
}

}  // namespace
}  // namespace tallymere::ingestion
