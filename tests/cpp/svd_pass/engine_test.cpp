// The pass engine on a real store, several threads at once: the same bits
// whatever the thread count, block size, batch budget and chunk supplier.
#include "svd_pass/engine.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blob_makers.hpp"
#include "store_fixture.hpp"

namespace dolvi::svd_pass {
namespace {

using testing::Bytes;

// A 40 by 23 matrix in chunks of 5 lines: 8 row chunks, matching n_chunks in matrix_meta, and 5
// column chunks, the last holding columns 20 to 22.
constexpr std::int64_t ROWS = 40;
constexpr std::int64_t COLS = 23;
constexpr std::int64_t LINES_PER_CHUNK = 5;

// The metadata and the exact LZ4 blobs written for one chunk, kept so the fetch supplier can hand
// over the same bytes the store holds.
struct StoredChunk {
  ChunkMeta meta;
  Bytes data, indices, indptr;
};

// Dense random counts with ~30% fill, cut into chunks along `layout`'s major
// axis, stored as LZ4 blobs.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed makes every run see the same matrix.
    std::mt19937 random(12);
    values.assign(ROWS * COLS, 0.0f);
    // A draw below 3 out of 10 gives a nonzero count from 1 to 9.
    for (float& v : values) v = random() % 10 < 3 ? static_cast<float>(random() % 9 + 1) : 0.0f;
    testing::Writer writer(path);
    testing::create_tables(writer);
    writer.run("INSERT INTO matrix_meta VALUES ('m', 40, 23, 'float32', 8, 1);");
    for (Layout layout : {Layout::Csr, Layout::Csc}) {
      const bool csr = layout == Layout::Csr;
      const std::int64_t major_len = csr ? ROWS : COLS;
      const std::int64_t minor_len = csr ? COLS : ROWS;
      auto& list = csr ? row_chunks : column_chunks;
      for (std::int64_t start = 0, idx = 0; start < major_len; start += LINES_PER_CHUNK, ++idx) {
        const std::int64_t end = std::min(start + LINES_PER_CHUNK, major_len);
        std::vector<float> data;
        std::vector<std::int32_t> indices, indptr{0};
        for (std::int64_t line = start; line < end; ++line) {
          for (std::int64_t m = 0; m < minor_len; ++m) {
            // values is row-major, so a column chunk reads line as the column and m as the row.
            const float v = csr ? values[line * COLS + m] : values[m * COLS + line];
            if (v == 0.0f) continue;
            data.push_back(v);
            indices.push_back(static_cast<std::int32_t>(m));
          }
          // Offsets restart at 0 in every chunk.
          indptr.push_back(static_cast<std::int32_t>(indices.size()));
        }
        // Chunk metadata is {chunk index, first line, end line, nonzero count}.
        StoredChunk chunk{{idx, start, end, static_cast<std::int64_t>(data.size())},
                          testing::lz4_blob(testing::le_bytes(data)), testing::lz4_blob(testing::le_bytes(indices)),
                          testing::lz4_blob(testing::le_bytes(indptr))};
        writer.chunk(csr ? "matrix_chunks" : "matrix_csc_chunks", "m", idx, start, end, &chunk.data, &chunk.indices,
                     &chunk.indptr, "lz4", chunk.meta.n_nonzero);
        list.push_back(std::move(chunk));
      }
    }
  }

  std::vector<double> run(const std::string& mode, Layout layout, std::size_t threads, std::uint64_t block_rows,
                          std::uint64_t batch_bytes, bool handed_over) {
    const bool xb = mode == "xb";
    std::vector<std::int32_t> col_remap(COLS), row_map(ROWS);
    std::int32_t next = 0;
    // Columns with c % 4 == 1 (1, 5, ..., 21) are dropped, leaving 17 selected.
    for (std::int64_t c = 0; c < COLS; ++c) col_remap[c] = c % 4 == 1 ? -1 : next++;
    const std::size_t n_selected = static_cast<std::size_t>(next);
    next = 0;
    // Rows 3, 10 to 14, 17, 24, 31 and 38 are dropped, leaving 30 output rows.
    for (std::int64_t r = 0; r < ROWS; ++r) row_map[r] = (r >= 10 && r < 15) || r % 7 == 3 ? -1 : next++;
    const std::size_t n_out = static_cast<std::size_t>(next);
    // For "xb", dense has a row per selected column and the output a row per kept row; for "xty"
    // the two swap, and out_rows below follows the same choice.
    std::vector<double> depth(ROWS), dense((xb ? n_selected : n_out) * 3);
    std::vector<float> idf(COLS);
    // Row 0 gets depth 0.5, below 1.
    for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = 0.5 + static_cast<double>(i * 7 % 30);
    for (std::size_t i = 0; i < idf.size(); ++i) idf[i] = 0.25f + static_cast<float>(i % 5);
    for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<double>(i % 11) * 0.3 - 1.0;

    PassPlan plan;
    plan.mode = mode;
    plan.matrix_name = "m";
    plan.dtype = "float32";
    plan.n_rows = ROWS;
    plan.n_cols = COLS;
    plan.out_rows = xb ? n_out : n_selected;
    const auto& stored = layout == Layout::Csr ? row_chunks : column_chunks;
    for (const auto& chunk : stored) plan.chunks.push_back(chunk.meta);
    plan.block_rows = block_rows;
    plan.batch_bytes = batch_bytes;
    // Zero unless the parts test sets it before calling run.
    plan.gather_entries = gather_entries;
    PassContext& c = plan.context;
    c.layout = layout;
    c.output_is_rows = xb;
    c.col_remap = col_remap;
    c.has_row_map = true;
    c.row_map = row_map;
    c.tfidf = true;
    c.cell_depth = depth;
    c.idf = idf;
    c.dense = dense.data();
    c.dense_rows = xb ? n_selected : n_out;
    c.k = 3;
    if (handed_over) {
      // Supplies the blobs for each chunk of the batch by indexing the stored list with chunk_idx,
      // which works because each chunk's index equals its position; the second span is not used.
      plan.fetch = [&](std::span<const ChunkMeta> batch, std::span<const ChunkMeta>, std::vector<ChunkBlobs>& blobs) {
        for (const ChunkMeta& meta : batch) {
          const StoredChunk& chunk = stored[static_cast<std::size_t>(meta.chunk_idx)];
          blobs.push_back({chunk.data, chunk.indices, chunk.indptr, "lz4"});
        }
        return true;
      };
    } else {
      // Without a supplier, the engine reads the chunks from the store file.
      plan.store_path = path;
    }
    threads::Pool pool(threads);
    Profile profile;
    std::vector<double> out(plan.out_rows * 3, 0.0);
    const PassOutcome outcome = run_pass(pool, plan, profile, out);
    EXPECT_EQ(outcome.end, PassEnd::Done) << outcome.failure;
    return out;
  }

