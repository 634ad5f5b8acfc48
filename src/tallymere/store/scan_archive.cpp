/*
 * Keeps scan envelopes in an S3 bucket as JSON objects, one per tenant and UTC second, with a
 * latest.json per tenant that is a full copy of a scan. Saving checks tenant and timestamp, turns
 * the envelope into text, writes the dated object and then updates the copy unless a newer scan is
 * already there. Reading, linking and deleting by key first pass validate_scan_key, which ties the
 * key to the tenant. Listings trust the timestamp in the key for order, and load_latest builds on
 * them instead of on the copy. Deleting a scan moves or removes the copy when it still shows that
 * scan.
 */
#include "tallymere/store/scan_archive.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/text.h"
#include "tallymere/core/schemas.h"
#include "tallymere/providers/aws/wire/endpoints.h"
#include "tallymere/providers/aws/wire/http.h"

namespace tallymere::store {
namespace {

namespace aws = providers::aws;
const base::Logger logger("tallymere.store.scan_archive");

const std::string kRoot = std::string(SCANS_PREFIX) + "/";
const std::string kLatest = "latest";

// The closing slash matters: without it the prefix of tenant acme would also match the keys of a
// tenant named acme-2.
std::string tenant_prefix(const std::string& tenant_id) { return kRoot + tenant_id + "/"; }

// Scan files are two-space indented, ASCII-only JSON; NaN and Infinity are refused where they
// sit.
base::JsonStyle archive_style() {
  base::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  style.allow_nan = false;
  return style;
}

// Takes the result of a search for a bad number: a path means one was found, nullopt means there
// is none and nothing happens.
void refuse_non_finite(const std::optional<std::string>& path) {
  if (path) throw ValueError("Cannot archive " + *path + ": not a finite number");
}

// The timestamp a scan of the tenant is saved under: the one given, which must be compact, or
// now.
std::string scan_stamp(const std::string& tenant_id, const std::optional<std::string>& timestamp) {
  validate_tenant_id(tenant_id);
  if (timestamp && !is_compact_timestamp(*timestamp))
    throw ValueError("Invalid timestamp '" + *timestamp +
                     "': expected a UTC time of the form YYYYMMDDTHHMMSSZ");
  return timestamp.value_or(base::now_utc().compact_utc());
}

std::string archive_body(const Json& envelope_dict) {
  if (!envelope_dict.is_object())
    throw TypeError(std::string("envelope_dict must be a map, not ") + envelope_dict.type_name());
  // Runs before the dump so that the error names the place, such as a path beginning with
  // envelope; the style would refuse the number too.
  refuse_non_finite(base::non_finite_path(envelope_dict, "envelope"));
  return base::dump_json(envelope_dict, archive_style());
}

std::string archive_body(const output::ScanEnvelope& envelope) {
  refuse_non_finite(envelope.non_finite_path());
  base::StringSink body;
  envelope.write_json(archive_style(), body);
  return body.take();
}

// The timestamp a HeadObject answer carries in its metadata when it is a compact one;
// empty otherwise, so a pointer stamped with anything else never holds a newer scan back.
std::string metadata_timestamp(const Json& head) {
  // The pointer and the dated objects both get this metadata from put_scan_object, so one
  // HeadObject request tells which scan latest.json holds without fetching it.
  const Json* stamp = aws::at_path(head, std::string("Metadata.") + kTimestampMetadata);
  if (!stamp || !stamp->is_string()) return "";
  std::string text = stamp->get<std::string>();
  return is_compact_timestamp(text) ? text : "";
}

// A listed object as a scan record; nullopt for every key that is no scan file of a tenant
// ("scans/<tenant>/<YYYYMMDDTHHMMSSZ>.json"): the pointer, notes, copies in folders below.
std::optional<ScanRecord> record_of(const Json& entry) {
  const std::string key = entry.at("Key").get<std::string>();
  if (!key.starts_with(kRoot) || !key.ends_with(".json")) return std::nullopt;
  // The 5 is the length of ".json". The root ends in a slash and the suffix has none, so the two
  // cannot overlap and the length cannot go below zero. "scans/acme/20250314T093005Z.json" gives
  // "acme" and "20250314T093005Z"; a key in a deeper folder gives three parts and is dropped.
  const auto parts = base::split(key.substr(kRoot.size(), key.size() - kRoot.size() - 5), '/');
  if (parts.size() != 2 || !core::is_tenant_id(parts[0]) || !is_compact_timestamp(parts[1]))
    return std::nullopt;
  // Size 0 and no modification time stand when the listing leaves those fields out.
  ScanRecord record{parts[0], parts[1], key, 0, std::nullopt};
  if (auto size = entry.find("Size"); size != entry.end() && size->is_number())
    record.size_bytes = size->get<long long>();
  if (auto modified = entry.find("LastModified"); modified != entry.end() && modified->is_string())
    record.last_modified = base::DateTime::parse_iso(modified->get<std::string>());
  return record;
}

// A HEAD answer has no body and so no error document, which makes the status the dependable sign;
// the codes cover errors that carry a name.
bool is_not_found(const AwsError& error) {
  return error.http_status() == 404 || error.code() == "NoSuchKey" || error.code() == "NotFound";
}

}  // namespace

// Throws through require_tenant_id, and returns its argument so that a check can sit inside an
// expression, as in tenant_prefix(validate_tenant_id(id)).
std::string validate_tenant_id(const std::string& tenant_id) {
  core::require_tenant_id(tenant_id);
  return tenant_id;
}

// Returns the timestamp part of the key, or "latest" where the caller allows the pointer. Since
// that part must be exactly a timestamp or that word, a key with further folders or another
// tenant's prefix ends in the ValueError.
std::string validate_scan_key(const std::string& s3_key, const std::string& tenant_id,
                              bool allow_latest) {
  const std::string prefix = tenant_prefix(validate_tenant_id(tenant_id));
  if (s3_key.starts_with(prefix) && s3_key.ends_with(".json")) {
    const std::string stamp = s3_key.substr(prefix.size(), s3_key.size() - prefix.size() - 5);
    if (is_compact_timestamp(stamp) || (allow_latest && stamp == kLatest)) return stamp;
  }
  throw ValueError("Not a scan of tenant '" + tenant_id + "': '" + s3_key + "' (expected " +
                   prefix + "YYYYMMDDTHHMMSSZ.json" + (allow_latest ? " or latest.json)" : ")"));
}

// Checks the form first and the calendar second: 20250314T093005Z becomes 2025-03-14T09:30:05 and
// must parse, so a month 13 fails although all its characters are digits. The fixed width is what
// lets the rest of the code compare timestamps as text and get time order.
bool is_compact_timestamp(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (text[i] < '0' || text[i] > '9') return false;
  const std::string iso = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) +
                          "-" + std::string(text.substr(6, 2)) + "T" +
                          std::string(text.substr(9, 2)) + ":" + std::string(text.substr(11, 2)) +
                          ":" + std::string(text.substr(13, 2));
  return base::DateTime::try_parse_iso(iso).has_value();
}

