// AWS-SNAP-001: EBS snapshots of the account, at least 14 days old, whose source volume no
// longer exists.
#pragma once

#include <string>
#include <vector>

#include "tallymere/core/rule_core.h"
#include "tallymere/pricing/snapshot.h"
#include "tallymere/providers/aws/wire/client.h"

namespace tallymere::rules::orphaned {

class OrphanedEBSSnapshot final : public core::BaseRule {
 public:
  std::string rule_id() const override { return "AWS-SNAP-001"; }
  std::string resource_type() const override { return "ec2:snapshot"; }
  core::Category category() const override { return core::Category::ORPHANED; }
  core::Cloud cloud() const override { return core::Cloud::AWS; }
  std::vector<std::string> required_permissions() const override;
  std::vector<core::ApiCallDescriptor> api_calls() const override;

  // Options read: exemption_checker, cost_estimator, scan_time.
  core::FindingList scan(providers::aws::SafeSession& session, const std::string& region,
                         const std::string& tenant_id,
                         const core::ScanOptions& options) const override;
  // Delete the snapshot after a typed YES.
  core::Remediation generate_remediation(const core::Finding& finding) const override;
  // HIGH when an image of the account references the snapshot ("SnapshotId" of the map),
  // else LOW; a failed lookup leaves as an AwsError.
  core::BlastRadiusLevel assess_impact_scope(providers::aws::SafeSession& session,
                                             const Json& resource,
                                             const std::string& region) const override;
};

// The module's helpers and state.
namespace orphaned_snapshot {

// The module's price loader, created on first use (tests may reset it).
extern pricing::LazySnapshot _snap_snapshot;

// Whether the volume still exists: false for an empty id (no lookup is made), for an empty
// answer and for "InvalidVolume.NotFound"; any other failure leaves as an AwsError.
bool _volume_exists(providers::aws::AwsClient& ec2, const std::string& volume_id);

// Whether an image of the account references the snapshot in a block-device mapping (one
// filtered call); a failed lookup leaves as an AwsError.
bool _ami_references_snapshot(providers::aws::AwsClient& ec2, const std::string& snapshot_id);

}  // namespace orphaned_snapshot

}  // namespace tallymere::rules::orphaned
