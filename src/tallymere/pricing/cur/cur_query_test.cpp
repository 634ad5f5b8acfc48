/*
 * Drives AthenaClient against a scripted fake AWS session and, in the last test, against a fakeaws
 * server through the wire layer. The fixture scripts a query as a start reply, a series of polled
 * states and a set of result pages, tied together by one identifier, so a test scripts its queries
 * before the calls that consume them and in the same order. Pauses go to a recording sleeper and
 * log records to a capture, which lets tests compare polling times and messages exactly. Between
 * them the tests pin the SQL text, polling, paging, row conversion, the fallback for a missing
 * region column, and which errors are swallowed or thrown.
 */
#include "tallymere/pricing/cur/cur_query.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_aws.h"
#include "fakeaws_process.h"
#include "tallymere/base/clock.h"
#include "tallymere/base/log.h"
#include "tallymere/providers/aws/wire/wire_session.h"

namespace tallymere::pricing::cur {
namespace {

// messages() filters on this name, so records from other loggers cannot upset the exact
// comparisons of message lists.
const char* kLogger = "tallymere.pricing.cur.cur_query";

// Builds one row in the shape of an Athena result. A null cell becomes an object without
// VarCharValue, which is how Athena returns SQL NULL: row({"x", nullptr}) gives {"Data":
// [{"VarCharValue": "x"}, {}]}.
Json row(std::vector<Json> cells) {
  Json data = Json::array();
  for (auto& cell : cells)
    data.push_back(cell.is_null() ? Json::object() : Json{{"VarCharValue", cell}});
  return {{"Data", data}};
}
// Athena sends the column names as the first row of a SELECT result. The cells of the data rows
// below follow this order, which is also the order of the SELECT list in kCostSql.
const Json kHeader = row({"line_item_resource_id", "blended_total", "amortized_total", "usage_type",
                          "pricing_term", "region"});

// Members are built in declaration order and lean on earlier ones: session takes aws,
// scoped_sleeper takes sleeper, athena takes session. The fake is shared with the session, so
// replies scripted after construction still reach the client.
class AthenaTest : public ::testing::Test {
 protected:
  std::shared_ptr<fake::FakeAws> aws = std::make_shared<fake::FakeAws>();
  providers::aws::SafeSession session{aws};
  std::shared_ptr<base::RecordingSleeper> sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped_sleeper{sleeper};
  base::LogCapture logs;
  AthenaClient athena{session, "cur_db", "cur_table"};
  // Numbers the identifiers from q1. GoogleTest builds a new fixture for each test, so the count
  // restarts and expected messages can name an identifier.
  int queries = 0;
  // Start replies are appended to this one script, so identifiers are handed out in the order in
  // which query() was called. It stays null until the first query(), which leaves a test free to
  // script the start call itself.
  fake::Script* starts = nullptr;

  // The next query started gets its own identifier, these states in turn and these result
  // pages (each a list of rows).
  std::string query(std::vector<Json> states, std::vector<Json> pages = {}) {
    const std::string id = "q" + std::to_string(++queries);
    if (!starts) starts = &aws->on("athena", "start_query_execution");
    starts->returns({{"QueryExecutionId", id}});
    // Matching on the identifier keeps the states of one query from answering the polls of
    // another. The last state must keep answering: the timeout case scripts a single RUNNING and
    // expects 30 pauses.
    auto& poll = aws->on("athena", "get_query_execution").when({{"QueryExecutionId", id}});
    for (const Json& state : states) poll.returns({{"QueryExecution", {{"Status", state}}}});
    std::vector<Json> result_pages;
    for (const Json& rows : pages) result_pages.push_back({{"ResultSet", {{"Rows", rows}}}});
    aws->on("athena", "get_query_results").when({{"QueryExecutionId", id}}).pages(result_pages);
    return id;
  }
  // The first poll already finds the query finished, so a query scripted this way causes no pause.
  std::string succeeds(std::vector<Json> pages) {
    return query({{{"State", "SUCCEEDED"}}}, std::move(pages));
  }
  // Lists the SQL in the order the queries were started, including queries that later failed.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& call : aws->calls("athena", "start_query_execution"))
      out.push_back(call.params["QueryString"]);
    return out;
  }
  std::vector<std::string> messages(base::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs.at(level, kLogger)) out.push_back(r.message);
    return out;
  }
};

