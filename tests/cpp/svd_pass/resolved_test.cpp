// The resolved kernels the engine runs against the plain ones, bit for bit:
// both layouts and output sides, maps with exclusions, TF-IDF in both
// precisions, indices in and out of order, block sizes from 1 to beyond any
// index, and every row-update variant the CPU offers.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(double));
  return bits;
}

// A chunk of `lines` lines from `start` over `minor_len` minor indices;
// values are small counts that repeat within a line, with a few special
// values (zero, negative zero, NaN, infinity) mixed in.
Chunk random_chunk(std::int64_t start, std::size_t lines, std::int32_t minor_len, bool f32, bool shuffled,
                   unsigned seed) {
  std::mt19937 random(seed);
  Chunk chunk;
  chunk.start = start;
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  chunk.indptr.push_back(0);
  for (std::size_t i = 0; i < lines; ++i) {
    std::vector<std::int32_t> line;
    for (std::int32_t m = 0; m < minor_len; ++m) {
      if (random() % 5 < 2) line.push_back(m);
    }
    if (shuffled) std::shuffle(line.begin(), line.end(), random);
    for (std::int32_t m : line) {
      indices.push_back(m);
      const unsigned pick = random() % 40;
      const double special[] = {0.0, -0.0, NaN, INF};
      values.push_back(pick < 4 ? special[pick] : static_cast<double>(pick % 5 + 1) * (pick % 2 ? 1.0 : 0.5));
    }
    chunk.indptr.push_back(static_cast<std::int32_t>(indices.size()));
  }
  chunk.indices.assign(indices.begin(), indices.end());
  if (f32) {
    chunk.data.values = Buffer<float>(values.begin(), values.end());
  } else {
    chunk.data.values = Buffer<double>(values.begin(), values.end());
  }
  return chunk;
}

// Maps over rows x cols that drop some of both axes (kept indices numbered
// in order, as the engine builds them), depths including 0.5 and NaN, and
// a dense matrix for the side the output is not on.
struct Case {
  std::vector<std::int32_t> col_remap, row_map;
  std::vector<double> depth, dense;
  std::vector<float> idf;
  std::vector<std::uint8_t> keep;
  std::size_t out_rows = 0;
  std::vector<float> row_logs_f32;
  std::vector<double> row_logs_f64;
  PassContext context;
};

// Hands the case's context per-row tables of small counts' logarithms; the
// case must stay where it is while the context is used.
void use_row_tables(Case& s) {
  s.row_logs_f32.assign(s.depth.size() * SMALL_COUNTS, 0.0f);
  s.row_logs_f64.assign(s.depth.size() * SMALL_COUNTS, 0.0);
  fill_row_logs(s.depth, s.context.scale, 0, s.depth.size(), std::span(s.row_logs_f32));
  fill_row_logs(s.depth, s.context.scale, 0, s.depth.size(), std::span(s.row_logs_f64));
  s.context.row_logs_f32 = s.row_logs_f32;
  s.context.row_logs_f64 = s.row_logs_f64;
}

// all_columns: col_remap keeps every column as itself.
Case make_case(Layout layout, bool output_is_rows, bool row_map, bool tfidf, std::size_t block_rows,
                 std::size_t k, unsigned seed, bool all_columns = false) {
  constexpr std::size_t ROWS = 14, COLS = 19;
  std::mt19937 random(seed);
  Case s;
  std::int32_t selected = 0, kept_rows = 0;
  for (std::size_t c = 0; c < COLS; ++c) s.col_remap.push_back(!all_columns && random() % 4 == 0 ? -1 : selected++);
  for (std::size_t r = 0; r < ROWS; ++r) {
    s.row_map.push_back(row_map && random() % 4 == 0 ? -1 : kept_rows++);
  }
  for (std::size_t r = 0; r < ROWS; ++r) {
    const unsigned pick = random() % 10;
    s.depth.push_back(pick == 0 ? NaN : pick == 1 ? 0.5 : static_cast<double>(random() % 300) + 1.0);
  }
  for (std::size_t c = 0; c < COLS; ++c) s.idf.push_back(static_cast<float>(random() % 100) * 0.037f);
  const std::size_t dense_rows = output_is_rows ? static_cast<std::size_t>(selected) : static_cast<std::size_t>(kept_rows);
  s.out_rows = output_is_rows ? static_cast<std::size_t>(kept_rows) : static_cast<std::size_t>(selected);
  for (std::size_t i = 0; i < dense_rows * k; ++i) {
    s.dense.push_back(static_cast<double>(static_cast<int>(random() % 2001) - 1000) * 1.7e-3);
  }
  const bool csr = layout == Layout::Csr;
  const std::size_t major_len = csr ? ROWS : COLS;
  const std::size_t minor_len = csr ? COLS : ROWS;
  bool excluded = false;
  for (std::size_t i = 0; i < major_len; ++i) {
    const bool kept = csr ? s.row_map[i] >= 0 : s.col_remap[i] >= 0;
    s.keep.push_back(kept ? 1 : 0);
    excluded = excluded || !kept;
  }
  PassContext& c = s.context;
  c.layout = layout;
  c.output_is_rows = output_is_rows;
  c.col_remap = s.col_remap;
  c.has_row_map = row_map;
  if (row_map) c.row_map = s.row_map;
  c.tfidf = tfidf;
  c.cell_depth = s.depth;
  c.idf = s.idf;
  c.scale = 1e4;
  c.dense = s.dense.data();
  c.dense_rows = dense_rows;
  c.k = k;
  c.block_rows = block_rows;
  c.n_blocks = std::max<std::size_t>((minor_len + block_rows - 1) / block_rows, 1);
  if (excluded) c.keep = s.keep;
  return s;
}

