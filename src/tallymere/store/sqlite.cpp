/*
 * Runs SQL through the SQLite C API and hands result rows back as JSON objects. A connection
 * compiles a SQL text on first use, keeps the statement in a map and returns it reset and with its
 * parameters cleared; the caller then binds values and calls rows() or run(), which reset the
 * statement again when they end. Failing result codes become DatabaseError exceptions with
 * SQLite's own message. Statements must be finalized before their connection closes, so the
 * destructor and close() both empty the map first.
 */
#include "tallymere/store/sqlite.h"

#include <sqlite3.h>

#include <cmath>

#include "tallymere/base/numbers.h"

namespace tallymere::store {
namespace {

[[noreturn]] void fail(sqlite3* db, int code) {
  throw DatabaseError(db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code);
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) fail(db, code);
}

Json column_value(sqlite3_stmt* statement, int i) {
  // SQLite keeps a type with each value, not only with the column, so the type is asked for again
  // in every row.
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, i);
    case SQLITE_NULL:
      return nullptr;
    default: {  // text, or a blob read as its bytes
      // SQLite returns a null pointer for a zero-length blob, hence the fallback to "". The length
      // comes from SQLite, so bytes after an embedded zero are kept.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
      return std::string(bytes ? bytes : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
    }
  }
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, std::nullptr_t) {
  sqlite3* db = sqlite3_db_handle(statement_);
  check(db, sqlite3_bind_null(statement_, index));
}

void Statement::bind(int index, std::string_view text) {
  sqlite3* db = sqlite3_db_handle(statement_);
  check(db, sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
}

void Statement::bind_ref(int index, const std::string& text) {
  // SQLITE_STATIC stores only the pointer. It stays bound after run() or rows(), and reset() drops
  // it before prepare() hands the statement out again.
  check(
      sqlite3_db_handle(statement_),
      sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::bind_ref(int index, const std::optional<std::string>& text) {
  if (text)
    bind_ref(index, *text);
  else
    bind(index, nullptr);
}

void Statement::bind(int index, long long number) {
  check(sqlite3_db_handle(statement_), sqlite3_bind_int64(statement_, index, number));
}

void Statement::bind(int index, double number) {
  // SQLite would keep an infinity and turn NaN into NULL: neither reads back as stored.
  if (!std::isfinite(number))
    throw ValueError("Cannot store the non-finite number " + base::real_text(number));
  check(sqlite3_db_handle(statement_), sqlite3_bind_double(statement_, index, number));
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text)
    bind(index, std::string_view(*text));
  else
    bind(index, nullptr);
}

void Statement::bind(int index, const std::optional<double>& number) {
  if (number)
    bind(index, *number);
  else
    bind(index, nullptr);
}

// The list [null, true, "a"] binds NULL at 1, the integer 1 at 2 and the text at 3. is_number()
// also holds for integers, so they are tested first; otherwise 7 would be stored as 7.0.
void Statement::bind_all(const Json& params) {
  int index = 1;
  for (const auto& value : params) {
    if (value.is_null())
      bind(index, nullptr);
    else if (value.is_boolean())
      bind(index, static_cast<long long>(value.get<bool>()));
    else if (value.is_number_integer())
      bind(index, value.get<long long>());
    else if (value.is_number())
      bind(index, value.get<double>());
    else if (value.is_string())
      bind(index, std::string_view(value.get_ref<const std::string&>()));
    else
      throw TypeError(std::string("A ") + value.type_name() + " cannot be a statement parameter");
    ++index;
  }
}

std::vector<Row> Statement::rows() {
  std::vector<Row> rows;
  const int columns = sqlite3_column_count(statement_);
  for (;;) {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) {
      sqlite3* db = sqlite3_db_handle(statement_);
      // The message is copied before the reset, while it still describes this step. The reset
      // leaves the cached statement usable after the throw.
      DatabaseError error(sqlite3_errmsg(db), code);
      sqlite3_reset(statement_);
      throw error;
    }
    // Columns sharing a name share one key: of two columns named id, the later value remains.
    Row row = Json::object();
    for (int i = 0; i < columns; ++i)
      row[sqlite3_column_name(statement_, i)] = column_value(statement_, i);
    rows.push_back(std::move(row));
  }
  sqlite3_reset(statement_);
  return rows;
}

void Statement::run() {
  const int code = sqlite3_step(statement_);
  // A first row also counts as success; it is dropped, and the reset ends the statement before
  // further rows are visited.
  if (code == SQLITE_DONE || code == SQLITE_ROW) {
    sqlite3_reset(statement_);
    return;
  }
  sqlite3* db = sqlite3_db_handle(statement_);
  DatabaseError error(sqlite3_errmsg(db), code);
  sqlite3_reset(statement_);
  throw error;
}

void Statement::reset() {
  sqlite3_reset(statement_);
  // sqlite3_reset keeps old bindings. Clearing them makes a parameter left unbound NULL instead of
  // the previous call's value.
  sqlite3_clear_bindings(statement_);
}

Connection::Connection(const std::string& path, int busy_timeout_ms) {
  const int code =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. The destructor does not run after a
    // constructor throws, so the handle is closed here, once its message is copied.
    DatabaseError error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code), code);
    sqlite3_close(db_);
    db_ = nullptr;
    throw error;
  }
  // A unique violation now reports 2067 instead of 19; the low byte still gives the primary code
  // (2067 & 255 = 19).
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() {
  statements_.clear();
  sqlite3_close_v2(db_);
}

void Connection::execute_script(const std::string& sql) {
  char* message = nullptr;
  // Execution stops at the first error, and statements already run keep their effect unless the
  // script opened a transaction.
  const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return;
  DatabaseError error(message ? message : sqlite3_errstr(code), code);
  sqlite3_free(message);
  throw error;
}

// The exact text is the key, so the same SQL yields the same Statement, and preparing it again
// resets a use in progress. A failed compilation throws before anything is cached.
Statement& Connection::prepare(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* statement = nullptr;
    check(db_, sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    found = statements_.emplace(std::string(sql), std::make_unique<Statement>(statement)).first;
  }
  found->second->reset();
  return *found->second;
}

std::vector<Row> Connection::query(const std::string& sql, const Json& params) {
  Statement& statement = prepare(sql);
  statement.bind_all(params);
  return statement.rows();
}

long long Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::rollback() noexcept {
  // Some errors make SQLite roll back by itself, so autocommit is checked first. The result is
  // ignored, which lets in_transaction rethrow the original error.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::close() {
  statements_.clear();
  // If closing fails, db_ keeps its value and the destructor can still release it. References from
  // prepare() are already invalid by then.
  check(db_, sqlite3_close(db_));
  db_ = nullptr;
}

}  // namespace tallymere::store
