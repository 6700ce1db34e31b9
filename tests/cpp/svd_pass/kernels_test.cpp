/*
 * Tests the pass kernels on hand-built chunks. bucket sorts a chunk's entries by block of the
 * minor axis, and accumulate_owned and accumulate_block add the transformed entries, times rows of
 * dense, into a piece of the output. choose_block_rows, split_batches and profile_line size and
 * report a pass. random_chunk and csr_fixture build the inputs, and transformed restates the
 * TF-IDF step so that plain loops can serve as oracles, compared bit for bit. The contract tests
 * check that bad offsets, indices, masks and pieces throw ContractViolation instead of reaching
 * memory out of range.
 */
#include "svd_pass/kernels.hpp"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "svd_pass/engine.hpp"

namespace dolvi::svd_pass {
namespace {

// A random chunk of `lines` lines starting at `start`, indices ascending
// within a line (or shuffled), values small counts.
Chunk random_chunk(std::int64_t start, std::size_t lines, std::int32_t minor_len, bool f32, unsigned seed,
                   bool shuffled = false) {
  // Each minor index enters a line with a chance of one in three; values are multiples of 0.5 from
  // 0.5 to 10, exact in float.
  std::mt19937 random(seed);
  Chunk chunk;
  chunk.start = start;
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  chunk.indptr.push_back(0);
  for (std::size_t i = 0; i < lines; ++i) {
    std::vector<std::int32_t> line;
    for (std::int32_t m = 0; m < minor_len; ++m) {
      if (random() % 3 == 0) line.push_back(m);
    }
    // Shuffled with the same generator, so the order is still reproducible from the seed.
    if (shuffled) std::shuffle(line.begin(), line.end(), random);
    for (std::int32_t m : line) {
      indices.push_back(m);
      values.push_back(static_cast<double>(random() % 20 + 1) * 0.5);
    }
    chunk.indptr.push_back(static_cast<std::int32_t>(indices.size()));
  }
  chunk.indices.assign(indices.begin(), indices.end());
  if (f32) {
    // The buffer type of the values decides whether the chunk counts as float32.
    chunk.data.values = Buffer<float>(values.begin(), values.end());
  } else {
    chunk.data.values = Buffer<double>(values.begin(), values.end());
  }
  return chunk;
}

double value_at(const Chunk& chunk, std::size_t j) {
  return chunk.data.is_f32() ? static_cast<double>(chunk.data.f32()[j]) : chunk.data.f64()[j];
}

// context.dense points into this object's dense vector, so a copy of a Fixture keeps pointing at
// the original's values.
struct Fixture {
  std::vector<std::int32_t> col_remap;
  std::vector<std::int32_t> row_map;
  std::vector<double> depth;
  std::vector<float> idf;
  std::vector<double> dense;
  PassContext context;
};

// A csr context over rows x cols with every other column and a third of
// the rows excluded, TF-IDF on or off, mode "xb".
Fixture csr_fixture(std::size_t rows, std::size_t cols, std::size_t k, bool tfidf, std::size_t block_rows) {
  Fixture f;
  std::int32_t next = 0;
  // Odd columns are excluded, so 17 columns leave 9 selected; rows with r % 3 == 2 are excluded,
  // so 12 rows leave 8.
  for (std::size_t c = 0; c < cols; ++c) f.col_remap.push_back(c % 2 == 1 ? -1 : next++);
  std::int32_t next_row = 0;
  for (std::size_t r = 0; r < rows; ++r) f.row_map.push_back(r % 3 == 2 ? -1 : next_row++);
  std::mt19937 random(7);
  // Depths run from 0 to 99.75, so some fall below 1; idf values run from 0 to 2.97.
  for (std::size_t r = 0; r < rows; ++r) f.depth.push_back(static_cast<double>(random() % 400) * 0.25);
  for (std::size_t c = 0; c < cols; ++c) f.idf.push_back(static_cast<float>(random() % 100) * 0.03f);
  // One dense row per selected column, with k values each.
  for (std::size_t i = 0; i < static_cast<std::size_t>(next) * k; ++i) {
    f.dense.push_back(static_cast<double>(static_cast<int>(random() % 2001) - 1000) * 1e-3);
  }
  PassContext& c = f.context;
  c.layout = Layout::Csr;
  c.output_is_rows = true;
  c.col_remap = f.col_remap;
  c.has_row_map = true;
  c.row_map = f.row_map;
  c.tfidf = tfidf;
  c.cell_depth = f.depth;
  c.idf = f.idf;
  c.scale = 1e4;
  c.dense = f.dense.data();
  c.dense_rows = static_cast<std::size_t>(next);
  c.k = k;
  c.block_rows = block_rows;
  // Blocks of block_rows minor indices, rounded up: 17 columns in blocks of 3 give 6 blocks, and
  // in blocks of 4 give 5 blocks covering 0 to 19.
  c.n_blocks = (cols + block_rows - 1) / block_rows;
  return f;
}

// The TF-IDF value an entry at row r and column col should carry, or v itself when TF-IDF is off.
double transformed(const PassContext& c, std::size_t r, std::size_t col, double v, bool f32) {
  if (!c.tfidf) return v;
  double d = c.cell_depth[r];
  // Depths below 1 count as 1; NaN also fails the comparison, so it counts as 1 as well.
  if (!(d >= 1.0)) d = 1.0;
  // For float32 matrices the division is done in double, the quotient is rounded to float, and the
  // rest is done in float with log1pf; float64 matrices stay in double throughout.
  if (f32) {
    const float q = static_cast<float>(v / d);
    const float s = static_cast<float>(c.scale);
    return static_cast<double>(::log1pf(s * q) * c.idf[col]);
  }
  return static_cast<double>(c.idf[col]) * ::log1p((v / d) * c.scale);
}

TEST(Bucket, IsAStableCountingSortByMinorBlock) {
  for (const bool f32 : {true, false}) {
    for (const std::size_t block_rows : {1u, 3u, 8u, 40u}) {
      Fixture f = csr_fixture(12, 17, 2, false, block_rows);
      // Shuffled indices make stability visible: within a block, entries must keep their order in
      // the chunk.
      const Chunk chunk = random_chunk(3, 6, 17, f32, 11, /*shuffled=*/true);
      Scratch scratch;
      Bucketed bucketed;
      bucket(chunk, f.context, scratch, bucketed);
      // Oracle: walk the blocks, and for each block every stored entry in order.
      std::vector<std::int32_t> major, minor;
      std::vector<double> values;
      // The oracle applies neither row_map nor col_remap, so bucket keeps the entries of excluded
      // rows and columns.
      for (std::size_t b = 0; b < f.context.n_blocks; ++b) {
        for (std::size_t i = 0; i + 1 < chunk.indptr.size(); ++i) {
          for (auto j = chunk.indptr[i]; j < chunk.indptr[i + 1]; ++j) {
            if (static_cast<std::size_t>(chunk.indices[j]) / block_rows != b) continue;
            // Major positions are absolute: chunk.start plus the line.
            major.push_back(static_cast<std::int32_t>(chunk.start + i));
            minor.push_back(chunk.indices[j]);
            values.push_back(value_at(chunk, j));
          }
        }
        // block_starts[b + 1] is where block b ends, that is, the count of entries in blocks 0 to
        // b.
        EXPECT_EQ(bucketed.block_starts[b + 1], major.size());
      }
      EXPECT_EQ(std::vector<std::int32_t>(bucketed.major.begin(), bucketed.major.end()), major);
      EXPECT_EQ(std::vector<std::int32_t>(bucketed.minor.begin(), bucketed.minor.end()), minor);
      EXPECT_EQ(std::vector<double>(bucketed.values.begin(), bucketed.values.end()), values);
      EXPECT_EQ(bucketed.from_f32, f32);
    }
  }
}

TEST(Bucket, SkipsExcludedLinesAndKeepsCapacity) {
  Fixture f = csr_fixture(12, 17, 2, false, 4);
  std::vector<std::uint8_t> keep(12, 1);
  // Rows 3 to 8 are exactly the second chunk's rows.
  for (std::size_t r = 3; r < 9; ++r) keep[r] = 0;  // the whole chunk
  f.context.keep = keep;
  Scratch scratch;
  Bucketed bucketed;
  bucket(random_chunk(0, 12, 17, true, 2), f.context, scratch, bucketed);
  // The capacity and address after the largest chunk, so the later calls can show they reuse that
  // memory.
  const std::size_t capacity = bucketed.values.capacity();
  const double* memory = bucketed.values.data();
  bucket(random_chunk(3, 6, 17, true, 3), f.context, scratch, bucketed);
  // A chunk whose rows are all excluded gives no entries, and every block end is 0.
  EXPECT_TRUE(bucketed.values.empty());
  EXPECT_EQ(bucketed.block_starts.back(), 0u);
  bucket(random_chunk(0, 3, 17, true, 4), f.context, scratch, bucketed);
  // The smaller chunk fits the existing storage, so nothing is reallocated.
  EXPECT_EQ(bucketed.values.capacity(), capacity);
  EXPECT_EQ(bucketed.values.data(), memory);
}

// The owned and the block kernels against a plain loop over the stored
// entries in order, bit for bit (indices ascending within lines).
TEST(Accumulate, OwnedAndBlockKernelsMatchAPlainLoop) {
  for (const bool tfidf : {false, true}) {
    for (const bool f32 : {true, false}) {
      const std::size_t k = 5;
      Fixture f = csr_fixture(12, 17, k, tfidf, 3);
      const Chunk chunk = random_chunk(0, 12, 17, f32, 5);
      const std::size_t out_rows = 8;  // the kept rows
      std::vector<double> expected(out_rows * k, 0.0);
      // The oracle adds in stored order, the order the kernels must keep for bit equality; the
      // chunk starts at row 0, so line i is row i.
      for (std::size_t i = 0; i + 1 < chunk.indptr.size(); ++i) {
        const std::int32_t o = f.row_map[i];
        if (o < 0) continue;
        for (auto j = chunk.indptr[i]; j < chunk.indptr[i + 1]; ++j) {
          const auto c = static_cast<std::size_t>(chunk.indices[j]);
          if (f.col_remap[c] < 0) continue;
          const double v = transformed(f.context, i, c, value_at(chunk, j), f32);
          for (std::size_t t = 0; t < k; ++t) {
            // dense is indexed by remapped column, with k values per row.
            const double product = f.dense[static_cast<std::size_t>(f.col_remap[c]) * k + t] * v;
            expected[static_cast<std::size_t>(o) * k + t] += product;
          }
        }
      }
      Scratch scratch;
      Bucketed bucketed;
      bucket(chunk, f.context, scratch, bucketed);
      std::vector<double> owned(out_rows * k, 0.0);
      // The piece starts at output row 0 and spans all 8 kept rows.
      accumulate_owned(bucketed, f.context, {0, owned});
      EXPECT_EQ(owned, expected);

      // The same entries, output indexed by the minor axis: "xty" over csr.
      PassContext by_column = f.context;
      by_column.output_is_rows = false;
      std::vector<double> dense_rows(out_rows * k);
      for (std::size_t i = 0; i < dense_rows.size(); ++i) dense_rows[i] = static_cast<double>(i % 7) - 2.5;
      by_column.dense = dense_rows.data();
      by_column.dense_rows = out_rows;
      const std::size_t n_selected = 9;
      std::vector<double> plain(n_selected * k, 0.0), blocked(n_selected * k, 0.0);
      for (std::size_t i = 0; i + 1 < chunk.indptr.size(); ++i) {
        const std::int32_t o = f.row_map[i];
        if (o < 0) continue;
        for (auto j = chunk.indptr[i]; j < chunk.indptr[i + 1]; ++j) {
          const auto c = static_cast<std::size_t>(chunk.indices[j]);
          const std::int32_t oc = f.col_remap[c];
          if (oc < 0) continue;
          const double v = transformed(f.context, i, c, value_at(chunk, j), f32);
          for (std::size_t t = 0; t < k; ++t) {
            const double product = dense_rows[static_cast<std::size_t>(o) * k + t] * v;
            plain[static_cast<std::size_t>(oc) * k + t] += product;
          }
        }
      }
      // Blocks of 3 columns; output rows of block b: selected columns below.
      std::vector<Bucketed> slots(1);
      // accumulate_block reads block b from every Bucketed in the span; here there is only one.
      bucket(chunk, by_column, scratch, slots[0]);
      // The piece for block b covers the selected columns from b * 3 up to (b + 1) * 3: for b = 1,
      // columns 0 and 2 lie below 3 and columns 0, 2 and 4 below 6, giving rows [2, 3) at offset
      // 2k.
      for (std::size_t b = 0; b < by_column.n_blocks; ++b) {
        std::size_t first = 0, end = 0;
        for (std::size_t c = 0; c < 17; ++c) {
          if (f.col_remap[c] < 0) continue;
          if (c < b * 3) ++first;
          if (c < std::min<std::size_t>((b + 1) * 3, 17)) ++end;
        }
        accumulate_block(b, slots, by_column,
                         {first, std::span<double>(blocked).subspan(first * k, (end - first) * k)});
      }
      // Together the blocks cover every selected column, so the result must equal the plain loop.
      EXPECT_EQ(blocked, plain);
    }
  }
}

TEST(Transform, TfidfPrecisions) {
  // A float64 matrix: v = 3, depth 2, scale 1e4, idf 0.5 -> 0.5 * log1p(15000).
  std::vector<std::int32_t> col_remap{0};
  std::vector<double> depth{2.0, 0.5, std::numeric_limits<double>::quiet_NaN()};
  std::vector<float> idf{0.5f};
  std::vector<double> dense{1.0};
  PassContext c;
  c.col_remap = col_remap;
  c.tfidf = true;
  c.cell_depth = depth;
  c.idf = idf;
  c.dense = dense.data();
  c.dense_rows = 1;
  c.k = 1;
  c.block_rows = 1;
  c.n_blocks = 1;
  for (const bool f32 : {false, true}) {
    Chunk chunk;
    // Three lines of one entry each, all in column 0; line i lands in out[i], as the checks below
    // show.
    chunk.indices.assign({0, 0, 0});
    chunk.indptr.assign({0, 1, 2, 3});
    if (f32) {
      chunk.data.values = Buffer<float>{3.0f, 7.0f, 7.0f};
    } else {
      chunk.data.values = Buffer<double>{3.0, 7.0, 7.0};
    }
    Scratch scratch;
    Bucketed bucketed;
    bucket(chunk, c, scratch, bucketed);
    std::vector<double> out(3, 0.0);
    accumulate_owned(bucketed, c, {0, out});
    if (f32) {
      // In float, v / d = 1.5, so the expected value is log1pf(15000) times idf 0.5, computed in
      // float.
      EXPECT_EQ(out[0], static_cast<double>(::log1pf(1e4f * 1.5f) * 0.5f));
    } else {
      EXPECT_EQ(out[0], 0.5 * ::log1p(15000.0));
    }
    EXPECT_EQ(out[1], out[2]);  // depth 0.5 and NaN both count as 1
    EXPECT_EQ(out[1], transformed(c, 1, 0, 7.0, f32));
  }
}

TEST(Contract, ViolationsThrowInsteadOfTouchingMemory) {
  Fixture f = csr_fixture(12, 17, 2, false, 4);
  auto bucket_of = [&](Chunk chunk) {
    Scratch scratch;
    Bucketed bucketed;
    bucket(chunk, f.context, scratch, bucketed);
    return bucketed;
  };
  Chunk decreasing = random_chunk(0, 3, 17, true, 1);
  // Offsets that decrease.
  decreasing.indptr[2] = decreasing.indptr[1] - 1;
  EXPECT_THROW(bucket_of(decreasing), ContractViolation);
  Chunk beyond = random_chunk(0, 3, 17, true, 1);
  // The last offset runs past the stored indices.
  beyond.indptr.back() += 1;
  EXPECT_THROW(bucket_of(beyond), ContractViolation);
  Chunk short_values = random_chunk(0, 3, 17, true, 1);
  // One value for more entries than that.
  short_values.data.values = Buffer<float>(1, 1.0f);
  EXPECT_THROW(bucket_of(short_values), ContractViolation);
  Chunk negative = random_chunk(0, 3, 17, true, 1);
  negative.indices[0] = -1;
  EXPECT_THROW(bucket_of(negative), ContractViolation);
  Chunk wide = random_chunk(0, 3, 17, true, 1);
  wide.indices[0] = 20;  // the blocks cover 0..19
  EXPECT_THROW(bucket_of(wide), ContractViolation);
  // Within the blocks but beyond col_remap: caught when accumulating.
  Chunk past_map = random_chunk(0, 3, 17, true, 1);
  // 18 lies in block 4, which covers 16 to 19, but col_remap has only 17 entries.
  past_map.indices[0] = 18;
  Bucketed bucketed = bucket_of(past_map);
  std::vector<double> out(8 * 2, 0.0);
  EXPECT_THROW(accumulate_owned(bucketed, f.context, {0, out}), ContractViolation);
  // A kept line beyond the mask.
  std::vector<std::uint8_t> keep(2, 1);
  f.context.keep = keep;
  // keep covers rows 0 and 1, while the chunk has rows 0 to 2.
  EXPECT_THROW(bucket_of(random_chunk(0, 3, 17, true, 1)), ContractViolation);
  f.context.keep = {};
  // Output rows outside the piece; dense rows beyond dense.
  Bucketed fine = bucket_of(random_chunk(0, 3, 17, true, 1));
  std::vector<double> small(2, 0.0);
  // Rows 0 and 1 map to output rows 0 and 1, but small holds only one row of k = 2.
  EXPECT_THROW(accumulate_owned(fine, f.context, {0, small}), ContractViolation);
  // A piece starting at row 5 cannot hold output rows 0 and 1.
  EXPECT_THROW(accumulate_owned(fine, f.context, {5, out}), ContractViolation);
  // Only 2 dense rows, while the chunk's columns remap beyond them.
  f.context.dense_rows = 2;
  EXPECT_THROW(accumulate_owned(fine, f.context, {0, out}), ContractViolation);
}

TEST(Engine, BlockRowsAndBatches) {
  // A nonzero last argument is returned as given.
  EXPECT_EQ(choose_block_rows(1000, 5, 2, 7), 7u);
  EXPECT_EQ(choose_block_rows(1000, 5, 2, 0), 125u);
  // 262144 bytes over 50 doubles of 8 bytes each is 655.36, rounded down to 655.
  EXPECT_EQ(choose_block_rows(10'000'000, 50, 2, 0), 655u);  // 256 KiB of 50 doubles
  // Never below 1, even when a single row exceeds the budget or the length is zero.
  EXPECT_EQ(choose_block_rows(10'000'000, 40000, 2, 0), 1u);
  EXPECT_EQ(choose_block_rows(0, 5, 2, 0), 1u);
  std::vector<ChunkMeta> three{{0, 0, 1, 10}, {1, 1, 2, 10}, {2, 2, 3, 10}};
  EXPECT_EQ(split_batches(three, 1, 4).size(), 1u);
  // Batches keep chunk order: the second batch holds chunk 1.
  auto each = split_batches(three, 1, 1);
  ASSERT_EQ(each.size(), 3u);
  EXPECT_EQ(each[1][0].chunk_idx, 1);
  auto pairs = split_batches(three, 20, 1);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].size(), 2u);
  std::vector<ChunkMeta> negative{{0, 0, 1, -5}, {1, 1, 2, 10}, {2, 2, 3, 10}};
  EXPECT_EQ(split_batches(negative, 10, 1).size(), 2u);
}

TEST(Engine, ProfileLine) {
  Profile profile;
  // Times are in nanoseconds and are shown as thread-seconds with one decimal: 1.25e9 prints as
  // 1.2 and 2.96e9 as 3.0.
  profile.read = 1'250'000'000;
  profile.fetch = 50'000'000;
  profile.bucket = 0;
  profile.multiply = 2'960'000'000;
  EXPECT_EQ(profile_line("xb owned", 0, 2, 0.5, profile),
            "svd_pass xb owned: wall 0.5s on 2 threads; thread-seconds read+decompress 1.2 (of which sqlite "
            "fetch 0.1), bucket 0.0, multiply 3.0; per entry per thread 1000000000 ns");
}

}  // namespace
}  // namespace dolvi::svd_pass
