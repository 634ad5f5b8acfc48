/*
 * Checks the scan archive at four levels: its name checks as plain functions, its client set-up
 * against a scripted session, its requests against a fakeaws server that records them, and whole
 * round trips against s3rver. The fakeaws answers are fixed, so a write there does not change what
 * a later head or listing returns; tests that need stored state run against s3rver instead.
 * Constructing an S3ScanStore sends a request of its own to find the bucket's region, so tests
 * that count calls clear the record after construction. The two envelope constants tie the layers
 * together, one as the map to save and one as the exact text expected in the bucket.
 */
#include "tallymere/store/scan_archive.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "fake_aws.h"
#include "fakeaws_process.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere::store {
namespace {

using testing::FakeAwsServer;
namespace fs = std::filesystem;

// Sets an environment variable (nullopt: unsets it) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is copied before set() runs, because setenv may overwrite or free the text
    // that getenv points to. A variable that was not set leaves old_ empty, and the destructor
    // then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    // Tests presence, not content: an empty string sets the variable to an empty value, which the
    // dashboard test needs to tell apart from an unset one.
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The keys stand in the order kEnvelopeText expects them. The outermost braces after "findings"
// make a list of one object; with one pair fewer, the initializer would become the object itself.
const Json kEnvelope = {
    {"tenant_id", "acme"},
    {"finding_count", 1},
    {"total_monthly_waste_usd", 12.5},
    {"discount_factor", nullptr},
    {"findings", {{{"resource_id", "caf\xc3\xa9"}, {"evidence", Json::object()}}}}};
const std::string kEnvelopeText =
    "{\n"
    "  \"tenant_id\": \"acme\",\n"
    "  \"finding_count\": 1,\n"
    "  \"total_monthly_waste_usd\": 12.5,\n"
    "  \"discount_factor\": null,\n"
    "  \"findings\": [\n"
    "    {\n"
    "      \"resource_id\": \"caf\\u00e9\",\n"
    "      \"evidence\": {}\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(ArchiveNames, TenantsTimestampsAndBuckets) {
  EXPECT_EQ(validate_tenant_id("acme-1"), "acme-1");
  // The whole message is compared, so rewording it in validate_tenant_id breaks this test; the
  // refusal tests further down match only part of it.
  try {
    validate_tenant_id("acme/other");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid tenant_id 'acme/other': must be 1-128 alphanumeric characters "
                 "(hyphens, underscores, dots allowed, no path separators)");
  }
  // Shape alone is not enough, the date must exist: 29 February passes in 2024 and fails in 2025,
  // and month 13 and hour 24 fail. A lower-case "t", a missing "Z" or one character after the "Z"
  // fails too.
  const struct {
    std::string text;
    bool timestamp;
  } stamps[] = {
      {"20250314T093005Z", true},  {"20240229T235959Z", true},   {"20250229T000000Z", false},
      {"20251301T000000Z", false}, {"20250314T240000Z", false},  {"99999999T999999Z", false},
      {"2025-03-14T09:30", false}, {"20250314T093005", false},   {"20250314T0930a5Z", false},
      {"20250314t093005Z", false}, {"20250314T093005Z/", false}, {"", false},
  };
  for (const auto& c : stamps) EXPECT_EQ(is_compact_timestamp(c.text), c.timestamp) << c.text;
  // The lengths sit on both sides of the limits: 3 and 63 characters pass, 2 and 64 fail.
  const struct {
    std::string name;
    bool bucket;
  } buckets[] = {
      {"abc", true},
      {"tallymere.scans-01", true},
      {std::string(63, 'a'), true},
      {"ab", false},
      {std::string(64, 'a'), false},
      {"Upper", false},
      {"under_score", false},
      {"-lead", false},
      {"trail.", false},
      {"a/b", false},
      {"a b", false},
  };
  for (const auto& c : buckets) EXPECT_EQ(is_bucket_name(c.name), c.bucket) << c.name;
}