TEST(Resolved, SameBitsAsThePlainKernels) {
  unsigned seed = 0;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    for (const bool output_is_rows : {true, false}) {
      for (const bool row_map : {true, false}) {
        for (const bool tfidf : {true, false}) {
          for (const bool f32 : {true, false}) {
            for (const bool shuffled : {false, true}) {
              for (const std::size_t block_rows : {std::size_t{1}, std::size_t{3}, std::size_t{8},
                                                   std::size_t{1} << 40}) {
                for (const std::size_t k : {1u, 3u, 9u}) {
                  ++seed;
                  const Case s = make_case(layout, output_is_rows, row_map, tfidf, block_rows, k, seed);
                  const bool csr = layout == Layout::Csr;
                  const Chunk chunk = random_chunk(2, csr ? 9 : 12, csr ? 19 : 14, f32, shuffled, seed);
                  Scratch scratch;
                  Bucketed plain;
                  Resolved resolved;
                  bucket(chunk, s.context, scratch, plain);
                  bucket(chunk, s.context, scratch, resolved);
                  // Whole-result pieces: every entry lands in them.
                  std::vector<double> want(s.out_rows * k, 0.25), got(s.out_rows * k, 0.25);
                  accumulate_owned(plain, s.context, {0, want});
                  accumulate_owned(resolved, s.context, {0, got});
                  ASSERT_EQ(bits_of(got), bits_of(want)) << "owned, case " << seed;
                  std::vector<double> want_blocks(s.out_rows * k, 0.0), got_blocks(s.out_rows * k, 0.0);
                  const std::vector<Bucketed> plain_slots{plain, plain};
                  const std::vector<Resolved> resolved_slots{resolved, resolved};
                  for (std::size_t b = 0; b < s.context.n_blocks; ++b) {
                    accumulate_block(b, plain_slots, s.context, {0, want_blocks});
                    accumulate_block(b, resolved_slots, s.context, {0, got_blocks});
                  }
                  ASSERT_EQ(bits_of(got_blocks), bits_of(want_blocks)) << "blocks, case " << seed;
                }
              }
            }
          }
        }
      }
    }
  }
}

TEST(Resolved, BuffersKeepTheirCapacityAndExcludedLinesLeaveNothing) {
  Case s = make_case(Layout::Csr, true, true, true, 4, 2, 5);
  std::vector<std::uint8_t> none(14, 0);
  Scratch scratch;
  Resolved resolved;
  bucket(random_chunk(0, 14, 19, true, false, 1), s.context, scratch, resolved);
  const double* memory = resolved.values.data();
  const std::size_t capacity = resolved.values.capacity();
  s.context.keep = none;
  bucket(random_chunk(0, 14, 19, true, false, 2), s.context, scratch, resolved);
  EXPECT_TRUE(resolved.values.empty());
  EXPECT_EQ(resolved.block_starts.back(), 0u);
  s.context.keep = {};
  bucket(random_chunk(0, 7, 19, true, false, 3), s.context, scratch, resolved);
  EXPECT_EQ(resolved.values.data(), memory);
  EXPECT_EQ(resolved.values.capacity(), capacity);
}

TEST(Resolved, ViolationsThrowInsteadOfTouchingMemory) {
  Case s = make_case(Layout::Csr, true, true, false, 4, 2, 9);
  s.context.keep = {};
  auto bucket_of = [&](const Chunk& chunk) {
    Scratch scratch;
    Resolved resolved;
    bucket(chunk, s.context, scratch, resolved);
    return resolved;
  };
  auto chunk = [] { return random_chunk(0, 3, 19, true, false, 4); };
  Chunk decreasing = chunk();
  decreasing.indptr[2] = decreasing.indptr[1] - 1;
  EXPECT_THROW(bucket_of(decreasing), ContractViolation);
  Chunk beyond = chunk();
  beyond.indptr.back() += 1;
  EXPECT_THROW(bucket_of(beyond), ContractViolation);
  Chunk short_values = chunk();
  short_values.data.values = Buffer<float>(1, 1.0f);
  EXPECT_THROW(bucket_of(short_values), ContractViolation);
  Chunk negative = chunk();
  negative.indices[0] = -1;
  EXPECT_THROW(bucket_of(negative), ContractViolation);
  Chunk wide = chunk();
  wide.indices[0] = 20;  // the blocks cover 0..19
  EXPECT_THROW(bucket_of(wide), ContractViolation);
  Chunk past_map = chunk();
  past_map.indices[0] = 19;  // within the blocks, beyond col_remap
  EXPECT_THROW(bucket_of(past_map), ContractViolation);
  Chunk past_rows = random_chunk(12, 3, 19, true, false, 4);  // rows 12..14 of 14
  EXPECT_THROW(bucket_of(past_rows), ContractViolation);
  // A line the map drops still has its indices checked.
  std::vector<std::int32_t> dropped = s.row_map;
  dropped[0] = -1;
  s.context.row_map = dropped;
  EXPECT_THROW(bucket_of(wide), ContractViolation);
  s.context.row_map = s.row_map;
  std::vector<std::uint8_t> short_keep(2, 1);
  s.context.keep = short_keep;
  EXPECT_THROW(bucket_of(chunk()), ContractViolation);
  s.context.keep = {};

  // Output rows outside the piece, dense rows beyond dense: nothing written.
  const Resolved fine = bucket_of(chunk());
  std::vector<double> out(s.out_rows * 2, 0.0), small(2, 0.0);
  EXPECT_THROW(accumulate_owned(fine, s.context, {0, small}), ContractViolation);
  EXPECT_THROW(accumulate_owned(fine, s.context, {s.out_rows, out}), ContractViolation);
  PassContext narrow = s.context;
  narrow.dense_rows = 2;
  EXPECT_THROW(accumulate_owned(fine, narrow, {0, out}), ContractViolation);
  EXPECT_THROW(accumulate_block(s.context.n_blocks, std::vector<Resolved>{fine}, s.context, {0, out}),
               ContractViolation);
}

