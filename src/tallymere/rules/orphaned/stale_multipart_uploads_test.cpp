/*
 * Drives the bucket rule against a scripted AWS account and checks which buckets it reports, what
 * it reads on the way, how it sizes, prices and grades them, and what remediation it writes. The
 * fixture turns short bucket descriptions into canned S3 answers; a test scripts the account
 * first, may then override single answers, and only then scans. Scan results come back keyed by
 * bucket name, so a skipped bucket shows as a missing key. The last test needs no scan: it feeds
 * hand-built findings straight to the remediation.
 */
#include "tallymere/rules/orphaned/stale_multipart_uploads.h"

#include "bucket_account.h"
#include "tallymere/rules/kit/lifecycle_script.h"

namespace tallymere::rules::orphaned {
namespace {

using namespace testing;

// Sizes are divided by 2^30 bytes, so one part of kGiB must come out as exactly 1.0 in
// estimated_size_gb.
constexpr double kGiB = 1073741824.0;

// A bucket of the account and its incomplete uploads: one per age (days before the scan), each
// of one part of `part_bytes`.
struct UploadBucket {
  ScriptedBucket bucket;
  // Leaving the ages out gives one upload ten days old, which is stale; an explicit {} gives a
  // bucket with no uploads at all.
  std::vector<double> upload_ages = {10};
  double part_bytes = kGiB;
};

// Each test gets a fresh fixture, so answers scripted for one test do not reach another.
class IncompleteMultipartUploadsTest : public BucketRuleTest {
 protected:
  // Both listings are walked page by page, so they have to be modelled as paginators before a test
  // scripts or scans anything.
  IncompleteMultipartUploadsTest() {
    model_paginators("s3", {"list_multipart_uploads", "list_parts"});
  }

  // Scripts every bucket of the list, with its uploads and their parts, and then registers the
  // buckets themselves. Answers are tied to the bucket name, so names within one account must
  // differ. Call it before scripting any failure, since it sets an answer for each listing.
  void account(const std::vector<UploadBucket>& list) {
    std::vector<ScriptedBucket> scripted;
    for (const UploadBucket& b : list) {
      scripted.push_back(b.bucket);
      const std::string& name = b.bucket.name;
      Json uploads = Json::array();
      for (std::size_t i = 0; i < b.upload_ages.size(); ++i) {
        // Keys restart at key-0 in each bucket, which is why the parts answer below matches on the
        // bucket as well as the key.
        const std::string key = "key-" + std::to_string(i);
        uploads.push_back({{"Key", key},
                           {"UploadId", "up-" + std::to_string(i)},
                           {"Initiated", days_before_scan(b.upload_ages[i])}});
        aws->on("s3", "list_parts")
            .when({{"Bucket", name}, {"Key", key}})
            .returns({{"Parts", {{{"PartNumber", 1}, {"Size", b.part_bytes}}}}});
      }
      // The upload list is scripted even when it is empty, so a bucket without uploads answers
      // normally rather than failing.
      aws->on("s3", "list_multipart_uploads")
          .when({{"Bucket", name}})
          .returns({{"Bucket", name}, {"Uploads", uploads}});
    }
    buckets(scripted);
  }

  // Gives a whole rule list holding one rule, the shape that lifecycle_rules takes. A null filter
  // leaves the Filter key out altogether instead of writing a null into the rule.
  static Json lifecycle_rule(const char* status, const Json& abort, const Json& filter = nullptr) {
    Json rule = {{"ID", "abort"}, {"Status", status}, {"AbortIncompleteMultipartUpload", abort}};
    if (!filter.is_null()) rule["Filter"] = filter;
    return Json::array({rule});
  }