TEST(ArchiveClient, WritesThroughTheRawSessionToTheBucketsRegionWithSigV4) {
  // The session's region differs from the bucket's, so the regions of the recorded clients show
  // which one was used for what.
  auto aws = std::make_shared<fake::FakeAws>("ap-south-1");
  // S3 reports a bucket in us-east-1 with a null location constraint, so null must be read as that
  // region and not as a failed lookup, which would fall back to ap-south-1.
  aws->on("s3", "get_bucket_location").returns({{"LocationConstraint", nullptr}});
  // This also answers the pointer's head request. An empty answer carries no timestamp, so nothing
  // holds the pointer back and save writes it as well.
  aws->answer_unscripted_with(Json::object());
  providers::aws::SafeSession guarded(aws);
  S3ScanStore archive(guarded, "acme-archive");
  const auto clients = aws->clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].second, "ap-south-1");  // the location request: the session's region
  EXPECT_EQ(clients[1].second, "us-east-1");   // an empty location constraint
  // Index 1 is the archive client; index 0 belongs to the location request.
  const auto config = aws->client_configs().at(1);
  EXPECT_EQ(config.signature_version, "s3v4");
  EXPECT_TRUE(config.s3_us_east_1_regional);
  EXPECT_FALSE(config.endpoint_url);  // the AWS layer's resolution, overrides included
  // The guard lets no PutObject through: the archive writes through the raw session.
  archive.save(kEnvelope, "acme", "20250314T093005Z");
  // One put for the scan file and one for latest.json.
  EXPECT_EQ(aws->count("s3", "put_object"), 2u);
}

class ArchiveAgainstFakeAws : public ::testing::Test {
 protected:
  // The scripted account. Its answers do not depend on what was written before, so a tenant's
  // pointer state is chosen by picking the tenant's name.
  static Json world() {
    // Ties an answer to the latest.json of one tenant by adding a match on its key.
    const auto pointer = [](const std::string& tenant, Json answer) {
      answer["match"] = {{"Key", "scans/" + tenant + "/latest.json"}};
      return answer;
    };
    const auto stamped = [](const char* stamp) {
      return Json{{"response", {{"Metadata", {{"tallymere-scan-timestamp", stamp}}}}}};
    };
    // All objects share one LastModified, even the one stamped 20250101T000000Z, so newest-first
    // order in a listing can come only from the timestamps in the keys.
    const auto object = [](const std::string& key, int size) {
      return Json{{"Key", key}, {"Size", size}, {"LastModified", "2025-03-14T09:30:05+00:00"}};
    };
    // In each list the entries with a match come first and the one without a match stands last, as
    // the answer for everything else: acme-archive gets us-west-2, and an unnamed tenant's pointer
    // is a 404. The denied-archive entry must precede the Delimiter entry, or list_tenants on that
    // bucket would get prefixes instead of the error. The small page sizes force the listings to
    // follow continuation tokens.
    Json s3 = {
        {"GetBucketLocation",
         {{{"match", {{"Bucket", "eu-archive"}}}, {"response", {{"LocationConstraint", "EU"}}}},
          {{"match", {{"Bucket", "lost-archive"}}}, {"error", {{"code", "AccessDenied"}}}},
          {{"response", {{"LocationConstraint", "us-west-2"}}}}}},
        {"HeadObject",
         {pointer("denied", {{"error", {{"code", "AccessDenied"}, {"status", 403}}}}),
          pointer("bare", {{"response", Json::object()}}),
          pointer("smaller", stamped("20250101T000000Z")),
          pointer("equal", stamped("20250314T093005Z")),
          pointer("greater", stamped("20260101T000000Z")),
          {{"error", {{"code", "NotFound"}, {"status", 404}}}}}},
        {"ListObjectsV2",
         {{{"match", {{"Bucket", "denied-archive"}}},
           {"error", {{"code", "AccessDenied"}, {"message", "Access Denied"}}}},
          {{"match", {{"Delimiter", "/"}}},
           {"response",
            {{"CommonPrefixes",
              {{{"Prefix", "scans/beta/"}},
               {{"Prefix", "scans/acme/"}},
               {{"Prefix", "scans//"}}}}}},
           {"page_size", 1}},
          {{"response",
            {{"Contents",
              {object("scans/acme/20250101T000000Z.json", 10), object("scans/acme/latest.json", 30),
               object("scans/orphan.json", 1), object("scans/acme/20250314T093005Z.json", 30),
               object("scans/beta/20250314T093005Z.json", 20),
               object("scans/beta/20250201T000000Z.json/extra", 5)}}}},
           {"page_size", 2}}}},
    };
    return {{"accounts",
             {{{"id", "111122223333"},
               {"credentials",
                {{{"access_key_id", "AKIAARCHIVETEST"}, {"secret_access_key", "secret"}}}},
               {"services", {{"s3", s3}}}}}}};
  }

