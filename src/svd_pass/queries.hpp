#pragma once
// The statements the pass issues on a store, and what they yield. Column
// types are strict: an integer column must hold an INTEGER, a text column
// TEXT and a blob column a BLOB; only n_chunks, has_csc and n_nonzero may be
// NULL (read as 0).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/codecs.hpp"
#include "store/connection.hpp"
#include "svd_pass/chunk.hpp"
#include "threads/outcome.hpp"

namespace dolvi::svd_pass {

// What the metadata query yields for one matrix.
struct MatrixMeta {
  std::int64_t n_rows = 0;
  std::int64_t n_cols = 0;
  std::string dtype;
  bool has_row_chunks = false;     // n_chunks > 0
  bool has_column_chunks = false;  // has_csc != 0
};

// Failures read "matrix <matrix_name>: <reason>".
Outcome<MatrixMeta> matrix_meta(store::Connection& connection, std::string_view matrix_name);

// The chunks of one layout in chunk_idx order; an empty list is a failure.
Outcome<std::vector<ChunkMeta>> chunk_list(store::Connection& connection, std::string_view matrix_name,
                                           Layout layout);

// Reads one chunk's row with the connection's cached statement and decodes
// its blobs while the row is current (no copy of them). Failures of the
// query read "chunk <chunk_idx>: <reason>" (a statement that cannot be
// prepared: the reason alone); a failure of the data comes from
// decode_chunk unchanged, and a blob that cannot be decompressed throws
// encoder::CodecError.
Outcome<Chunk> read_chunk(store::Connection& connection, std::string_view matrix_name, const ChunkMeta& chunk,
                          Layout layout, std::string_view dtype);

// The same into `into`, reusing its buffers (see decode_chunk).
std::optional<Failure> read_chunk(store::Connection& connection, std::string_view matrix_name,
                                  const ChunkMeta& chunk, Layout layout, std::string_view dtype, Chunk& into);

}  // namespace dolvi::svd_pass