  IncompleteMultipartUploads rule;
};

// Covers each reason to report or pass over a bucket in a single scan, so the cases also show that
// one bucket's outcome does not leak into the next.
TEST_F(IncompleteMultipartUploadsTest, ReportsBucketsWithWeekOldUploadsAndNoAbortRule) {
  const Json abort_7 = {{"DaysAfterInitiation", 7}};
  struct Case {
    UploadBucket b;
    bool reported;
  };
  // The age limit is inclusive: 6.99 days is too young and 7.0 is reported. A lifecycle rule
  // counts as cover only when it is enabled and its abort action names a number of days, so the
  // disabled and the empty one leave the bucket reported. A rule limited to the prefix tmp/ does
  // count, although it reaches only part of the bucket.
  const std::vector<Case> cases{
      {{{.name = "stale"}}, true},
      {{{.name = "just-under-a-week"}, {6.99}}, false},
      {{{.name = "a-week"}, {7.0}}, true},
      {{{.name = "abort-enabled", .lifecycle_rules = lifecycle_rule("Enabled", abort_7)}}, false},
      {{{.name = "abort-disabled", .lifecycle_rules = lifecycle_rule("Disabled", abort_7)}}, true},
      {{{.name = "abort-empty", .lifecycle_rules = lifecycle_rule("Enabled", Json::object())}},
       true},
      {{{.name = "abort-prefix",
         .lifecycle_rules = lifecycle_rule("Enabled", abort_7, {{"Prefix", "tmp/"}})}},
       false},
      {{{.name = "no-uploads"}, {}}, false},
      {{{.name = "elsewhere", .listed_region = "eu-west-1"}}, false},
      {{{.name = "exempt", .tags = {{"tallymere:exempt", "2026-02-01"}}}}, false},
      {{{.name = "lifecycle-denied", .lifecycle_rules = "denied"}}, false},
      {{{.name = "tags-denied", .tags = "denied"}}, false},
  };
  std::vector<UploadBucket> list;
  for (const Case& c : cases) list.push_back(c.b);
  account(list);
  // The returned map owns the findings that the references below point into, so it has to outlive
  // them.
  auto found = scan_by_id(rule, "us-east-1", options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.bucket.name);
    EXPECT_EQ(found.count(c.b.bucket.name), c.reported ? 1u : 0u);
  }
  // A missing finding alone cannot tell a failed read from a bucket with nothing to report, so the
  // warning is checked too, with its rule, bucket and region.
  for (const char* name : {"lifecycle-denied", "tags-denied"})
    EXPECT_TRUE(warned(std::string("AWS-S3-003: skipping ") + name + " in us-east-1: ")) << name;
  // A covered or exempt bucket has no upload read; a bucket elsewhere no read at all.
  EXPECT_EQ(reads_of("abort-prefix"),
            (std::vector<std::string>{"get_bucket_tagging", "get_bucket_lifecycle_configuration"}));
  // Tags are read first, and an exemption found there ends the work before the lifecycle
  // configuration is fetched.
  EXPECT_EQ(reads_of("exempt"), std::vector<std::string>{"get_bucket_tagging"});
  EXPECT_EQ(reads_of("elsewhere"), std::vector<std::string>{});