  static std::string world_file() {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // world.
    const std::string path =
        ::testing::TempDir() + "archive-world-" + std::to_string(::getpid()) + ".json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is given its path.
    std::ofstream(path) << world().dump();
    return path;
  }

  // Must stay declared before `session`: members are constructed in this order and destroyed in
  // reverse, so the server is up when the session is made and outlives it.
  FakeAwsServer aws{world_file(), {.region = "eu-central-1"}};
  providers::aws::SafeSession session{providers::aws::wire::make_session()};

  // The recorded calls of one operation, in order.
  std::vector<Json> calls(const std::string& operation) const {
    std::vector<Json> found;
    for (const auto& call : aws.calls())
      if (call["operation"] == operation) found.push_back(call);
    return found;
  }
};

TEST_F(ArchiveAgainstFakeAws, SaveWritesTheScanAndThePointerWithOneBody) {
  S3ScanStore archive(session, "acme-archive");
  EXPECT_EQ(archive.region(), "us-west-2");
  // Drops the constructor's location request, so that the three calls counted below are those of
  // save alone.
  aws.clear_calls();
  EXPECT_EQ(archive.save(kEnvelope, "fresh", "20250314T093005Z"),
            "scans/fresh/20250314T093005Z.json");

  const auto calls = aws.calls();
  // The order matters as well as the number: the scan file is written first, then the pointer is
  // looked at, then written. The tenant "fresh" has no scripted pointer, so the look gives a 404
  // and the pointer is written.
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  EXPECT_EQ(calls[0]["operation"], "PutObject");
  EXPECT_EQ(calls[1]["operation"], "HeadObject");
  EXPECT_EQ(calls[2]["operation"], "PutObject");
  const Json& scan = calls[0]["params"];
  const Json& pointer = calls[2]["params"];
  EXPECT_EQ(scan["Key"], "scans/fresh/20250314T093005Z.json");
  EXPECT_EQ(pointer["Key"], "scans/fresh/latest.json");
  for (const Json& put : {scan, pointer}) {
    EXPECT_EQ(put["Bucket"], "acme-archive");
    EXPECT_EQ(put["Body"], kEnvelopeText);
    EXPECT_EQ(put["ContentType"], "application/json");
    EXPECT_EQ(put["ServerSideEncryption"], "aws:kms");
    EXPECT_EQ(put["Metadata"], (Json{{"tallymere-scan-timestamp", "20250314T093005Z"}}));
  }
  // The pointer's key stays the same while its content changes, so it alone carries a header that
  // makes caches revalidate it.
  EXPECT_FALSE(scan.contains("CacheControl"));
  EXPECT_EQ(pointer["CacheControl"], "no-cache, must-revalidate");
  for (const auto& call : calls) EXPECT_EQ(call["region"], "us-west-2");

  // Without a timestamp: now, in the compact form.
  const std::string key = archive.save(kEnvelope, "fresh");
  // 12 characters of "scans/fresh/", 16 of the timestamp and 5 of ".json" make 33; the substr
  // below cuts out those 16 from offset 12.
  ASSERT_EQ(key.size(), std::string("scans/fresh/").size() + 16 + 5) << key;
  EXPECT_TRUE(is_compact_timestamp(key.substr(12, 16))) << key;
}

// A scan's envelope with one finding whose evidence holds `cpu`.
output::ScanEnvelope scan_envelope(double cpu) {
  // `cpu` is a parameter so that the refusal test can place an infinity inside the evidence of an
  // otherwise ordinary envelope.
  output::ScanEnvelope e;
  e.tenant_id = "acme";
  auto finding = std::make_shared<core::Finding>();
  finding->tenant_id = "acme";
  finding->resource_id = "caf\xc3\xa9";
  finding->evidence = {{"cpu", cpu}};
  e.findings = {finding};
  output::summarise_findings(e);
  return e;
}