S3ScanStore::S3ScanStore(const aws::SafeSession& session, std::string bucket)
    : S3ScanStore(session._session(), std::move(bucket)) {}

S3ScanStore::S3ScanStore(aws::RawSession& session, std::string bucket)
    : bucket_(std::move(bucket)) {
  if (!is_bucket_name(bucket_))
    throw ValueError("Not a bucket name: '" + bucket_ +
                     "' (3 to 63 of a-z, 0-9, '.' and '-', starting and ending with a letter "
                     "or digit)");
  std::string region;
  // This first client serves to find where the bucket is. The client that is kept is then created
  // for that region, which a version 4 signature has to name.
  auto locator = session.create_client("s3", std::nullopt);
  try {
    const Json answer = locator->call("get_bucket_location", {{"Bucket", bucket_}});
    region = aws::wire::normalize_bucket_region(answer.value("LocationConstraint", Json()));
  } catch (const std::exception&) {
    // Without the bucket's location, the session's region is the best guess.
    region = session.region_name().value_or("");
    if (region.empty()) region = "us-east-1";
  }
  aws::ClientConfig config;
  // S3 takes requests for objects encrypted with KMS keys, as put_scan_object writes them, only
  // with Signature Version 4. This matters most for presigned links.
  config.signature_version = "s3v4";
  config.s3_us_east_1_regional = true;
  client_ = session.create_client("s3", region, config);
}

const std::string& S3ScanStore::region() const { return client_->region_name(); }

std::string S3ScanStore::save(const Json& envelope_dict, const std::string& tenant_id,
                              const std::optional<std::string>& timestamp) {
  // Tenant and timestamp are checked before the envelope is turned into text, and both before any
  // request, so refused input leaves the bucket untouched.
  const std::string stamp = scan_stamp(tenant_id, timestamp);
  return put_scan(tenant_id, stamp, archive_body(envelope_dict));
}

std::string S3ScanStore::save(const output::ScanEnvelope& envelope,
                              const std::optional<std::string>& timestamp) {
  const std::string stamp = scan_stamp(envelope.tenant_id, timestamp);
  return put_scan(envelope.tenant_id, stamp, archive_body(envelope));
}

