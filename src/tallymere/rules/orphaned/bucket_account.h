// The bucket rules' tests: an account of scripted S3 buckets, each with its region, tags and
// lifecycle rules. A member holding "denied" makes that read fail with AccessDenied.
#pragma once

#include <string>
#include <vector>

#include "tallymere/rules/testing/rule_fixture.h"

namespace tallymere::rules::orphaned::testing {

using namespace tallymere::rules::testing;

struct ScriptedBucket {
  std::string name;
  double age_days = 90;
  Json listed_region = "us-east-1";  // the listing's BucketRegion; null: GetBucketLocation says
  Json location = nullptr;           // LocationConstraint of that answer; null: absent
  Json tags = Json::object();        // null: NoSuchTagSet
  Json lifecycle_rules = nullptr;    // null: NoSuchLifecycleConfiguration
};

inline bool denied(const Json& member) { return member == "denied"; }

class BucketRuleTest : public RuleTest {
 protected:
  BucketRuleTest() { model_paginators("s3", {"list_buckets"}); }

  // Lists the buckets on one page and scripts their location, tags and lifecycle reads.
  void buckets(const std::vector<ScriptedBucket>& buckets) {
    Json listed = Json::array();
    for (const ScriptedBucket& b : buckets) {
      Json entry = {{"Name", b.name}, {"CreationDate", days_before_scan(b.age_days)}};
      if (!b.listed_region.is_null()) entry["BucketRegion"] = b.listed_region;
      listed.push_back(entry);
      const Json bucket = {{"Bucket", b.name}};
      aws->on("s3", "get_bucket_location")
          .when(bucket)
          .returns(b.location.is_null() ? Json::object()
                                        : Json{{"LocationConstraint", b.location}});
      script(aws->on("s3", "get_bucket_tagging").when(bucket), b.tags, "NoSuchTagSet",
             {{"TagSet", tag_list(b.tags)}});
      script(aws->on("s3", "get_bucket_lifecycle_configuration").when(bucket), b.lifecycle_rules,
             "NoSuchLifecycleConfiguration", {{"Rules", b.lifecycle_rules}});
    }
    aws->on("s3", "list_buckets").returns({{"Buckets", listed}});
  }

  // The reads made of one bucket, by operation.
  std::vector<std::string> reads_of(const std::string& bucket) const {
    std::vector<std::string> operations;
    for (const auto& call : aws->calls())
      if (call.params.value("Bucket", "") == bucket) operations.push_back(call.operation);
    return operations;
  }

 private:
  static void script(fake::Script& script, const Json& member, const std::string& missing_code,
                     const Json& answer) {
    if (member.is_null())
      script.fails(missing_code, "The configuration does not exist", "ClientError", 404);
    else if (denied(member))
      script.fails("AccessDenied", "Access Denied", "ClientError", 403);
    else
      script.returns(answer);
  }
};

}  // namespace tallymere::rules::orphaned::testing