TEST_F(ArchiveAgainstFakeAws, AScanEnvelopeIsSavedAsItsMapIsUnderItsTenant) {
  S3ScanStore archive(session, "acme-archive");
  const output::ScanEnvelope envelope = scan_envelope(0.5);
  aws.clear_calls();
  EXPECT_EQ(archive.save(envelope, "20250314T093005Z"), "scans/acme/20250314T093005Z.json");
  // The map is saved under another timestamp on purpose: equal bodies then also show that the
  // archive's timestamp goes into the key and metadata, not into the file.
  archive.save(envelope.to_dict(), "acme", "20250101T000000Z");
  const auto puts = calls("PutObject");
  // Indexes 0 and 2 are the scan files, 1 and 3 the pointers. The second save is older than the
  // first, yet its pointer is written, because the scripted head answer stays a 404.
  ASSERT_EQ(puts.size(), 4u);  // each scan file, then its pointer
  EXPECT_EQ(puts[0]["params"]["Body"], puts[2]["params"]["Body"]);
  EXPECT_NE(puts[0]["params"]["Body"].get<std::string>().find("\"caf\\u00e9\""), std::string::npos);
}

TEST_F(ArchiveAgainstFakeAws, ThePointerIsLeftAloneOnlyWhenItHoldsANewerScan) {
  S3ScanStore archive(session, "acme-archive");
  base::LogCapture log;
  // Each tenant is named after its pointer's state: no object, a 403, no metadata, or a stamp
  // compared with the one saved. Only a strictly greater stamp, 20260101T000000Z against
  // 20250314T093005Z, holds the write back; an equal one is written again, and a pointer that
  // cannot be read does not block the save.
  const struct {
    std::string tenant;
    bool written;
  } cases[] = {
      {"missing", true}, {"denied", true}, {"bare", true},
      {"smaller", true}, {"equal", true},  {"greater", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant);
    aws.clear_calls();
    archive.save(kEnvelope, c.tenant, "20250314T093005Z");
    const auto puts = calls("PutObject");
    ASSERT_EQ(puts.size(), c.written ? 2u : 1u);
    EXPECT_EQ(puts[0]["params"]["Key"], "scans/" + c.tenant + "/20250314T093005Z.json");
    // One capture spans all cases, so the text searched for includes the tenant; without it, a
    // message from an earlier case could satisfy a later one.
    EXPECT_EQ(
        log.contains(base::Level::info, "newer scan already published for tenant " + c.tenant),
        !c.written);
  }
}

TEST_F(ArchiveAgainstFakeAws, TheArchiveClientIsMadeWhereTheBucketIs) {
  const struct {
    const char* bucket;
    const char* region;
  } cases[] = {
      {"acme-archive", "us-west-2"},
      {"eu-archive", "eu-west-1"},       // the legacy "EU"
      {"lost-archive", "eu-central-1"},  // location unreadable: the session's region
  };
  for (const auto& c : cases) {
    S3ScanStore archive(session, c.bucket);
    EXPECT_EQ(archive.region(), c.region) << c.bucket;
  }
  aws.clear_calls();
  // Beyond reporting the region, the client must also send its writes there, which the recorded
  // calls show.
  S3ScanStore eu(session, "eu-archive");
  eu.save(kEnvelope, "acme", "20250314T093005Z");
  for (const auto& put : calls("PutObject")) EXPECT_EQ(put["region"], "eu-west-1");
}

