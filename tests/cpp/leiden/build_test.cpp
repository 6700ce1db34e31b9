/*
 * Tests building the fine level graph from CSR input in float or double, with an order and
 * position permutation and a scale that turns weights into 32-bit integer units. A hand-written
 * oracle rounds each scaled weight half away from zero, adds every unit of a row to its strength,
 * moves self-loop units into self_loops, sorts the remaining entries by new position and keeps
 * parallel edges as separate entries. Random inputs with self-loops, parallel edges, zero and
 * negative-zero weights, very long rows and unowned trailing entries are built at several thread
 * counts and in identity and shuffled order, then compared field by field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "leiden/build.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

template <class Value>
struct RandomCsr {
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<Value> data;
  // The largest weight over all of data, including the unowned trailing entries, from which the
  // scale is chosen.
  double w_max = 0.0;

  CsrInput<Value> input() const { return {indptr, indices, data}; }
};

// Row lengths: short only, or mixed with some rows of hundreds and a few of
// tens of thousands of entries.
enum class Rows { short_only, mixed };

std::uint32_t row_length(Rows rows, std::uint32_t i, std::mt19937_64& rng) {
  // In mixed mode rows 3, 1000, 1997 and so on get 30000 to 35999 entries, other multiples of 7
  // get up to 699, and all remaining rows up to 8.
  if (rows == Rows::mixed && i % 997 == 3) return 30000 + static_cast<std::uint32_t>(rng() % 6000);
  if (rows == Rows::mixed && i % 7 == 0) return static_cast<std::uint32_t>(rng() % 700);
  return static_cast<std::uint32_t>(rng() % 9);
}

// Rows with self-loops, parallel edges, zero weights and a few entries past
// the last row, which belong to no row.
template <class Value>
RandomCsr<Value> random_csr(std::uint32_t n, std::uint64_t seed, Rows rows = Rows::short_only) {
  std::mt19937_64 rng(seed);
  RandomCsr<Value> csr;
  csr.indptr.push_back(0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t length = row_length(rows, i, rng);
    for (std::uint32_t e = 0; e < length; ++e) {
      // Kind 0 makes a self-loop, 1 repeats the previous column as a parallel edge when the
      // current row already has an entry, 2 sets weight zero and 3 negative zero; kinds 4 to 9
      // stay plain.
      const std::uint64_t kind = rng() % 10;
      std::int32_t j = static_cast<std::int32_t>(rng() % n);
      if (kind == 0) j = static_cast<std::int32_t>(i);
      if (kind == 1 && !csr.indices.empty() && csr.indptr.back() < std::int64_t(csr.indices.size())) {
        j = csr.indices.back();  // parallel edge
      }
      // Weights are multiples of 2^-7 below 782, which float holds exactly as well as double, so
      // both value types see the same numbers.
      Value w = static_cast<Value>(std::ldexp(static_cast<double>(rng() % 100000), -7));
      if (kind == 2) w = 0;
      if (kind == 3) w = Value(-0.0);
      csr.indices.push_back(j);
      csr.data.push_back(w);
    }
    csr.indptr.push_back(static_cast<std::int64_t>(csr.indices.size()));
  }
  // Three entries lie past indptr.back() and belong to no row; their weight 1000 exceeds every row
  // weight, so they set w_max and the scale while the oracle never reads them.
  for (int extra = 0; extra < 3; ++extra) {
    csr.indices.push_back(0);
    csr.data.push_back(Value(1000));
  }
  for (Value w : csr.data) csr.w_max = std::max(csr.w_max, static_cast<double>(w));
  return csr;
}

// Half away from zero, done by hand.
std::uint32_t units_oracle(double w, double scale) {
  const double x = w * scale;
  // The negated test sends zero, negative zero, negative values and NaN to 0; for x = 2.5 the
  // whole part is 2, the remainder 0.5 bumps it to 3.
  if (!(x > 0)) return 0;
  // Anything at or above 2^32 - 1 clamps to the largest unsigned 32-bit value instead of
  // overflowing the cast.
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  auto whole = static_cast<std::uint64_t>(x);
  if (x - static_cast<double>(whole) >= 0.5) ++whole;
  return static_cast<std::uint32_t>(whole);
}

template <class Value>
FineBuild build_oracle(const RandomCsr<Value>& csr, const std::vector<std::uint32_t>& order,
                       const std::vector<std::uint32_t>& position, double scale) {
  const std::size_t n = order.size();
  FineBuild out;
  out.graph.offsets.push_back(0);
  out.graph.strength.assign(n, 0);
  out.self_loops.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> row;
    for (auto e = csr.indptr[order[i]]; e < csr.indptr[order[i] + 1]; ++e) {
      const std::uint32_t u = units_oracle(static_cast<double>(csr.data[e]), scale);
      out.graph.strength[i] += u;
      // The self-loop test compares the stored column with the original node order[i], not with
      // the new position i.
      if (static_cast<std::uint32_t>(csr.indices[e]) == order[i]) {
        out.self_loops[i] += u;
      } else {
        // The column is moved to its new position; sorting pairs by position and then units keeps
        // parallel edges apart, lighter one first.
        row.push_back({position[csr.indices[e]], u});
      }
    }
    std::sort(row.begin(), row.end());
    for (auto [j, u] : row) {
      out.graph.neighbours.push_back(j);
      out.graph.weights.push_back(u);
    }
    out.graph.offsets.push_back(out.graph.neighbours.size());
  }
  // Origin records, for each new position, the original node that sits there.
  out.graph.origin = order;
  return out;
}

void expect_same(const FineBuild& a, const FineBuild& b) {
  EXPECT_EQ(a.graph.offsets, b.graph.offsets);
  EXPECT_EQ(a.graph.neighbours, b.graph.neighbours);
  EXPECT_EQ(a.graph.weights, b.graph.weights);
  EXPECT_EQ(a.graph.strength, b.graph.strength);
  EXPECT_EQ(a.graph.origin, b.graph.origin);
  EXPECT_EQ(a.self_loops, b.self_loops);
}

TEST(LeidenWeightUnits, ScaleAndRounding) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 2000; ++trial) {
    const double w_max = std::ldexp(static_cast<double>(rng() % 1000000 + 1), int(rng() % 200) - 100);
    const double scale = weight_scale_for(w_max);
    // Whatever the magnitude of w_max, from roughly 2^-100 to 2^119, the scale puts it at exactly
    // 2^30 units, and a weight 1e-10 times as large rounds to 0 units.
    EXPECT_EQ(weight_units(w_max, scale), 1u << 30) << w_max;
    EXPECT_EQ(weight_units(w_max * 1e-10, scale), 0u) << w_max;
  }
  struct Case {
    double w, scale;
    std::uint32_t units;
  };
  // The values just below 0.5 and 2.5 round down while exact halves round up; 4294967294.5 rounds
  // to the clamp, 1e300 clamps, and scale 0.5 turns 3.0 into 1.5 and then 2.
  const std::vector<Case> cases = {
      {0.5, 1, 1},        {1.5, 1, 2},          {2.5, 1, 3},  {2.4999999999999996, 1, 2},
      {0.49999999999999994, 1, 0}, {0.0, 1, 0}, {-0.0, 1, 0}, {4294967294.5, 1, 0xFFFFFFFFu},
      {1e300, 1, 0xFFFFFFFFu},     {3.0, 0.5, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(weight_units(c.w, c.scale), c.units) << c.w;
}

TEST(LeidenBuild, SmallRowsByHand) {
  // Node 0: parallel edges to 1 (weights 1 and 2) and a tiny one to 2;
  // node 1: only a self-loop; node 2: a zero weight to 0.
  const std::vector<std::int64_t> indptr = {0, 3, 4, 5};
  const std::vector<std::int32_t> indices = {1, 2, 1, 1, 0};
  const std::vector<double> data = {2.0, 4e-10, 1.0, 4.0, 0.0};
  const std::vector<std::uint32_t> identity = {0, 1, 2};
  threads::Pool pool(1);
  const FineBuild b = build(pool, CsrInput<double>{indptr, indices, data}, identity, identity,
                            weight_scale_for(4.0));
  EXPECT_EQ(b.graph.offsets, (std::vector<std::uint64_t>{0, 3, 3, 4}));
  EXPECT_EQ(b.graph.neighbours, (std::vector<std::uint32_t>{1, 1, 2, 0}));
  EXPECT_EQ(b.graph.weights, (std::vector<std::uint32_t>{1u << 28, 1u << 29, 0, 0}));
  EXPECT_EQ(b.graph.strength, (std::vector<std::uint64_t>{3u << 28, 1u << 30, 0}));
  EXPECT_EQ(b.self_loops, (std::vector<std::uint64_t>{0, 1u << 30, 0}));
}

template <class Value>
void check_against_oracle(std::uint32_t n, std::uint64_t seed, Rows rows = Rows::short_only) {
  const RandomCsr<Value> csr = random_csr<Value>(n, seed, rows);
  std::vector<std::uint32_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0u);
  std::vector<std::uint32_t> order = identity;
  // Order is shuffled with its own seed and position is built as its inverse, so
  // position[order[i]] == i.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed + 1));
  std::vector<std::uint32_t> position(n);
  for (std::uint32_t i = 0; i < n; ++i) position[order[i]] = i;
  // The scale is computed once and shared by oracle and builder, so any difference comes from the
  // build itself.
  const double scale = weight_scale_for(csr.w_max);

  for (const bool permute : {false, true}) {
    const auto& ord = permute ? order : identity;
    const auto& pos = permute ? position : identity;
    const FineBuild expected = build_oracle(csr, ord, pos, scale);
    // Every thread count must reproduce the same oracle result, so the output must not depend on
    // how rows are split between workers.
    for (const std::size_t threads : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " permute " << permute << " threads "
                                      << threads);
      threads::Pool pool(threads);
      expect_same(build(pool, csr.input(), ord, pos, scale), expected);
    }
  }
}

TEST(LeidenBuild, MatchesOracleForEveryThreadCountAndOrder) {
  // n = 0 still carries three unowned trailing entries, so the build sees a non-empty data array
  // with no rows.
  for (const std::uint32_t n : {0u, 1u, 37u, 4095u, 4096u, 20000u}) {
    check_against_oracle<double>(n, n + 5);
    check_against_oracle<float>(n, n + 9);
  }
}

// Rows are read in batches of bounded size: long rows alone, and blocks of
// nodes split into several batches.
TEST(LeidenBuild, MatchesOracleWithLongRows) {
  for (const std::uint32_t n : {2000u, 9000u}) {
    // At n = 2000 rows 3, 1000 and 1997 are long; at n = 9000 there are ten long rows among many
    // medium ones.
    check_against_oracle<double>(n, n + 3, Rows::mixed);
    check_against_oracle<float>(n, n + 11, Rows::mixed);
  }
}

}  // namespace
}  // namespace dolvi::leiden