  // path is declared after folder, so the folder exists when its path is computed.
  std::uint64_t gather_entries = 0;
  testing::TempFolder folder;
  std::string path = (folder.path() / "store.talmer").string();
  std::vector<float> values;
  std::vector<StoredChunk> row_chunks, column_chunks;
};

TEST_F(EngineTest, SameBitsWhateverTheThreadsKnobsAndSupplier) {
  for (const std::string mode : {"xb", "xty"}) {
    for (Layout layout : {Layout::Csr, Layout::Csc}) {
      // A single-thread read from the store, with both knobs at 0, serves as the reference.
      const std::vector<double> reference = run(mode, layout, 1, 0, 0, false);
      double sum = 0;
      for (double v : reference) sum += v * v;
      // An all-zero output would let the comparisons below pass trivially.
      EXPECT_GT(sum, 0.0);
      for (std::size_t threads : {2u, 3u}) {
        for (std::uint64_t block_rows : {1u, 0u, 4u}) {
          for (std::uint64_t batch_bytes : {16u, 0u}) {
            for (bool handed_over : {false, true}) {
              EXPECT_EQ(run(mode, layout, threads, block_rows, batch_bytes, handed_over), reference)
                  << mode << " " << threads << " " << block_rows << " " << batch_bytes << " " << handed_over;
            }
          }
        }
      }
    }
  }
}

// Owner-computes batches gathered and added in parts of a few chunks, from
// the store and from fetched batches (each part then starts partway into
// the batch's blobs).
TEST_F(EngineTest, SameBitsWhateverThePartsOfABatch) {
  // In these two pairs the output is indexed by the chunks' minor axis: rows for column chunks
  // under "xb", columns for row chunks under "xty".
  const std::pair<std::string, Layout> owner_computes[] = {{"xb", Layout::Csc}, {"xty", Layout::Csr}};
  for (const auto& [mode, layout] : owner_computes) {
    const std::vector<double> reference = run(mode, layout, 1, 0, 0, false);
    for (std::uint64_t entries : {1u, 40u}) {
      gather_entries = entries;
      for (std::size_t threads : {1u, 2u, 3u}) {
        for (bool handed_over : {false, true}) {
          EXPECT_EQ(run(mode, layout, threads, 0, 0, handed_over), reference)
              << mode << " " << entries << " " << threads << " " << handed_over;
        }
      }
    }
    // Reset so that the next pair's reference is computed with gather_entries back at 0.
    gather_entries = 0;
  }
}

TEST_F(EngineTest, AnUnreadableChunkEndsThePassWithItsText) {
  testing::Writer writer(path);
  // An integer where the data blob should be leaves chunk 4 undecodable.
  writer.run("UPDATE matrix_chunks SET data_blob = 1 WHERE chunk_idx = 4;");  // rows 20-24
  PassPlan plan;
  plan.mode = "xty";
  plan.matrix_name = "m";
  plan.dtype = "float32";
  plan.n_rows = ROWS;
  plan.n_cols = COLS;
  // No row map and no TF-IDF, just an identity column map and a dense column of ones.
  plan.out_rows = COLS;
  for (const auto& chunk : row_chunks) plan.chunks.push_back(chunk.meta);
  std::vector<std::int32_t> col_remap(COLS);
  for (std::int64_t c = 0; c < COLS; ++c) col_remap[c] = static_cast<std::int32_t>(c);
  std::vector<double> dense(ROWS, 1.0);
  plan.context.col_remap = col_remap;
  plan.context.output_is_rows = false;
  plan.context.dense = dense.data();
  plan.context.dense_rows = ROWS;
  plan.context.k = 1;
  plan.store_path = path;
  threads::Pool pool(2);
  Profile profile;
  std::vector<double> out(COLS, 0.0);
  const PassOutcome outcome = run_pass(pool, plan, profile, out);
  EXPECT_EQ(outcome.end, PassEnd::ChunkFailed);
  // The failure text must begin with the chunk's index.
  EXPECT_EQ(outcome.failure.rfind("chunk 4: ", 0), 0u) << outcome.failure;
}

}  // namespace
}  // namespace dolvi::svd_pass