// Every variant against the scalar loop, k from 1 to past what registers
// hold, entries scattered over the rows or in runs into one row, with a bad
// entry last: the same bits, and the bad entry reported.
TEST(RowUpdates, EveryVariantGivesTheScalarBits) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  for (const int runs : {0, 1, 2}) {  // scattered, runs into one row, runs from one dense row
  for (const std::size_t k : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 50u, 64u, 65u}) {
    const std::size_t rows = 6, dense_rows = 11, count = 200;
    std::vector<double> dense(dense_rows * k), values(count);
    for (double& v : dense) v = uniform(random);
    for (double& v : values) v = uniform(random) * 1e3;
    values[7] = INF;
    std::vector<std::int32_t> out_row(count), dense_row(count);
    for (std::size_t p = 0; p < count; ++p) {
      out_row[p] = static_cast<std::int32_t>(10 + (runs == 1 ? p / 7 % rows : random() % rows));
      dense_row[p] = static_cast<std::int32_t>(runs == 2 ? p / 5 % dense_rows : random() % dense_rows);
    }
    out_row[count - 1] = 10 + static_cast<std::int32_t>(rows);  // outside the piece
    // The oracle: one multiplication, then one addition, entry by entry.
    std::vector<double> expected(rows * k, 0.5);
    for (std::size_t p = 0; p + 1 < count; ++p) {
      for (std::size_t j = 0; j < k; ++j) {
        const double product = dense[static_cast<std::size_t>(dense_row[p]) * k + j] * values[p];
        double& element = expected[static_cast<std::size_t>(out_row[p] - 10) * k + j];
        element = element + product;
      }
    }
    std::vector<std::int32_t> bad_dense = dense_row;
    bad_dense[3] = static_cast<std::int32_t>(dense_rows);
    for (const RowVariant variant : {RowVariant::Portable, RowVariant::Avx2, RowVariant::Avx512}) {
      if (!row_variant_available(variant)) continue;
      std::vector<double> out(rows * k, 0.5);
      const RowUpdates updates{out.data(), 10, rows, dense.data(), dense_rows, k,
                               out_row.data(), dense_row.data(), values.data(), count};
      EXPECT_EQ(apply_row_updates(updates, variant), count - 1);
      EXPECT_EQ(bits_of(out), bits_of(expected)) << "k " << k << " variant " << static_cast<int>(variant);
      std::vector<double> untouched(rows * k, 0.5);
      const RowUpdates stopped{untouched.data(), 10, rows, dense.data(), dense_rows, k,
                               out_row.data() + 3, bad_dense.data() + 3, values.data() + 3, 5};
      EXPECT_EQ(apply_row_updates(stopped, variant), 0u);
      EXPECT_EQ(untouched, std::vector<double>(rows * k, 0.5));
    }
  }
  }
}

}  // namespace
}  // namespace dolvi::svd_pass

