/*
 * Runs the orphaned bucket rule against a scripted AWS account and checks which buckets are
 * reported, what the findings say and what the remediation texts contain. Each scan test first
 * scripts the bucket list and the answers to the reads, then scans and looks findings up by bucket
 * name. The scripted client also records its calls, which lets the tests prove that a dropped
 * bucket costs no further reads. The remediation test needs no account answers, because it starts
 * from a hand-made finding.
 */
#include "tallymere/rules/orphaned/orphaned_bucket.h"

#include "bucket_account.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// One bucket of the account, with what the emptiness and notification reads answer.
struct EmptyBucket {
  ScriptedBucket bucket;
  Json key_count = 0;  // null: the answer has no "KeyCount"; "denied": the read fails
  // An empty object means no notifications and so LOW impact; "denied" makes the read fail.
  Json notifications = Json::object();
};

class OrphanedS3BucketTest : public BucketRuleTest {
 protected:
  // Scripts emptiness and notification answers per bucket, then leaves listing, location,
  // lifecycle and tags to buckets(). The when() filter ties each answer to one name, so a single
  // scan can cover buckets that behave differently.
  void account(const std::vector<EmptyBucket>& list) {
    std::vector<ScriptedBucket> scripted;
    for (const EmptyBucket& e : list) {
      scripted.push_back(e.bucket);
      const Json bucket = {{"Bucket", e.bucket.name}};
      auto& objects = aws->on("s3", "list_objects_v2").when(bucket);
      // Must be tested before the value is used: "denied" is a marker, not a count, and would
      // otherwise be returned as KeyCount.
      if (denied(e.key_count))
        objects.fails("AccessDenied", "Access Denied", "ClientError", 403);
      else
        objects.returns(e.key_count.is_null() ? Json{{"Name", e.bucket.name}}
                                              : Json{{"KeyCount", e.key_count}});
      auto& notifications = aws->on("s3", "get_bucket_notification_configuration").when(bucket);
      if (denied(e.notifications))
        notifications.fails("AccessDenied", "Access Denied", "ClientError", 403);
      else
        notifications.returns(e.notifications);
    }
    buckets(scripted);
  }

  OrphanedS3Bucket rule;
};

