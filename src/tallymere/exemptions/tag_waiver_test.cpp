/*
 * Tests how a checker reads the exemption and parking tags. One table pins the comparison of tag
 * date and scan time, including what happens when one side has no zone; the other tests cover
 * unreadable dates, foreign keys and parked values. Log captures run alongside the exemption
 * tests, because is_exempt has to warn about an unreadable date while is_expired_exemption stays
 * silent.
 */
#include "tallymere/exemptions/tag_waiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallymere/base/log.h"

namespace tallymere::exemptions {
namespace {

using base::DateTime;
using base::Level;

// Must equal the name given to the logger in tag_waiver.cpp, because the captured records are
// filtered by it.
const char* const kLogger = "tallymere.exemptions.tag_waiver";

Json exempt_tag(const std::string& value) { return Json{{"tallymere:exempt", value}}; }

TEST(ExemptionChecker, ComparesTheTagDateWithTheScanTime) {
  struct Case {
    const char* name;
    std::string tag;
    DateTime scan;
    bool exempt;
    bool expired;
  };
  // A side without a zone takes the other's. The tag 08:00 against a scan at 09:00 +05:00 becomes
  // 08:00 +05:00, an hour earlier, so it has expired; read as UTC it would lie four hours after
  // the scan (04:00 UTC) and still exempt.
  const std::vector<Case> cases = {
      {"date only, one second before its midnight", "2026-06-01",
       DateTime::utc(2026, 5, 31, 23, 59, 59), true, false},
      {"date only, at its midnight (strict)", "2026-06-01", DateTime::utc(2026, 6, 1), false, true},
      {"midnight at +02:00 is 22:00 UTC the day before", "2026-06-01T00:00:00+02:00",
       DateTime::utc(2026, 5, 31, 22, 30), false, true},
      {"noon Z against 11:00 UTC", "2026-06-01T12:00Z", DateTime::utc(2026, 6, 1, 11), true, false},
      {"naive scan time takes the tag's +02:00", "2026-06-01T12:00:00+02:00",
       DateTime::from_fields(2026, 6, 1, 11, 30), true, false},
      {"naive scan time at the tag's clock reading", "2026-06-01T12:00:00+02:00",
       DateTime::from_fields(2026, 6, 1, 12), false, true},
      {"naive tag takes the scan time's +05:00 (not UTC)", "2026-06-01T08:00",
       DateTime::from_fields(2026, 6, 1, 9, 0, 0, 0, 300), false, true},
      {"both naive compare clock readings", "2026-06-01T10:00:00.5",
       DateTime::from_fields(2026, 6, 1, 10), true, false},
  };
  const ExemptionChecker checker;
  base::LogCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(checker.is_exempt(exempt_tag(c.tag), c.scan), c.exempt) << c.name;
    EXPECT_EQ(checker.is_expired_exemption(exempt_tag(c.tag), c.scan), c.expired) << c.name;
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(ExemptionChecker, AnUnreadableDateWarnsAndExemptsNothing) {
  const ExemptionChecker checker;
  const DateTime scan = DateTime::utc(2026, 1, 1);
  // Blanks around the date are not trimmed, and a year and month alone do not count as a date.
  for (const std::string value :
       {"true", "never", "2026-06", "2026/06/01", " 2026-06-01", "2026-06-01 ", "01-06-2026"}) {
    base::LogCapture capture;
    EXPECT_FALSE(checker.is_exempt(exempt_tag(value), scan)) << value;
    const auto warnings = capture.at(Level::warning, kLogger);
    // An assertion rather than an expectation: with no warning recorded, indexing the first one
    // below would read past the end.
    ASSERT_EQ(warnings.size(), 1u) << value;
    EXPECT_EQ(warnings[0].message,
              "Invalid exemption tag value '" + value + "' \u2014 expected ISO date");

    // Drops the warning just checked, so that the empty capture below speaks for
    // is_expired_exemption alone.
    capture.clear();
    EXPECT_FALSE(checker.is_expired_exemption(exempt_tag(value), scan)) << value;
    EXPECT_TRUE(capture.records().empty()) << value;
  }
}

TEST(ExemptionChecker, ReadsOnlyItsOwnKeyAndIgnoresEmptyValues) {
  const DateTime scan = DateTime::utc(2026, 1, 1);
  struct Case {
    const char* name;
    std::string key;
    Json tags;
  };
  // The dates lie after the scan time, so a checker that read the wrong key would report an
  // exemption and fail the case.
  const std::vector<Case> cases = {
      {"empty tags", "tallymere:exempt", Json::object()},
      {"empty value", "tallymere:exempt", {{"tallymere:exempt", ""}}},
      {"key differs in case", "tallymere:exempt", {{"Tallymere:Exempt", "2030-01-01"}}},
      {"default key under another checker key", "team:skip", {{"tallymere:exempt", "2030-01-01"}}},
  };
  base::LogCapture capture;
  for (const auto& c : cases) {
    const ExemptionChecker checker(c.key);
    EXPECT_FALSE(checker.is_exempt(c.tags, scan)) << c.name;
    EXPECT_FALSE(checker.is_expired_exemption(c.tags, scan)) << c.name;
    EXPECT_FALSE(checker.is_parked(c.tags)) << c.name;
  }
  EXPECT_TRUE(capture.records().empty());

  const ExemptionChecker custom("team:skip");
  EXPECT_EQ(custom.exempt_tag_key(), "team:skip");
  EXPECT_TRUE(custom.is_exempt({{"team:skip", "2030-01-01"}}, scan));
  EXPECT_EQ(ExemptionChecker().exempt_tag_key(), "tallymere:exempt");
}

TEST(ExemptionChecker, ParkedTags) {
  struct Case {
    Json tags;
    bool parked;
  };
  // Key and value must both match. "BACKUP" with "  AWS  " passes because the key is lower-cased
  // and the value lower-cased and trimmed, while the exempt key with "true" fails on its key
  // although the value is a listed one.
  const std::vector<Case> cases = {
      {{{"BACKUP", "  AWS  "}}, true},
      {{{"DO-NOT-DELETE", "Yes"}}, true},
      {{{"tallymere:parked", "1"}}, true},
      {{{"Name", "x"}, {"backup", "manual"}}, true},
      {{{"backup", "\tpreserve\n"}}, true},
      {{{"backup", "false"}}, false},
      {{{"backup", "y"}}, false},
      {{{"donotdelete", "true"}}, false},
      {{{" backup", "true"}}, false},  // keys are not trimmed
      {{{"tallymere:exempt", "true"}}, false},
  };
  const ExemptionChecker checker;
  for (const auto& c : cases) EXPECT_EQ(checker.is_parked(c.tags), c.parked) << c.tags.dump();
}

}  // namespace
}  // namespace tallymere::exemptions