namespace dolvi::svd_pass {
namespace {

// The in-order owned path against bucketing and the plain owned kernel, bit
// for bit: wherever each line is one output row, lines in order or not (not:
// nothing written, the caller buckets), with and without the per-row table
// of small counts' logarithms.
TEST(InOrder, SameBitsAsBucketingOrDeclines) {
  unsigned seed = 1000;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    for (const bool row_map : {true, false}) {
      for (const bool tfidf : {true, false}) {
        for (const bool f32 : {true, false}) {
          for (const bool shuffled : {false, true}) {
            for (const std::size_t block_rows : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 40}) {
              for (const std::size_t k : {1u, 3u, 9u}) {
                for (const bool tables : {false, true}) {
                  ++seed;
                  Case s = make_case(layout, csr, row_map, tfidf, block_rows, k, seed);
                  if (tables) use_row_tables(s);
                  const Chunk chunk = random_chunk(2, csr ? 9 : 12, csr ? 19 : 14, f32, shuffled, seed);
                  Scratch scratch;
                  Bucketed plain;
                  bucket(chunk, s.context, scratch, plain);
                  std::vector<double> want(s.out_rows * k, 0.25), got(s.out_rows * k, 0.25);
                  accumulate_owned(plain, s.context, {0, want});
                  const bool done = accumulate_owned_in_order(chunk, s.context, scratch, {0, got});
                  if (shuffled) {
                    EXPECT_FALSE(done) << "case " << seed;
                    EXPECT_EQ(got, std::vector<double>(s.out_rows * k, 0.25)) << "case " << seed;
                  } else {
                    ASSERT_TRUE(done) << "case " << seed;
                    ASSERT_EQ(bits_of(got), bits_of(want)) << "case " << seed;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// Where two NaNs meet in one addition, which one's sign the sum takes
// depends on the operand order the compiler chose for that loop; every
// other bit must match.
void expect_same_bits_but_nan_signs(const std::vector<double>& got, const std::vector<double>& want, unsigned seed) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t e = 0; e < want.size(); ++e) {
    if (std::isnan(want[e])) {
      EXPECT_TRUE(std::isnan(got[e])) << "case " << seed << " element " << e;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[e]), std::bit_cast<std::uint64_t>(want[e]))
          << "case " << seed << " element " << e;
    }
  }
}

// Lines walked in tiles of minor indices (each tile across every line)
// give each output row its entries in stored order all the same: the bits
// of whole lines and of bucketing, with the per-row table of small counts
// in use or not, and tiles from one index to beyond the widest line.
TEST(InOrder, TilesGiveTheBitsOfWholeLines) {
  unsigned seed = 5000;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    for (const bool row_map : {true, false}) {
      for (const bool tfidf : {true, false}) {
        for (const bool f32 : {true, false}) {
          for (const std::size_t k : {1u, 3u, 9u}) {
            for (const bool tables : {false, true}) {
              for (const std::size_t tile_rows : {1u, 3u, 7u, 40u}) {
                ++seed;
                Case s = make_case(layout, csr, row_map, tfidf, 4, k, seed);
                if (tables) use_row_tables(s);
                const Chunk chunk = random_chunk(2, csr ? 9 : 12, csr ? 19 : 14, f32, false, seed);
                Scratch scratch;
                std::vector<double> lines(s.out_rows * k, 0.25), got(s.out_rows * k, 0.25);
                ASSERT_TRUE(accumulate_owned_in_order(chunk, s.context, scratch, {0, lines}));
                ASSERT_TRUE(accumulate_owned_in_order(chunk, s.context, scratch, {0, got}, tile_rows))
                    << "case " << seed;
                Bucketed plain;
                bucket(chunk, s.context, scratch, plain);
                std::vector<double> want(s.out_rows * k, 0.25);
                accumulate_owned(plain, s.context, {0, want});
                expect_same_bits_but_nan_signs(got, lines, seed);
                expect_same_bits_but_nan_signs(got, want, seed);
                // A chunk out of order declines before any tile is added.
                const Chunk shuffled = random_chunk(2, csr ? 9 : 12, csr ? 19 : 14, f32, true, seed);
                std::vector<double> untouched(s.out_rows * k, 0.25);
                EXPECT_FALSE(accumulate_owned_in_order(shuffled, s.context, scratch, {0, untouched}, tile_rows));
                EXPECT_EQ(untouched, std::vector<double>(s.out_rows * k, 0.25)) << "case " << seed;
              }
            }
          }
        }
      }
    }
  }
}

// Tiles where no line holds an index are skipped (the walk goes on at the
// smallest index left), and a chunk too sparse for its tiles is added line
// by line: the same bits either way.
TEST(InOrder, TilesSkipWhatNoLineHolds) {
  for (const std::size_t k : {1u, 3u}) {
    Case s = make_case(Layout::Csr, true, false, true, 4, k, 31);
    Chunk chunk;
    chunk.start = 2;
    chunk.indices = {0, 1, 2, 17, 18, 5, 6, 18, 0, 18};
    chunk.indptr = {0, 4, 5, 5, 8, 10};
    chunk.data.values = Buffer<float>{1.0f, 3.0f, 2.5f, 1.0f, 7.0f, 2.0f, 1.0f, 4.0f, 9.0f, 1.0f};
    Scratch scratch;
    Bucketed plain;
    bucket(chunk, s.context, scratch, plain);
    std::vector<double> want(s.out_rows * k, 0.5);
    accumulate_owned(plain, s.context, {0, want});
    for (const std::size_t tile_rows : {1u, 2u, 4u}) {
      std::vector<double> got(s.out_rows * k, 0.5);
      ASSERT_TRUE(accumulate_owned_in_order(chunk, s.context, scratch, {0, got}, tile_rows));
      EXPECT_EQ(bits_of(got), bits_of(want)) << "tile " << tile_rows;
    }
  }
}

// Where a line is not one output row, or two lines would share one, the
// in-order path declines.
TEST(InOrder, DeclinesOtherSchedulesAndSharedRows) {
  Case s = make_case(Layout::Csr, false, false, false, 4, 2, 21);
  const Chunk chunk = random_chunk(0, 6, 19, true, false, 21);
  Scratch scratch;
  std::vector<double> out(s.out_rows * 2, 0.0);
  EXPECT_FALSE(accumulate_owned_in_order(chunk, s.context, scratch, {0, out}));
  Case t = make_case(Layout::Csr, true, true, false, 4, 2, 22);
  t.row_map.assign(t.row_map.size(), 1);
  t.context.row_map = t.row_map;
  t.context.keep = {};
  std::vector<double> untouched(t.out_rows * 2, 0.0);
  EXPECT_FALSE(accumulate_owned_in_order(chunk, t.context, scratch, {0, untouched}));
  EXPECT_EQ(untouched, std::vector<double>(t.out_rows * 2, 0.0));
}

TEST(InOrder, ViolationsThrow) {
  for (const std::size_t k : {1u, 2u}) {
    for (const std::size_t tile_rows : {0u, 3u}) {
      Case s = make_case(Layout::Csr, true, true, false, 4, k, 9);
      s.context.keep = {};
      auto run = [&](const Chunk& chunk, const PassContext& context, OutSlice piece) {
        Scratch scratch;
        return accumulate_owned_in_order(chunk, context, scratch, piece, tile_rows);
      };
      auto chunk = [] { return random_chunk(0, 3, 19, true, false, 4); };
      std::vector<double> out(s.out_rows * k, 0.0), small(k, 0.0);
      Chunk decreasing = chunk();
      decreasing.indptr[2] = decreasing.indptr[1] - 1;
      EXPECT_THROW(run(decreasing, s.context, {0, out}), ContractViolation);
      Chunk short_values = chunk();
      short_values.data.values = Buffer<float>(1, 1.0f);
      EXPECT_THROW(run(short_values, s.context, {0, out}), ContractViolation);
      Chunk wide = chunk();
      wide.indices[0] = 20;  // the blocks cover 0..19
      EXPECT_THROW(run(wide, s.context, {0, out}), ContractViolation);
      Chunk past_map = chunk();
      past_map.indices[0] = 19;  // within the blocks, beyond col_remap
      EXPECT_THROW(run(past_map, s.context, {0, out}), ContractViolation);
      EXPECT_THROW(run(random_chunk(12, 3, 19, true, false, 4), s.context, {0, out}), ContractViolation);
      EXPECT_THROW(run(chunk(), s.context, {0, small}), ContractViolation);
      EXPECT_THROW(run(chunk(), s.context, {s.out_rows, out}), ContractViolation);
      PassContext narrow = s.context;
      narrow.dense_rows = 2;
      EXPECT_THROW(run(chunk(), narrow, {0, out}), ContractViolation);
    }
  }
}

// Consecutive chunks walked in tiles together give every output row the
// bits of the chunks walked one by one; a chunk out of order among them is
// declined and left untouched, the others still added.
TEST(InOrder, GroupsGiveTheBitsOfChunksOneByOne) {
  unsigned seed = 7000;
  bool declined = false;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    const std::int32_t minor_len = csr ? 19 : 14;
    // Lines [0, 4), [4, 7) shuffled, [7, major) of the case's major axis.
    const std::int64_t major_len = csr ? 14 : 19;
    for (const bool row_map : {true, false}) {
      for (const bool tfidf : {true, false}) {
        for (const bool f32 : {true, false}) {
          for (const std::size_t k : {1u, 9u}) {
            for (const std::size_t tile_rows : {1u, 3u, 7u, 40u}) {
              ++seed;
              Case s = make_case(layout, csr, row_map, tfidf, 4, k, seed);
              use_row_tables(s);
              const std::vector<Chunk> chunks{
                  random_chunk(0, 4, minor_len, f32, false, seed),
                  random_chunk(4, 3, minor_len, f32, true, seed + 1),
                  random_chunk(7, static_cast<std::size_t>(major_len - 7), minor_len, f32, false, seed + 2)};
              std::vector<double> want(s.out_rows * k, 0.25), got(s.out_rows * k, 0.25);
              Scratch scratch;
              std::vector<bool> added_alone;
              for (const Chunk& chunk : chunks) {
                added_alone.push_back(accumulate_owned_in_order(chunk, s.context, scratch, {0, want}, tile_rows));
              }
              // The shuffled chunk is declined unless its maps drop each of its lines.
              ASSERT_TRUE(added_alone[0] && added_alone[2]) << "case " << seed;
              declined = declined || !added_alone[1];
              std::vector<Scratch> scratches(chunks.size());
              std::vector<InOrderChunk> group;
              for (std::size_t c = 0; c < chunks.size(); ++c) group.push_back({&chunks[c], &scratches[c], {0, got}});
              accumulate_owned_in_order(group, s.context, tile_rows);
              for (std::size_t c = 0; c < chunks.size(); ++c) EXPECT_EQ(group[c].added, added_alone[c]) << c;
              EXPECT_EQ(bits_of(got), bits_of(want)) << "case " << seed;
            }
          }
        }
      }
    }
  }
  EXPECT_TRUE(declined);
}

// The table of small counts' logarithms holds what the transform computes
// for any stored value: NaN and sub-unit depths count as 1.
TEST(RowLogs, MatchTheCallsAndCheckTheirSize) {
  const std::vector<double> depth{NaN, 0.5, 1.0, 3.0, 2000.0, 1e9};
  std::vector<float> f32(depth.size() * SMALL_COUNTS);
  std::vector<double> f64(depth.size() * SMALL_COUNTS);
  // In two pieces, as the engine's workers fill it: each writes its own rows.
  fill_row_logs(depth, 1e4, 0, 2, std::span(f32));
  fill_row_logs(depth, 1e4, 2, depth.size(), std::span(f32));
  fill_row_logs(depth, 1e4, 0, depth.size(), std::span(f64));
  for (std::size_t r = 0; r < depth.size(); ++r) {
    const double d = depth[r] >= 1.0 ? depth[r] : 1.0;
    for (std::size_t c = 1; c <= SMALL_COUNTS; ++c) {
      const float q = static_cast<float>(static_cast<double>(c) / d);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(f32[(c - 1) * depth.size() + r]),
                std::bit_cast<std::uint32_t>(::log1pf(1e4f * q)));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(f64[(c - 1) * depth.size() + r]),
                std::bit_cast<std::uint64_t>(::log1p((static_cast<double>(c) / d) * 1e4)));
    }
  }
  std::vector<float> short_table(SMALL_COUNTS);
  EXPECT_THROW(fill_row_logs(depth, 1e4, 0, 1, std::span(short_table)), ContractViolation);
}

}  // namespace
}  // namespace dolvi::svd_pass

