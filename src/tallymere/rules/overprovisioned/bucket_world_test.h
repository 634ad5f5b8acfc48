// A scripted account of S3 buckets for the tests of the bucket rules.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::overprovisioned::testing {

using namespace rules::testing;

// Bytes in one GiB (2^30), so that sizes can be written in GiB where the metric reports bytes.
inline constexpr double kGiB = 1073741824.0;

// One bucket and what S3 and CloudWatch answer about it.
struct Bucket {
  // The only member without a default; it is also the key by which the scripted answers of
  // different buckets are told apart.
  std::string name;
  Json location = nullptr;     // LocationConstraint; null: absent (us-east-1)
  Json tags = Json::object();  // null: no tag set
  std::optional<double> standard_bytes =
      std::nullopt;              // largest BucketSizeBytes of StandardStorage
  Json versioning = "Enabled";   // Status; null: never enabled
  Json lifecycle = nullptr;      // the lifecycle "Rules"; null: no configuration
  Json tiering = Json::array();  // IntelligentTieringConfigurationList
  // Operations (or "metric") that S3 or CloudWatch refuses for this bucket.
  std::set<std::string> denied = {};
};

// Tests describe their buckets as data and pass them to account(), which scripts the S3 and
// CloudWatch answers for each one. A default bucket is untagged, versioned, without lifecycle
// rules and without size data.
class BucketWorldTest : public RuleTest {
 protected:
  BucketWorldTest() { model_paginators("s3", {"list_buckets"}); }

  // Call it once with all buckets, before the scan: the listing is replaced as a whole, so a
  // second call would list only its own buckets.
  void account(const std::vector<Bucket>& buckets) {
    Json listed = Json::array();
    for (const Bucket& b : buckets) {
      listed.push_back({{"Name", b.name}, {"CreationDate", "2024-03-01T00:00:00+00:00"}});
      const Json bucket = {{"Bucket", b.name}};
      aws->on("s3", "get_bucket_location")
          .when(bucket)
          .returns(b.location.is_null() ? Json::object()
                                        : Json{{"LocationConstraint", b.location}});
      // A null tag set is answered with the 404 error S3 uses for it, whereas an empty object
      // gives a successful, empty TagSet. A rule has to cope with both.
      if (b.tags.is_null())
        aws->on("s3", "get_bucket_tagging")
            .when(bucket)
            .fails("NoSuchTagSet", "", "ClientError", 404);
      else
        aws->on("s3", "get_bucket_tagging").when(bucket).returns({{"TagSet", tag_list(b.tags)}});
      aws->on("s3", "get_bucket_versioning")
          .when(bucket)
          .returns(b.versioning.is_null() ? Json::object() : Json{{"Status", b.versioning}});
      // S3 reports a missing lifecycle configuration as an error too, so null and an empty rule
      // list take different paths through a rule.
      if (b.lifecycle.is_null())
        aws->on("s3", "get_bucket_lifecycle_configuration")
            .when(bucket)
            .fails("NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist",
                   "ClientError", 404);
      else
        aws->on("s3", "get_bucket_lifecycle_configuration")
            .when(bucket)
            .returns({{"Rules", b.lifecycle}});
      aws->on("s3", "list_bucket_intelligent_tiering_configurations")
          .when(bucket)
          .returns({{"IsTruncated", false}, {"IntelligentTieringConfigurationList", b.tiering}});
      // Comes after the normal answers so that a refusal replaces the one scripted above for the
      // same bucket. The name "metric" is no S3 operation and is handled below.
      for (const std::string& operation : b.denied)
        if (operation != "metric")
          aws->on("s3", operation)
              .when(bucket)
              .fails("AccessDenied", "Access Denied", "ClientError", 403);
      const Json dims = storage_dimensions(b.name);
      // The size series starts with 0.0, so a rule that takes the first datapoint instead of the
      // largest reads a full bucket as empty. Without a size the series is empty, which is no data
      // and not zero bytes.
      if (b.denied.contains("metric"))
        metric_fails("BucketSizeBytes", dims);
      else
        metric("BucketSizeBytes", dims,
               b.standard_bytes ? datapoints("Maximum", {0.0, *b.standard_bytes}) : Json::array());
    }
    aws->on("s3", "list_buckets").returns({{"Buckets", listed}, {"Owner", {{"ID", "abc"}}}});
  }

  // Both dimensions are needed to match the metric, since CloudWatch keeps a separate size series
  // for each storage type.
  static Json storage_dimensions(const std::string& bucket) {
    Json dims = dimension("BucketName", bucket);
    dims.push_back({{"Name", "StorageType"}, {"Value", "StandardStorage"}});
    return dims;
  }

  // Calls of an S3 operation about one bucket.
  std::size_t bucket_calls(const std::string& operation, const std::string& bucket) const {
    // Calls without a Bucket parameter read as an empty name and so do not count for a named
    // bucket.
    std::size_t n = 0;
    for (const auto& call : aws->calls("s3", operation))
      if (call.params.value("Bucket", "") == bucket) ++n;
    return n;
  }
};

}  // namespace tallymere::rules::overprovisioned::testing
