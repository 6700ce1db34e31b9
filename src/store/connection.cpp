/*
 * Wraps SQLite handles in owning types. prepare hands out a statement the caller owns, cached
 * keeps one statement per distinct SQL text until the connection closes, execute steps a statement
 * once, Reset clears a statement after use, and ReadTransaction pairs BEGIN with COMMIT.
 */
#include "store/connection.hpp"

#include <sqlite3.h>

#include <climits>

namespace dolvi::store {

void CloseConnection::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::string Connection::error() const { return sqlite3_errmsg(db_.get()); }

Outcome<Statement> Connection::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the length as an int.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Failure{"statement too long"};
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // The handle is wrapped before the code is checked, so it is finalised on every return path.
  Statement statement(raw);
  if (code != SQLITE_OK) return Failure{error()};
  // SQL that is empty or only a comment prepares with SQLITE_OK but gives a null statement.
  if (!statement) return Failure{"not a statement: " + std::string(sql)};
  return statement;
}

Outcome<sqlite3_stmt*> Connection::cached(std::string_view sql) {
  // A linear search by text. The cache grows by one entry for each distinct SQL string.
  for (const auto& [text, statement] : cache_) {
    if (text == sql) return statement.get();
  }
  Outcome<Statement> prepared = prepare(sql);
  if (!prepared.ok()) return Failure{prepared.failure()};
  cache_.emplace_back(std::string(sql), std::move(prepared.value()));
  // The cache keeps ownership. The raw pointer stays the same when the vector reallocates.
  return cache_.back().second.get();
}

std::optional<std::string> Connection::execute(std::string_view sql) {
  Outcome<Statement> statement = prepare(sql);
  if (!statement.ok()) return statement.failure();
  const int code = sqlite3_step(statement.value().get());
  // Only the first step runs, and SQLITE_ROW counts as success.
  if (code != SQLITE_DONE && code != SQLITE_ROW) return error();
  return std::nullopt;
}

Reset::~Reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

ReadTransaction::~ReadTransaction() {
  // A moved-from transaction holds null. A failed COMMIT is ignored.
  if (connection_ != nullptr) (void)connection_->execute("COMMIT");
}

Outcome<ReadTransaction> begin_read(Connection& connection) {
  if (auto failed = connection.execute("BEGIN")) return Failure{*failed};
  return ReadTransaction(connection);
}

}  // namespace dolvi::store