// All cases share one account and one scan, so the test also shows that a bucket with a failing
// read does not stop the buckets after it.
TEST_F(OrphanedS3BucketTest, ReportsEmptyBucketsOfTheRegionWithoutLifecycle) {
  struct Case {
    EmptyBucket b;
    bool reported;
  };
  const Json queue = Json::parse(R"({"QueueConfigurations": [{"QueueArn": "arn:q"}]})");
  // A null listed_region leaves the region to the location lookup, where null stands for us-east-1
  // and "EU" for eu-west-1, while "US" matches neither. The lifecycle case has an empty rule list
  // and is still dropped. The exempt case holds because its date, 2026-03-01, lies after the scan
  // time.
  const std::vector<Case> cases{
      {{{.name = "empty"}}, true},
      {{{.name = "no-key-count"}, nullptr}, true},
      {{{.name = "location-null", .listed_region = nullptr}}, true},
      {{{.name = "location-empty", .listed_region = nullptr, .location = ""}}, true},
      {{{.name = "location-eu", .listed_region = nullptr, .location = "EU"}}, false},
      {{{.name = "location-odd", .listed_region = nullptr, .location = "US"}}, false},
      {{{.name = "elsewhere", .listed_region = "eu-west-1"}}, false},
      {{{.name = "one-object"}, 1}, false},
      {{{.name = "lifecycle", .lifecycle_rules = Json::array()}}, false},
      {{{.name = "no-tag-set", .tags = nullptr}}, true},
      {{{.name = "notified"}, 0, queue}, true},
      {{{.name = "exempt", .tags = {{"tallymere:exempt", "2026-03-01"}}}}, false},
      {{{.name = "parked", .tags = {{"do-not-delete", "yes"}}}}, false},
      // A failed read is no answer: the bucket is passed over with a warning.
      {{{.name = "objects-denied"}, "denied"}, false},
      {{{.name = "lifecycle-denied", .lifecycle_rules = "denied"}}, false},
      {{{.name = "tags-denied", .tags = "denied"}}, false},
      {{{.name = "notifications-denied"}, 0, "denied"}, false},
      {{{.name = "bad-tag", .tags = nullptr}}, false},
  };
  std::vector<EmptyBucket> list;
  for (const Case& c : cases) list.push_back(c.b);
  account(list);
  // Comes after account(), which has scripted this bucket without a tag set. The entry has a Key
  // but no Value, so reading the tags fails and the bucket is skipped like one whose read was
  // denied.
  aws->on("s3", "get_bucket_tagging")
      .when({{"Bucket", "bad-tag"}})
      .returns(Json::parse(R"({"TagSet": [{"Key": "Owner"}]})"));
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.bucket.name);
    EXPECT_EQ(found.count(c.b.bucket.name), c.reported ? 1u : 0u);
  }
  // Absence alone would not tell a failed read from a bucket that was judged and dropped, so the
  // warning is checked for each of the five.
  for (const char* name :
       {"objects-denied", "lifecycle-denied", "tags-denied", "notifications-denied", "bad-tag"})
    EXPECT_TRUE(warned(std::string("AWS-S3-001: skipping ") + name + " in us-east-1: ")) << name;

  const core::Finding& f = *found.at("empty");
  // Comparing the dumped text pins the order of the keys as well as their values. The 90.0 days
  // run from 2025-10-24 10:30 to a scan time of 2026-01-22 10:30.
  EXPECT_EQ(f.evidence.dump(),
            R"({"is_empty":true,"has_lifecycle":false,"is_untagged":true,)"
            R"("days_since_creation":90.0,"create_time":"2025-10-24T10:30:00+00:00",)"
            R"("lookback_days":60,"impact_scope_reason":"No downstream dependencies detected",)"
            R"("cost_estimate_quality":"exact"})");
  EXPECT_EQ(f.resource_type, "s3:bucket");
  EXPECT_EQ(f.category, core::Category::ORPHANED);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  // Zero, not empty, because these options include a cost estimator; the confidence test covers
  // the other case.
  EXPECT_EQ(f.adjusted_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  // A bucket with notifications is still reported; they raise its impact and change the reason,
  // but do not drop it.
  EXPECT_EQ(found.at("notified")->impact_scope, core::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(found.at("notified")->evidence["impact_scope_reason"],
            "Bucket has event notifications configured (SNS/SQS/Lambda)");

  // A bucket of another region costs its location lookup at most; emptiness is read with one
  // key; an exempt bucket gets no lifecycle... and no notification read.
  EXPECT_EQ(reads_of("elsewhere"), std::vector<std::string>{});
  // The listing gave no region for this one, so a single lookup is needed to rule it out, whereas
  // "elsewhere" was ruled out from the listing without any read.
  EXPECT_EQ(reads_of("location-eu"), std::vector<std::string>{"get_bucket_location"});
  // The exact list proves both the order of the reads and that the tags ended the evaluation
  // before notifications were asked for.
  EXPECT_EQ(reads_of("exempt"),
            (std::vector<std::string>{"list_objects_v2", "get_bucket_lifecycle_configuration",
                                      "get_bucket_tagging"}));
  EXPECT_EQ(aws->calls("s3", "list_objects_v2")[0].params["MaxKeys"], 1);

  // Has to follow the checks on recorded reads, since this second scan reads the buckets the first
  // one passed over. The size of two also shows that "location-odd" belongs to neither region.
  auto ireland = scan_by_id(rule, "eu-west-1", options());
  EXPECT_EQ(ireland.size(), 2u);
  EXPECT_TRUE(ireland.count("location-eu"));
  EXPECT_TRUE(ireland.count("elsewhere"));
}

TEST_F(OrphanedS3BucketTest, ConfidenceFromAgeAndOwnerTags) {
  struct Case {
    std::string name;
    double age_days;
    Json tags;
    const char* confidence;
  };
  // An Environment tag alone makes a bucket owned, while a Project tag does not, so
  // "other-tags-10d" has to come out like "untagged-10d".
  const std::vector<Case> cases{
      {"untagged-10d", 10, Json::object(), "MEDIUM"},
      {"untagged-30d", 30, Json::object(), "HIGH"},
      {"owned-10d", 10, {{"Environment", ""}}, "MEDIUM"},
      {"owned-27d", 27, {{"team", "data"}}, "MEDIUM"},
      {"owned-45d", 45, {{"team", "data"}}, "HIGH"},
      {"other-tags-10d", 10, {{"Project", "x"}}, "MEDIUM"},
      {"future", -3, {{"Owner", "a"}}, "MEDIUM"},  // a negative age counts against it
  };
  std::vector<ScriptedBucket> list;
  for (const Case& c : cases)
    list.push_back({.name = c.name, .age_days = c.age_days, .tags = c.tags});
  buckets(list);
  // No when() filter here: every bucket is empty and without notifications, which leaves age and
  // tags as the only differences.
  aws->on("s3", "list_objects_v2").returns({{"KeyCount", 0}});
  aws->on("s3", "get_bucket_notification_configuration").returns(Json::object());
  auto found = scan_by_id(rule, "us-east-1", options(false, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Finding& f = *found.at(c.name);
    EXPECT_EQ(f.confidence.value(), c.confidence);
    // Ownership is read off the case name, so a new owned case needs the "owned" prefix or a place
    // in this condition.
    const bool owned = c.name.starts_with("owned") || c.name == "future";
    EXPECT_EQ(f.evidence["is_untagged"], !owned);
    EXPECT_EQ(f.ownership_signal,
              owned ? core::OwnershipSignal::OWNED : core::OwnershipSignal::UNOWNED);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);  // no estimator
  }
  // The evidence keeps the negative age as it is, without raising it to zero.
  EXPECT_EQ(found.at("future")->evidence["days_since_creation"], -3.0);
}

// An exemption dated before the scan time no longer protects the bucket: it is reported, and the
// finding says that the exemption has run out.
TEST_F(OrphanedS3BucketTest, LapsedExemptionIsNoted) {
  buckets({{.name = "lapsed", .tags = {{"tallymere:exempt", "2025-12-01"}}}});
  aws->on("s3", "list_objects_v2").returns({{"KeyCount", 0}});
  aws->on("s3", "get_bucket_notification_configuration").returns(Json::object());
  // back() works because the note is added after all other evidence; a key appended later would
  // break this check.
  EXPECT_EQ(scan_by_id(rule, "us-east-1", options()).at("lapsed")->evidence.back(), true);
  // With options(false) the bucket is reported just the same, but the old exemption leaves no
  // trace in the evidence.
  EXPECT_FALSE(scan_by_id(rule, "us-east-1", options(false))
                   .at("lapsed")
                   ->evidence.contains("exempt_expired"));
}

// The finding id is set because the advice text quotes it; the remediation needs no evidence or
// tags.
core::Finding finding_for(const std::string& bucket, const std::string& region = "us-east-1") {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = region,
                       .resource_id = bucket,
                       .rule_id = "AWS-S3-001",
                       .finding_id = "f-0101"};
}