namespace dolvi::svd_pass {
namespace {

// Owner-computes slots read in place against bucketed slots, bit for bit
// (NaN signs included, both going through one row update): both layouts, maps, precisions, tables on or off,
// indices in order (cut) or not (bucketed), a mix of both in one batch, and
// block sizes from 1 to beyond any index.
TEST(BlockSlots, SameBitsAsTheBucketedBlocks) {
  unsigned seed = 5000;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    for (const bool row_map : {true, false}) {
      for (const bool tfidf : {true, false}) {
        for (const bool f32 : {true, false}) {
          for (const int order : {0, 1, 2}) {  // ascending, shuffled, one chunk of each
            for (const std::size_t block_rows : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 40}) {
              for (const std::size_t k : {1u, 3u, 9u}) {
                for (const bool tables : {false, true}) {
                  ++seed;
                  Case s = make_case(layout, !csr, row_map, tfidf, block_rows, k, seed);
                  if (tables) use_row_tables(s);
                  const std::size_t lines = csr ? 4 : 6;
                  const auto minor_len = static_cast<std::int32_t>(csr ? 19 : 14);
                  std::vector<Resolved> bucketed(3);
                  std::vector<BlockSlot> slots(3);
                  Scratch scratch;
                  for (std::size_t c = 0; c < 3; ++c) {
                    const bool shuffled = order == 1 || (order == 2 && c == 1);
                    const Chunk chunk = random_chunk(static_cast<std::int64_t>(c * lines), lines, minor_len,
                                                     f32, shuffled, seed * 3 + static_cast<unsigned>(c));
                    bucket(chunk, s.context, scratch, bucketed[c]);
                    Chunk decoded = chunk;
                    prepare_block_slot(s.context, scratch, decoded, slots[c], 0);
                    if (!shuffled && block_rows > 1) {
                      EXPECT_TRUE(slots[c].cut) << "case " << seed;
                    }
                  }
                  std::vector<double> want(s.out_rows * k, 0.25), got(s.out_rows * k, 0.25);
                  for (std::size_t b = 0; b < s.context.n_blocks; ++b) {
                    accumulate_block(b, bucketed, s.context, {0, want});
                    accumulate_block(b, slots, s.context, scratch, {0, got});
                  }
                  ASSERT_EQ(bits_of(got), bits_of(want)) << "case " << seed;
                }
              }
            }
          }
        }
      }
    }
  }
}

