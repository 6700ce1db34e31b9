/*
 * Runs the store's SQL on the matrix_meta, matrix_chunks and matrix_csc_chunks tables and turns
 * each result row into a MatrixMeta, a list of ChunkMeta or a decoded Chunk. Each function
 * prepares a statement (or borrows the connection's cached one), binds the matrix name as
 * parameter 1 and steps it. Columns are read through RowReader, which checks each column's SQLite
 * type and keeps only the first mismatch, so one message is reported after all columns are read.
 * Row and column layouts share the code and differ only in table and column names.
 */
#include "svd_pass/queries.hpp"

#include <sqlite3.h>

#include <climits>
#include <optional>

#include "svd_pass/decode.hpp"

namespace dolvi::svd_pass {

namespace {

// COALESCE turns a NULL n_chunks or has_csc into 0 in SQL, so these columns pass the INTEGER check
// without null_is_zero.
constexpr std::string_view META_SQL =
    "SELECT n_rows, n_cols, dtype, COALESCE(n_chunks, 0), COALESCE(has_csc, 0) FROM matrix_meta "
    "WHERE matrix_name = ?1";
// ORDER BY chunk_idx gives the order chunk_list promises; the single-chunk queries below pick one
// row by the same key.
constexpr std::string_view ROW_CHUNKS_SQL =
    "SELECT chunk_idx, row_start, row_end, n_nonzero FROM matrix_chunks WHERE matrix_name = ?1 ORDER BY chunk_idx";
constexpr std::string_view COLUMN_CHUNKS_SQL =
    "SELECT chunk_idx, col_start, col_end, n_nonzero FROM matrix_csc_chunks WHERE matrix_name = ?1 ORDER BY "
    "chunk_idx";
constexpr std::string_view ROW_CHUNK_SQL =
    "SELECT data_blob, indices_blob, indptr_blob, compression FROM matrix_chunks WHERE matrix_name = ?1 AND "
    "chunk_idx = ?2";
constexpr std::string_view COLUMN_CHUNK_SQL =
    "SELECT data_blob, indices_blob, indptr_blob, compression FROM matrix_csc_chunks WHERE matrix_name = ?1 AND "
    "chunk_idx = ?2";

// Reported when the first step ends without a row, meaning the name or chunk index matches
// nothing.
constexpr const char* NO_ROWS = "Query returned no rows";

// Used only to word mismatch messages; any code other than the four value types, SQLITE_NULL
// included, prints NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Reads the columns of the current row in order, remembering the first
// column of the wrong type.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* statement) : statement_(statement) {}

  // Returns 0 on a mismatch as well as on a permitted NULL, so a caller must check failure()
  // before trusting any value read.
  std::int64_t integer(int column, std::string_view name, bool null_is_zero = false) {
    const int type = sqlite3_column_type(statement_, column);
    if (type == SQLITE_NULL && null_is_zero) return 0;
    if (!expect(type, SQLITE_INTEGER, name)) return 0;
    return sqlite3_column_int64(statement_, column);
  }