TEST_F(ArchiveAgainstFakeAws, ListsNewestFirstAcrossPagesAndSkipsWhatIsNoScan) {
  S3ScanStore archive(session, "acme-archive");
  const auto all = archive.list_scans();
  std::vector<std::string> labels;
  for (const auto& record : all) labels.push_back(record.label());
  // Six objects arrive in pages of two. The pointer, the file without a tenant folder and the key
  // that goes on after ".json" drop out, which leaves three; the two with the same timestamp come
  // out with acme before beta.
  EXPECT_EQ(labels, (std::vector<std::string>{"acme / 20250314T093005Z", "beta / 20250314T093005Z",
                                              "acme / 20250101T000000Z"}));
  EXPECT_EQ(all[0], (ScanRecord{"acme", "20250314T093005Z", "scans/acme/20250314T093005Z.json", 30,
                                base::DateTime::utc(2025, 3, 14, 9, 30, 5)}));
  // Three scans are there to cut from: -1 leaves out the oldest and gives 2, -9 leaves out more
  // than exist and gives 0, and 50 gives all 3.
  const struct {
    long long limit;
    std::size_t count;
  } limits[] = {{0, 0}, {1, 1}, {-1, 2}, {-9, 0}, {50, 3}};
  for (const auto& c : limits)
    EXPECT_EQ(archive.list_scans(std::nullopt, c.limit).size(), c.count) << c.limit;
  EXPECT_EQ(calls("ListObjectsV2").back()["params"]["Prefix"], "scans/");
  // The scripted contents are the same for any prefix, so what is checked here is the request: a
  // tenant narrows the prefix that S3 is asked for.
  archive.list_scans("acme");
  EXPECT_EQ(calls("ListObjectsV2").back()["params"]["Prefix"], "scans/acme/");

  aws.clear_calls();
  // The prefixes arrive with beta first, so the result has been sorted; "scans//" holds an empty
  // tenant name and is left out.
  EXPECT_EQ(archive.list_tenants(), (std::vector<std::string>{"acme", "beta"}));
  const auto pages = calls("ListObjectsV2");
  ASSERT_EQ(pages.size(), 3u);  // one prefix a page: every page is read
  EXPECT_EQ(pages[0]["params"],
            (Json{{"Bucket", "acme-archive"}, {"Delimiter", "/"}, {"Prefix", "scans/"}}));
  EXPECT_TRUE(pages[2]["params"].contains("ContinuationToken"));
}

TEST_F(ArchiveAgainstFakeAws, ADeniedListingIsRaisedNotTakenForAnEmptyArchive) {
  S3ScanStore archive(session, "denied-archive");
  base::LogCapture log;
  EXPECT_THROW(archive.list_scans("acme"), AwsError);
  // load_latest finds its scan through a listing, so a refusal must surface here: returning null
  // would claim that the tenant has no scans.
  EXPECT_THROW(archive.load_latest("acme"), AwsError);
  EXPECT_THROW(archive.list_tenants(), AwsError);
  // One warning for each of the three failed calls, so an error is not logged a second time on its
  // way up.
  EXPECT_EQ(log.at(base::Level::warning).size(), 3u);
  EXPECT_TRUE(log.contains(base::Level::warning, "Failed to list scans from S3: "));
  EXPECT_TRUE(log.contains(base::Level::warning, "Failed to list tenants from S3: "));
}

