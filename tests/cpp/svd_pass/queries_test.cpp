/*
 * Tests the store queries against a temporary SQLite database that the fixture fills with one
 * healthy matrix, one column-layout chunk and several deliberately damaged rows. Each test opens
 * its own read-only connection and checks how chunk_list orders its rows and words its failures,
 * how read_chunk decodes, caches its statement and prefixes errors, and that a codec exception
 * leaves the statement reset. They also check that a read group from begin_read pins one snapshot
 * against a concurrent writer, and how choose_layout picks a layout from sizes and available
 * chunks.
 */
#include "svd_pass/queries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "blob_makers.hpp"
#include "store_fixture.hpp"
#include "svd_pass/layout.hpp"

namespace dolvi::svd_pass {
namespace {

using testing::Bytes;

// Walks every statement still prepared on the connection, so a count of 0 means a query finalized
// its statement, and 1 per layout means read_chunk kept one cached.
int statements_on(store::Connection& connection) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.get(), nullptr); s; s = sqlite3_next_stmt(connection.get(), s)) ++n;
  return n;
}

// Copies the decoded float32 values out so whole chunks compare with a single EXPECT_EQ.
std::vector<float> values_of(const Chunk& chunk) { return {chunk.data.f32().begin(), chunk.data.f32().end()}; }

class Queries : public ::testing::Test {
 protected:
  // Matrix m gets chunk 9 inserted before chunk 5, so a query that follows insertion order would
  // fail the ordering test.
  void SetUp() override {
    testing::Writer writer(path);
    testing::create_tables(writer);
    writer.run("INSERT INTO matrix_meta VALUES ('m', 4, 3, 'float32', 2, 1);");
    // Row-major: rows 0..2 in chunk 5, row 3 in chunk 9 (listed out of order).
    writer.chunk("matrix_chunks", "m", 9, 2, 4, &row9_data, &row9_indices, &row9_indptr, "zstd", 1);
    writer.chunk("matrix_chunks", "m", 5, 0, 2, &row5_data, &row5_indices, &row5_indptr, "lz4", 3);
    // With n_nonzero NULL, chunk_list is expected to report 0 for chunk 9 rather than fail.
    writer.run("UPDATE matrix_chunks SET n_nonzero = NULL WHERE chunk_idx = 9;");
    // Reuses the row blobs as the only column chunk, giving the Csc layout exactly one entry for
    // m.
    writer.chunk("matrix_csc_chunks", "m", 0, 0, 3, &row5_data, &row5_indices, &row5_indptr, "lz4", 3);
    // Damaged rows.
    writer.chunk("matrix_chunks", "bad", 0, 0, 1, nullptr, &row5_indices, &row5_indptr, "lz4");
    writer.chunk("matrix_chunks", "bad", 1, 0, 1, &row5_data, &row5_indices, &row5_indptr, "lz4");
    writer.run("UPDATE matrix_chunks SET compression = NULL WHERE matrix_name = 'bad' AND chunk_idx = 1;");
    writer.chunk("matrix_chunks", "bad", 2, 0, 1, &row5_data, &row5_indices, &row5_indptr, "lz4");
    writer.run("UPDATE matrix_chunks SET indptr_blob = 'text' WHERE matrix_name = 'bad' AND chunk_idx = 2;");
    // Chunk 3 breaks both data_blob and indptr_blob; the expected error names data_blob, so the
    // blobs are checked in column order.
    writer.chunk("matrix_chunks", "bad", 3, 0, 1, &row5_data, &row5_indices, &row5_indptr, "lz4");
    writer.run("UPDATE matrix_chunks SET data_blob = NULL, indptr_blob = 5 WHERE matrix_name = 'bad' AND chunk_idx = 3;");
    // Chunk 4 stays intact, so it can both succeed and isolate a dtype failure.
    writer.chunk("matrix_chunks", "bad", 4, 0, 1, &row5_data, &row5_indices, &row5_indptr, "lz4");
    writer.chunk("matrix_chunks", "realstart", 0, 0, 1, &row5_data, &row5_indices, &row5_indptr, "lz4");
    // A REAL start value must be rejected, not truncated to 0.
    writer.run("UPDATE matrix_chunks SET row_start = 0.5 WHERE matrix_name = 'realstart';");
    writer.chunk("matrix_chunks", "textnnz", 0, 0, 1, &row5_data, &row5_indices, &row5_indptr, "lz4");
    writer.run("UPDATE matrix_chunks SET n_nonzero = 'many' WHERE matrix_name = 'textnnz';");
  }