  std::string_view text(int column, std::string_view name) {
    if (!expect(sqlite3_column_type(statement_, column), SQLITE_TEXT, name)) return {};
    // The type check comes first, so SQLite converts nothing here; the length comes from
    // sqlite3_column_bytes rather than a terminator.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }

  // Borrowed: valid while the row is current.
  encoder::Blob blob(int column, std::string_view name) {
    if (!expect(sqlite3_column_type(statement_, column), SQLITE_BLOB, name)) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    // Returns an empty Blob rather than pairing a null pointer with a size.
    if (bytes == nullptr) return {};  // a zero-length blob
    return {bytes, size};
  }

  // The first wrong column, if any.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Records only the first mismatch: with n_rows holding TEXT and dtype holding NULL, the message
  // is "column n_rows holds TEXT, expected INTEGER".
  bool expect(int type, int wanted, std::string_view name) {
    if (type == wanted) return true;
    if (!failure_) {
      failure_ = "column " + std::string(name) + " holds " + type_name(type) + ", expected " + type_name(wanted);
    }
    return false;
  }

  sqlite3_stmt* statement_;
  std::optional<std::string> failure_;
};

bool bind_name(sqlite3_stmt* statement, std::string_view matrix_name) {
  // sqlite3_bind_text takes the length as an int, so a longer name is refused before the cast
  // could overflow. With SQLITE_STATIC SQLite does not copy the text, so matrix_name must outlive
  // every step of the statement.
  if (matrix_name.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return sqlite3_bind_text(statement, 1, matrix_name.data(), static_cast<int>(matrix_name.size()),
                           SQLITE_STATIC) == SQLITE_OK;
}

}  // namespace

Outcome<MatrixMeta> matrix_meta(store::Connection& connection, std::string_view matrix_name) {
  // Every failure, including a failed prepare or bind, carries this matrix prefix.
  const std::string prefix = "matrix " + std::string(matrix_name) + ": ";
  Outcome<store::Statement> prepared = connection.prepare(META_SQL);
  if (!prepared.ok()) return Failure{prefix + prepared.failure()};
  sqlite3_stmt* statement = prepared.value().get();
  if (!bind_name(statement, matrix_name)) return Failure{prefix + connection.error()};
  const int code = sqlite3_step(statement);
  // SQLITE_DONE on the first step means no row has this matrix_name; any code other than
  // SQLITE_ROW is an engine error read from the connection.
  if (code == SQLITE_DONE) return Failure{prefix + NO_ROWS};
  if (code != SQLITE_ROW) return Failure{prefix + connection.error()};
  RowReader row(statement);
  MatrixMeta meta;
  meta.n_rows = row.integer(0, "n_rows");
  meta.n_cols = row.integer(1, "n_cols");
  meta.dtype = std::string(row.text(2, "dtype"));
  meta.has_row_chunks = row.integer(3, "n_chunks") > 0;
  meta.has_column_chunks = row.integer(4, "has_csc") != 0;
  // All five columns are read before this check, so the message names the first bad column in
  // column order.
  if (row.failure()) return Failure{prefix + *row.failure()};
  return meta;
}

Outcome<std::vector<ChunkMeta>> chunk_list(store::Connection& connection, std::string_view matrix_name,
                                           Layout layout) {
  // Csr selects the row-chunk table and row bounds; the other layout reads the csc table and
  // column bounds.
  const bool rows = layout == Layout::Csr;
  Outcome<store::Statement> prepared = connection.prepare(rows ? ROW_CHUNKS_SQL : COLUMN_CHUNKS_SQL);
  if (!prepared.ok()) return Failure{prepared.failure()};
  sqlite3_stmt* statement = prepared.value().get();
  if (!bind_name(statement, matrix_name)) return Failure{connection.error()};
  std::vector<ChunkMeta> chunks;
  for (;;) {
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) return Failure{connection.error()};
    RowReader row(statement);
    ChunkMeta chunk;
    chunk.chunk_idx = row.integer(0, "chunk_idx");
    chunk.start = row.integer(1, rows ? "row_start" : "col_start");
    chunk.end = row.integer(2, rows ? "row_end" : "col_end");
    // n_nonzero alone has no COALESCE in its query, so a NULL is accepted here and read as 0.
    chunk.n_nonzero = row.integer(3, "n_nonzero", true);
    // A bad column in any row aborts the whole list and drops the chunks already read.
    if (row.failure()) return Failure{*row.failure()};
    chunks.push_back(chunk);
  }
  // Zero matching rows is not a query error, so the empty list is turned into a failure here that
  // names the layout.
  if (chunks.empty()) {
    return Failure{"matrix " + std::string(matrix_name) + (rows ? " has no row chunks" : " has no column chunks")};
  }
  return chunks;
}

std::optional<Failure> read_chunk(store::Connection& connection, std::string_view matrix_name,
                                  const ChunkMeta& chunk, Layout layout, std::string_view dtype, Chunk& into) {
  // The cached statement is reused across calls, unlike the prepared ones above, so both
  // parameters are bound again on each call.
  Outcome<sqlite3_stmt*> cached = connection.cached(layout == Layout::Csr ? ROW_CHUNK_SQL : COLUMN_CHUNK_SQL);
  if (!cached.ok()) return Failure{cached.failure()};
  sqlite3_stmt* statement = cached.value();
  // Declared before binding and stepping so it lives until return, after decode_chunk has read the
  // blobs that stay valid only while this row is current.
  const store::Reset reset(statement);
  const std::string prefix = "chunk " + std::to_string(chunk.chunk_idx) + ": ";
  if (!bind_name(statement, matrix_name) || sqlite3_bind_int64(statement, 2, chunk.chunk_idx) != SQLITE_OK) {
    return Failure{prefix + connection.error()};
  }
  const int code = sqlite3_step(statement);
  if (code == SQLITE_DONE) return Failure{prefix + NO_ROWS};
  if (code != SQLITE_ROW) return Failure{prefix + connection.error()};
  RowReader row(statement);
  // compression is checked first, so a mismatch there is the one reported even when a blob column
  // is also wrong.
  const std::string_view compression = row.text(3, "compression");
  const encoder::Blob data = row.blob(0, "data_blob");
  const encoder::Blob indices = row.blob(1, "indices_blob");
  const encoder::Blob indptr = row.blob(2, "indptr_blob");
  if (row.failure()) return Failure{prefix + *row.failure()};
  // chunk.start and dtype go to decode_chunk with the borrowed blobs, and its result is returned
  // without the chunk prefix.
  return decode_chunk(data, indices, indptr, compression, dtype, chunk.start, into);
}

Outcome<Chunk> read_chunk(store::Connection& connection, std::string_view matrix_name, const ChunkMeta& chunk,
                          Layout layout, std::string_view dtype) {
  Chunk decoded;
  // Decodes into a fresh Chunk, so no buffers are reused; a failure becomes the Outcome's failure.
  if (auto failed = read_chunk(connection, matrix_name, chunk, layout, dtype, decoded)) return *failed;
  return decoded;
}

}  // namespace dolvi::svd_pass