// Without TF-IDF, a chunk the engine does not cut is sorted untransformed
// and its maps are looked up by the block's task: the bits of the bucketed
// blocks, whichever layout, map, precision, order and block size.
TEST(BlockSlots, PlainEntriesGatheredAsBucketed) {
  unsigned seed = 7000;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    for (const bool row_map : {true, false}) {
      for (const bool f32 : {true, false}) {
        for (const bool shuffled : {false, true}) {
          for (const std::size_t block_rows : {std::size_t{1}, std::size_t{4}}) {
            for (const std::size_t k : {1u, 3u}) {
              ++seed;
              const Case s = make_case(layout, !csr, row_map, false, block_rows, k, seed);
              std::vector<Resolved> bucketed(2);
              std::vector<BlockSlot> slots(2);
              Scratch scratch;
              for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t lines = csr ? 4 : 6;
                const Chunk chunk = random_chunk(static_cast<std::int64_t>(c * lines), lines, csr ? 19 : 14, f32,
                                                 shuffled, seed * 3 + static_cast<unsigned>(c));
                bucket(chunk, s.context, scratch, bucketed[c]);
                Chunk decoded = chunk;
                prepare_block_slot(s.context, scratch, decoded, slots[c], MIN_AVERAGE_RUN, PlainSort::Gathered);
                EXPECT_TRUE(slots[c].is_gathered) << "case " << seed;
              }
              std::vector<double> want(s.out_rows * k, 0.25), got(s.out_rows * k, 0.25);
              for (std::size_t b = 0; b < s.context.n_blocks; ++b) {
                accumulate_block(b, bucketed, s.context, {0, want});
                accumulate_block(b, slots, s.context, scratch, {0, got});
              }
              ASSERT_EQ(bits_of(got), bits_of(want)) << "case " << seed;
            }
          }
        }
      }
    }
  }
}

