// S3ScanStore: scan envelopes archived as JSON files in an S3 bucket, per tenant, with a
// latest pointer beside them, and time-limited links to a scan for the dashboard.
//
// Keys: "scans/<tenant>/<YYYYMMDDTHHMMSSZ>.json" per scan and "scans/<tenant>/latest.json",
// a byte-for-byte copy of the newest scan. The archive writes through the raw session: the
// scan files are tallymere's own output, not a scanned resource.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/datetime.h"
#include "tallymere/base/json.h"
#include "tallymere/output/manifest.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/providers/aws/wire/endpoints.h"

namespace tallymere::store {

inline constexpr const char* SCANS_PREFIX = "scans";
// The dashboard's address when TALLYMERE_DASHBOARD_URL is not set: the local dashboard that
// `tallymere dashboard` serves.
inline constexpr const char* DEFAULT_DASHBOARD_URL = "http://127.0.0.1:6420";
// The metadata entry that carries a scan file's timestamp.
inline constexpr const char* kTimestampMetadata = "tallymere-scan-timestamp";
// The longest lifetime of a pre-signed link (SigV4's bound), in seconds.
inline constexpr int kMaxLinkSeconds = 604800;

// Returns the tenant identifier when it is one (1 to 128 letters, digits, ".", "_", "-",
// starting with a letter or digit); ValueError "Invalid tenant_id '...': ..." otherwise.
std::string validate_tenant_id(const std::string& tenant_id);

// The timestamp of a key of the tenant, "scans/<tenant>/<YYYYMMDDTHHMMSSZ>.json" (or
// "latest" for "scans/<tenant>/latest.json" when `allow_latest`); ValueError for any other
// key or an invalid tenant.
std::string validate_scan_key(const std::string& s3_key, const std::string& tenant_id,
                              bool allow_latest);

// True for a timestamp of the compact form YYYYMMDDTHHMMSSZ naming a real UTC date and time.
bool is_compact_timestamp(std::string_view text);

// The archive's bucket must have a name S3 accepts.
using providers::aws::wire::is_bucket_name;

// One archived scan, from the listing.
struct ScanRecord {
  std::string tenant_id;
  std::string timestamp;
  std::string s3_key;
  long long size_bytes = 0;
  std::optional<base::DateTime> last_modified;

  std::string label() const { return tenant_id + " / " + timestamp; }
  bool operator==(const ScanRecord&) const = default;
};

class S3ScanStore {
 public:
  // Finds the bucket's region (GetBucketLocation; when that fails, the session's region,
  // else us-east-1) and makes the archive client there, at the endpoint the AWS layer
  // resolves for S3 in that region. ValueError for a name that is no bucket name.
  S3ScanStore(const providers::aws::SafeSession& session, std::string bucket);
  S3ScanStore(providers::aws::RawSession& session, std::string bucket);

  const std::string& bucket() const { return bucket_; }
  // The region the archive client signs for.
  const std::string& region() const;

  // Writes the envelope map as "scans/<tenant>/<timestamp>.json" (the timestamp: now, or the
  // one given, which must be compact) and, unless the pointer holds a newer scan, as
  // latest.json too. Returns the scan file's key. NaN or Infinity in the envelope is a
  // ValueError naming where it sits; nothing is written.
  std::string save(const Json& envelope_dict, const std::string& tenant_id = "default",
                   const std::optional<std::string>& timestamp = std::nullopt);
  // The same for a scan's envelope, under its own tenant: the same file, written from the
  // envelope a finding at a time instead of from its whole map.
  std::string save(const output::ScanEnvelope& envelope,
                   const std::optional<std::string>& timestamp = std::nullopt);
  // The map stored under a key of the tenant (a scan file or latest.json); null for a
  // document that is JSON null; ValueError for one that is no JSON (an empty object
  // included) and TypeError for one that is no object, both naming the key.
  Json load(const std::string& s3_key, const std::string& tenant_id = "default");
  // The tenant's newest scan by key, or null when it has none.
  Json load_latest(const std::string& tenant_id = "default");
  // Archived scans, newest first, of one tenant or (nullopt or empty) of all; only keys of
  // the form "scans/<tenant>/<YYYYMMDDTHHMMSSZ>.json" are scans, other objects are skipped; at most
  // `limit` (a negative limit leaves out that many of the oldest). A listing error is logged
  // and raised.
  std::vector<ScanRecord> list_scans(const std::optional<std::string>& tenant_id = std::nullopt,
                                     long long limit = 50);
  // The tenants under the archive prefix (valid tenant identifiers only), sorted; a listing error
  // is logged and raised.
  std::vector<std::string> list_tenants();
  // A pre-signed GET link to a scan file of the tenant, valid 1 to 604800 seconds.
  std::string get_presigned_url(const std::string& s3_key, int expires_in = 3600,
                                const std::string& tenant_id = "default");
  // The dashboard's address (TALLYMERE_DASHBOARD_URL, else DEFAULT_DASHBOARD_URL, without
  // trailing "/") + "/?source=" + the pre-signed link, percent-encoded.
  std::string get_dashboard_url(const std::string& s3_key, int expires_in = 3600,
                                const std::string& tenant_id = "default");
  // Deletes a scan file of the tenant. When latest.json mirrors it, the pointer is rewritten
  // from the newest remaining scan, or deleted when none remains; a failure of that reaches
  // the caller.
  void delete_scan(const std::string& s3_key, const std::string& tenant_id = "default");

  // Whether the pointer names a timestamp greater than `new_timestamp`; false whenever it
  // cannot be read or its stamp is no compact timestamp.
  bool _existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp);

 private:
  // Writes the scan file `body` of the tenant under the timestamp, and the pointer unless it
  // holds a newer scan; returns the scan file's key.
  std::string put_scan(const std::string& tenant_id, const std::string& stamp,
                       const std::string& body);
  // Writes one object with the archive's content type, encryption and timestamp metadata.
  void put_scan_object(const std::string& key, const std::string& body,
                       const std::string& timestamp, bool pointer);
  void repoint_latest(const std::string& tenant_id, const std::string& deleted_timestamp);

  std::string bucket_;
  std::shared_ptr<providers::aws::AwsClient> client_;
};

}  // namespace tallymere::store
