// The fused core against plain loops, bit for bit, for every pool size and
// block size; the same for complete scoring across pool sizes. Run under
// the sanitizers, these also watch the pool's blocks for races and stray reads.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "scoring/fused_reduce.hpp"
#include "scoring/rows_of_b.hpp"
#include "scoring/score_complete.hpp"

namespace dolvi::scoring {
namespace {

// Compressed sparse rows: row r stores its values and columns at indptr[r] to indptr[r + 1].
template <class T>
struct Csr {
  std::vector<T> data;
  std::vector<std::int32_t> indices;
  std::vector<std::int32_t> indptr{0};

  SparseRows rows() const { return {std::span<const T>(data), indices, indptr}; }
};

template <class T>
Csr<T> random_csr(std::mt19937_64& rng, std::size_t n_rows, std::size_t n_cols, double density) {
  Csr<T> m;
  std::bernoulli_distribution keep(density);
  std::normal_distribution<double> value(0.0, 1.0);
  std::uniform_int_distribution<int> scale(-5, 5);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < n_cols; ++c) {
      if (!keep(rng)) continue;
      m.indices.push_back(static_cast<std::int32_t>(c));
      m.data.push_back(static_cast<T>(std::ldexp(value(rng), scale(rng) * 4)));
    }
    // Stored order need not follow the columns.
    std::shuffle(m.indices.begin() + m.indptr.back(), m.indices.end(), rng);
    m.indptr.push_back(static_cast<std::int32_t>(m.indices.size()));
  }
  return m;
}

struct Reduced {
  std::vector<double> means, pvalues;
};