  const core::Finding& f = *found.at("stale");
  // The comparison is on the dumped text, so it pins the order of the keys and the number types as
  // well: an age written as 10 instead of 10.0 would fail.
  EXPECT_EQ(
      f.evidence.dump(),
      R"({"stale_upload_count":1,"max_age_days":10.0,"estimated_size_gb":1.0,)"
      R"("has_abort_lifecycle_rule":false,"lookback_days":10.0,)"
      R"("impact_scope_reason":"Aborting stale incomplete uploads does not affect completed objects",)"
      R"("cost_estimate_quality":"approximate"})");
  // One GiB at 0.023 a month is rounded to cents, giving 0.02. The adjusted figure of 0.018 is
  // nine tenths of that rounded amount.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.02);
  EXPECT_DOUBLE_EQ(*f.adjusted_monthly_waste_usd, 0.018);
  EXPECT_EQ(f.impact_scope, core::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, core::OwnershipSignal::UNOWNED);
  // An upload exactly at the limit keeps its age of 7.0 in the evidence.
  EXPECT_EQ(found.at("a-week")->evidence["max_age_days"], 7.0);
}

// Puts twelve uploads on two pages, seven and five, so the ten that get sized straddle the page
// break: seven from the first page and three from the second.
TEST_F(IncompleteMultipartUploadsTest, UploadsAndTheirPartsOverEveryPage) {
  buckets({{.name = "busy"}});
  // Ages run from 8 to 19 days in listing order, which places the oldest upload last, beyond the
  // ten whose parts are read.
  Json first = Json::array(), second = Json::array();
  for (int i = 0; i < 12; ++i) {
    const std::string key = "key-" + std::to_string(i);
    (i < 7 ? first : second)
        .push_back({{"Key", key},
                    {"UploadId", "up-" + std::to_string(i)},
                    {"Initiated", days_before_scan(8 + i)}});
    // Each upload: two pages of parts, 1 GiB and 0.5 GiB.
    aws->on("s3", "list_parts")
        .when({{"Bucket", "busy"}, {"Key", key}})
        .pages({{{"Parts", {{{"PartNumber", 1}, {"Size", kGiB}}}}},
                {{"Parts", {{{"PartNumber", 2}, {"Size", kGiB / 2}}}}}});
  }
  // Uploads without a start time are passed over.
  second.push_back({{"Key", "unstarted"}, {"UploadId", "up-x"}});
  // The pages are scripted after the loop because the upload without a start time still has to
  // join the second one.
  aws->on("s3", "list_multipart_uploads")
      .when({{"Bucket", "busy"}})
      .pages({{{"Uploads", first}}, {{"Uploads", second}}});

  // The pointer is copied out of a temporary map, which is gone at the end of this statement; the
  // copy keeps the finding alive for the checks.
  const core::FindingPtr f = scan_by_id(rule, "us-east-1", options()).at("busy");
  // Count and age cover all twelve uploads, not just the sized ones: the oldest is 8 + 11 = 19
  // days. The thirteenth entry has no start time and adds nothing.
  EXPECT_EQ(f->evidence["stale_upload_count"], 12);
  EXPECT_EQ(f->evidence["max_age_days"], 19.0);
  // Ten uploads of 1 + 0.5 GiB make 15.0; sizing all twelve would give 18.0.
  EXPECT_EQ(f->evidence["estimated_size_gb"], 15.0);  // the first ten uploads only
  // The product 15 x 0.023 is about 0.345 and lands on 0.34, not 0.35.
  EXPECT_EQ(f->estimated_monthly_waste_usd, 0.34);
  EXPECT_EQ(f->confidence, core::Confidence::HIGH);
  EXPECT_EQ(aws->count("s3", "list_multipart_uploads"), 2u);
  // Ten uploads with two pages of parts each make 20 calls, so the last two uploads cost no
  // request.
  EXPECT_EQ(aws->count("s3", "list_parts"), 20u);
  // The second page of parts is asked for with the marker handed out by the first.
  EXPECT_EQ(aws->calls("s3", "list_parts").back().params["PartNumberMarker"], "page-1");
}

// One failing bucket must not end the scan. The good bucket is listed last, so it is reached only
// if the three failures before it were contained.
TEST_F(IncompleteMultipartUploadsTest, FailedOrUnreadableUploadListsSkipTheBucket) {
  account({{{.name = "uploads-denied"}},
           {{.name = "parts-denied"}},
           {{.name = "bad-time"}},
           {{.name = "fine"}}});
  // The answers from here on replace the ones account() has already set for the same calls, so
  // they must come after it.
  aws->on("s3", "list_multipart_uploads")
      .when({{"Bucket", "uploads-denied"}})
      .fails("AccessDenied", "Access Denied", "ClientError", 403);
  // This match names only the bucket, so it applies to whatever key is asked for. Failing to size
  // an upload drops the whole bucket, rather than reporting it with a size that is too small.
  aws->on("s3", "list_parts")
      .when({{"Bucket", "parts-denied"}})
      .fails("NoSuchUpload", "The specified upload does not exist", "ClientError", 404);
  // A start time that cannot be read is an error and skips the bucket, unlike a missing one, which
  // passes over just that upload.
  aws->on("s3", "list_multipart_uploads")
      .when({{"Bucket", "bad-time"}})
      .returns(Json::parse(R"({"Uploads": [{"Key": "k", "UploadId": "u", "Initiated": "soon"}]})"));
  auto found = scan_by_id(rule, "us-east-1", options());
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("fine"));
  for (const char* name : {"uploads-denied", "parts-denied", "bad-time"})
    EXPECT_TRUE(warned(std::string("AWS-S3-003: skipping ") + name + " in us-east-1: ")) << name;
}