  // Each test opens a fresh connection, so statement counts start from zero.
  store::Connection open() {
    auto connection = store::open_ro(path, false);
    EXPECT_TRUE(connection.ok());
    return std::move(connection.value());
  }

  testing::TempFolder folder;
  std::string path = (folder.path() / "store.db").string();
  Bytes row5_data = testing::lz4_blob(testing::le_bytes(std::vector<float>{1.5f, 2.5f, 3.5f}));
  Bytes row5_indices = testing::lz4_blob(testing::le_bytes(std::vector<std::int32_t>{0, 2, 1}));
  Bytes row5_indptr = testing::lz4_blob(testing::le_bytes(std::vector<std::int32_t>{0, 2, 3}));
  // Three values against an indptr that ends at 1; the decode test still expects all three back.
  Bytes row9_data = testing::zstd_blob(testing::le_bytes(std::vector<float>{0, 0, 4}));  // decodes to 3 values
  // The row's compression column says zstd, yet the decode test expects these zlib bytes to yield
  // {2}.
  Bytes row9_indices = testing::zlib_blob(testing::le_bytes(std::vector<std::int32_t>{2}));  // zlib under zstd
  Bytes row9_indptr = testing::lz4_blob(testing::le_bytes(std::vector<std::int32_t>{0, 0, 1}));
};

// Chunk 5 comes first despite being inserted second, so results are ordered by chunk_idx. A matrix
// with no chunks gets a layout-specific message, and a wrongly typed column reports the SQLite
// storage class it found.
TEST_F(Queries, ChunkListInIndexOrder) {
  store::Connection connection = open();
  auto rows = chunk_list(connection, "m", Layout::Csr);
  ASSERT_TRUE(rows.ok()) << rows.failure();
  ASSERT_EQ(rows.value().size(), 2u);
  EXPECT_EQ(rows.value()[0].chunk_idx, 5);
  EXPECT_EQ(rows.value()[0].start, 0);
  EXPECT_EQ(rows.value()[0].end, 2);
  EXPECT_EQ(rows.value()[0].n_nonzero, 3);
  EXPECT_EQ(rows.value()[1].chunk_idx, 9);
  EXPECT_EQ(rows.value()[1].n_nonzero, 0);  // NULL
  auto columns = chunk_list(connection, "m", Layout::Csc);
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(columns.value().size(), 1u);

  auto none = chunk_list(connection, "other", Layout::Csr);
  EXPECT_EQ(none.failure(), "matrix other has no row chunks");
  EXPECT_EQ(chunk_list(connection, "other", Layout::Csc).failure(), "matrix other has no column chunks");
  EXPECT_EQ(chunk_list(connection, "realstart", Layout::Csr).failure(),
            "column row_start holds REAL, expected INTEGER");
  EXPECT_EQ(chunk_list(connection, "textnnz", Layout::Csr).failure(),
            "column n_nonzero holds TEXT, expected INTEGER");
  // After five calls, including failing ones, no statement is left prepared, so chunk_list never
  // caches.
  EXPECT_EQ(statements_on(connection), 0);  // uncached
}

