// A SQLite connection as the findings store drives it: one connection, statements with
// positional parameters run on the caller's thread in call order, rows read by column name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/base/errors.h"
#include "tallymere/base/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tallymere::store {

// An error the database reported; the text is SQLite's own ("UNIQUE constraint failed:
// findings.finding_id", "database is locked").
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int code) : Error(message), code_(code) {}
  std::string kind() const override { return "DatabaseError"; }
  int code() const { return code_; }  // the SQLite result code

 private:
  int code_;
};

// A result row: column name -> value (integer, real, text or null), in the statement's column
// order.
using Row = Json;

// A prepared statement of a connection, reused from call to call.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter `index` (from 1).
  void bind(int index, std::nullptr_t);
  void bind(int index, std::string_view text);  // the statement keeps a copy
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  // Binds a text the statement reads in place, uncopied: it must live until the statement has
  // run. A temporary would be gone by then, so none is taken.
  void bind_ref(int index, const std::string& text);
  void bind_ref(int index, const std::optional<std::string>& text);
  void bind_ref(int index, std::string&&) = delete;
  void bind_ref(int index, std::optional<std::string>&&) = delete;
  void bind(int index, long long number);
  void bind(int index, double number);  // a non-finite number is a ValueError
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, const std::optional<double>& number);
  // Binds each element of a JSON list in turn (null, booleans as 0/1, numbers, texts).
  void bind_all(const Json& params);

  // Runs the statement to its end and returns its rows.
  std::vector<Row> rows();
  // Runs a statement that returns no rows.
  void run();
  // Makes the statement ready for new parameters.
  void reset();

 private:
  sqlite3_stmt* statement_;
};

class Connection {
 public:
  // Opens (creating when missing) the database at `path`; ":memory:" is a private in-memory
  // database. Waits up to `busy_timeout_ms` for a lock another connection holds.
  Connection(const std::string& path, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs several statements separated by ";".
  void execute_script(const std::string& sql);
  // The prepared, reset statement for this SQL text, compiled once per connection.
  Statement& prepare(std::string_view sql);
  // Runs one statement with a list of parameters and returns its rows.
  std::vector<Row> query(const std::string& sql, const Json& params = Json::array());
  // Rows the last INSERT, UPDATE or DELETE changed.
  long long changes() const;
  // Rolls back the open transaction, if any; never fails.
  void rollback() noexcept;
  // Closes the connection; an error leaves it open.
  void close();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// Runs BEGIN, then `body`, then COMMIT; on any error ROLLBACK, then the error goes on.
template <typename Body>
void in_transaction(Connection& connection, Body&& body) {
  connection.prepare("BEGIN").run();
  try {
    body();
    connection.prepare("COMMIT").run();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

}  // namespace tallymere::store