template <class A, class B>
Reduced oracle(const Csr<A>& a, const Csr<B>& b, std::span<const double> query, std::size_t n_sets,
               std::size_t n_ctrl) {
  // The number of rows of A is one less than the length of its indptr.
  const std::size_t n_rows = a.indptr.size() - 1;
  Reduced out{std::vector<double>(n_rows * n_sets), std::vector<double>(n_rows * n_sets)};
  for (std::size_t r = 0; r < n_rows; ++r) {
    // One row of A times B: n_sets blocks of n_ctrl controls each.
    std::vector<double> scratch(n_sets * n_ctrl, 0.0);
    for (auto k = a.indptr[r]; k < a.indptr[r + 1]; ++k) {
      const auto g = a.indices[k];
      for (auto m = b.indptr[g]; m < b.indptr[g + 1]; ++m) {
        // Accumulates in A's stored order with this exact operand order; the core must match it
        // bit for bit.
        scratch[b.indices[m]] = static_cast<double>(b.data[m]) * static_cast<double>(a.data[k]) + scratch[b.indices[m]];
      }
    }
    for (std::size_t s = 0; s < n_sets; ++s) {
      double sum = 0.0;
      unsigned count = 0;
      for (std::size_t j = 0; j < n_ctrl; ++j) {
        sum += scratch[s * n_ctrl + j];
        // A NaN query or control never counts, as >= is false for NaN.
        if (scratch[s * n_ctrl + j] >= query[r * n_sets + s]) ++count;
      }
      out.means[r * n_sets + s] = sum / static_cast<double>(n_ctrl);
      // An add-one p-value: with 11 controls and 3 at or above the query, (3 + 1) / (11 + 1) =
      // 1/3.
      out.pvalues[r * n_sets + s] = (count + 1.0) / (static_cast<double>(n_ctrl) + 1.0);
    }
  }
  return out;
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  // Compares bytes, so NaN payloads and signed zeros must match exactly.
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

template <class A, class B>
void check_against_oracle(std::uint64_t seed, bool unit_values = false) {
  std::mt19937_64 rng(seed);
  const std::size_t n_rows = 90, n_genes = 40, n_sets = 3, n_ctrl = 11;
  const auto a = random_csr<A>(rng, n_rows, n_genes, 0.2);
  auto b = random_csr<B>(rng, n_genes, n_sets * n_ctrl, 0.3);
  // Sets every weight in B to 1, giving unweighted sets.
  if (unit_values) std::fill(b.data.begin(), b.data.end(), B{1});
  std::vector<double> query(n_rows * n_sets);
  std::normal_distribution<double> q(0.0, 1.0);
  for (auto& v : query) v = q(rng);
  const Reduced want = oracle(a, b, query, n_sets, n_ctrl);
  for (std::uint64_t n_threads : {1, 2, 4}) {
    // Block sizes cover 0, 1, a value not dividing 90 rows, exactly 90, and more than the row
    // count.
    for (std::size_t chunk : {0, 1, 7, 90, 500}) {
      Reduced got{std::vector<double>(n_rows * n_sets), std::vector<double>(n_rows * n_sets)};
      const ReduceInput in{a.rows(), b.rows(), n_rows, query, n_sets, n_ctrl, chunk, n_threads, true};
      ASSERT_TRUE(fused_matmul_reduce_core(in, {got.means, got.pvalues}).ok());
      EXPECT_TRUE(same_bits(got.means, want.means)) << n_threads << " threads, chunk " << chunk;
      EXPECT_TRUE(same_bits(got.pvalues, want.pvalues)) << n_threads << " threads, chunk " << chunk;
    }
  }
}

TEST(FusedReduce, MatchesPlainLoopsForEveryValueTypeThreadCountAndBlockSize) {
  check_against_oracle<double, double>(1);
  check_against_oracle<float, double>(2);
  check_against_oracle<double, float>(3);
  check_against_oracle<float, float>(4);
  check_against_oracle<double, float>(5, /*unit_values=*/true);  // unweighted gene sets
  check_against_oracle<float, double>(6, /*unit_values=*/true);
}

TEST(FusedReduce, IndexFailuresAreThrown) {
  std::mt19937_64 rng(5);
  auto a = random_csr<double>(rng, 50, 10, 0.5);
  auto b = random_csr<double>(rng, 10, 4, 0.5);
  std::vector<double> query(100), means(100), pvalues(100);
  auto run = [&] {
    // 50 rows, 2 sets of 2 controls, block 3 and 3 threads; query and outputs have 50 * 2 = 100
    // cells.
    return fused_matmul_reduce_core({a.rows(), b.rows(), 50, query, 2, 2, 3, 3, true}, {means, pvalues});
  };
  // Gene 10 is one past B's last row, so it is out of range.
  a.indices[a.indices.size() / 2] = 10;  // B has 10 rows
  EXPECT_THROW(run(), std::out_of_range);
  a.indices[a.indices.size() / 2] = 0;
  // Column 4 equals the scratch width of 2 * 2, so it is refused as bad input.
  b.indices[0] = 4;  // B has 4 columns
  EXPECT_THROW(run(), InputError);
  b.indices[0] = 0;
  // A negative row start must be refused too, not used as an index.
  a.indptr[30] = -5;
  a.indptr[31] = 3;
  EXPECT_THROW(run(), std::out_of_range);
}

// A negative column must be refused even when the scratch row is wider
// than 32 bits can count (its low 32 bits would otherwise pass as a column).
TEST(FusedReduce, NegativeColumnOfBIsRefusedWhateverTheWidth) {
  const std::vector<double> data{2.0, 3.0};
  const std::vector<std::int32_t> indices{1, -1};
  const std::vector<std::int32_t> indptr{0, 1, 2};
  const SparseRows b{std::span<const double>(data), indices, indptr};
  // Checks an ordinary width and one past 2^32.
  for (const std::size_t width : {std::size_t{4}, (std::size_t{1} << 32) + 4}) {
    const auto own = own_b(b, std::span<const double>(data), width);
    // One fault entry per row of B: row 0 is fine, row 1 holds the column -1.
    ASSERT_EQ(own.faults.size(), 2u);
    EXPECT_EQ(own.faults[0], 0u) << width;
    EXPECT_NE(own.faults[1], 0u) << width;
    // Only the valid column is kept.
    EXPECT_EQ(own.columns, std::vector<std::int32_t>{1}) << width;
  }
}

// B with more than 2^32 rows (their starts an untouched, zero-filled
// mapping): a negative gene of A must still be refused, not taken for a
// large row by its low 32 bits.
TEST(FusedReduce, NegativeGeneOfAIsRefusedWhateverTheRowsOfB) {
  // 2^32 + 2 starts give B 2^32 + 1 rows, more than any 32-bit index can reach.
  static constexpr std::size_t n_starts = (std::size_t{1} << 32) + 2;
  void* mapped = mmap(nullptr, n_starts * sizeof(std::int32_t), PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Skips rather than fails when the system cannot reserve the mapping.
  if (mapped == MAP_FAILED) GTEST_SKIP() << "no room for 2^32 row starts";
  // Unmaps on every way out of the test, including a skip after the mapping or a thrown failure.
  const std::unique_ptr<void, void (*)(void*)> unmap(
      mapped, [](void* p) { munmap(p, n_starts * sizeof(std::int32_t)); });
  const std::span<const std::int32_t> starts(static_cast<const std::int32_t*>(mapped), n_starts);
  const std::vector<double> a_data{1.0, 1.0};
  const std::vector<std::int32_t> a_indptr{0, 1, 2};
  for (const std::int32_t gene : {-1, -2}) {
    // The second cell's gene is also the first cell's look-ahead.
    const std::vector<std::int32_t> a_indices{gene, gene};
    const std::vector<double> none;
    const std::vector<std::int32_t> no_columns;
    std::vector<double> means(2), query(2), pvalues(2);
    ReduceInput in{{std::span<const double>(a_data), a_indices, a_indptr},
                   {std::span<const double>(none), no_columns, starts},
                   2, query, 1, 1, 1, 1, true};
    // Marks B as owned, so the core takes these spans as given and must still refuse the gene.
    in.b_owned = true;
    EXPECT_THROW(fused_matmul_reduce_core(in, {means, pvalues}), std::out_of_range) << gene;
  }
}

TEST(ScoreComplete, SameBitsForEveryThreadCount) {
  std::mt19937_64 rng(6);
  const std::size_t n_rows = 120, n_genes = 30, k = 4;
  const auto a = random_csr<double>(rng, n_rows, n_genes, 0.3);
  std::vector<std::int64_t> knn(n_genes * k);
  // Random neighbour lists, k per gene.
  for (auto& g : knn) g = static_cast<std::int64_t>(rng() % n_genes);
  const std::vector<std::int32_t> genes{1, 5, 7, 7, 2, 29, 0, 3};
  // Offsets 0, 3, 6, 8 give three sets of 3, 3 and 2 genes; gene 7 appears twice in the second.
  const std::vector<std::int32_t> offsets{0, 3, 6, 8};
  const std::vector<double> weights{1.0, 0.25, 3.0, 1.5, 2.0, 0.1, 4.0, 1.0};
  auto run = [&](std::uint64_t n_threads, std::size_t chunk) {
    // Four outputs packed end to end, of n_rows * 3, n_rows * 3, 3 and n_rows * 3 cells.
    std::vector<double> out(4 * n_rows * 3);
    std::span<double> all(out);
    const ScoreInput in{a.data, a.indices, a.indptr, n_rows, n_genes, knn, k, genes, offsets,
                        weights, 25, 99, chunk, n_threads, true};
    EXPECT_TRUE(score_complete(in, {all.subspan(0, n_rows * 3), all.subspan(n_rows * 3, n_rows * 3),
                                    all.subspan(2 * n_rows * 3, 3), all.subspan(3 * n_rows * 3)})
                    .ok());
    return out;
  };
  // The one-thread, zero-block run is the reference for every other pool and block size.
  const auto want = run(1, 0);
  for (std::uint64_t n_threads : {2, 3}) {
    for (std::size_t chunk : {1, 16}) EXPECT_TRUE(same_bits(run(n_threads, chunk), want));
  }
}

}  // namespace
}  // namespace dolvi::scoring