TEST(BlockSlots, ShortRunsAreBucketed) {
  const Case s = make_case(Layout::Csr, false, false, false, 4, 2, 31);
  Scratch scratch;
  BlockSlot slot;
  Chunk chunk = random_chunk(0, 4, 19, true, false, 31);
  prepare_block_slot(s.context, scratch, chunk, slot, 0);
  EXPECT_TRUE(slot.cut);
  EXPECT_EQ(slot.chunk.indptr.size(), 5u);  // the chunk moved into the slot
  chunk = random_chunk(0, 4, 19, true, false, 32);
  prepare_block_slot(s.context, scratch, chunk, slot);  // runs of a few entries
  EXPECT_FALSE(slot.cut);
  EXPECT_EQ(chunk.indptr.size(), 5u);  // bucketed from where it was
  EXPECT_EQ(slot.resolved.block_starts.size(), s.context.n_blocks + 1);
}

TEST(BlockSlots, ViolationsThrow) {
  for (const std::size_t k : {1u, 2u}) {
    Case s = make_case(Layout::Csr, false, true, false, 4, k, 9);
    s.context.keep = {};
    auto run = [&](const Chunk& chunk, const PassContext& context, OutSlice piece) {
      Scratch scratch;
      std::vector<BlockSlot> slots(1);
      Chunk decoded = chunk;
      prepare_block_slot(context, scratch, decoded, slots[0], 0);
      EXPECT_TRUE(slots[0].cut);
      for (std::size_t b = 0; b < context.n_blocks; ++b) accumulate_block(b, slots, context, scratch, piece);
    };
    auto chunk = [] { return random_chunk(0, 3, 19, true, false, 4); };
    std::vector<double> out(s.out_rows * k, 0.0), small(k, 0.0);
    Chunk decreasing = chunk();
    decreasing.indptr[2] = decreasing.indptr[1] - 1;
    EXPECT_THROW(run(decreasing, s.context, {0, out}), ContractViolation);
    Chunk short_values = chunk();
    short_values.data.values = Buffer<float>(1, 1.0f);
    EXPECT_THROW(run(short_values, s.context, {0, out}), ContractViolation);
    Chunk wide = chunk();
    wide.indices.back() = 20;  // the blocks cover 0..19
    EXPECT_THROW(run(wide, s.context, {0, out}), ContractViolation);
    Chunk past_map = chunk();
    past_map.indices.back() = 19;  // within the blocks, beyond col_remap
    EXPECT_THROW(run(past_map, s.context, {0, out}), ContractViolation);
    for (const std::size_t at : {std::size_t{0}, std::size_t{2}}) {
      Chunk negative = chunk();
      negative.indices[at] = -1;
      EXPECT_THROW(run(negative, s.context, {0, out}), ContractViolation) << "at " << at;
    }
    EXPECT_THROW(run(random_chunk(12, 3, 19, true, false, 4), s.context, {0, out}), ContractViolation);
    EXPECT_THROW(run(chunk(), s.context, {0, small}), ContractViolation);
    EXPECT_THROW(run(chunk(), s.context, {s.out_rows, out}), ContractViolation);
    PassContext narrow = s.context;
    narrow.dense_rows = 0;
    EXPECT_THROW(run(chunk(), narrow, {0, out}), ContractViolation);
    std::vector<BlockSlot> one(1);
    Chunk decoded = chunk();
    Scratch scratch;
    prepare_block_slot(s.context, scratch, decoded, one[0], 0);
    EXPECT_THROW(accumulate_block(s.context.n_blocks, one, s.context, scratch, {0, out}), ContractViolation);
  }
}

}  // namespace
}  // namespace dolvi::svd_pass

