#pragma once
// A read-only SQLite connection to the store and the statements made on it.
// One thread owns a connection for its whole life; dropping it finalises
// its statements and closes it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "threads/outcome.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dolvi::store {

struct CloseConnection {
  void operator()(sqlite3* db) const;
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* get() const { return db_.get(); }

  // The connection's last error, as SQLite words it.
  std::string error() const;

  // A statement of its own for the caller (finalised when dropped), or the
  // error text.
  Outcome<Statement> prepare(std::string_view sql);

  // The connection's statement for `sql`, prepared on first use and kept
  // until the connection closes; or the error text. The caller resets it
  // after use (see `Reset`).
  Outcome<sqlite3_stmt*> cached(std::string_view sql);

  // Runs a statement that returns no rows; the error text if it fails.
  std::optional<std::string> execute(std::string_view sql);

 private:
  std::unique_ptr<sqlite3, CloseConnection> db_;
  // Declared after db_: finalised before the connection closes.
  std::vector<std::pair<std::string, Statement>> cache_;
};

// Ends a statement's use when it goes out of scope: the current row and the
// bindings are dropped, so no read stays open between uses.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* statement) : statement_(statement) {}
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
  ~Reset();

 private:
  sqlite3_stmt* statement_;
};

// "file:" + the path with every byte but ASCII letters, digits and -._~/
// percent-encoded + "?immutable=1".
std::string snapshot_uri(std::string_view path);

// Opens the store read-only: the path as a file name, or with `snapshot` as
// an immutable URI (no locks, no change detection, the log ignored; the
// caller has checkpointed it). Never writes or creates a file. Failures read
// "open <path>: <reason>", or SQLite's text alone when the busy timeout
// cannot be set.
Outcome<Connection> open_ro(std::string_view path, bool snapshot);

// A deferred read transaction around a group of reads, so that they all see
// one snapshot of the database: "BEGIN" when made, "COMMIT" (whatever its
// outcome) when dropped.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& connection) : connection_(&connection) {}
  ReadTransaction(ReadTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ~ReadTransaction();

 private:
  Connection* connection_;
};

// Runs "BEGIN"; SQLite's error text if it fails.
Outcome<ReadTransaction> begin_read(Connection& connection);

}  // namespace dolvi::store
