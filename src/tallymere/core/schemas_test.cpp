/*
 * Checks the findings' records through their public interface: defaults, identity, conversion to a
 * map and back, and the predicates for quick wins and tenant identifiers. The finding tests start
 * from one sample record, alter what they are about and compare the outcome with literal
 * expectations. Field names and order are pinned as well, so a field added to a record has to
 * reach to_dict, from_dict and the name list together.
 */
#include "tallymere/core/schemas.h"

#include <gtest/gtest.h>

#include "tallymere/base/errors.h"

namespace tallymere::core {
namespace {

// Builds a fresh record on each call, so a test may alter its own freely. Identifier, hash and
// scan time are not given: the member initialisers fill them in, and the one for the hash reads
// the five identity fields set here.
Finding sample_finding() {
  return Finding{
      .tenant_id = "acme",
      .cloud = Cloud::AWS,
      .account_id = "111122223333",
      .region = "us-east-1",
      .resource_id = "vol-0abc",
      .resource_type = "ec2:volume",
      .rule_id = "AWS-EBS-001",
      .category = Category::ORPHANED,
      .confidence = Confidence::HIGH,
      .evidence = Json{{"size_gb", 100}, {"cost_estimate_quality", "exact"}},
      .tags = Json{{"Owner", "data"}},
      .impact_scope = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = 8.0,
  };
}

TEST(Finding, DefaultsOfTheOptionalFields) {
  Finding f = sample_finding();
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_FALSE(f.cumulative_waste_usd);
  EXPECT_FALSE(f.drift_status);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.finding_id.size(), 36u);
  EXPECT_EQ(f.finding_hash.size(), 64u);
  // The text must carry a numeric zero offset; an ending in Z would fail here.
  EXPECT_TRUE(f.scanned_at.ends_with("+00:00")) << f.scanned_at;
}

TEST(Finding, IdentityIsUniqueButTheHashIsStableAcrossScans) {
  Finding a = sample_finding();
  Finding b = sample_finding();
  EXPECT_NE(a.finding_id, b.finding_id);
  EXPECT_EQ(a.finding_hash, b.finding_hash);

  // Any part of the identity changes the hash, including shifting text between parts.
  Finding other_tenant = sample_finding();
  other_tenant.tenant_id = "other";
  // Joined without a separator, both calls would end in the same text, since "rule" + "x" and
  // "rul" + "ex" are both "rulex"; the hash has to keep the boundaries between its parts.
  EXPECT_NE(compute_finding_hash("t", "a", "r", "rule", "x"),
            compute_finding_hash("t", "a", "r", "rul", "ex"));
  EXPECT_NE(compute_finding_hash("acme", "111122223333", "us-east-1", "AWS-EBS-001", "vol-0abc"),
            compute_finding_hash("other", "111122223333", "us-east-1", "AWS-EBS-001", "vol-0abc"));
}

TEST(Finding, ToDictHasTheTwentyFourFieldsInOrder) {
  Json d = sample_finding().to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, finding_field_names());
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_EQ(d["category"], "orphaned");
  EXPECT_EQ(d["cloud"], "aws");
  EXPECT_EQ(d["confidence"], "HIGH");
  EXPECT_EQ(d["impact_scope"], "LOW");
  EXPECT_EQ(d["ownership_signal"], "UNKNOWN");
  // Unset optional fields stay in the map as null instead of being dropped, which keeps the count
  // at 24.
  EXPECT_TRUE(d["drift_status"].is_null());
  EXPECT_TRUE(d["remediation"].is_null());
  EXPECT_TRUE(d["priority_score"].is_null());
}

TEST(Finding, RoundTripsThroughItsMapWithUnknownEnumerationText) {
  Finding f = sample_finding();
  f.category = Category("cost_spike");  // not a member: kept as it is
  f.drift_status = DriftStatus::RECURRING;
  f.priority_label = "P2";
  f.priority_score = 71.5;
  f.remediation = Remediation{.safe_to_automate = true,
                              .requires_approval = false,
                              .cli_script = "#!/bin/bash\necho hi\n",
                              .preconditions = {"check"},
                              .estimated_effort_minutes = 5,
                              .rollback_steps = {"undo"},
                              .reversible = true,
                              .risk_summary = "low"};
  // Finding declares no equality operator, so the two records are compared through their maps,
  // which covers the nested remediation too.
  Finding back = Finding::from_dict(f.to_dict());
  EXPECT_EQ(back.to_dict(), f.to_dict());
  EXPECT_EQ(back.category.value(), "cost_spike");
  EXPECT_FALSE(back.category.is_member());
  EXPECT_TRUE(back.confidence.is_member());
}

