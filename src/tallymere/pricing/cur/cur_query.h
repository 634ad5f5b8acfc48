// AthenaClient: reads actual per-resource costs, the total spend and the table's presence
// from the AWS Cost and Usage Report through Amazon Athena. Read-only: it starts queries,
// waits for them and reads their results.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/step_failure.h"
#include "tallymere/providers/aws/session.h"

namespace tallymere::pricing::cur {

// The actual monthly cost of one resource in the Cost and Usage Report.
struct ResourceCost {
  std::string resource_id;        // as line_item_resource_id holds it
  double blended_cost_monthly;    // US dollars per month
  double amortized_cost_monthly;  // Savings Plans, else reservation effective cost, else blended
  std::string usage_type;         // empty when the report leaves it empty
  std::string pricing_term;       // "OnDemand" when the report leaves it empty
  std::string region;             // empty when not asked for or empty in the report

  bool operator==(const ResourceCost&) const = default;
};

using ResourceCosts = std::unordered_map<std::string, ResourceCost>;

// What the CUR enrichment reads: AthenaClient, or any reader that answers alike.
class CurCostReader {
 public:
  virtual ~CurCostReader() = default;
  // The monthly costs of the resources that have line items over the look-back window.
  virtual ResourceCosts get_resource_costs(const std::vector<std::string>& resource_ids,
                                           int lookback_days = 30) = 0;
  // The account's monthly spend over the window, rounded to cents.
  virtual double get_total_spend(int lookback_days = 30) = 0;
};

// A query that Athena ended FAILED or CANCELLED: "Athena query STATE: REASON".
class AthenaQueryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  std::string kind() const override { return "AthenaQueryError"; }
};

class AthenaClient : public CurCostReader {
 public:
  static constexpr int _MAX_POLL_ITERATIONS = 30;
  static constexpr int _POLL_INTERVAL_SECONDS = 10;
  static constexpr double _AVG_DAYS_PER_MONTH = 30.44;
  // Athena refuses a statement longer than this (its QueryString limit).
  static constexpr std::size_t _MAX_QUERY_BYTES = 262144;

  // Makes the region's Athena client; no AWS call. The table name is written into SQL, so it
  // must be letters, digits and "_" only (ValueError naming `table` otherwise); the database
  // is only sent as the query context.
  AthenaClient(const providers::aws::SafeSession& session, std::string database, std::string table,
               std::optional<std::string> output_location = std::nullopt,
               const std::string& region = "us-east-1");

  // Costs of the given resources (duplicates allowed), asked in as few statements as fit
  // under _MAX_QUERY_BYTES. A table without product_region is asked again without it, once
  // for the object's life. Fails open: a failed query logs "CUR query failed: %s" and
  // answers an empty map. A cost cell that is not a number throws ValueError. lookback_days
  // below 1 throws ValueError before any query.
  ResourceCosts get_resource_costs(const std::vector<std::string>& resource_ids,
                                   int lookback_days = 30) override;
  // Blended spend of usage and tax line items, per month; 0.0 without data or on failure.
  double get_total_spend(int lookback_days = 30) override;
  // True when the table answers a one-row probe.
  bool validate_table();

  // The reads of this client that answered their fail-open result: the first one's warning
  // text and, for access denials, the actions that were refused.
  const std::optional<base::StepFailure>& failure() const { return failure_; }

  // Runs one statement and returns its rows (the header row dropped), each cell's text or
  // empty text for a null. Throws AthenaQueryError for a failed or cancelled query,
  // TimeoutError after _MAX_POLL_ITERATIONS polls, AwsError for the calls themselves.
  std::vector<std::vector<std::string>> _execute_query(const std::string& sql);
  // The per-resource statement for a ready-made, quoted and comma-separated identifier list.
  std::string _build_resource_cost_sql(const std::string& id_list, int lookback_days,
                                       bool include_region = true) const;
  // null until the first cost lookup, then whether the statement asks for product_region.
  std::optional<bool> _has_region() const { return has_region_; }

 private:
  std::vector<std::vector<std::string>> query_costs(const std::string& id_list, int lookback_days);
  void add_rows(const std::vector<std::vector<std::string>>& rows, int lookback_days,
                ResourceCosts& costs) const;
  void record(const std::string& message, const std::exception& error);

  std::shared_ptr<providers::aws::AwsClient> client_;
  std::string database_;
  std::string table_;
  std::optional<std::string> output_location_;
  std::optional<bool> has_region_;
  std::optional<base::StepFailure> failure_;
};

}  // namespace tallymere::pricing::cur