std::string S3ScanStore::put_scan(const std::string& tenant_id, const std::string& stamp,
                                  const std::string& body) {
  const std::string key = tenant_prefix(tenant_id) + stamp + ".json";
  // The dated object goes first: if this write fails, latest.json still shows the previous scan.
  // If the pointer write fails instead, save throws although the dated scan is stored and can be
  // listed. Saving again under the same timestamp replaces the same key.
  put_scan_object(key, body, stamp, false);
  const std::string pointer = tenant_prefix(tenant_id) + "latest.json";
  if (_existing_latest_is_newer(pointer, stamp))
    logger.info("Skipping latest.json overwrite — newer scan already published for tenant %s",
                tenant_id);
  else
    put_scan_object(pointer, body, stamp, true);
  logger.info("Saved scan to s3://%s/%s", bucket_, key);
  return key;
}

void S3ScanStore::put_scan_object(const std::string& key, const std::string& body,
                                  const std::string& timestamp, bool pointer) {
  Json params = {{"Bucket", bucket_},
                 {"Key", key},
                 {"Body", body},
                 {"ContentType", "application/json"},
                 {"ServerSideEncryption", "aws:kms"},
                 {"Metadata", {{kTimestampMetadata, timestamp}}}};
  // latest.json is overwritten in place, so caches must ask again before serving it; dated objects
  // get no such header.
  if (pointer) params["CacheControl"] = "no-cache, must-revalidate";
  client_->call("put_object", params);
}

bool S3ScanStore::_existing_latest_is_newer(const std::string& latest_key,
                                            const std::string& new_timestamp) {
  Json head;
  try {
    head = client_->call("head_object", {{"Bucket", bucket_}, {"Key", latest_key}});
  } catch (const std::exception&) {
    // Every failure counts as not newer, be it a missing pointer, denied access or a network
    // error.
    return false;  // no pointer, or none we may read: write it
  }
  const std::string stored = metadata_timestamp(head);
  // Compared as text, which is time order for this format: a stored 20250314T093005Z holds back a
  // new 20250101T000000Z. An equal timestamp does not, so saving a scan again refreshes the
  // pointer too.
  return !stored.empty() && stored > new_timestamp;
}

Json S3ScanStore::load(const std::string& s3_key, const std::string& tenant_id) {
  validate_scan_key(s3_key, tenant_id, true);
  const Json object = client_->call("get_object", {{"Bucket", bucket_}, {"Key", s3_key}});
  const Json* body = aws::at_path(object, "Body");
  Json document;
  try {
    document = base::parse_json(body && body->is_string() ? body->get<std::string>() : "");
  } catch (const ValueError& e) {
    throw ValueError("The scan file " + s3_key + " is not JSON: " + e.what());
  }
  // A file holding JSON null passes and is returned as null; a list, text or number is refused.
  if (!document.is_null() && !document.is_object()) {
    const std::string kind = document.type_name();
    // Picks the article for the error text by the first letter: "an array", but "a string".
    const char* article =
        std::string_view("aeiou").find(kind.front()) == std::string_view::npos ? "a " : "an ";
    throw TypeError("The scan file " + s3_key + " holds " + article + kind + ", not a map");
  }
  return document;
}

Json S3ScanStore::load_latest(const std::string& tenant_id) {
  validate_tenant_id(tenant_id);
  // Goes by the listing and not by latest.json, so a missing or lagging pointer does not matter.
  // Without any scan the result is JSON null.
  const auto newest = list_scans(tenant_id, 1);
  if (newest.empty()) return nullptr;
  return load(newest.front().s3_key, tenant_id);
}

std::vector<ScanRecord> S3ScanStore::list_scans(const std::optional<std::string>& tenant_id,
                                                long long limit) {
  // A missing or empty tenant lists the scans of all tenants; a given one must be valid.
  const std::string prefix =
      tenant_id && !tenant_id->empty() ? tenant_prefix(validate_tenant_id(*tenant_id)) : kRoot;
  std::vector<ScanRecord> records;
  try {
    auto pages = client_->get_paginator("list_objects_v2")
                     .paginate({{"Bucket", bucket_}, {"Prefix", prefix}});
    for (const Json& page : pages) {
      const Json* contents = aws::at_path(page, "Contents");
      // A page without matching objects has no Contents at all.
      if (!contents) continue;
      for (const Json& entry : *contents)
        if (auto record = record_of(entry)) records.push_back(std::move(*record));
    }
  } catch (const std::exception& e) {
    logger.warning("Failed to list scans from S3: %s", e.what());
    throw;
  }
  // S3 lists keys in ascending order, so the newest scan can sit on the last page. All pages are
  // therefore read before sorting and cutting, even for a limit of 1. The stable sort keeps
  // listing order between tenants with equal timestamps.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
  const long long count = static_cast<long long>(records.size());
  // A negative limit drops that many of the oldest: with 5 records, -2 keeps 3, and -9 gives -4,
  // which is clamped to 0. The upper bound keeps resize from adding blank records.
  records.resize(
      static_cast<std::size_t>(std::clamp(limit < 0 ? count + limit : limit, 0LL, count)));
  return records;
}