TEST(Finding, FromDictNamesTheFieldAtFault) {
  struct Case {
    const char* field;
    Json value;  // null: remove the field
    const char* expected;
  };
  // Expected texts are matched as fragments of the message. The amount "12" is refused although it
  // looks numeric, since text is not converted, and the remediation case shows an error from the
  // nested map reported with the outer field's name in front.
  const std::vector<Case> cases = {
      {"tenant_id", nullptr, "missing required field 'tenant_id'"},
      {"impact_scope", nullptr, "missing required field 'impact_scope'"},
      {"evidence", "text", "field 'evidence' must be an object"},
      {"tags", Json::array(), "field 'tags' must be an object"},
      {"estimated_monthly_waste_usd", "12", "field 'estimated_monthly_waste_usd' must be a number"},
      {"region", 5, "field 'region' must be a string"},
      {"remediation", Json{{"safe_to_automate", true}},
       "field 'remediation': missing required field"},
  };
  for (const auto& c : cases) {
    Json d = sample_finding().to_dict();
    // Null is the marker for removal, so this table cannot express a field that is present but
    // null.
    if (c.value.is_null())
      d.erase(c.field);
    else
      d[c.field] = c.value;
    try {
      Finding::from_dict(d);
      // Reached only when from_dict returned normally; the failure is recorded without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.field;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(Finding, FromDictFillsOmittedIdentityAndAcceptsWholeNumbers) {
  Json d = sample_finding().to_dict();
  d.erase("finding_id");
  d.erase("finding_hash");
  d.erase("scanned_at");
  d["estimated_monthly_waste_usd"] = 12;  // an integer is a valid amount
  Finding f = Finding::from_dict(d);
  EXPECT_EQ(f.finding_id.size(), 36u);
  // The hash is recomputed from the tenant, account, region, rule and resource in the map, so it
  // equals that of another sample.
  EXPECT_EQ(f.finding_hash, sample_finding().finding_hash);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 12.0);
}

TEST(Remediation, ToDictHasTheTenFieldsInOrder) {
  Remediation r{.cli_script = "x", .estimated_effort_minutes = 15, .risk_summary = "r"};
  Json d = r.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"safe_to_automate", "requires_approval", "cli_script",
                                            "terraform", "openops", "preconditions",
                                            "estimated_effort_minutes", "rollback_steps",
                                            "reversible", "risk_summary"}));
  EXPECT_TRUE(d["terraform"].is_null());
  // The defaulted equality compares all ten members, so null must come back as an empty optional
  // and an unset list as an empty one.
  EXPECT_EQ(Remediation::from_dict(d), r);
}

TEST(QuickWin, NeedsAPriorityOfP1OrP2AndLowBlastRadius) {
  struct Case {
    std::optional<std::string> label;
    BlastRadiusLevel scope;
    bool expected;
  };
  // Each half of the rule fails alone here: P3 or no label at LOW scope, then P1 or P2 at a wider
  // scope.
  const std::vector<Case> cases = {
      {"P1", BlastRadiusLevel::LOW, true},     {"P2", BlastRadiusLevel::LOW, true},
      {"P3", BlastRadiusLevel::LOW, false},    {std::nullopt, BlastRadiusLevel::LOW, false},
      {"P1", BlastRadiusLevel::MEDIUM, false}, {"P2", BlastRadiusLevel::HIGH, false},
  };
  for (const auto& c : cases) {
    Finding f = sample_finding();
    f.priority_label = c.label;
    f.impact_scope = c.scope;
    EXPECT_EQ(is_quick_win(f), c.expected) << c.label.value_or("null") << " " << c.scope.value();
  }
}

TEST(TenantId, OneTo128PlainCharactersStartingWithALetterOrDigit) {
  // The lengths 128 and 129 sit on either side of the limit. Dots may repeat inside the name but
  // not lead it, a trailing line break or blank is refused rather than trimmed, and the last text
  // holds a two-byte UTF-8 letter, which is outside ASCII.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(128, '7'), true},
      {"acme.prod_eu-1", true},
      {"a..b", true},
      {"", false},
      {std::string(129, 'a'), false},
      {".acme", false},
      {"_acme", false},
      {"-acme", false},
      {"acme/other", false},
      {"acme\n", false},
      {"acme ", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tenant_id(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tallymere::core
