/*
 * Helpers for tests that build a store file. TempFolder makes a fresh directory under the system
 * temporary directory and, when destroyed, deletes it with everything in it. Writer holds a
 * read-write SQLite connection that runs SQL text or inserts one chunk row, and create_tables lays
 * down the three tables that metadata and chunk rows go into. Chunk rows need create_tables to
 * have run on that store first.
 */
#pragma once
// A store written with SQLite directly, in a folder of its own that is
// removed afterwards.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace dolvi::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dolvi-store-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer;
    // once it returns, the directory exists.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A read-write connection for writing the test's store.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot create " + path);
    }
  }
  ~Writer() { sqlite3_close_v2(db_); }
  // Not copyable: the destructor closes db_, and two copies would close the same handle.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void run(const std::string& sql) {
    char* error = nullptr;
    // sqlite3_exec runs every statement in the text in order and stops at the first error; its
    // message belongs to SQLite, so it is copied before sqlite3_free and then thrown together with
    // the SQL.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text + " in " + sql);
    }
  }

  // Inserts one chunk row; a null blob pointer stores NULL.
  void chunk(const std::string& table, const std::string& matrix, std::int64_t idx, std::int64_t start,
             std::int64_t end, const std::vector<std::uint8_t>* data, const std::vector<std::uint8_t>* indices,
             const std::vector<std::uint8_t>* indptr, const std::string& compression, std::int64_t n_nonzero = 0) {
    // The nine placeholders follow the column order of the chunk tables: name, chunk index, start,
    // end, nonzero count, the data, indices and indptr blobs, then the compression name.
    const std::string sql = "INSERT INTO " + table + " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, matrix.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, idx);
    sqlite3_bind_int64(statement, 3, start);
    sqlite3_bind_int64(statement, 4, end);
    sqlite3_bind_int64(statement, 5, n_nonzero);
    int column = 6;
    // Columns 6, 7 and 8 take data, indices and indptr in that order.
    for (const auto* blob : {data, indices, indptr}) {
      if (blob) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call.
        sqlite3_bind_blob(statement, column, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(statement, column);
      }
      ++column;
    }
    sqlite3_bind_text(statement, 9, compression.c_str(), -1, SQLITE_TRANSIENT);
    const int code = sqlite3_step(statement);
    // Finalized before the result is checked, so the statement is released on the throwing path
    // too.
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// matrix_chunks holds row ranges and matrix_csc_chunks holds column ranges; both share the
// nine-column layout that chunk() writes.
inline void create_tables(Writer& writer) {
  writer.run(
      "CREATE TABLE matrix_meta (matrix_name TEXT PRIMARY KEY, n_rows INTEGER, n_cols INTEGER, dtype TEXT,"
      " n_chunks INTEGER, has_csc INTEGER);"
      "CREATE TABLE matrix_chunks (matrix_name TEXT, chunk_idx INTEGER, row_start INTEGER, row_end INTEGER,"
      " n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB, compression TEXT);"
      "CREATE TABLE matrix_csc_chunks (matrix_name TEXT, chunk_idx INTEGER, col_start INTEGER, col_end INTEGER,"
      " n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB, compression TEXT);");
}

}  // namespace dolvi::testing
