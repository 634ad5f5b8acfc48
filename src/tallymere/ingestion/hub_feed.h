// CostOptimizationHubClient: turns the recommendations that AWS Cost Optimization Hub holds
// (rightsizing, Savings Plans, reservations, ...) into findings.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tallymere/base/json.h"
#include "tallymere/base/step_failure.h"
#include "tallymere/core/schemas.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::ingestion {

// The hub's resource kinds with their finding category and resource type, in table order.
// Both spellings of the reserved ElastiCache and Redshift kinds are listed: the API's
// ("...ReservedInstances") and the older one ("...ReservedNodes").
extern const std::vector<std::pair<std::string, core::Category>> _SOURCE_TO_CATEGORY;
extern const std::vector<std::pair<std::string, std::string>> _SOURCE_TO_RESOURCE_TYPE;

// One recommendation as a finding (source "cost-optimization-hub", pricing basis "actual"),
// or nullptr when it names no resource. The kind is "currentResourceType", else "source".
// Throws for a recommendation that cannot be read (a kind that is not text, a percentage
// that is not a number, a saving that is not one).
core::FindingPtr _map_recommendation(const Json& rec, const std::string& tenant_id);

class CostOptimizationHubClient {
 public:
  explicit CostOptimizationHubClient(providers::aws::SafeSession session)
      : session_(std::move(session)) {}

  // The recommendations, page after page of at most 100, until the last page or until
  // `max_results` findings are gathered (the last page is kept whole, so the list can hold
  // up to 99 more). Never fails because of AWS: a client that cannot be made, a denial, a
  // failing page or a recommendation that cannot be read ends the ingestion with the
  // findings gathered so far, logged once at warning level and recorded in failure().
  core::FindingList ingest(const std::string& tenant_id = "default", long long max_results = 1000);

  // The reads of this client that failed open: the first one's warning text and, for a
  // denial, the action that was refused.
  const std::optional<base::StepFailure>& failure() const { return failure_; }

 private:
  providers::aws::SafeSession session_;
  std::optional<base::StepFailure> failure_;
};

}  // namespace tallymere::ingestion
