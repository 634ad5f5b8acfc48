/*
 * Checks how a scan envelope is summarised, checksummed, written as JSON, read back and refused
 * when malformed. Small builders feed the tests: one makes a finding with a given waste, one fills
 * an envelope, and one adds non-ASCII text and a NaN to that. Several tests compare two routes to
 * the same result, such as written text against the dump of the map, or a map against itself after
 * a round trip. Findings are held through pointers, so the tests build a new envelope where they
 * need different values.
 */
#include "tallymere/output/manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"

namespace tallymere::output {
namespace {

// Passing nullopt makes a finding without an estimate, which is not the same as one with zero
// waste. Each finding gets the same resource id, so tests that need to tell them apart must change
// a field.
core::FindingPtr priced(std::optional<double> waste, const std::string& basis = "on-demand") {
  auto f = std::make_shared<core::Finding>();
  f->resource_id = "r";
  f->estimated_monthly_waste_usd = waste;
  f->pricing_basis = basis;
  return f;
}

TEST(Envelope, SummarisesItsFindings) {
  struct Case {
    core::FindingList findings;
    long long count;
    double monthly, annual;
    std::string basis;
  };
  // The monthly total is rounded to cents after adding: 0.1 + 0.2 + 0.3 gives slightly more than
  // 0.6 in binary and must still come out as 0.6. A finding without an estimate counts in
  // finding_count but adds nothing. Different bases give "mixed", and an empty list falls back to
  // "on-demand".
  const Case cases[] = {
      {{}, 0, 0.0, 0.0, "on-demand"},
      // The annual total is 12 times the stated monthly one (0.12), not of the exact sum.
      {{priced(0.125), priced(std::nullopt)}, 2, 0.12, 1.44, "on-demand"},
      {{priced(1.005), priced(1.0)}, 2, 2.0, 24.0, "on-demand"},
      {{priced(0.1), priced(0.2), priced(0.3)}, 3, 0.6, 7.2, "on-demand"},
      {{priced(10.0, "cur-amortized"), priced(2.5, "on-demand")}, 2, 12.5, 150.0, "mixed"},
      {{priced(1.0, "ce-amortized")}, 1, 1.0, 12.0, "ce-amortized"},
  };
  for (const Case& c : cases) {
    ScanEnvelope e;
    e.findings = c.findings;
    summarise_findings(e);
    EXPECT_EQ(e.finding_count, c.count);
    // Exact comparison of doubles works here because the totals are already rounded, so they must
    // equal the literal bit for bit.
    EXPECT_EQ(e.total_monthly_waste_usd, c.monthly);
    EXPECT_EQ(e.total_annual_waste_usd, c.annual);
    EXPECT_EQ(e.pricing_basis, c.basis);
    EXPECT_EQ(e.to_dict()["findings"].size(), c.findings.size());
  }
}

// A search with rfind from position 0 can match only at the start, so this tests the prefix. The
// same findings must give the same checksum twice, or a stored one could not be compared later.
TEST(Envelope, ChecksumFollowsTheFindings) {
  core::FindingList findings = {priced(1.0)};
  const std::string before = integrity_checksum_of(findings);
  EXPECT_EQ(before.rfind("sha256:", 0), 0u);
  EXPECT_EQ(integrity_checksum_of(findings), before);
  // The finding is changed in place through its pointer; the list itself stays the same, so the
  // checksum has to depend on what the findings hold.
  findings[0]->estimated_monthly_waste_usd = 2.0;
  EXPECT_NE(integrity_checksum_of(findings), before);
}

// Absent optional values keep their key with a null, while an empty region list is written as an
// empty array. Readers can therefore rely on the keys being there.
TEST(Envelope, DictHoldsNullsForAbsentValues) {
  ScanEnvelope e;
  Json map = e.to_dict();
  EXPECT_TRUE(map["discount_factor"].is_null());
  EXPECT_TRUE(map["spend_context_pct"].is_null());
  EXPECT_TRUE(map["account_summaries"].is_null());
  EXPECT_TRUE(map["failed_accounts"].is_null());
  EXPECT_EQ(map["regions"], Json::array());
  e.account_summaries = std::vector<AccountSummary>{{{"account_id", "1"},
                                                     {"account_name", "a"},
                                                     {"finding_count", 0},
                                                     {"monthly_waste_usd", 0.0}}};
  EXPECT_EQ(e.to_dict()["account_summaries"][0]["account_id"], "1");
}

ScanEnvelope full_envelope() {
  ScanEnvelope e;
  e.tenant_id = "acme";
  e.regions = {"us-east-1", "eu-west-1"};
  e.scanned_at = "2025-01-02T03:04:05+00:00";
  e.findings = {priced(1.5), priced(std::nullopt, "cur-amortized")};
  // Each finding gets optional fields the other lacks, so one envelope covers both the set and the
  // unset state of remediation, drift status and priority.
  e.findings[0]->remediation = core::Remediation{.preconditions = {"p"}};
  e.findings[1]->drift_status = core::DriftStatus::RECURRING;
  e.findings[1]->priority_label = "P2";
  // Runs after the findings are in place because the totals are taken from them: two findings and
  // 1.5 a month, the figures the account summary below repeats.
  summarise_findings(e);
  e.discount_factor = 0.85;
  e.spend_context_pct = 3.5;
  e.failed_rules.push_back({{"rule_id", "AWS-X"}, {"region", "us-east-1"}, {"error", "denied"}});
  e.account_summaries = std::vector<AccountSummary>{{{"account_id", "1"},
                                                     {"account_name", "a"},
                                                     {"finding_count", 2},
                                                     {"monthly_waste_usd", 1.5}}};
  e.failed_accounts = Json::array({{{"account_id", "2"}, {"account_name", "b"}, {"error", "x"}}});
  return e;
}

// An envelope of every kind of value: nulls and summaries, text outside ASCII, NaN.
ScanEnvelope envelope_with_oddities() {
  ScanEnvelope e = full_envelope();
  e.findings[0]->resource_id = "caf\xc3\xa9";
  // The NaN sits at index 1 of the "cpu" list, which the path test below spells out. The empty
  // object covers a container with nothing in it.
  e.findings[1]->evidence = {{"cpu", Json::array({1.0, NAN})}, {"none", Json::object()}};
  return e;
}

// The text that write_json sends to a sink must match a dump of the whole map byte for byte, both
// indented with ASCII escapes and in the default style. A change to either writer has to be made
// in the other.
TEST(Envelope, WritesItsMapAFindingAtATime) {
  base::JsonStyle pretty_ascii;
  pretty_ascii.indent = 2;
  pretty_ascii.ensure_ascii = true;
  for (const ScanEnvelope& e : {ScanEnvelope{}, full_envelope(), envelope_with_oddities()})
    for (const base::JsonStyle& style : {pretty_ascii, base::JsonStyle{}}) {
      base::StringSink text;
      e.write_json(style, text);
      EXPECT_EQ(text.take(), base::dump_json(e.to_dict(), style));
    }
}

// Spells out the recipe of the checksum, so changing the layout of a finding's map or the one-line
// dump also changes the checksums. An empty findings list has a digest as well.
TEST(Envelope, ChecksumIsTheDigestOfTheFindingsMapsSortedOnOneLine) {
  for (const ScanEnvelope& e : {ScanEnvelope{}, envelope_with_oddities()})
    EXPECT_EQ(integrity_checksum_of(e.findings),
              "sha256:" + base::sha256_hex(base::dump_json_line(e.to_dict()["findings"], true)));
}

TEST(Envelope, NamesWhereItsFirstNonFiniteNumberSits) {
  ScanEnvelope in_total = envelope_with_oddities();
  // This envelope now holds two non-finite numbers, the NaN in the evidence and this infinity. The
  // expected path names this one, so it has to be met before the findings.
  in_total.spend_context_pct = std::numeric_limits<double>::infinity();
  const struct {
    ScanEnvelope envelope;
    std::optional<std::string> path;
  } cases[] = {
      {full_envelope(), std::nullopt},
      {envelope_with_oddities(), "envelope.findings[1].evidence.cpu[1]"},
      {in_total, "envelope.spend_context_pct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.envelope.non_finite_path(), c.path);
    // The envelope's own search must agree with the general one over its map, including on which
    // number comes first.
    EXPECT_EQ(c.envelope.non_finite_path(),
              base::non_finite_path(c.envelope.to_dict(), "envelope"));
  }
}

// Maps are compared, not envelopes. An envelope holding a NaN could not pass, since NaN is unequal
// to itself.
TEST(Envelope, ReadsBackWhatItWrites) {
  for (const ScanEnvelope& e : {ScanEnvelope{}, full_envelope()}) {
    const Json map = e.to_dict();
    EXPECT_EQ(ScanEnvelope::from_dict(map).to_dict(), map);
  }
}

// The documents pass over a summary that names no account, so a scan may hold one.
TEST(Envelope, ReadsAccountSummariesThatNameNoAccount) {
  // The null value is only a marker for removing the key. A key that is present with a null is a
  // different case, which the next test expects to be refused.
  for (const Json& id : {Json(""), Json()}) {
    Json map = full_envelope().to_dict();
    if (id.is_null())
      map["account_summaries"][0].erase("account_id");
    else
      map["account_summaries"][0]["account_id"] = id;
    EXPECT_EQ(ScanEnvelope::from_dict(map).to_dict(), map) << id;
  }
}

// Each case spoils one thing in a good map and expects the full message, which names the field
// and, inside a list, the index of the entry.
TEST(Envelope, RefusesWhatIsNoScan) {
  const Json good = full_envelope().to_dict();
  struct Case {
    std::function<void(Json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](Json& m) { m.erase("findings"); }, "missing field 'findings'"},
      {[](Json& m) {
         // A list of two scalars becomes a JSON array, not an object, so it is the 3 inside it
         // that gets refused.
         m["regions"] = {"a", 3};
       },
       "field 'regions' must be a list of strings, got number"},
      {[](Json& m) { m["finding_count"] = 2.5; },
       "field 'finding_count' must be an integer, got number"},
      {[](Json& m) { m["total_monthly_waste_usd"] = nullptr; },
       "field 'total_monthly_waste_usd' must be a number, got null"},
      {[](Json& m) { m["total_annual_waste_usd"] = std::numeric_limits<double>::infinity(); },
       "field 'total_annual_waste_usd' must be a finite number, got number"},
      {[](Json& m) { m["spend_context_pct"] = NAN; },
       "field 'spend_context_pct' must be a finite number, got number"},
      {[](Json& m) { m["findings"][1].erase("rule_id"); },
       "findings[1]: missing required field 'rule_id'"},
      {[](Json& m) { m["account_summaries"][0]["account_id"] = nullptr; },
       "account_summaries[0]: field 'account_id' must be a string, got null"},
      {[](Json& m) { m["account_summaries"][0]["account_id"] = 111122223333; },
       "account_summaries[0]: field 'account_id' must be a string, got number"},
      {[](Json& m) { m["account_summaries"][0].erase("finding_count"); },
       "account_summaries[0]: missing field 'finding_count'"},
      {[](Json& m) { m["failed_rules"][0].erase("error"); },
       "failed_rules[0]: missing field 'error'"},
  };
  for (const Case& c : cases) {
    // Starts from a new copy each time, so the damage of one case does not carry over into the
    // next.
    Json map = good;
    c.change(map);
    try {
      ScanEnvelope::from_dict(map);
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.error;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_THROW(ScanEnvelope::from_dict(Json::array()), ValueError);
}
}  // namespace
}  // namespace tallymere::output
