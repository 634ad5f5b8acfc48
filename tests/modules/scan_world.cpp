// Rules for the whole-scan tests: a regional rule that reports unattached EBS volumes (with a
// proposal) and a global rule that reports every S3 bucket, so a scan against a fixture
// world has findings to write, per region and once per account.
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/providers/aws/session.h"
#include "tallymere/rules/registry.h"

namespace {

using namespace tallymere;

// Holds what both rules share. rule_id() and resource_type() stay with the derived classes, and
// finding() reaches them through virtual calls, so a new rule gets correctly labelled findings by
// overriding those two.
class TestRuleBase : public core::BaseRule {
 public:
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession&, const Json&,
                                             const std::string&) const override {
    return core::BlastRadiusLevel::LOW;
  }

 protected:
  // Fills in a finding for one resource; the caller supplies only the region, the id and the
  // monthly waste in dollars.
  core::FindingPtr finding(const std::string& tenant_id, const core::ScanOptions& options,
                           const std::string& region, const std::string& resource_id,
                           double waste) const {
    auto f = std::make_shared<core::Finding>();
    f->tenant_id = tenant_id;
    // Options without an account id give "unknown", which then also goes into the hash below.
    f->account_id = options.account_id.value_or("unknown");
    f->region = region;
    f->resource_id = resource_id;
    f->resource_type = resource_type();
    f->rule_id = rule_id();
    f->category = category();
    f->confidence = core::Confidence::HIGH;
    f->impact_scope = core::BlastRadiusLevel::LOW;
    f->estimated_monthly_waste_usd = waste;
    // Taken from the options when they carry a scan time, so findings of the same scan can share
    // one timestamp.
    f->scanned_at = options.scan_time_or_now().isoformat();
    // Needs account_id set first. Waste and scan time are not passed in, so a volume that changes
    // size between scans keeps its hash.
    f->finding_hash = core::compute_finding_hash(tenant_id, f->account_id, region, rule_id(), resource_id);
    return f;
  }
};

class UnattachedVolumes final : public TestRuleBase {
 public:
  std::string rule_id() const override { return "TEST-VOL-001"; }
  std::string resource_type() const override { return "ec2:volume"; }
  std::vector<std::string> required_permissions() const override { return {"ec2:DescribeVolumes"}; }
  std::vector<core::ApiCallDescriptor> api_calls() const override {
    return {core::ApiCallDescriptor("ec2", "describe_volumes")};
  }
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id, const core::ScanOptions& options) const override {
    core::FindingList out;
    auto ec2 = session.client("ec2", region);
    // The braces build a list with one filter object, Name "status" and Values ["available"]. EC2
    // uses that state for volumes attached to no instance, so the selection is left to the service
    // and the loop below does not check it again.
    Json filters = {{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}};
    // Goes through every page, so volumes past the first are reported too. A page without
    // "Volumes" adds nothing, a volume without "Size" counts as 0, and one without "VolumeId"
    // throws. A size of 100 gives 100 * 0.08 = 8.00 dollars.
    for (const Json& page : ec2->get_paginator("describe_volumes").paginate(filters))
      for (const Json& volume : page.value("Volumes", Json::array()))
        out.push_back(finding(tenant_id, options, region, volume.at("VolumeId").get<std::string>(),
                              base::round_to(volume.value("Size", 0) * 0.08, 2)));
    return out;
  }
  // Uses nothing of the finding but resource_id, which scan() filled with the VolumeId.
  core::Remediation generate_remediation(const core::Finding& f) const override {
    core::Remediation r;
    r.cli_script = "#!/bin/bash\naws ec2 delete-volume --volume-id '" + f.resource_id + "'\n";
    r.risk_summary = "Deletes the volume.";
    return r;
  }
};

class EveryBucket final : public TestRuleBase {
 public:
  std::string rule_id() const override { return "TEST-BKT-001"; }
  std::string resource_type() const override { return "s3:bucket"; }
  // Sets this rule apart from the regional one. scan() is still handed a region, and that region
  // ends up in the findings and their hashes.
  bool is_global() const override { return true; }
  std::vector<std::string> required_permissions() const override { return {"s3:ListAllMyBuckets"}; }
  std::vector<core::ApiCallDescriptor> api_calls() const override {
    return {core::ApiCallDescriptor("s3", "list_buckets")};
  }
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id, const core::ScanOptions& options) const override {
    core::FindingList out;
    // A single call without a paginator; an answer lacking "Buckets" yields no findings. Each
    // bucket gets the same waste of 1.0.
    Json answer = session.client("s3", region)->call("list_buckets");
    for (const Json& bucket : answer.value("Buckets", Json::array()))
      out.push_back(finding(tenant_id, options, region, bucket.at("Name").get<std::string>(), 1.0));
    return out;
  }
  core::Remediation generate_remediation(const core::Finding&) const override { return {}; }
};

}  // namespace

// Both rules are registered when the module's entry point runs; a rule class added above stays
// unknown to the registry until it is listed here.
TALLYMERE_MODULE_INIT {
  tallymere::rules::register_rule<UnattachedVolumes>();
  tallymere::rules::register_rule<EveryBucket>();
}