// Checks size, price and confidence together, since the price follows from the size while the
// confidence moves with age and number of uploads.
TEST_F(IncompleteMultipartUploadsTest, PricedAndGraded) {
  struct Case {
    UploadBucket b;
    // Held as Json so that it compares directly with the evidence value.
    Json size_gb;
    double monthly;
    const char* confidence;
  };
  // A single upload grades LOW at 7 days and MEDIUM at 14, and stays MEDIUM at 30 and 40 days;
  // four uploads with the oldest at 20 days reach HIGH. That oldest one is listed second, so the
  // maximum has to be searched for. The 1000-byte upload rounds to 0.0 GB and costs 0.0, yet is
  // still reported.
  const std::vector<Case> cases{
      {{{.name = "one-week"}, {7}}, 1.0, 0.02, "LOW"},
      {{{.name = "fortnight"}, {14}}, 1.0, 0.02, "MEDIUM"},
      {{{.name = "four-twenty-days"}, {8, 20, 9, 10}}, 4.0, 0.09, "HIGH"},
      {{{.name = "five-gb"}, {30}, 5 * kGiB}, 5.0, 0.11, "MEDIUM"},  // 5 x 0.023 lies below 0.115
      {{{.name = "hundred-gb"}, {30}, 100 * kGiB}, 100.0, 2.3, "MEDIUM"},
      {{{.name = "tiny"}, {40}, 1000}, 0.0, 0.0, "MEDIUM"},
  };
  std::vector<UploadBucket> list;
  for (const Case& c : cases) list.push_back(c.b);
  account(list);
  auto found = scan_by_id(rule, "us-east-1", options(true, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.bucket.name);
    const core::Finding& f = *found.at(c.b.bucket.name);
    EXPECT_EQ(f.evidence["estimated_size_gb"], c.size_gb);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, std::nullopt);  // no estimator
    EXPECT_EQ(f.confidence.value(), c.confidence);
  }
}

// Fills in just what the remediation tests need, with the upload count as the only evidence. The
// waste is a parameter because a zero amount is printed differently.
core::Finding finding_for(const std::string& bucket, std::optional<double> waste) {
  return core::Finding{.tenant_id = "acme",
                       .account_id = kAccount,
                       .region = "us-east-1",
                       .resource_id = bucket,
                       .rule_id = "AWS-S3-003",
                       .evidence = {{"stale_upload_count", 12}},
                       .estimated_monthly_waste_usd = waste,
                       .finding_id = "f-0102"};
}