// The script is compared whole, so the order is fixed too: versioning check, emptiness check,
// typed YES, delete.
TEST_F(OrphanedS3BucketTest, RemediationRechecksThenDeletes) {
  auto fix = rule.generate_remediation(finding_for("web-assets.old"));
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere Remediation — AWS-S3-001\n"
            "# Bucket: web-assets.old\n"
            "set -euo pipefail\n"
            "\n"
            "# Check versioning — aws s3 rb fails on versioned buckets\n"
            "VERSIONING=$(aws s3api get-bucket-versioning --bucket \"web-assets.old\" --query "
            "'Status' --output text 2>/dev/null)\n"
            "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then\n"
            "  echo \"WARNING: Bucket web-assets.old has versioning ($VERSIONING).\"\n"
            "  echo \"Delete all object versions first, then re-run this script.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "COUNT=$(aws s3api list-objects-v2 --bucket \"web-assets.old\" --max-items 1 --query "
            "'KeyCount' --output text 2>/dev/null)\n"
            "if [ \"$COUNT\" != \"0\" ]; then\n"
            "  echo \"Bucket web-assets.old is no longer empty. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete bucket web-assets.old? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws s3 rb 's3://web-assets.old' --region 'us-east-1'\n"
            "echo \"Deleted bucket web-assets.old\"\n");
  // Dots and dashes become underscores in the resource label, while the comment line keeps the
  // real bucket name.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere — AWS-S3-001: web-assets.old\n"
            "removed {\n"
            "  from = aws_s3_bucket.orphaned_web_assets_old\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  // The action has to be the same delete command as in the script, here without extra YAML
  // quoting.
  EXPECT_EQ(*fix.openops,
            "name: remediate-web-assets.old\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned S3 bucket web-assets.old\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws s3 rb 's3://web-assets.old' --region 'us-east-1'\n");
  EXPECT_FALSE(fix.safe_to_automate);
  EXPECT_TRUE(fix.requires_approval);
  EXPECT_EQ(fix.preconditions.size(), 3u);
  EXPECT_EQ(fix.risk_summary, "Bucket name may be claimed by another account after deletion");

  // A name or region that sanitising would change, or no region at all, gives advice.
  for (const auto& [bucket, region] : std::vector<std::pair<std::string, std::string>>{
           {"logs;rm -rf", "us-east-1"}, {"-logs", "us-east-1"}, {"logs", ""}}) {
    SCOPED_TRACE(bucket + " in " + region);
    fix = rule.generate_remediation(finding_for(bucket, region));
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
    // starts with this heading.
    EXPECT_EQ(fix.cli_script->rfind("# Manual handling needed for AWS-S3-001 finding f-0101", 0),
              0u);
    // Advice replaces the Terraform text as well, so no removal block is left for a name that had
    // to be changed.
    EXPECT_EQ(*fix.terraform, *fix.cli_script);
    EXPECT_FALSE(fix.safe_to_automate);
  }
}

}  // namespace
}  // namespace tallymere::rules::orphaned
