// AWS-AMI-001: machine images of the account, at least 30 days old, from which no instance
// was launched that EC2 still lists; their backing snapshots stay billed.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::orphaned {

class OrphanedAMI final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-AMI-001"; }
  std::string resource_type() const override { return "ec2:image"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Deregister the image and delete its backing snapshots after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH when the "$Latest" version of a launch template of the region names the image
  // ("ImageId" of the map), else LOW; a failed read leaves as an AwsError.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers and state.
namespace orphaned_ami {

// The module's price loader, created on first use (tests may reset it).
extern pricing::LazySnapshot _ami_snapshot;

// The "SnapshotId" of every block-device mapping whose "Ebs" map holds one, in mapping
// order (duplicates kept).
std::vector<std::string> _get_snapshot_ids(const Json& image);

// The summed "VolumeSize" (0 when absent) of those mappings in GB, a real from 0.0.
double _get_snapshot_total_size(const Json& image);

// How many instances EC2 lists, in any state, that were launched from the image (every page
// of one filtered listing); a failed read leaves as an AwsError.
std::int64_t _instances_using_ami(providers::aws::AwsClient& ec2, const std::string& ami_id);

// The image ids that the "$Latest" version of each launch template of the client's region
// names, read on first use: one listing and one versions call per template, whatever the
// number of images asked about. A template deleted while it is read names nothing; any other
// failure leaves as an AwsError, on first use and on every later one.
class LatestTemplateImages {
 public:
  explicit LatestTemplateImages(providers::aws::AwsClient& ec2) : ec2_(ec2) {}
  bool names(const std::string& image_id);

 private:
  void read();

  providers::aws::AwsClient& ec2_;
  std::optional<std::unordered_set<std::string>> image_ids_;
  std::exception_ptr failure_;
};

}  // namespace orphaned_ami

}  // namespace tallymere::rules::orphaned