namespace dolvi::svd_pass {
namespace {

// Owner-computes slots sorted untransformed (TF-IDF, indices out of order):
// every broken contract still throws, whichever layout.
TEST(GatheredSlots, ViolationsThrow) {
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    const std::int32_t minor_len = csr ? 19 : 14;
    const std::int64_t major_len = csr ? 14 : 19;
    Case s = make_case(layout, !csr, true, true, 4, 2, 17);
    use_row_tables(s);
    s.context.keep = {};
    auto run = [&](const Chunk& chunk, const PassContext& context, OutSlice piece) {
      Scratch scratch;
      std::vector<BlockSlot> slots(1);
      Chunk decoded = chunk;
      prepare_block_slot(context, scratch, decoded, slots[0], 0);
      EXPECT_TRUE(slots[0].is_gathered);
      for (std::size_t b = 0; b < context.n_blocks; ++b) accumulate_block(b, slots, context, scratch, piece);
    };
    auto chunk = [&] { return random_chunk(0, 3, minor_len, true, true, 4); };
    std::vector<double> out(s.out_rows * 2, 0.0), small(2, 0.0);
    EXPECT_NO_THROW(run(chunk(), s.context, {0, out}));
    Chunk decreasing = chunk();
    decreasing.indptr[2] = decreasing.indptr[1] - 1;
    EXPECT_THROW(run(decreasing, s.context, {0, out}), ContractViolation);
    Chunk short_values = chunk();
    short_values.data.values = Buffer<float>(1, 1.0f);
    EXPECT_THROW(run(short_values, s.context, {0, out}), ContractViolation);
    Chunk wide = chunk();
    wide.indices.back() = static_cast<std::int32_t>(s.context.n_blocks * 4);  // beyond the blocks
    EXPECT_THROW(run(wide, s.context, {0, out}), ContractViolation);
    Chunk past_map = chunk();
    past_map.indices.back() = minor_len;  // within the blocks, beyond the maps
    EXPECT_THROW(run(past_map, s.context, {0, out}), ContractViolation);
    Chunk negative = chunk();
    negative.indices.front() = -1;
    EXPECT_THROW(run(negative, s.context, {0, out}), ContractViolation);
    EXPECT_THROW(run(random_chunk(major_len - 2, 3, minor_len, true, true, 4), s.context, {0, out}),
                 ContractViolation);
    EXPECT_THROW(run(chunk(), s.context, {0, small}), ContractViolation);
    EXPECT_THROW(run(chunk(), s.context, {s.out_rows, out}), ContractViolation);
    PassContext narrow = s.context;
    narrow.dense_rows = 0;
    EXPECT_THROW(run(chunk(), narrow, {0, out}), ContractViolation);
    std::vector<BlockSlot> one(1);
    Chunk decoded = chunk();
    Scratch scratch;
    prepare_block_slot(s.context, scratch, decoded, one[0], 0);
    EXPECT_THROW(accumulate_block(s.context.n_blocks, one, s.context, scratch, {0, out}), ContractViolation);
  }
}

}  // namespace
}  // namespace dolvi::svd_pass

namespace dolvi::svd_pass {
namespace {

// A column map that keeps every column as itself, taken as it is (no
// lookup) by every kernel that reads the columns' map per entry: the bits of
// the plain kernels, which always look it up, whichever path the chunk
// takes (bucketed, walked in order, cut, gathered).
TEST(IdentityColumns, TakenAsTheyAreGiveTheLookedUpBits) {
  unsigned seed = 9000;
  for (const Layout layout : {Layout::Csr, Layout::Csc}) {
    const bool csr = layout == Layout::Csr;
    for (const bool output_is_rows : {true, false}) {
      for (const bool tfidf : {true, false}) {
        for (const bool f32 : {true, false}) {
          for (const bool shuffled : {false, true}) {
            for (const std::size_t k : {1u, 3u, 9u}) {
              ++seed;
              Case s = make_case(layout, output_is_rows, true, tfidf, 4, k, seed, true);
              use_row_tables(s);
              const Chunk chunk = random_chunk(2, csr ? 9 : 12, csr ? 19 : 14, f32, shuffled, seed);
              Scratch scratch;
              Bucketed plain;
              bucket(chunk, s.context, scratch, plain);
              std::vector<double> want(s.out_rows * k, 0.25);
              for (std::size_t b = 0; b < s.context.n_blocks; ++b) {
                accumulate_block(b, std::span<const Bucketed>(&plain, 1), s.context, {0, want});
              }
              s.context.col_remap_is_identity = true;
              Resolved resolved;
              bucket(chunk, s.context, scratch, resolved);
              std::vector<double> got(s.out_rows * k, 0.25);
              for (std::size_t b = 0; b < s.context.n_blocks; ++b) {
                accumulate_block(b, std::span<const Resolved>(&resolved, 1), s.context, {0, got});
              }
              ASSERT_EQ(bits_of(got), bits_of(want)) << "resolved, case " << seed;
              if (csr == output_is_rows) {
                std::vector<double> walked(s.out_rows * k, 0.25);
                if (accumulate_owned_in_order(chunk, s.context, scratch, {0, walked})) {
                  ASSERT_EQ(bits_of(walked), bits_of(want)) << "in order, case " << seed;
                }
                continue;
              }
              for (const bool cut : {true, false}) {
                BlockSlot slot;
                Chunk decoded = chunk;
                prepare_block_slot(s.context, scratch, decoded, slot, cut ? 0 : 1000, PlainSort::Gathered);
                std::vector<double> slotted(s.out_rows * k, 0.25);
                for (std::size_t b = 0; b < s.context.n_blocks; ++b) {
                  accumulate_block(b, std::span<const BlockSlot>(&slot, 1), s.context, scratch, {0, slotted});
                }
                ASSERT_EQ(bits_of(slotted), bits_of(want)) << "slot, cut " << cut << ", case " << seed;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace dolvi::svd_pass