TEST_F(ArchiveAgainstFakeAws, RefusesWhatLeavesTheTenantBeforeAnyRequest) {
  S3ScanStore archive(session, "acme-archive");
  // Clears the location request, so that the empty record checked after the loop proves that each
  // case was refused before anything was sent.
  aws.clear_calls();
  const std::string scan = "scans/acme/20250314T093005Z.json";
  Json infinite = kEnvelope;
  // Placed deep in the map, so that the error has to spell out the full path, list index included.
  infinite["findings"][0]["evidence"]["cpu"] = std::numeric_limits<double>::infinity();
  // `error` is a part of the expected message, not all of it.
  const struct {
    const char* name;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {"save: tenant", [&] { archive.save(kEnvelope, "../acme", "20250314T093005Z"); },
       "Invalid tenant_id '../acme'"},
      {"load_latest: tenant", [&] { archive.load_latest(""); }, "Invalid tenant_id ''"},
      {"list_scans: tenant", [&] { archive.list_scans("a/b"); }, "Invalid tenant_id 'a/b'"},
      {"save: timestamp with a slash",
       [&] { archive.save(kEnvelope, "acme", "20250314T093005Z/x"); }, "Invalid timestamp"},
      {"save: far future", [&] { archive.save(kEnvelope, "acme", "99999999T999999Z"); },
       "Invalid timestamp"},
      {"save: not compact", [&] { archive.save(kEnvelope, "acme", "2025-03-14T09:30:05"); },
       "Invalid timestamp"},
      {"save: infinity", [&] { archive.save(infinite, "acme", "20250314T093005Z"); },
       "envelope.findings[0].evidence.cpu"},
      {"save: not a map", [&] { archive.save(Json::array(), "acme"); }, "must be a map"},
      {"save: an envelope's infinity",
       [&] { archive.save(scan_envelope(std::numeric_limits<double>::infinity())); },
       "Cannot archive envelope.findings[0].evidence.cpu: not a finite number"},
      {"load: another tenant", [&] { archive.load(scan, "beta"); }, "Not a scan of tenant 'beta'"},
      {"load: outside the prefix", [&] { archive.load("other/acme/x.json", "acme"); },
       "Not a scan of tenant"},
      {"load: a segment too many",
       [&] { archive.load("scans/acme/x/20250314T093005Z.json", "acme"); }, "Not a scan of tenant"},
      {"link: the pointer",
       [&] { archive.get_presigned_url("scans/acme/latest.json", 60, "acme"); },
       "Not a scan of tenant"},
      {"delete: another tenant", [&] { archive.delete_scan(scan, "beta"); }, "Not a scan"},
      {"dashboard: another tenant", [&] { archive.get_dashboard_url(scan, 60, "beta"); },
       "Not a scan"},
      {"link: no lifetime", [&] { archive.get_presigned_url(scan, 0, "acme"); },
       "expires_in must be 1 to 604800 seconds, not 0"},
      {"link: past a week", [&] { archive.get_presigned_url(scan, 604801, "acme"); }, "not 604801"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  // This covers the calls that would otherwise read, write or delete, as well as the link calls.
  EXPECT_EQ(aws.calls(), Json::array());
  // The shortest and longest lifetimes allowed, next to the refused 0 and 604801 above.
  EXPECT_NO_THROW(archive.get_presigned_url(scan, 1, "acme"));
  EXPECT_NO_THROW(archive.get_presigned_url(scan, 604800, "acme"));
  EXPECT_THROW(S3ScanStore(session, "Not_A_Bucket"), ValueError);
}

TEST_F(ArchiveAgainstFakeAws, DashboardLinksCarryTheEncodedPresignedLink) {
  S3ScanStore archive(session, "acme-archive");
  const std::string scan = "scans/acme/20250314T093005Z.json";
  // Unset gives the local default, all trailing slashes are removed, and a variable set to empty
  // counts as set: the link then starts directly with "/?source=".
  const struct {
    std::optional<std::string> variable;
    std::string base;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:6420"},
      {"https://dash.example.com/app///", "https://dash.example.com/app"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The variable changes after the archive was constructed, so get_dashboard_url has to read it
    // at the time of the call.
    ScopedEnv env("TALLYMERE_DASHBOARD_URL", c.variable);
    const std::string link = archive.get_dashboard_url(scan, 900, "acme");
    const std::string head = c.base + "/?source=";
    ASSERT_EQ(link.rfind(head, 0), 0u) << link;
    const std::string query = link.substr(head.size());
    // A raw delimiter here would split the pre-signed link into the dashboard's own query, and the
    // parameters after its first "&" would be lost from `source`.
    EXPECT_EQ(query.find_first_of("/:?&="), std::string::npos) << query;
    // The link is encoded exactly once: "=" becomes %3D and "/" becomes %2F. A second pass would
    // turn them into %253D and %252F.
    EXPECT_NE(query.find("X-Amz-Expires%3D900"), std::string::npos) << query;
    EXPECT_NE(query.find("scans%2Facme%2F20250314T093005Z.json"), std::string::npos) << query;
  }
}

// Against s3rver, an S3 server nobody on this team wrote, reached through
// AWS_ENDPOINT_URL_S3 as a user would point the archive at an S3-compatible store.
class ArchiveAgainstS3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    // Port 0 lets the system pick a free port; the pattern's group captures the port number from
    // the line the server prints once it listens.
    s3rver_ = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{
            "/usr/bin/node", TALLYMERE_SOURCE_DIR "/tests/peers/node_modules/s3rver/bin/s3rver.js",
            "-d", data_, "-a", "127.0.0.1", "-p", "0", "--silent"},
        R"(S3rver listening on [^:]+:(\d+))");
    // Set before the session and its client are made, so that the bucket below is created on
    // s3rver and not looked for at AWS. It stays set for the whole test, since archives
    // constructed later resolve their endpoint from it too.
    endpoint_ = std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL_S3", s3rver_->endpoint());
    raw_ = providers::aws::wire::make_session_from_credentials("S3RVER", "S3RVER", "", "us-east-1");
    raw_->create_client("s3", "us-east-1")
        ->call("create_bucket", {{"Bucket", "tallymere-archive"}});
  }
  void TearDown() override {
    // Undone in reverse: the variable is restored first, and the server object is gone before the
    // folder it keeps its data in is removed.
    endpoint_.reset();
    s3rver_.reset();
    fs::remove_all(data_);
  }

  std::string data_ = ::testing::TempDir() + "s3rver-archive-" + std::to_string(::getpid());
  std::unique_ptr<testing::ServerProcess> s3rver_;
  std::unique_ptr<ScopedEnv> endpoint_;
  std::shared_ptr<providers::aws::wire::WireSession> raw_;
};

