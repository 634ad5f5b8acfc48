// ComputeOptimizerClient: turns AWS Compute Optimizer's rightsizing recommendations for EC2
// instances, EBS volumes and Lambda functions into OVERPROVISIONED findings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/base/step_failure.h"
#include "tallymere/core/schemas.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::ingestion {

struct OptimizerKind;

// One recommendation as a finding (source "compute-optimizer", pricing basis "actual"), or
// nullptr when it names no resource or its classification gives no finding: EC2 instances
// only when over-provisioned, volumes and functions when "NotOptimized". Throws for a
// recommendation that cannot be read (an option that is not a map, a performance risk that
// is not a number, a saving that is not one).
core::FindingPtr _map_ec2_recommendation(const Json& rec, const std::string& tenant_id);
core::FindingPtr _map_ebs_recommendation(const Json& rec, const std::string& tenant_id);
core::FindingPtr _map_lambda_recommendation(const Json& rec, const std::string& tenant_id);

class ComputeOptimizerClient {
 public:
  explicit ComputeOptimizerClient(providers::aws::SafeSession session)
      : session_(std::move(session)) {}

  // The findings of every region in turn (null: "us-east-1" only; empty: none), within a
  // region EC2, then EBS, then Lambda, in page order. Never fails because of AWS: a client
  // that cannot be made costs its region, a failing page the rest of its kind in that
  // region; each is logged once at warning level and recorded in failure().
  core::FindingList ingest(const std::string& tenant_id = "default",
                           const std::optional<std::vector<std::string>>& regions = std::nullopt);

  // Every page of one kind in one region through `client`; a failure ends the kind there
  // and keeps what was read before it.
  core::FindingList _ingest_ec2(providers::aws::AwsClient& client, const std::string& tenant_id,
                                const std::string& region);
  core::FindingList _ingest_ebs(providers::aws::AwsClient& client, const std::string& tenant_id,
                                const std::string& region);
  core::FindingList _ingest_lambda(providers::aws::AwsClient& client, const std::string& tenant_id,
                                   const std::string& region);

  // The reads of this client that failed open: the first one's warning text and, for access
  // denials, the Compute Optimizer actions that were refused.
  const std::optional<base::StepFailure>& failure() const { return failure_; }

 private:
  core::FindingList ingest_kind(providers::aws::AwsClient& client, const std::string& tenant_id,
                                const std::string& region, const OptimizerKind& kind);

  providers::aws::SafeSession session_;
  std::optional<base::StepFailure> failure_;
};

}  // namespace tallymere::ingestion