TEST_F(Queries, ReadChunkDecodesWithOneCachedStatementPerLayout) {
  store::Connection connection = open();
  // Each meta mirrors what chunk_list reported: chunk 5 covers rows 0..2 with 3 nonzeros, and
  // chunk 9 covers 2..4 with 0.
  const ChunkMeta first{5, 0, 2, 3}, second{9, 2, 4, 0};
  for (int round = 0; round < 3; ++round) {
    auto a = read_chunk(connection, "m", first, Layout::Csr, "float32");
    ASSERT_TRUE(a.ok()) << a.failure();
    EXPECT_EQ(values_of(a.value()), (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(a.value().start, 0);
    auto b = read_chunk(connection, "m", second, Layout::Csr, "float32");
    ASSERT_TRUE(b.ok()) << b.failure();
    EXPECT_EQ(values_of(b.value()), (std::vector<float>{0, 0, 4}));
    EXPECT_EQ(std::vector<std::int32_t>(b.value().indices.begin(), b.value().indices.end()), std::vector<std::int32_t>{2});
    EXPECT_EQ(b.value().start, 2);
    // Three rounds over two chunks still leave one statement, so the Csr query is prepared once
    // and reused.
    EXPECT_EQ(statements_on(connection), 1);
  }
  Chunk reused;
  // The overload that decodes into an existing Chunk returns nullopt on success and an error
  // object on failure.
  EXPECT_EQ(read_chunk(connection, "m", ChunkMeta{0, 0, 3, 3}, Layout::Csc, "float32", reused), std::nullopt);
  EXPECT_EQ(values_of(reused), (std::vector<float>{1.5f, 2.5f, 3.5f}));
  // A Csc read adds a second cached statement instead of replacing the Csr one.
  EXPECT_EQ(statements_on(connection), 2);
  EXPECT_EQ(read_chunk(connection, "m", ChunkMeta{4, 0, 3, 3}, Layout::Csc, "float32", reused)->text,
            "chunk 4: Query returned no rows");
  // No read is left open between chunks.
  EXPECT_EQ(sqlite3_stmt_busy(sqlite3_next_stmt(connection.get(), nullptr)), 0);
}

TEST_F(Queries, ReadChunkFailures) {
  store::Connection connection = open();
  // Start, end and n_nonzero are placeholders here, since every failure comes from the stored row,
  // the decoding or the dtype.
  auto read = [&](const char* matrix, std::int64_t idx, const char* dtype = "float32") {
    auto chunk = read_chunk(connection, matrix, ChunkMeta{idx, 0, 1, 0}, Layout::Csr, dtype);
    return chunk.ok() ? std::string("(read)") : chunk.failure();
  };
  EXPECT_EQ(read("m", 6), "chunk 6: Query returned no rows");
  // A missing matrix and a missing chunk give the same message; only the chunk index is reported.
  EXPECT_EQ(read("nope", 5), "chunk 5: Query returned no rows");
  EXPECT_EQ(read("bad", 0), "chunk 0: column data_blob holds NULL, expected BLOB");
  EXPECT_EQ(read("bad", 1), "chunk 1: column compression holds NULL, expected TEXT");
  EXPECT_EQ(read("bad", 2), "chunk 2: column indptr_blob holds TEXT, expected BLOB");
  // compression first, then the blobs in order.
  EXPECT_EQ(read("bad", 3), "chunk 3: column data_blob holds NULL, expected BLOB");
  // A failure of the data comes unprefixed.
  EXPECT_EQ(read("bad", 4, "float16"), "unsupported matrix dtype \"float16\"");
  // The same chunk read as float32 succeeds, so the failure above came from the dtype alone.
  EXPECT_EQ(read("bad", 4), "(read)");

  testing::TempFolder other;
  const std::string bare = (other.path() / "bare.db").string();
  { testing::Writer writer(bare); writer.run("CREATE TABLE unrelated (x);"); }
  auto opened = store::open_ro(bare, true);
  ASSERT_TRUE(opened.ok());
  auto chunk = read_chunk(opened.value(), "m", ChunkMeta{0, 0, 1, 0}, Layout::Csc, "int8");
  // Table-missing errors pass SQLite's own text through without the chunk prefix.
  EXPECT_EQ(chunk.failure(), "no such table: matrix_csc_chunks");
  EXPECT_EQ(chunk_list(opened.value(), "m", Layout::Csr).failure(), "no such table: matrix_chunks");
  auto layout = resolve_layout(opened.value(), "m", "auto");
  // Unlike the other queries, resolve_layout prefixes its failure with the matrix name.
  EXPECT_EQ(layout.failure(), "matrix m: no such table: matrix_meta");
}

TEST_F(Queries, ReadChunkCodecFailureThrowsAndLeavesTheStatementReset) {
  {
    testing::Writer writer(path);
    // Bytes that the lz4 codec rejects, written under the label lz4 so decoding reaches the codec.
    const Bytes broken{8, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0x00};
    writer.chunk("matrix_chunks", "broken", 0, 0, 1, &broken, &row5_indices, &row5_indptr, "lz4");
  }
  store::Connection connection = open();
  EXPECT_THROW((void)read_chunk(connection, "broken", ChunkMeta{0, 0, 1, 0}, Layout::Csr, "int32"),
               encoder::CodecError);
  // After the exception, the cached statement must not be left mid-step, or the next read could
  // not reuse it.
  EXPECT_EQ(sqlite3_stmt_busy(sqlite3_next_stmt(connection.get(), nullptr)), 0);
  EXPECT_TRUE(read_chunk(connection, "m", ChunkMeta{5, 0, 2, 3}, Layout::Csr, "float32").ok());
}

TEST_F(Queries, GroupReadsOneSnapshot) {
  {
    testing::Writer writer(path);
    // WAL mode is set and committed by a separate writer first, so a reader snapshot can coexist
    // with a later write.
    writer.run("PRAGMA journal_mode=WAL;");
  }
  testing::Writer writer(path);
  store::Connection connection = open();
  const ChunkMeta first{5, 0, 2, 3}, second{9, 2, 4, 0};
  const Bytes changed = testing::lz4_blob(testing::le_bytes(std::vector<float>{9, 9, 9}));
  {
    // While the group object lives, every read_chunk on this connection sees the snapshot taken
    // when the group began.
    auto group = store::begin_read(connection);
    ASSERT_TRUE(group.ok()) << group.failure();
    ASSERT_TRUE(read_chunk(connection, "m", first, Layout::Csr, "float32").ok());
    // Turns the new blob into an SQL hex literal, high nibble first; byte 0x3c becomes "3c".
    writer.run("UPDATE matrix_chunks SET data_blob = x'" + [&] {
      std::string hex;
      for (std::uint8_t b : changed) {
        static const char* digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      return hex;
    }() + "' WHERE matrix_name = 'm' AND chunk_idx = 9;");
    auto inside = read_chunk(connection, "m", second, Layout::Csr, "float32");
    ASSERT_TRUE(inside.ok()) << inside.failure();
    // The write to chunk 9 landed after the group began, so the group still reads the old values
    // 0, 0, 4.
    EXPECT_EQ(values_of(inside.value()), (std::vector<float>{0, 0, 4}));  // the group's snapshot
  }
  // With the group destroyed, a fresh read sees the committed update.
  auto after = read_chunk(connection, "m", second, Layout::Csr, "float32");
  ASSERT_TRUE(after.ok()) << after.failure();
  EXPECT_EQ(values_of(after.value()), (std::vector<float>{9, 9, 9}));
}

// Cases give rows, cols, whether row and column chunks exist, the requested layout and the
// expected result. With both layouts present, auto picks csc when rows <= cols (100x100) and csr
// otherwise (101x100, and -1 > -2). With one layout present, auto picks that one. An explicit csr
// or csc is honored even when neither exists.
TEST(Layout, RuleTable) {
  struct Case {
    std::int64_t rows, cols;
    bool has_rows, has_cols;
    const char* want;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {100, 100, true, true, "auto", "csc"},
           {101, 100, true, true, "auto", "csr"},
           {5, 3, false, true, "auto", "csc"},
           {3, 5, true, false, "auto", "csr"},
           {1, 1, false, false, "csr", "csr"},
           {1, 1, false, false, "csc", "csc"},
           {-1, -2, true, true, "auto", "csr"},
       }) {
    auto layout = choose_layout(c.rows, c.cols, c.has_rows, c.has_cols, c.want, "m");
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout_name(layout.value()), c.expected);
  }
  // Auto with no chunks fails, and the layout name is case-sensitive, so "CSR" is rejected.
  EXPECT_EQ(choose_layout(1, 1, false, false, "auto", "m").failure(), "matrix m has no chunks in either layout");
  EXPECT_EQ(choose_layout(1, 1, true, true, "CSR", "m").failure(), "layout must be auto, csr or csc, got \"CSR\"");
}

}  // namespace
}  // namespace dolvi::svd_pass
