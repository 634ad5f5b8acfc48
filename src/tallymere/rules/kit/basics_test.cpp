/*
 * Checks the shared rule helpers one group at a time: field readers, tags and owners, regions,
 * times, sums, counts, proposal texts, skipping and the scan context. Most tests run tables of
 * inputs that include absent, null and wrong-kind values, because the kind of error thrown decides
 * whether a resource is skipped or the scan stops. The skip test needs a log capture and an active
 * recorder before the first skip, while the scan tests use the fixture's scripted AWS session.
 */
#include "tallymere/rules/kit/basics.h"

#include <gtest/gtest.h>

#include <limits>

#include "tallymere/base/log.h"
#include "tallymere/rules/kit/resources.h"
#include "tallymere/rules/testing/rule_fixture.h"
#include "test_rules.h"

namespace tallymere::rules {
namespace {

TEST(RuleKit, ReadsFieldsWithFallbacksAndNamesWrongOnes) {
  // One item holds the awkward shapes: a number where a text is wanted, a null, a list where a map
  // is wanted and a time without an offset.
  const Json item = Json::parse(
      R"({"Id": "i-1", "Size": 8, "Name": 5, "Tags": null, "Ebs": [], "Created": "2026-01-02T03:04:05"})");
  EXPECT_EQ(required_text(item, "Id"), "i-1");
  EXPECT_EQ(text_or(item, "Missing", "dflt"), "dflt");
  // The fallback of 20 must not be used, and the integer 8 comes back as a real.
  EXPECT_EQ(number_or(item, "Size", 20), 8.0);
  EXPECT_EQ(list_or_empty(item, "Tags"), Json::array());  // null counts as absent
  EXPECT_EQ(datetime_or_none(item, "Created")->isoformat(), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(datetime_or_none(item, "Missing"), std::nullopt);
  EXPECT_THROW(required_text(item, "Missing"), LookupError);
  EXPECT_THROW(required_text(item, "Name"), TypeError);
  EXPECT_THROW(text_or(item, "Name", ""), TypeError);
  // An empty list is still the wrong kind and does not pass for an empty map.
  EXPECT_THROW(object_or_empty(item, "Ebs"), TypeError);
  EXPECT_THROW(number_or(item, "Id", 0), TypeError);
}

TEST(RuleKit, TagsAndOwners) {
  Json tags = tags_from_list(Json::parse(
      R"([{"Key": "Owner", "Value": "  "}, {"Key": "env", "Value": "a"}, {"Key": "env", "Value": "b"}])"));
  EXPECT_EQ(tags.dump(), R"({"Owner":"  ","env":"b"})");  // a later key replaces, in place
  // A single tag given without its surrounding list is refused and not read as a list of one.
  EXPECT_THROW(tags_from_list(Json::parse(R"({"Key": "Owner"})")), TypeError);

  // Each list is read in both modes. They differ only where a key or a value is absent or null.
  struct ListCase {
    const char* list;
    const char* strict;  // the tags, or "LookupError" / "TypeError"
    const char* missing_empty;
  };
  // A number as a value is a TypeError in both modes, since the lenient one forgives only what is
  // missing. When both spellings of the key are present, the capitalised one wins and the other is
  // ignored.
  for (const ListCase& c : std::vector<ListCase>{
           {R"([{"key": "team", "value": "ml"}, {"Key": "env", "Value": "prod"}])",
            R"({"team":"ml","env":"prod"})", R"({"team":"ml","env":"prod"})"},
           {R"([{"Key": "Owner"}])", "LookupError", R"({"Owner":""})"},
           {R"([{"value": "orphan"}])", "LookupError", R"({"":"orphan"})"},
           {R"([{"Key": "a", "Value": null}])", "LookupError", R"({"a":""})"},
           {R"([{"Key": "a", "Value": 3}])", "TypeError", "TypeError"},
           {R"([{"Key": "a", "key": "b", "Value": "x"}])", R"({"a":"x"})", R"({"a":"x"})"},
       }) {
    SCOPED_TRACE(c.list);
    // Gives the tags or the name of the error as one text, so a single comparison covers both
    // outcomes. An error of another type is not caught and fails the test.
    auto read = [&](MissingTagPart missing) -> std::string {
      try {
        return tags_from_list(Json::parse(c.list), missing).dump();
      } catch (const LookupError&) {
        return "LookupError";
      } catch (const TypeError&) {
        return "TypeError";
      }
    };
    EXPECT_EQ(read(MissingTagPart::error), c.strict);
    EXPECT_EQ(read(MissingTagPart::empty), c.missing_empty);
  }
  EXPECT_EQ(tags_from_map(Json::parse(R"({"Team": "", "env": "a"})")).dump(),
            R"({"Team":"","env":"a"})");
  EXPECT_THROW(tags_from_map(Json::parse(R"({"Team": 3})")), TypeError);
  EXPECT_THROW(tags_from_map(Json::array()), TypeError);

  // The two columns use different default key lists as well as different tests: four owner keys by
  // presence, and six owner or creator keys by value.
  struct Case {
    const char* tags;
    bool key_present;
    bool value_present;
  };
  // Keys match exactly, so "owner " with a trailing space and "OWNER" count for neither. CreatedBy
  // is missing from the shorter list, which gives false and true in the same row.
  for (const Case& c : std::vector<Case>{
           {R"({})", false, false},
           {R"({"Owner": ""})", true, false},  // present but blank
           {R"({"team": "data"})", true, true},
           {R"({"created-by": " \t"})", false, false},
           {R"({"CreatedBy": "ci"})", false, true},  // a creator counts only where values count
           {R"({"owner ": "x", "OWNER": "y"})", false, false},
       }) {
    Json t = Json::parse(c.tags);
    EXPECT_EQ(has_owner_key(t), c.key_present) << c.tags;
    EXPECT_EQ(has_owner_value(t), c.value_present) << c.tags;
  }
}

TEST(RuleKit, BucketRegionFromLocationConstraint) {
  EXPECT_EQ(bucket_region(Json()), "us-east-1");
  EXPECT_EQ(bucket_region(""), "us-east-1");
  EXPECT_EQ(bucket_region("EU"), "eu-west-1");
  EXPECT_EQ(bucket_region("eu-central-1"), "eu-central-1");
  // A number is a malformed answer and must not fall back to the default region, as null and the
  // empty text do.
  EXPECT_THROW(bucket_region(7), TypeError);
}

TEST(RuleKit, TimesAsEvidenceText) {
  // Covers offsets, a fraction of a second, and values that are no time text at all.
  const Json listed =
      Json::parse(R"({"aware": "2024-01-15T10:30:00.5+02:00", "zulu": "2024-01-15T10:30:00Z",
    "naive": "2024-01-15T10:30:00", "odd": "last week", "number": 1700000000, "empty": "", "null": null})");
  struct Case {
    const char* key;
    std::optional<std::string> text;
  };
  // A readable time is rewritten in one form, with six digits for a fraction and UTC where no
  // offset is given. An unreadable text and a number pass through as text, while empty, null and
  // absent give nothing.
  for (const Case& c : std::vector<Case>{{"aware", "2024-01-15T10:30:00.500000+02:00"},
                                         {"zulu", "2024-01-15T10:30:00+00:00"},
                                         {"naive", "2024-01-15T10:30:00+00:00"},
                                         {"odd", "last week"},
                                         {"number", "1700000000"},
                                         {"empty", std::nullopt},
                                         {"null", std::nullopt},
                                         {"absent", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(time_text(listed, c.key), c.text);
  }
}

TEST(RuleKit, SumsKeepIntegersWhileEveryValueIsOne) {
  EXPECT_EQ(sum_field(Json::array(), "Sum").dump(), "0");
  // The dumped text tells the integer 5 from the real 5.0, which a comparison of values might not.
  // The item without the field adds 0.
  EXPECT_EQ(sum_field(Json::parse(R"([{"Sum": 2}, {}, {"Sum": 3}])"), "Sum").dump(), "5");
  EXPECT_EQ(sum_field(Json::parse(R"([{"Sum": 2}, {"Sum": 0.5}])"), "Sum"), Json(2.5));
  // The only addend is the real replacement 0.0, which is enough to turn the integer start value
  // into a real.
  EXPECT_TRUE(sum_field(Json::parse(R"([{}])"), "Sum", 0.0).is_number_float());
}

TEST(RuleKit, CountsFromRealsCutTowardZeroWithin64Bits) {
  // Doubles just below 2^63 are 1024 apart, so the largest accepted value is 9223372036854775808 -
  // 1024 = 9223372036854774784. At the lower end -2^63 itself fits, because the 64-bit range
  // reaches one further below zero than above.
  const struct {
    double value;
    std::optional<std::int64_t> count;
  } cases[] = {
      {0.0, 0},
      {41.9, 41},
      {-2.5, -2},
      {9223372036854774784.0, 9223372036854774784},  // the largest real below 2^63
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.count) {
      EXPECT_EQ(whole_count(c.value, "invocations"), *c.count);
      continue;
    }
    // Stays empty when nothing is thrown, so the prefix check below also fails for a value that
    // was wrongly accepted.
    std::string error;
    try {
      whole_count(c.value, "invocations");
    } catch (const ValueError& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with("invocations is no count: ")) << error;
  }
}

TEST(RuleKit, TextsForProposals) {
  EXPECT_EQ(waste_text(std::nullopt), "N/A");
  EXPECT_EQ(waste_text(0.0), "N/A");
  EXPECT_EQ(waste_text(16.425), "16.425");
  EXPECT_EQ(waste_text(10.0), "10.0");
  // The number 3 is an integer and 100.0 a real, and the texts must keep that difference: "3" but
  // "100.0".
  const Json evidence = Json::parse(R"({"n": 3, "r": 12.5, "t": "x", "z": 100.0})");
  EXPECT_EQ(evidence_number(evidence, "n"), "3");
  EXPECT_EQ(evidence_number(evidence, "z"), "100.0");
  EXPECT_EQ(evidence_number(evidence, "missing"), "0");
  EXPECT_EQ(evidence_number(evidence, "t"), "?");
  EXPECT_EQ(evidence_text(evidence, "t", "d"), "x");
  EXPECT_EQ(evidence_text(evidence, "r", "d"), "12.5");
  EXPECT_EQ(evidence_text(evidence, "missing", "d"), "d");
  // The prompt is one element of several lines without a final line feed. The one after "fi" comes
  // from text_lines.
  EXPECT_EQ(text_lines({"set -e", confirmation_prompt("DELETE"), "rm x"}),
            "set -e\n"
            "read -p \"Type DELETE to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"DELETE\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "rm x\n");
}

TEST(RuleKit, EvaluateOrSkipPassesOverFailedReadsAndMalformedResources) {
  const base::Logger logger("tallymere.rules.test");
  base::LogCapture log;
  // True when the evaluation was skipped, since evaluate_or_skip then returns an empty pointer.
  // Each lambda names its return type because one that only throws would otherwise return void.
  auto skipped = [&](auto&& evaluate) {
    return evaluate_or_skip(logger, "AWS-TEST-001", "res-1", "eu-west-1", evaluate) == nullptr;
  };
  // Created before the scope that uses it and so destroyed after it. The scope must be active
  // before the first skip, because log_skip is given no recorder.
  core::SkipRecorder recorder;
  const core::SkipScope scope(&recorder);
  EXPECT_TRUE(skipped([]() -> std::shared_ptr<int> {
    throw AwsError("ClientError", "AccessDenied", "nope", "DescribeThing", 403);
  }));
  EXPECT_TRUE(skipped([]() -> std::shared_ptr<int> { throw ReadFailed("metric read failed"); }));
  // Uses a real reader, so the LookupError is the one a malformed resource would cause.
  EXPECT_TRUE(skipped([]() -> std::shared_ptr<int> {
    return std::make_shared<int>(required(Json::object(), "Id"));
  }));
  EXPECT_TRUE(
      log.contains(base::Level::warning,
                   "AWS-TEST-001: skipping res-1 in eu-west-1: An error occurred (AccessDenied)"));
  EXPECT_TRUE(log.contains(base::Level::warning,
                           "AWS-TEST-001: skipping res-1 in eu-west-1: metric read failed"));
  // Counted before the direct log_skip call below, which adds a fourth warning.
  EXPECT_EQ(log.at(base::Level::warning).size(), 3u);
  // Anything else is not the resource's fault and leaves.
  EXPECT_THROW(skipped([]() -> std::shared_ptr<int> { throw std::logic_error("bug"); }),
               std::logic_error);
  // A rule that skips outside evaluate_or_skip reports the same way through log_skip.
  log_skip(logger, "AWS-TEST-001", "res-2", "us-east-1", "timed out");
  // Every skip counts for the scan; the first error of each rule and region is kept.
  const auto skips = recorder.skipped();
  // Four skips make two entries, because they are grouped by rule and region: three for eu-west-1
  // and one for us-east-1. The count of 3 also shows that the logic_error was not recorded as a
  // skip.
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[0].count, 3u);
  EXPECT_TRUE(skips[0].first_error.starts_with("An error occurred (AccessDenied)"));
  EXPECT_EQ(skips[1], (core::SkippedResources{"AWS-TEST-001", "us-east-1", 1, "timed out"}));
}

// Builds scans directly from a minimal rule, so only the scan context is under test.
class RegionScanTest : public testing::RuleTest {
 protected:
  fake::TestRule rule{"TEST-KIT-001"};
  const std::string region = "eu-west-1";
};

TEST_F(RegionScanTest, AccountFromStsOrFromTheOption) {
  core::ScanOptions opts = options();
  EXPECT_EQ(RegionScan(rule, session, region, "acme", opts).account_id, testing::kAccount);
  // The account request must go through a client of the scanned region, not of a default one.
  EXPECT_EQ(aws->calls("sts", "get_caller_identity").at(0).region, region);
  // Forgets the request made by the first constructor, so the count of 0 at the end speaks only
  // for from_options.
  aws->clear_calls();

  // Rules that take the account from the scan's options never ask STS.
  EXPECT_EQ(RegionScan::from_options(rule, session, region, "acme", opts).account_id, "unknown");
  // Set before the next scan is built, because the account is copied at construction and a later
  // change to the options would not reach it.
  opts.account_id = "444455556666";
  const RegionScan scan = RegionScan::from_options(rule, session, region, "acme", opts);
  EXPECT_EQ(scan.account_id, "444455556666");
  EXPECT_EQ(scan.scan_time, scan_time);
  // The account has to travel from the option through the scan into the finding.
  EXPECT_EQ(scan.new_finding("res-1")->account_id, "444455556666");
  EXPECT_EQ(aws->count("sts", "get_caller_identity"), 0u);
}

}  // namespace
}  // namespace tallymere::rules