std::vector<std::string> S3ScanStore::list_tenants() {
  std::set<std::string> tenants;
  try {
    // The delimiter makes S3 fold all keys below a tenant into one common prefix, so the scans
    // themselves are not listed.
    auto pages = client_->get_paginator("list_objects_v2")
                     .paginate({{"Bucket", bucket_}, {"Prefix", kRoot}, {"Delimiter", "/"}});
    for (const Json& page : pages) {
      const Json* prefixes = aws::at_path(page, "CommonPrefixes");
      if (!prefixes) continue;
      for (const Json& entry : *prefixes) {
        // "scans/acme/" becomes "acme". Names that are not tenant identifiers are skipped, and the
        // set returns the rest sorted and without repeats.
        std::string tenant = entry.at("Prefix").get<std::string>();
        if (tenant.starts_with(kRoot)) tenant.erase(0, kRoot.size());
        while (!tenant.empty() && tenant.back() == '/') tenant.pop_back();
        if (core::is_tenant_id(tenant)) tenants.insert(tenant);
      }
    }
  } catch (const std::exception& e) {
    logger.warning("Failed to list tenants from S3: %s", e.what());
    throw;
  }
  return {tenants.begin(), tenants.end()};
}

std::string S3ScanStore::get_presigned_url(const std::string& s3_key, int expires_in,
                                           const std::string& tenant_id) {
  // latest.json is refused here, so a link names one fixed scan instead of whatever the pointer
  // holds when it is opened.
  validate_scan_key(s3_key, tenant_id, false);
  if (expires_in < 1 || expires_in > kMaxLinkSeconds)
    throw ValueError("expires_in must be 1 to " + std::to_string(kMaxLinkSeconds) +
                     " seconds, not " + std::to_string(expires_in));
  return client_->generate_presigned_url("get_object", {{"Bucket", bucket_}, {"Key", s3_key}},
                                         expires_in);
}

std::string S3ScanStore::get_dashboard_url(const std::string& s3_key, int expires_in,
                                           const std::string& tenant_id) {
  const char* configured = std::getenv("TALLYMERE_DASHBOARD_URL");
  std::string base = configured ? configured : DEFAULT_DASHBOARD_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The presigned link has its own '&' and '=' signs; encoding keeps it whole as the value of
  // source. Trailing slashes were cut from the base so that the path does not begin with two.
  return base +
         "/?source=" + aws::wire::uri_encode(get_presigned_url(s3_key, expires_in, tenant_id));
}

void S3ScanStore::delete_scan(const std::string& s3_key, const std::string& tenant_id) {
  // The timestamp is kept for repoint_latest, which runs after the deletion because its listing
  // must no longer find this scan. S3 also reports success for a key that is already gone, so
  // calling this again after a failed repoint picks up where it stopped.
  const std::string stamp = validate_scan_key(s3_key, tenant_id, false);
  client_->call("delete_object", {{"Bucket", bucket_}, {"Key", s3_key}});
  logger.info("Deleted scan s3://%s/%s", bucket_, s3_key);
  repoint_latest(tenant_id, stamp);
}

// A pointer left on a deleted scan would keep its data readable: it follows the newest scan
// that remains, or goes with the last one.
void S3ScanStore::repoint_latest(const std::string& tenant_id,
                                 const std::string& deleted_timestamp) {
  const std::string pointer = tenant_prefix(tenant_id) + "latest.json";
  Json head;
  try {
    head = client_->call("head_object", {{"Bucket", bucket_}, {"Key", pointer}});
  } catch (const AwsError& e) {
    // Without a pointer there is nothing to move. Other errors go to the caller, unlike in
    // _existing_latest_is_newer, since swallowing one could leave the deleted scan readable in
    // latest.json.
    if (is_not_found(e)) return;
    throw;
  }
  // A pointer to another scan stays as it is. So does one without a valid timestamp, which reads
  // as empty and cannot equal that of a validated key.
  if (metadata_timestamp(head) != deleted_timestamp) return;
  const auto newest = list_scans(tenant_id, 1);
  if (newest.empty()) {
    client_->call("delete_object", {{"Bucket", bucket_}, {"Key", pointer}});
    return;
  }
  // The pointer is a copy and not a reference, so the remaining scan's text is fetched and written
  // again under its own timestamp, which later comparisons read.
  const Json object =
      client_->call("get_object", {{"Bucket", bucket_}, {"Key", newest.front().s3_key}});
  put_scan_object(pointer, object.at("Body").get<std::string>(), newest.front().timestamp, true);
}

}  // namespace tallymere::store

TALLYMERE_MODULE_INIT {}
