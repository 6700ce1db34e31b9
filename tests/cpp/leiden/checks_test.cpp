/*
 * Tests the input checks run before clustering: weight formatting for messages, length and indptr
 * validation, column-index and weight scans on a thread pool, and the symmetry check on a fine
 * graph. Each check gives an optional refusal message, a WeightScan with refusal and w_max, or an
 * optional AsymmetricEntry, and the tests pin the exact wording. Parallel results are compared
 * across thread counts and against first_asymmetric, a quadratic scan, so the reported entry does
 * not depend on the split, except for column indices, where either offending value may be named.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "graphs.hpp"
#include "leiden/checks.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

using testing::Edge;
using testing::graph_from_edges;

TEST(FormatWeight, ShortestPlainDecimal) {
  // Output is the shortest decimal that reads back to the same double, never in exponent form;
  // float -0.1 widened to double shows its longer exact value, NaN of either sign prints as NaN,
  // and infinities keep their sign.
  EXPECT_EQ(format_weight(-1.0), "-1");
  EXPECT_EQ(format_weight(-2.5), "-2.5");
  EXPECT_EQ(format_weight(static_cast<double>(-0.1f)), "-0.10000000149011612");
  EXPECT_EQ(format_weight(-0.1), "-0.1");
  EXPECT_EQ(format_weight(-1e-7), "-0.0000001");
  EXPECT_EQ(format_weight(-1e22), "-10000000000000000000000");
  EXPECT_EQ(format_weight(std::nan("")), "NaN");
  EXPECT_EQ(format_weight(-std::nan("")), "NaN");
  EXPECT_EQ(format_weight(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_weight(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(CheckLengths, MessagesInOrder) {
  // The messages show the order of rules: indptr must have nodes + 1 entries, then indices and
  // data must match in length, then the node count must fit; the first call fails the first rule
  // even though its other lengths agree.
  EXPECT_EQ(check_lengths(3, 2, 2, 3), "indptr has 3 entries for 3 nodes");
  EXPECT_EQ(check_lengths(0, 0, 0, 0), "indptr has 0 entries for 0 nodes");
  // With nodes at the 64-bit maximum, nodes + 1 wraps to 0 in unsigned arithmetic, yet a
  // zero-entry indptr is still refused.
  EXPECT_EQ(check_lengths(0, 0, 0, std::numeric_limits<std::uint64_t>::max()),
            "indptr has 0 entries for 18446744073709551615 nodes");
  EXPECT_EQ(check_lengths(4, 2, 1, 3), "indices and data differ in length");
  // 4294967294 nodes are refused while 4294967293 pass, which fixes the exact node limit.
  EXPECT_EQ(check_lengths(4294967295u, 0, 0, 4294967294u),
            "4294967294 nodes are more than this implementation holds");
  EXPECT_EQ(check_lengths(4294967294u, 0, 0, 4294967293u), std::nullopt);
}

TEST(CheckIndptr, ValidAndNot) {
  using V = std::vector<std::int64_t>;
  const std::string bad = "indptr is not a valid CSR index";
  // Indptr must start at 0, never decrease and never point past the given entry count; its last
  // entry may stop short, leaving trailing entries that belong to no row.
  EXPECT_EQ(check_indptr(V{0, 2, 1}, 2), bad);
  EXPECT_EQ(check_indptr(V{1, 2}, 2), bad);
  EXPECT_EQ(check_indptr(V{-1, 0}, 2), bad);
  EXPECT_EQ(check_indptr(V{0, 3}, 2), bad);
  EXPECT_EQ(check_indptr(V{0, 1, 1}, 3), std::nullopt);  // last entry may stop short
  EXPECT_EQ(check_indptr(V{0}, 0), std::nullopt);
}

TEST(CheckIndices, ReportsAnOffendingValue) {
  threads::Pool one(1);
  EXPECT_EQ(check_indices(one, std::vector<std::int32_t>{0, 1}, 2), std::nullopt);
  EXPECT_EQ(check_indices(one, std::vector<std::int32_t>{0, 2}, 2), "column index 2 out of range");
  EXPECT_EQ(check_indices(one, std::vector<std::int32_t>{-5}, 2), "column index -5 out of range");
  // Valid indices lie in [0, n), so with zero nodes even index 0 is out of range.
  EXPECT_EQ(check_indices(one, std::vector<std::int32_t>{0}, 0), "column index 0 out of range");

  threads::Pool four(4);
  std::vector<std::int32_t> many(200000, 3);
  many[1000] = 77;
  many[150000] = -8;
  // With two bad values far apart on four threads, the test accepts either message, so only the
  // presence of a refusal is fixed.
  const auto refusal = check_indices(four, many, 10);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(*refusal == "column index 77 out of range" ||
              *refusal == "column index -8 out of range")
      << *refusal;
}

TEST(CheckWeights, FirstBadInStorageOrderAndLargest) {
  std::vector<double> data(300000, 0.5);
  data[200000] = 3.0;
  data[5] = std::nan("");
  // The first bad value in storage order is -2.0 at index 3, ahead of NaN at index 5 and -7.0
  // later, and that is the one reported at every thread count.
  data[3] = -2.0;
  data[250000] = -7.0;
  for (std::size_t threads : {1, 2, 7}) {
    threads::Pool pool(threads);
    const WeightScan scan = check_weights(pool, std::span<const double>(data));
    EXPECT_EQ(scan.refusal, "edge weight -2 is negative or not finite") << threads;
    // w_max is the largest value, 3.0, even though bad entries precede it, so the scan covers the
    // whole array rather than stopping at the first refusal.
    EXPECT_EQ(scan.w_max, 3.0);
  }
  threads::Pool pool(2);
  const std::vector<float> fine{-0.0f, 0.0f, 0.25f};
  // Negative zero is accepted as non-negative, and w_max is 0.25, or 0 when every entry is a zero
  // of either sign.
  const WeightScan ok = check_weights(pool, std::span<const float>(fine));
  EXPECT_FALSE(ok.refusal);
  EXPECT_EQ(ok.w_max, 0.25);
  const std::vector<float> zeros{-0.0f, 0.0f};
  EXPECT_EQ(check_weights(pool, std::span<const float>(zeros)).w_max, 0.0);
  const std::vector<float> tenth{1.0f, -0.1f};
  // The message formats the float widened to double, matching format_weight's output for the same
  // value.
  EXPECT_EQ(check_weights(pool, std::span<const float>(tenth)).refusal,
            "edge weight -0.10000000149011612 is negative or not finite");
}

// Every asymmetric entry, in (row, position) order, the slow way.
std::optional<AsymmetricEntry> first_asymmetric(const Fine& g) {
  // Each entry is checked against the weight of b's entry back to a, or 0 when there is none; the
  // cost grows with entries times row length.
  for (std::uint32_t a = 0; a < g.node_count(); ++a) {
    for (auto e = g.row_begin(a); e < g.row_end(a); ++e) {
      const std::uint32_t b = g.neighbours[e];
      std::int64_t back = 0;
      for (auto f = g.row_begin(b); f < g.row_end(b); ++f) {
        // When b lists a more than once, back ends up with the last matching weight.
        if (g.neighbours[f] == a) back = g.weights[f];
      }
      // Widening to int64 lets the difference of two unsigned 32-bit weights go negative instead
      // of wrapping.
      if (std::llabs(std::int64_t{g.weights[e]} - back) > ASYMMETRY_TOLERANCE) {
        return AsymmetricEntry{a, b};
      }
    }
  }
  return std::nullopt;
}

TEST(Asymmetry, ToleranceIsInclusive) {
  threads::Pool pool(1);
  Fine g = graph_from_edges<std::uint32_t>(2, {Edge{0, 1, 1073731087}});
  // The two directions differ by exactly the tolerance and pass, so the bound is inclusive; one
  // unit more is reported at row 0, neighbour 1, the first entry in row order.
  g.weights[1] = 1073741824;  // exactly 10737 units more
  EXPECT_FALSE(asymmetry(pool, g));
  g.weights[1] = 1073741825;
  const auto entry = asymmetry(pool, g);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->row, 0u);
  EXPECT_EQ(entry->neighbour, 1u);
}

TEST(Asymmetry, OneWayEntryComparedWithZero) {
  threads::Pool pool(1);
  Fine g;
  g.offsets = {0, 1, 1};
  g.neighbours = {1};
  g.weights = {ASYMMETRY_TOLERANCE};
  // Node 1 has no entry back to 0, so 0's weight is compared with zero: equal to the tolerance
  // passes, one above fails.
  g.strength = {ASYMMETRY_TOLERANCE, 0};
  g.origin = {0, 1};
  EXPECT_FALSE(asymmetry(pool, g));
  g.weights[0] += 1;
  EXPECT_TRUE(asymmetry(pool, g));
}

TEST(Asymmetry, LeftmostWhateverTheThreads) {
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    Fine g = graph_from_edges<std::uint32_t>(20000, testing::planted_edges(20000, 100, 8, 0.9, seed));
    std::mt19937_64 rng(seed);
    // Seed 0 is left symmetric while the others raise 4, 7 or 10 random entries by 20000; the next
    // check confirms the slow scan finds an asymmetry exactly for those seeds.
    const std::size_t spoiled = seed == 0 ? 0 : 1 + seed * 3;  // seed 0 stays symmetric
    for (std::size_t s = 0; s < spoiled; ++s) g.weights[rng() % g.weights.size()] += 20000;
    const auto expected = first_asymmetric(g);
    EXPECT_EQ(expected.has_value(), seed != 0);
    for (std::size_t threads : {1, 2, 5}) {
      threads::Pool pool(threads);
      const auto got = asymmetry(pool, g);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (got) {
        EXPECT_EQ(got->row, expected->row);
        EXPECT_EQ(got->neighbour, expected->neighbour);
      }
    }
  }
}

// Rows of every length from empty to long, with reverse entries missing
// before, between and after a row's neighbours: pairs stored both ways carry
// equal large weights and one-way entries small ones, so a row search that
// lands anywhere but where a plain scan does is reported as an asymmetry.
TEST(Asymmetry, OneWayEntriesInRowsOfEveryLength) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t n = 70;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows(n);
    for (std::uint32_t a = 0; a < n; ++a) {
      // keep_one_in runs from 1 to 8 with the row, giving rows from dense to sparse.
      const std::uint64_t keep_one_in = 1 + (a + seed) % 8;  // dense to sparse rows
      for (std::uint32_t b = a + 1; b < n; ++b) {
        if (rng() % keep_one_in != 0) continue;
        const std::uint64_t kind = rng() % 4;
        if (kind < 2) {
          // Two-way pairs carry equal weights above the tolerance, so losing either direction
          // would be reported.
          const auto w = static_cast<std::uint32_t>(ASYMMETRY_TOLERANCE + 1 + rng() % (1u << 30));
          rows[a].push_back({b, w});
          rows[b].push_back({a, w});
        } else {
          // Small enough to pass without a reverse entry, but for a rare one.
          const auto w = static_cast<std::uint32_t>(rng() % 3000 == 0 ? ASYMMETRY_TOLERANCE + 1
                                                                      : rng() % ASYMMETRY_TOLERANCE);
          // Kind 2 stores a one-way entry in a's row, kind 3 in b's row, placing missing reverse
          // entries on both sides of a pair.
          rows[kind == 2 ? a : b].push_back({kind == 2 ? b : a, w});
        }
      }
    }
    Fine g;
    g.offsets.push_back(0);
    for (auto& row : rows) {
      // Rows are sorted by neighbour, and the weight breaks ties where a neighbour repeats.
      std::sort(row.begin(), row.end());
      for (const auto& [b, w] : row) {
        g.neighbours.push_back(b);
        g.weights.push_back(w);
      }
      g.offsets.push_back(g.neighbours.size());
    }
    g.strength.assign(n, 0);
    g.origin.resize(n);
    for (std::uint32_t a = 0; a < n; ++a) g.origin[a] = a;
    const auto expected = first_asymmetric(g);
    for (std::size_t threads : {1, 2}) {
      threads::Pool pool(threads);
      const auto got = asymmetry(pool, g);
      ASSERT_EQ(got.has_value(), expected.has_value()) << "seed " << seed;
      if (got) {
        EXPECT_EQ(got->row, expected->row);
        EXPECT_EQ(got->neighbour, expected->neighbour);
      }
    }
  }
}

// Graphs a check of each pair from one side could pass by mistake: a small
// one-way entry upwards beside a large one-way entry downwards (as many
// entries up as down), and a repeated neighbour that evens out the counts.
TEST(Asymmetry, OneSidedFindingsHiddenByEvenCounts) {
  // Builds a Fine graph from rows exactly as given, unsorted, with zero strengths and identity
  // origins.
  auto graph = [](std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rows) {
    Fine g;
    g.offsets.push_back(0);
    for (const auto& row : rows) {
      for (const auto& [b, w] : row) {
        g.neighbours.push_back(b);
        g.weights.push_back(w);
      }
      g.offsets.push_back(g.neighbours.size());
    }
    g.strength.assign(rows.size(), 0);
    g.origin.resize(rows.size());
    for (std::uint32_t a = 0; a < rows.size(); ++a) g.origin[a] = a;
    return g;
  };
  // BIG is one unit past the tolerance, so a one-way BIG entry must be reported; W is a large
  // weight used only in two-way pairs.
  constexpr std::uint32_t BIG = ASYMMETRY_TOLERANCE + 1;
  constexpr std::uint32_t W = 1u << 29;
  // In the first graph the only failing entry is 9 to 2, since 2 and 4 agree and 1 to 5 is under
  // the tolerance; in the second, both copies of 0 to 1 match 1 to 0, leaving 3 to 2 as the
  // failure.
  const Fine cases[] = {
      // 1 -> 5 small and one-way (accepted), 9 -> 2 large and one-way.
      graph({{}, {{5, 7}}, {{4, W}}, {}, {{2, W}}, {}, {}, {}, {}, {{2, BIG}}}),
      // 0 lists 1 twice, matching 1 -> 0 and 3 -> 2 in number.
      graph({{{1, W}, {1, W}}, {{0, W}}, {}, {{2, BIG}}}),
  };
  for (const Fine& g : cases) {
    const auto expected = first_asymmetric(g);
    ASSERT_TRUE(expected);
    for (std::size_t threads : {1, 2}) {
      threads::Pool pool(threads);
      const auto got = asymmetry(pool, g);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->row, expected->row);
      EXPECT_EQ(got->neighbour, expected->neighbour);
    }
  }
  // A repeated neighbour whose copies all match stays symmetric.
  threads::Pool pool(2);
  // Repeated copies that all match the reverse weight leave the graph symmetric.
  EXPECT_FALSE(asymmetry(pool, graph({{{1, W}, {1, W}}, {{0, W}}})));
}

TEST(Asymmetry, Message) {
  // The two nodes appear in the message in argument order, first 1 then 0.
  EXPECT_EQ(asymmetry_message(1, 0),
            "the graph is not symmetric: the weights between nodes 1 and 0 differ in the two "
            "directions. Leiden clusters an undirected graph; pass the connectivities, or A + A.T");
}

}  // namespace
}  // namespace dolvi::leiden