TEST_F(ArchiveAgainstS3rver, KeepsListsLinksAndDeletesScansOfTwoTenants) {
  S3ScanStore archive(*raw_, "tallymere-archive");
  // The number goes into finding_count and serves as a mark that tells which save a loaded map
  // came from.
  const auto envelope = [](const std::string& tenant, int n) {
    Json e = kEnvelope;
    e["tenant_id"] = tenant;
    e["finding_count"] = n;
    return e;
  };
  archive.save(envelope("acme", 1), "acme", "20250101T000000Z");
  archive.save(envelope("acme", 2), "acme", "20250201T000000Z");
  archive.save(envelope("beta", 3), "beta", "20250115T000000Z");
  archive.save(envelope("beta", 4), "beta", "20241231T000000Z");  // older: pointer stays

  std::vector<std::string> labels;
  for (const auto& record : archive.list_scans()) labels.push_back(record.label());
  // The order runs across tenants by timestamp, not tenant by tenant.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"acme / 20250201T000000Z", "beta / 20250115T000000Z",
                                      "acme / 20250101T000000Z", "beta / 20241231T000000Z"}));
  EXPECT_EQ(archive.list_tenants(), (std::vector<std::string>{"acme", "beta"}));
  EXPECT_EQ(archive.load_latest("acme"), envelope("acme", 2));
  // Still 3: the save of 4 is stamped 20241231T000000Z, older than the pointer's 20250115T000000Z,
  // so it added a scan file without moving the pointer.
  EXPECT_EQ(archive.load("scans/beta/latest.json", "beta"), envelope("beta", 3));
  // A tenant without scans gives null, not an error.
  EXPECT_EQ(archive.load_latest("nobody"), nullptr);

  // The pre-signed link needs no credentials.
  const std::string key = "scans/acme/20250201T000000Z.json";
  const std::string url = archive.get_presigned_url(key, 300, "acme");
  ASSERT_EQ(url.rfind(s3rver_->endpoint(), 0), 0u) << url;
  httplib::Client http("127.0.0.1", s3rver_->port());
  // The client is already bound to host and port, so the endpoint is cut off and the path with its
  // signed query is sent unchanged.
  auto fetched = http.Get(url.substr(s3rver_->endpoint().size()));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(Json::parse(fetched->body), envelope("acme", 2));

  // Deleting the scan the pointer mirrors moves the pointer to the newest one left, and
  // deleting the last takes the pointer with it.
  archive.delete_scan(key, "acme");
  EXPECT_EQ(archive.load("scans/acme/latest.json", "acme"), envelope("acme", 1));
  // Read through the raw client because load returns just the body. The moved pointer must carry
  // the remaining scan's own timestamp: a later save compares against it, and a stamp of the
  // deletion time would hold back scans that are really newer.
  const Json head = raw_->create_client("s3", "us-east-1")
                        ->call("head_object", {{"Bucket", "tallymere-archive"},
                                               {"Key", "scans/acme/latest.json"}});
  EXPECT_EQ(head["Metadata"]["tallymere-scan-timestamp"], "20250101T000000Z");
  EXPECT_EQ(head["CacheControl"], "no-cache, must-revalidate");
  try {
    archive.load(key, "acme");
    ADD_FAILURE() << "no error";
  } catch (const AwsError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
  archive.delete_scan("scans/beta/20241231T000000Z.json", "beta");  // not the pointer's scan
  EXPECT_EQ(archive.load("scans/beta/latest.json", "beta"), envelope("beta", 3));
  archive.delete_scan("scans/acme/20250101T000000Z.json", "acme");
  EXPECT_EQ(archive.load_latest("acme"), nullptr);
  // The pointer object itself is gone, so loading it by key is an error, while load_latest above
  // finds no scans and returns null.
  EXPECT_THROW(archive.load("scans/acme/latest.json", "acme"), AwsError);
  EXPECT_EQ(archive.list_tenants(), (std::vector<std::string>{"beta"}));
}