// Expected text for the ids i-1 and a'b with a lookback of 30 days, compared byte for byte,
// whitespace included. The quote inside a'b is doubled to give 'a''b'. COALESCE takes the first
// cost that is not NULL: savings plan, then reservation, then blended.
const std::string kCostSql =
    "\n"
    "        SELECT\n"
    "            line_item_resource_id,\n"
    "            SUM(line_item_blended_cost) AS blended_total,\n"
    "            SUM(COALESCE(\n"
    "                savings_plan_savings_plan_effective_cost,\n"
    "                reservation_effective_cost,\n"
    "                line_item_blended_cost\n"
    "            )) AS amortized_total,\n"
    "            MAX(line_item_usage_type) AS usage_type,\n"
    "            MAX(pricing_term) AS pricing_term,\n"
    "            MAX(product_region) AS region\n"
    "        FROM \"cur_table\"\n"
    "        WHERE line_item_resource_id IN ('i-1', 'a''b')\n"
    "          AND line_item_usage_start_date >= DATE_ADD('day', -30, CURRENT_DATE)\n"
    "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', "
    "'DiscountedUsage')\n"
    "        GROUP BY line_item_resource_id\n"
    "        ";

// The three scripted replies are used up in call order: resource costs, total spend, table check.
// They hold a header and no data, so the answers are an empty map, 0.0 and true, and the test can
// concentrate on what was sent.
TEST_F(AthenaTest, SendsTheThreeStatementsWithTheDatabaseAsContext) {
  succeeds({Json::array({kHeader})});
  succeeds({Json::array({row({"total"})})});
  succeeds({Json::array({row({"_col0"})})});
  // No lookback is passed, so the -30 in kCostSql also pins the default.
  EXPECT_TRUE(athena.get_resource_costs({"i-1", "a'b"}).empty());
  // A table without product_region: the statement without the region column.
  const std::string without_region = [] {
    std::string sql = kCostSql;
    // The removed text begins at the comma that ends the previous line. That leaves pricing_term
    // as the last column with no comma before FROM.
    const std::string column = ",\n            MAX(product_region) AS region";
    sql.replace(sql.find(column), column.size(), "");
    return sql;
  }();
  EXPECT_EQ(athena._build_resource_cost_sql("'i-1', 'a''b'", 30, false), without_region);
  EXPECT_EQ(athena.get_total_spend(7), 0.0);
  EXPECT_TRUE(athena.validate_table());
  EXPECT_EQ(statements(),
            (std::vector<std::string>{
                kCostSql,
                "\n        SELECT SUM(line_item_blended_cost) AS total\n"
                "        FROM \"cur_table\"\n"
                "        WHERE line_item_usage_start_date >= DATE_ADD('day', -7, CURRENT_DATE)\n"
                "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', "
                "'DiscountedUsage', 'Tax')\n        ",
                "SELECT 1 FROM \"cur_table\" LIMIT 1"}));
  const auto start = aws->calls("athena", "start_query_execution")[0].params;
  EXPECT_EQ(start["QueryExecutionContext"], Json({{"Database", "cur_db"}}));
  // The fixture's client was given neither an output location nor a workgroup, and the request
  // must omit both keys instead of sending them empty.
  EXPECT_FALSE(start.contains("ResultConfiguration"));
  EXPECT_FALSE(start.contains("WorkGroup"));
  // The statement is cut to its first 200 characters in the log, which keeps long id lists out of
  // it.
  EXPECT_EQ(messages(base::Level::debug)[0], "Executing Athena query: " + kCostSql.substr(0, 200));
  // The fixture names no region, so us-east-1 is the default of the constructor.
  EXPECT_EQ(aws->clients(),
            (std::vector<std::pair<std::string, std::string>>{{"athena", "us-east-1"}}));
}