// Compares the generated texts in full, so any change of wording or quoting has to be made here
// too.
TEST_F(IncompleteMultipartUploadsTest, RemediationAddsTheAbortRuleOverNoOtherRules) {
  auto fix = rule.generate_remediation(finding_for("my.bucket-1", 2.3));
  // S3 replaces the whole lifecycle configuration on a put, so the script first counts the rules
  // already there and stops if it finds any. Its own rule ID is left out of the count, which lets
  // it run twice. Only the NoSuchLifecycleConfiguration error means zero rules; any other read
  // error exits, since treating it as zero could overwrite rules that could not be seen.
  EXPECT_EQ(*fix.cli_script,
            "#!/bin/bash\n"
            "# TallyMere Remediation — AWS-S3-003\n"
            "# Bucket: my.bucket-1\n"
            "# Est. Monthly Savings: $2.3\n"
            "#\n"
            "# Adds an AbortIncompleteMultipartUpload lifecycle rule.\n"
            "set -euo pipefail\n"
            "\n"
            "BUCKET=\"my.bucket-1\"\n"
            "LIFECYCLE_FILE=$(mktemp)\n"
            "READ_ERRORS=$(mktemp)\n"
            "trap 'rm -f \"$LIFECYCLE_FILE\" \"$READ_ERRORS\"' EXIT\n"
            "\n"
            "# Check for existing lifecycle rules before overwriting\n"
            "if CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
            "2>\"$READ_ERRORS\"); then\n"
            "  if ! EXISTING=$(printf '%s\\n' \"$CURRENT\" | python3 -c \"import sys,json; "
            "d=json.load(sys.stdin); rules=[r for r in d.get('Rules',[]) if "
            "r.get('ID')!='tallymere-abort-incomplete']; print(len(rules))\"); then\n"
            "    echo \"ERROR: Cannot count the lifecycle rules of $BUCKET.\"\n"
            "    exit 1\n"
            "  fi\n"
            "elif grep -qF '(NoSuchLifecycleConfiguration)' \"$READ_ERRORS\"; then\n"
            "  EXISTING=0\n"
            "else\n"
            "  echo \"ERROR: Cannot read the lifecycle configuration of $BUCKET:\"\n"
            "  cat \"$READ_ERRORS\"\n"
            "  exit 1\n"
            "fi\n"
            "if [ \"$EXISTING\" != \"0\" ]; then\n"
            "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would "
            "be overwritten.\"\n"
            "  echo \"Review and merge them manually, or remove them before re-running.\"\n"
            "  aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "cat > \"$LIFECYCLE_FILE\" << 'LIFECYCLE'\n"
            "{\n"
            "  \"Rules\": [\n"
            "    {\n"
            "      \"ID\": \"tallymere-abort-incomplete\",\n"
            "      \"Status\": \"Enabled\",\n"
            "      \"Filter\": {\"Prefix\": \"\"},\n"
            "      \"AbortIncompleteMultipartUpload\": {\n"
            "        \"DaysAfterInitiation\": 7\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "LIFECYCLE\n"
            "\n"
            "echo \"About to add abort-incomplete-multipart lifecycle rule to $BUCKET\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
            "--lifecycle-configuration \"file://$LIFECYCLE_FILE\"\n"
            "echo \"Lifecycle rule applied to $BUCKET\"\n");
  // The resource label turns my.bucket-1 into my_bucket_1, because a Terraform name cannot hold a
  // dot, while the bucket argument keeps the real name.
  EXPECT_EQ(*fix.terraform,
            "# TallyMere Remediation — AWS-S3-003\n"
            "# Bucket: my.bucket-1\n"
            "\n"
            "resource \"aws_s3_bucket_lifecycle_configuration\" \"tallymere_abort_my_bucket_1\" {\n"
            "  bucket = \"my.bucket-1\"\n"
            "\n"
            "  rule {\n"
            "    id     = \"tallymere-abort-incomplete\"\n"
            "    status = \"Enabled\"\n"
            "\n"
            "    abort_incomplete_multipart_upload {\n"
            "      days_after_initiation = 7\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The 12 in the message comes from stale_upload_count in the evidence.
  EXPECT_EQ(*fix.openops,
            "name: abort-incomplete-my.bucket-1\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket my.bucket-1 has 12 stale incomplete uploads\n"
            "        Est. savings: $2.3/mo\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: apply abort-incomplete lifecycle rule\n");
  EXPECT_TRUE(fix.safe_to_automate);
  EXPECT_EQ(fix.risk_summary, "None — only affects incomplete uploads, not completed objects");

  // A waste of zero prints as N/A, in the script and the workflow alike, rather than as savings of
  // $0.0.
  fix = rule.generate_remediation(finding_for("my.bucket-1", 0.0));
  EXPECT_NE(fix.cli_script->find("# Est. Monthly Savings: $N/A\n"), std::string::npos);
  EXPECT_NE(fix.openops->find("Est. savings: $N/A/mo\n"), std::string::npos);
  // The name contains an @, which turns the script into a note for manual handling that opens with
  // the rule and finding ids, and takes back the permission to automate.
  fix = rule.generate_remediation(finding_for("uploads@team", 2.3));
  EXPECT_EQ(fix.cli_script->rfind("# Manual handling needed for AWS-S3-003 finding f-0102", 0), 0u);
  EXPECT_FALSE(fix.safe_to_automate);
}

}  // namespace
}  // namespace tallymere::rules::orphaned