// Objects under a tenant's prefix that are no scan files: a hand-made note, a folder of old
// copies, a key whose name is no timestamp. None is a scan, whatever it sorts as.
TEST_F(ArchiveAgainstS3rver, OnlyTimestampedScanFilesAreScans) {
  S3ScanStore archive(*raw_, "tallymere-archive");
  auto s3 = raw_->create_client("s3", "us-east-1");
  // Writes straight to the bucket, past the archive's checks, with a timestamp entry only when
  // `stamp` is given.
  const auto put = [&](const std::string& key, const std::string& body, const char* stamp) {
    Json params = {{"Bucket", "tallymere-archive"}, {"Key", key}, {"Body", body}};
    if (stamp) params["Metadata"] = {{"tallymere-scan-timestamp", stamp}};
    s3->call("put_object", params);
  };
  const auto pointer_stamp = [&] {
    return s3->call("head_object",
                    {{"Bucket", "tallymere-archive"},
                     {"Key", "scans/t1/latest.json"}})["Metadata"]["tallymere-scan-timestamp"];
  };
  const auto envelope = [](int n) {
    Json e = kEnvelope;
    e["finding_count"] = n;
    return e;
  };
  archive.save(envelope(1), "t1", "20250101T000000Z");
  archive.save(envelope(2), "t1", "20250201T000000Z");
  // Each key breaks a different rule: no timestamp, a folder too many, text after ".json", a day
  // 99, a tenant name with a space. As plain text they sort after the newest real scan, and their
  // body is not JSON, so load_latest would fail if it picked one of them.
  for (const char* key : {"scans/t1/zzzz-not-a-scan.json", "scans/t1/old/x.json",
                          "scans/t1/20250301T000000Z.json.bak", "scans/t1/20250399T000000Z.json",
                          "scans/Bad Tenant/20250401T000000Z.json"})
    put(key, "not a scan", nullptr);

  std::vector<std::string> keys;
  for (const auto& record : archive.list_scans()) keys.push_back(record.s3_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"scans/t1/20250201T000000Z.json",
                                            "scans/t1/20250101T000000Z.json"}));
  EXPECT_EQ(archive.load_latest("t1"), envelope(2));
  // The folder "Bad Tenant" is a prefix in the bucket, but not a valid tenant identifier.
  EXPECT_EQ(archive.list_tenants(), (std::vector<std::string>{"t1"}));

  // Deleting the scan the pointer mirrors moves it to the newest scan left.
  archive.delete_scan("scans/t1/20250201T000000Z.json", "t1");
  // The search for the newest scan left must skip the stray objects too; otherwise one of them
  // would be copied into the pointer.
  EXPECT_EQ(archive.load("scans/t1/latest.json", "t1"), envelope(1));
  EXPECT_EQ(pointer_stamp(), "20250101T000000Z");

  // A pointer whose stored timestamp is no timestamp does not hold the pointer back.
  put("scans/t1/latest.json", "{}", "zzzz");
  // Compared as plain text, "zzzz" is greater than a timestamp made of digits and would block the
  // pointer for good, so the stored stamp has to be checked for its form before it is compared.
  archive.save(envelope(3), "t1", "20250115T000000Z");
  EXPECT_EQ(archive.load("scans/t1/latest.json", "t1"), envelope(3));
  EXPECT_EQ(pointer_stamp(), "20250115T000000Z");
}

}  // namespace
}  // namespace tallymere::store