TEST_F(AthenaTest, AnOutputLocationGoesIntoTheResultConfigurationWhenNotEmpty) {
  for (const std::optional<std::string>& location :
       {std::optional<std::string>("s3://results/cur/"), std::optional<std::string>("")}) {
    // Without this, index 0 in the second round would still be the request of the first round.
    aws->clear_calls();
    AthenaClient client(session, "cur_db", "cur_table", location, "eu-west-1");
    // The new client shares the fixture's session, so the fixture's scripts answer it too.
    succeeds({Json::array({row({"_col0"})})});
    EXPECT_TRUE(client.validate_table());
    const auto start = aws->calls("athena", "start_query_execution")[0];
    EXPECT_EQ(start.region, "eu-west-1");
    // An empty location counts as no location: the key is left out, not sent with an empty value.
    if (location->empty())
      EXPECT_FALSE(start.params.contains("ResultConfiguration"));
    else
      EXPECT_EQ(start.params["ResultConfiguration"], Json({{"OutputLocation", *location}}));
  }
}

// The table name is placed between double quotes in the SQL, so the constructor refuses a quote, a
// dot, a space or an empty name. Letters of both cases, digits and underscores pass.
TEST_F(AthenaTest, RefusesATableNameOutsidePlainIdentifiersAndLookbacksBelowOne) {
  for (const char* table : {"cur\"; DROP TABLE x; --", "cur.table", "", "cur table"}) {
    SCOPED_TRACE(table);
    EXPECT_THROW(AthenaClient(session, "db", table), ValueError);
  }
  EXPECT_NO_THROW(AthenaClient(session, "db", "CUR_2024_v2"));
  EXPECT_THROW(athena.get_resource_costs({"i-1"}, 0), ValueError);
  EXPECT_THROW(athena.get_total_spend(-1), ValueError);
  // The refusals come before a request is made, so bad arguments start no query.
  EXPECT_TRUE(aws->calls().empty());
}

