/*
 * Turns cost questions into Athena SQL, runs each statement to its end and converts the text cells
 * into monthly amounts. Resource lookups split their identifiers over several statements when one
 * would be too long, and merge the answers into one map. Every statement goes through the same
 * start, poll and read sequence, which reports trouble by throwing; the public reads catch query
 * errors, log them, record them as a step failure and answer an empty, zero or false result.
 * Whether the table has a region column is learned from the first refusal and kept in the object,
 * so it affects later statements and how their rows are read.
 */
#include "tallymere/pricing/cur/cur_query.h"

#include <cmath>
#include <regex>

#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"
#include "tallymere/base/numbers.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/iam_permissions.h"

namespace tallymere::pricing::cur {
namespace {

const base::Logger logger("tallymere.pricing.cur.cur_query");
const char* const kStep = "CUR enrichment";

// The look-back is a divisor in monthly(), so 0 must be refused before any query runs.
void check_lookback(int lookback_days) {
  if (lookback_days < 1)
    throw ValueError("lookback_days must be 1 or more, got " + std::to_string(lookback_days));
}

// A cost cell: empty is 0; anything but a finite number is a ValueError naming the value.
double cost_cell(const std::string& cell, const std::string& what) {
  // A null cell arrives as empty text from _execute_query, for instance a SUM over no rows.
  if (cell.empty()) return 0.0;
  const std::optional<double> value = base::as_real(Json(cell));
  // The isfinite test keeps infinities and NaN out of the amounts.
  if (!value || !std::isfinite(*value))
    throw ValueError("Not a number in the CUR result (" + what + "): '" + cell + "'");
  return *value;
}

// A total over the look-back window as a monthly figure, in cents.
double monthly(double total, int lookback_days) {
  // The daily average is taken first, then scaled to a month: 10.00 over 7 days is 1.4286 a day
  // and 43.49 a month.
  return base::round_to(total / lookback_days * AthenaClient::_AVG_DAYS_PER_MONTH, 2);
}

// Doubling a single quote keeps it inside the SQL string: o'x becomes 'o''x'.
std::string quoted(const std::string& id) { return "'" + base::replace_all(id, "'", "''") + "'"; }

// The quoted identifiers joined by ", ", cut into lists of at most `room` bytes each; an
// identifier longer than that alone goes into a list of its own.
std::vector<std::string> identifier_lists(const std::vector<std::string>& ids, std::size_t room) {
  // Starts with one empty list, so back() is valid from the first identifier on. With room for 12
  // bytes, a1, b2 and c3 take 4 bytes each when quoted: the first two make 10 with their
  // separator, and the third would make 16, so it opens a second list.
  std::vector<std::string> lists(1);
  for (const auto& id : ids) {
    const std::string item = quoted(id);
    std::string& list = lists.back();
    if (!list.empty() && list.size() + 2 + item.size() > room) lists.emplace_back();
    // The list is fetched again with back(), because emplace_back may have moved the vector's
    // elements and left the reference above dangling.
    lists.back() += (lists.back().empty() ? "" : ", ") + item;
  }
  return lists;
}

// The actions a failed read needed: the refused Athena call, or everything the CUR queries
// need when Athena itself reports the refusal (of Glue or S3) in a failed query.
std::vector<std::string> actions_of(const std::exception& error) {
  // The cast sees the real type only because callers catch by reference. Errors that are not
  // AwsError, such as a timeout, also get the full permission list.
  if (const auto* aws = dynamic_cast<const AwsError*>(&error); aws && !aws->operation().empty())
    return {"athena:" + aws->operation()};
  return providers::aws::CUR_PERMISSIONS;
}

}  // namespace

AthenaClient::AthenaClient(const providers::aws::SafeSession& session, std::string database,
                           std::string table, std::optional<std::string> output_location,
                           const std::string& region)
    : database_(std::move(database)),
      table_(std::move(table)),
      output_location_(std::move(output_location)) {
  // The name goes into SQL between double quotes: nothing but a plain identifier may pass.
  static const std::regex plain_name("[A-Za-z0-9_]+");
  // regex_match must cover the whole name, so an empty name or one like my-table throws before the
  // client is made.
  if (!std::regex_match(table_, plain_name))
    throw ValueError("table must hold only letters, digits and '_', got '" + table_ + "'");
  client_ = session.client("athena", region);
}

std::vector<std::vector<std::string>> AthenaClient::_execute_query(const std::string& sql) {
  // Only the first 200 bytes are logged, as an identifier list can make the statement very long.
  logger.debug("Executing Athena query: %s", base::utf8_prefix(sql, 200));
  Json request{{"QueryString", sql}, {"QueryExecutionContext", {{"Database", database_}}}};
  // An empty location counts as not given, and the request then leaves the setting out.
  if (output_location_ && !output_location_->empty())
    request["ResultConfiguration"] = {{"OutputLocation", *output_location_}};
  const Json started = client_->call("start_query_execution", request);
  const Json* id_value = providers::aws::at_path(started, "QueryExecutionId");
  if (!id_value || !id_value->is_string())
    throw LookupError("StartQueryExecution answered no QueryExecutionId");
  const std::string id = id_value->get<std::string>();

  bool succeeded = false;
  // At most 30 polls with 10 seconds after each unfinished one, so about 300 seconds before giving
  // up. A missing state is read as empty text and polled again like a query still running.
  for (int poll = 0; poll < _MAX_POLL_ITERATIONS && !succeeded; ++poll) {
    const Json answer = client_->call("get_query_execution", {{"QueryExecutionId", id}});
    const Json* state_value = providers::aws::at_path(answer, "QueryExecution.Status.State");
    const std::string state =
        state_value && state_value->is_string() ? state_value->get<std::string>() : "";
    succeeded = state == "SUCCEEDED";
    if (state == "FAILED" || state == "CANCELLED") {
      const Json* reason =
          providers::aws::at_path(answer, "QueryExecution.Status.StateChangeReason");
      throw AthenaQueryError(
          "Athena query " + state + ": " +
          (reason && reason->is_string() ? reason->get<std::string>() : "Unknown"));
    }
    if (!succeeded) base::sleep_seconds(_POLL_INTERVAL_SECONDS);
  }
  // The loop ends on success or when the polls run out; the flag tells the two apart.
  if (!succeeded)
    throw TimeoutError("Athena query " + id + " did not complete within " +
                       std::to_string(_MAX_POLL_ITERATIONS * _POLL_INTERVAL_SECONDS) + "s");

  std::vector<std::vector<std::string>> rows;
  // Kept outside the page loop because the header is only the first row of the first page;
  // resetting it for each page would lose a data row from every later one.
  bool header_dropped = false;
  for (const Json& page :
       client_->get_paginator("get_query_results").paginate({{"QueryExecutionId", id}})) {
    const Json* listed = providers::aws::at_path(page, "ResultSet.Rows");
    if (!listed || !listed->is_array()) continue;
    for (const Json& row : *listed) {
      if (!header_dropped) {
        header_dropped = true;
        continue;
      }
      // The row is added before its cells are checked, so one without data stays as an empty row.
      // add_rows skips such a row and get_total_spend reads it as 0.
      std::vector<std::string>& cells = rows.emplace_back();
      const Json* data = providers::aws::at_path(row, "Data");
      if (!data || !data->is_array()) continue;
      for (const Json& cell : *data) {
        const Json* text = providers::aws::at_path(cell, "VarCharValue");
        // A null cell has no VarCharValue. Adding empty text in its place keeps the later columns
        // at their positions, on which add_rows depends.
        cells.push_back(text && text->is_string() ? text->get<std::string>() : "");
      }
    }
  }
  return rows;
}

std::string AthenaClient::_build_resource_cost_sql(const std::string& id_list, int lookback_days,
                                                   bool include_region) const {
  // The column order is fixed by add_rows, which reads cells by index. COALESCE takes the first
  // cost that is not null in each line item before summing. MAX picks one text per resource, since
  // grouping by identifier allows only one row for each.
  std::string sql =
      "\n        SELECT\n"
      "            line_item_resource_id,\n"
      "            SUM(line_item_blended_cost) AS blended_total,\n"
      "            SUM(COALESCE(\n"
      "                savings_plan_savings_plan_effective_cost,\n"
      "                reservation_effective_cost,\n"
      "                line_item_blended_cost\n"
      "            )) AS amortized_total,\n"
      "            MAX(line_item_usage_type) AS usage_type,\n"
      "            MAX(pricing_term) AS pricing_term";
  // The region comes last so that leaving it out does not shift the other columns.
  if (include_region) sql += ",\n            MAX(product_region) AS region";
  sql += "\n        FROM \"" + table_ + "\"\n" + "        WHERE line_item_resource_id IN (" +
         id_list + ")\n" + "          AND line_item_usage_start_date >= DATE_ADD('day', -" +
         std::to_string(lookback_days) + ", CURRENT_DATE)\n" +
         "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', "
         "'DiscountedUsage')\n"
         "        GROUP BY line_item_resource_id\n        ";
  return sql;
}

std::vector<std::vector<std::string>> AthenaClient::query_costs(const std::string& id_list,
                                                                int lookback_days) {
  // has_region_ must be set before this call, which get_resource_costs does.
  try {
    return _execute_query(_build_resource_cost_sql(id_list, lookback_days, *has_region_));
  } catch (const AthenaQueryError& e) {
    const std::string text = e.what();
    // Only a missing product_region column leads to the retry; another missing column, or a
    // refusal when the region was not asked for, is thrown on.
    if (!*has_region_ || !base::contains(text, "COLUMN_NOT_FOUND") ||
        !base::contains(text, "product_region"))
      throw;
  }
  logger.info("CUR table lacks product_region column, retrying without it");
  // Set before the retry and kept, so later statements skip the region at once and add_rows
  // expects five columns. An error of the retry itself goes to the caller.
  has_region_ = false;
  return _execute_query(_build_resource_cost_sql(id_list, lookback_days, false));
}

void AthenaClient::add_rows(const std::vector<std::vector<std::string>>& rows, int lookback_days,
                            ResourceCosts& costs) const {
  // Matches the statement that produced the rows, because query_costs updates the flag before they
  // get here.
  const std::size_t width = *has_region_ ? 6 : 5;
  for (const auto& row : rows) {
    if (row.size() < width) continue;
    // An identifier given twice can fall into two lists and come back twice. The later row then
    // replaces the earlier one, so its cost is not added up.
    costs.insert_or_assign(
        row[0], ResourceCost{
                    .resource_id = row[0],
                    .blended_cost_monthly =
                        monthly(cost_cell(row[1], "blended cost of " + row[0]), lookback_days),
                    .amortized_cost_monthly =
                        monthly(cost_cell(row[2], "amortized cost of " + row[0]), lookback_days),
                    .usage_type = row[3],
                    .pricing_term = row[4].empty() ? "OnDemand" : row[4],
                    .region = *has_region_ && row.size() > 5 ? row[5] : "",
                });
  }
}

ResourceCosts AthenaClient::get_resource_costs(const std::vector<std::string>& resource_ids,
                                               int lookback_days) {
  check_lookback(lookback_days);
  if (resource_ids.empty()) return {};
  // Set only when still unknown, so a missing column found by an earlier call is not asked for
  // again.
  if (!has_region_) has_region_ = true;
  // The statement's own text, with the region column, leaves this much for identifiers.
  const std::size_t room = _MAX_QUERY_BYTES - _build_resource_cost_sql("", lookback_days).size();
  ResourceCosts costs;
  // Each list is one statement, and its rows are merged before the next is run.
  for (const std::string& id_list : identifier_lists(resource_ids, room)) {
    std::vector<std::vector<std::string>> rows;
    try {
      rows = query_costs(id_list, lookback_days);
    } catch (const std::exception& e) {
      logger.warning("CUR query failed: %s", e.what());
      record(std::string("CUR query failed: ") + e.what(), e);
      // Costs from earlier lists are dropped as well, so a caller gets no partial map that looks
      // complete.
      return {};
    }
    // Outside the try block, so the ValueError of a malformed cost cell reaches the caller and is
    // not taken for a failed query.
    add_rows(rows, lookback_days, costs);
  }
  logger.info("CUR lookup: %d/%d resources found", costs.size(), resource_ids.size());
  return costs;
}

double AthenaClient::get_total_spend(int lookback_days) {
  check_lookback(lookback_days);
  // Tax is counted here but not in the per-resource statement, so the resource costs need not add
  // up to this total.
  const std::string sql =
      "\n        SELECT SUM(line_item_blended_cost) AS total\n"
      "        FROM \"" +
      table_ + "\"\n" + "        WHERE line_item_usage_start_date >= DATE_ADD('day', -" +
      std::to_string(lookback_days) + ", CURRENT_DATE)\n" +
      "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', "
      "'DiscountedUsage', 'Tax')\n        ";
  try {
    const auto rows = _execute_query(sql);
    // A SUM without grouping answers one row even when nothing matches; its null cell becomes 0 in
    // cost_cell. This line covers an answer with no row or no cell.
    if (rows.empty() || rows[0].empty()) return 0.0;
    // Inside the try block, unlike the resource lookup: a malformed total is logged and recorded,
    // and the answer is 0.0.
    return monthly(cost_cell(rows[0][0], "total spend"), lookback_days);
  } catch (const std::exception& e) {
    logger.warning("CUR total spend query failed: %s", e.what());
    record(std::string("CUR total spend query failed: ") + e.what(), e);
    return 0.0;
  }
}

bool AthenaClient::validate_table() {
  try {
    // The rows are ignored, so an empty table is valid too; only an error makes the answer false.
    _execute_query("SELECT 1 FROM \"" + table_ + "\" LIMIT 1");
    return true;
  } catch (const std::exception& e) {
    logger.warning("CUR table validation failed: %s", e.what());
    record(std::string("CUR table validation failed: ") + e.what(), e);
    return false;
  }
}

// The fail-open paths of all three public reads end here, with the same text they logged, so a
// caller can tell an empty or zero answer from a failed one through failure().
void AthenaClient::record(const std::string& message, const std::exception& error) {
  base::add_step_failure(failure_, base::step_failure(kStep, message, actions_of(error)));
}

}  // namespace tallymere::pricing::cur

TALLYMERE_MODULE_INIT {}