// Checks the pause count and the outcome for the terminal states and for a query that never ends.
// A pause follows a poll that finds the query unfinished: QUEUED, RUNNING, SUCCEEDED makes two
// pauses. The timeout of 300 s at 10 s a pause makes 30.
TEST_F(AthenaTest, PollsEveryTenSecondsUntilATerminalState) {
  const Json running{{"State", "RUNNING"}};
  struct Case {
    std::vector<Json> states;
    std::size_t sleeps;
    std::optional<std::string> error;  // nullopt: the rows come back
  };
  // The cases share one fixture, so their order matters: the last one is the fifth query and its
  // message names q5. The CANCELLED case carries no reason and must report "Unknown".
  const Case cases[] = {
      {{{{"State", "SUCCEEDED"}}}, 0, std::nullopt},
      {{{{"State", "QUEUED"}}, running, {{"State", "SUCCEEDED"}}}, 2, std::nullopt},
      {{{{"State", "FAILED"}, {"StateChangeReason", "SYNTAX_ERROR: line 1"}}},
       0,
       "AthenaQueryError: Athena query FAILED: SYNTAX_ERROR: line 1"},
      {{running, {{"State", "CANCELLED"}}}, 1, "AthenaQueryError: Athena query CANCELLED: Unknown"},
      {{running}, 30, "TimeoutError: Athena query q5 did not complete within 300s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states.back().dump());
    // The sleeper gathers pauses across cases, so the comparison below starts at the count reached
    // before this one.
    const auto before = sleeper->pauses().size();
    // The first row is the header and is dropped. The null cell of the second row must come back
    // as an empty string, so the row keeps its width.
    query(c.states, {Json::array({row({"h"}), row({"x", nullptr})})});
    try {
      EXPECT_EQ(athena._execute_query("SELECT 1"),
                (std::vector<std::vector<std::string>>{{"x", ""}}));
      // Reached when nothing was thrown, which is right only for a case without an expected error.
      EXPECT_FALSE(c.error);
    } catch (const Error& e) {
      // The kind is part of the comparison, so a timeout cannot pass for a failed query. An error
      // in a case that expects none is compared with "no error" and fails.
      EXPECT_EQ(e.kind() + ": " + e.what(), c.error.value_or("no error"));
    }
    const auto pauses = sleeper->pauses();
    EXPECT_EQ(std::vector<double>(pauses.begin() + before, pauses.end()),
              std::vector<double>(c.sleeps, 10.0));
  }
}

// The header is the first row of the whole result, not of a page. Here page one is empty, page two
// opens with the header and page three has data only. Dropping a row per page would lose i-2, and
// looking for the header only on page one would return it as data.
TEST_F(AthenaTest, ReadsEveryPageAndDropsOnlyTheFirstHeader) {
  succeeds({Json::array(), Json::array({kHeader, row({"i-1", "1", "1", "u", "t", "r"})}),
            Json::array({row({"i-2", "2", "2", "u", "t", "r"})})});
  const auto rows = athena._execute_query("SELECT 1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "i-2");
  EXPECT_EQ(aws->count("athena", "get_query_results"), 3u);
}

// Totals are scaled from the lookback to a month of 30.44 days and rounded to cents: 100 over 30
// days is 100 / 30 * 30.44 = 101.47. A NULL or empty cost becomes 0.0 and an empty pricing term
// becomes OnDemand. The row "short" has five cells where six were selected, so it is skipped.
TEST_F(AthenaTest, ConvertsRowsToMonthlyCosts) {
  succeeds({Json::array({kHeader,
                         row({"i-1", "30", "100", "BoxUsage:m5.large", "Reserved", "us-east-1"}),
                         row({"vol-1", nullptr, "", nullptr, "", nullptr}),
                         row({"short", "1", "1", "u", "OnDemand"})})});
  const auto costs = athena.get_resource_costs({"i-1", "vol-1", "short", "i-1"});
  EXPECT_EQ(costs.size(), 2u);
  EXPECT_EQ(costs.at("i-1"),
            (ResourceCost{"i-1", 30.44, 101.47, "BoxUsage:m5.large", "Reserved", "us-east-1"}));
  EXPECT_EQ(costs.at("vol-1"), (ResourceCost{"vol-1", 0.0, 0.0, "", "OnDemand", ""}));
  // The 4 counts the ids as passed, with i-1 twice; the 2 counts the resources in the answer.
  EXPECT_EQ(messages(base::Level::info),
            std::vector<std::string>{"CUR lookup: 2/4 resources found"});
  // A successful query with the region column settles that the table has it.
  EXPECT_EQ(athena._has_region(), true);
}

// The first statement fails on product_region and the same call tries again without it. The client
// remembers this, so the second call sends the short statement at once: three statements for two
// calls. A failure that the retry cures is not reported through failure().
TEST_F(AthenaTest, RetriesOnceWithoutTheRegionColumnForTheObjectsLife) {
  query({{{"State", "FAILED"},
          {"StateChangeReason",
           "COLUMN_NOT_FOUND: line 11:17: Column 'product_region' cannot be resolved"}}});
  // Without the region column five cells make a full row, and the region comes back empty.
  succeeds({Json::array({kHeader, row({"i-1", "1", "1", "u", "t"})})});
  succeeds({Json::array({kHeader, row({"i-2", "2", "2", "u", "t"})})});
  EXPECT_EQ(athena.get_resource_costs({"i-1"}).at("i-1").region, "");
  EXPECT_EQ(athena.get_resource_costs({"i-2"}).size(), 1u);
  const auto sql = statements();
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_NE(sql[0].find("product_region"), std::string::npos);
  EXPECT_EQ(sql[1].find("product_region"), std::string::npos);
  EXPECT_EQ(sql[2].find("product_region"), std::string::npos);
  EXPECT_EQ(messages(base::Level::info)[0],
            "CUR table lacks product_region column, retrying without it");
  EXPECT_EQ(athena._has_region(), false);
  EXPECT_FALSE(athena.failure());
}

// Only a missing product_region leads to a retry. Another missing column ends the call after one
// statement with an empty answer, a warning and a recorded failure. No permission was refused, so
// missing_actions is empty.
TEST_F(AthenaTest, OtherFailuresAnswerEmptyAndAreHandedToTheHost) {
  query({{{"State", "FAILED"}, {"StateChangeReason", "COLUMN_NOT_FOUND: Column 'pricing_term'"}}});
  EXPECT_TRUE(athena.get_resource_costs({"i-1"}).empty());
  EXPECT_EQ(statements().size(), 1u);
  EXPECT_EQ(messages(base::Level::warning),
            std::vector<std::string>{
                "CUR query failed: Athena query FAILED: COLUMN_NOT_FOUND: Column 'pricing_term'"});
  ASSERT_TRUE(athena.failure());
  EXPECT_EQ(athena.failure()->step, "CUR enrichment");
  EXPECT_TRUE(athena.failure()->missing_actions.empty());

  // Further start calls are now refused, so both methods fail before polling and give their
  // neutral answers, 0.0 and false.
  aws->on("athena", "start_query_execution")
      .fails("AccessDeniedException",
             "User is not authorized to perform: athena:StartQueryExecution");
  EXPECT_EQ(athena.get_total_spend(), 0.0);
  EXPECT_FALSE(athena.validate_table());
  // One warning for each of the three failed calls, in call order, so index 2 belongs to
  // validate_table.
  EXPECT_EQ(messages(base::Level::warning).size(), 3u);
  // rfind with position 0 tests whether the message starts with this text; the rest comes from the
  // AWS error.
  EXPECT_EQ(messages(base::Level::warning)[2].rfind("CUR table validation failed: An error", 0),
            0u);
  // The first error stays; the refused action joins it.
  EXPECT_EQ(athena.failure()->error,
            "CUR query failed: Athena query FAILED: COLUMN_NOT_FOUND: Column 'pricing_term'");
}

// The start succeeds and the poll is refused, so the action reported must be that of the refused
// operation, not of the first one. The replies are scripted directly because query() would give
// the poll a state.
TEST_F(AthenaTest, TheDeniedActionIsNamed) {
  aws->on("athena", "get_query_execution").fails("AccessDeniedException", "not authorized");
  aws->on("athena", "start_query_execution").returns({{"QueryExecutionId", "q"}});
  EXPECT_FALSE(athena.validate_table());
  EXPECT_EQ(athena.failure()->missing_actions,
            std::vector<std::string>{"athena:GetQueryExecution"});
}

// Unlike a failed query, an unreadable cost is thrown out of get_resource_costs. The message names
// the figure, the resource and the raw text: 12.5 is read, then "n/a" stops the conversion.
TEST_F(AthenaTest, ACostThatIsNotANumberReachesTheCaller) {
  succeeds({Json::array({kHeader, row({"i-1", "12.5", "n/a", "u", "t", "r"})})});
  try {
    athena.get_resource_costs({"i-1"});
    // Without this line the test would pass when no exception is thrown.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Not a number in the CUR result (amortized cost of i-1): 'n/a'");
  }
  succeeds({Json::array({row({"total"}), row({"lots"})})});
  EXPECT_EQ(athena.get_total_spend(), 0.0);  // the spend reader fails open
  EXPECT_TRUE(athena.failure());
}

// 3000 over 30 days is 3000 / 30 * 30.44 = 3044.0. SUM over no rows is NULL in SQL, so a null
// total means no spend: it gives 0.0 and is not recorded as a failure.
TEST_F(AthenaTest, TotalSpendIsMonthly) {
  succeeds({Json::array({row({"total"}), row({"3000"})})});
  EXPECT_EQ(athena.get_total_spend(30), 3044.0);
  succeeds({Json::array({row({"total"}), row({nullptr})})});
  EXPECT_EQ(athena.get_total_spend(30), 0.0);
  EXPECT_FALSE(athena.failure());
}

// The ids are 18 to 22 characters long. With quotes and separators the list comes to about 379,000
// bytes, which has to be spread over two statements.
TEST_F(AthenaTest, LongIdentifierListsAreSplitUnderTheStatementLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 15000; ++i)
    ids.push_back("i-" + std::string(15, 'a' + i % 26) + std::to_string(i));
  // The first id is answered by the first statement and the last id by the second, so finding both
  // shows that the partial answers are merged into one map.
  succeeds({Json::array({kHeader, row({ids.front(), "1", "1", "u", "t", "r"})})});
  succeeds({Json::array({kHeader, row({ids.back(), "2", "2", "u", "t", "r"})})});
  const auto costs = athena.get_resource_costs(ids);
  EXPECT_EQ(costs.size(), 2u);
  const auto sql = statements();
  ASSERT_EQ(sql.size(), 2u);
  // Counts the opening quote of each id over both statements. The text 'i- occurs nowhere else in
  // the SQL, so a total equal to the number of ids shows that splitting lost or repeated none.
  std::size_t listed = 0;
  for (const auto& statement : sql) {
    EXPECT_LE(statement.size(), AthenaClient::_MAX_QUERY_BYTES);
    for (std::size_t at = statement.find("'i-"); at != std::string::npos;
         at = statement.find("'i-", at + 1))
      ++listed;
  }
  EXPECT_EQ(listed, ids.size());
  EXPECT_NE(sql[1].find("'" + ids.back() + "'"), std::string::npos);
  // The summary covers the whole call, not one statement.
  EXPECT_EQ(messages(base::Level::info).back(), "CUR lookup: 2/15000 resources found");
}

// Through the wire layer against fakeaws: a query that runs twice before it succeeds, and
// results paged with real tokens.
TEST(AthenaOverTheWire, PollsARunningQueryAndReadsEveryResultPage) {
  const std::string world = ::testing::TempDir() + "athena-world.json";
  // The start reply is given only for the cost statement with cur_db as its database. RUNNING is
  // served twice before SUCCEEDED, and a page size of 1 turns the three rows into three pages. The
  // header has a single cell, which does no harm because it is dropped before widths matter.
  std::ofstream(world) << R"({"accounts": [{"id": "111122223333",
    "credentials": [{"access_key_id": "AKIACUR", "secret_access_key": "s"}],
    "services": {"athena": {
      "StartQueryExecution": {"match": {"QueryString": {"$contains": "GROUP BY line_item_resource_id"},
                                        "QueryExecutionContext": {"Database": "cur_db"}},
                              "response": {"QueryExecutionId": "q-1"}},
      "GetQueryExecution": [
        {"response": {"QueryExecution": {"Status": {"State": "RUNNING"}}}, "times": 2},
        {"response": {"QueryExecution": {"Status": {"State": "SUCCEEDED"}}}}],
      "GetQueryResults": {"page_size": 1, "response": {"ResultSet": {"Rows": [
        {"Data": [{"VarCharValue": "line_item_resource_id"}]},
        {"Data": [{"VarCharValue": "i-1"}, {"VarCharValue": "30"}, {"VarCharValue": "60"},
                  {"VarCharValue": "BoxUsage"}, {}, {"VarCharValue": "eu-west-1"}]},
        {"Data": [{"VarCharValue": "i-2"}, {"VarCharValue": "3"}, {"VarCharValue": "3"},
                  {}, {"VarCharValue": "Reserved"}, {}]}]}}}}}}]})";
  testing::FakeAwsServer aws(world);
  auto sleeper = std::make_shared<base::RecordingSleeper>();
  base::ScopedSleeper scoped(sleeper);
  AthenaClient athena(providers::aws::SafeSession(providers::aws::wire::make_session()), "cur_db",
                      "cur_table");
  // With the default 30 days, 60 becomes 60.88 and 3 becomes 3.044, rounded to 3.04. The empty
  // objects stand for NULL cells: the pricing term of i-1 falls back to OnDemand, while the usage
  // type and region of i-2 stay empty.
  const ResourceCosts costs = athena.get_resource_costs({"i-1", "i-2"});
  EXPECT_EQ(costs.at("i-1"),
            (ResourceCost{"i-1", 30.44, 60.88, "BoxUsage", "OnDemand", "eu-west-1"}));
  EXPECT_EQ(costs.at("i-2"), (ResourceCost{"i-2", 3.04, 3.04, "", "Reserved", ""}));
  EXPECT_EQ(sleeper->pauses(), (std::vector<double>{10.0, 10.0}));
  std::size_t result_pages = 0;
  // The comparison adds 1 for a result request and 0 for other operations.
  for (const Json& call : aws.calls()) result_pages += call["operation"] == "GetQueryResults";
  EXPECT_EQ(result_pages, 3u);
  std::filesystem::remove(world);
}

}  // namespace
}  // namespace tallymere::pricing::cur
