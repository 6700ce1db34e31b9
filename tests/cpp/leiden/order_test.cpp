/*
 * Checks rcm_order, which turns a CSR adjacency into a node order. Small hand-worked graphs are
 * checked, and random graphs are compared against plain_rcm, a direct breadth-first reference, at
 * one and four threads. Rows builds the adjacency one row at a time, and order_of runs rcm_order
 * on a fresh pool. The file also checks that position_of inverts an order and that identity_order
 * and an empty graph behave as expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "leiden/order.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

// Adjacency in CSR form. indptr starts at {0}, so each row() appends exactly one end offset and
// n() is the number of rows added; an empty Rows has n() == 0.
struct Rows {
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;

  // Appends the entries as given, with no mirroring or deduplication, so symmetric graphs must
  // list each edge from both ends.
  void row(std::vector<std::int32_t> neighbours) {
    indices.insert(indices.end(), neighbours.begin(), neighbours.end());
    indptr.push_back(static_cast<std::int64_t>(indices.size()));
  }
  std::uint32_t n() const { return static_cast<std::uint32_t>(indptr.size() - 1); }
};

// Builds a new pool of the requested size on every call, so each order is computed independently.
std::vector<std::uint32_t> order_of(const Rows& rows, std::size_t threads = 1) {
  threads::Pool pool(threads);
  return rcm_order(pool, rows.indptr, rows.indices, rows.n());
}

// The order as written out: start nodes by (degree, number), breadth first
// with each node's new neighbours by (degree, number), then reversed.
std::vector<std::uint32_t> plain_rcm(const Rows& rows) {
  const std::uint32_t n = rows.n();
  // Degree is the entry count of the row, so a self-loop adds one and each repeated entry adds one
  // more.
  auto degree = [&](std::uint32_t v) { return rows.indptr[v + 1] - rows.indptr[v]; };
  auto by_key = [&](std::uint32_t a, std::uint32_t b) {
    return degree(a) != degree(b) ? degree(a) < degree(b) : a < b;
  };
  std::vector<std::uint32_t> start(n);
  for (std::uint32_t v = 0; v < n; ++v) start[v] = v;
  std::sort(start.begin(), start.end(), by_key);
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> visit;
  // Each node still unseen when its turn in the start order comes begins a new breadth-first tree,
  // so every component, isolated nodes included, is visited.
  for (std::uint32_t s : start) {
    if (seen[s]) continue;
    // Nodes are marked when queued rather than when visited, so each node enters the queue at most
    // once even if reached from several parents.
    seen[s] = true;
    std::deque<std::uint32_t> queue{s};
    while (!queue.empty()) {
      const std::uint32_t v = queue.front();
      queue.pop_front();
      visit.push_back(v);
      std::vector<std::uint32_t> fresh;
      for (auto e = rows.indptr[v]; e < rows.indptr[v + 1]; ++e) {
        const auto j = static_cast<std::uint32_t>(rows.indices[e]);
        if (!seen[j]) {
          seen[j] = true;
          fresh.push_back(j);
        }
      }
      // Only the newly discovered neighbours are sorted. Example: a star centre 0 with leaves 1,
      // 2, 3, all of degree 1, queues them as 1, 2, 3.
      std::sort(fresh.begin(), fresh.end(), by_key);
      queue.insert(queue.end(), fresh.begin(), fresh.end());
    }
  }
  std::reverse(visit.begin(), visit.end());
  return visit;
}

using Order = std::vector<std::uint32_t>;

TEST(RcmOrder, SmallGraphs) {
  // Degrees are 1, 2, 1, so 0 starts (equal degree, smaller number). The visit is 0, 1, 2, and
  // reversed it gives 2, 1, 0.
  Rows path;  // 0 - 1 - 2
  path.row({1});
  path.row({0, 2});
  path.row({1});
  EXPECT_EQ(order_of(path), (Order{2, 1, 0}));

  Rows pair;
  pair.row({1});
  pair.row({0});
  EXPECT_EQ(order_of(pair), (Order{1, 0}));

  Rows star;  // centre 0
  star.row({1, 2, 3});
  star.row({0});
  star.row({0});
  star.row({0});
  // Leaves have degree 1 and the centre degree 3, so leaf 1 starts. The visit is 1, then 0, then 2
  // and 3, which reversed gives 3, 2, 0, 1.
  EXPECT_EQ(order_of(star), (Order{3, 2, 0, 1}));
}

TEST(RcmOrder, IsolatedNodesEndTheOrder) {
  // Degrees are 1, 2, 2, 0, 1, 0, so the starts run 3, 5, 0, 4, 1, 2. The visit is 3, 5, 0, 1, 2,
  // 4, which reversed is 4, 2, 1, 0, 5, 3, putting 5 and 3 last.
  Rows rows;  // 0-1-2-4 a path, 3 and 5 without entries
  rows.row({1});
  rows.row({0, 2});
  rows.row({1, 4});
  rows.row({});
  rows.row({2});
  rows.row({});
  const Order order = order_of(rows);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[4], 5u);
  EXPECT_EQ(order[5], 3u);
}

TEST(RcmOrder, SelfLoopRaisesDegreeOnly) {
  // The start is 2 (degree 1). The visit is 2, 1, 0, reversed to 0, 1, 2. The self-loop entry is
  // met only after 0 is already seen, so it changes nothing but the degree.
  Rows rows;  // 0 - 1 - 2, node 0 with a self-loop: degree 2, so 2 starts
  rows.row({0, 1});
  rows.row({0, 2});
  rows.row({1});
  EXPECT_EQ(order_of(rows), (Order{0, 1, 2}));
}

TEST(RcmOrder, MatchesPlainVisitOnRandomGraphs) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t n = seed < 3 ? 50 : 20000;  // the large ones sort in parallel
    Rows rows;
    for (std::uint32_t v = 0; v < n; ++v) {
      std::vector<std::int32_t> row;
      // Rows get 0 to 6 random entries, which may repeat, point at the node itself, or lack a
      // mirror. The comparison therefore also covers unsymmetric input, which plain_rcm follows
      // row by row.
      const auto length = rng() % 7;
      for (std::uint64_t e = 0; e < length; ++e) row.push_back(static_cast<std::int32_t>(rng() % n));
      rows.row(row);
    }
    const Order expected = plain_rcm(rows);
    EXPECT_EQ(order_of(rows, 1), expected) << seed;
    EXPECT_EQ(order_of(rows, 4), expected) << seed;
    // position_of must be the inverse permutation: the node at place i maps back to i.
    const Order position = position_of(expected);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(position[expected[i]], i);
  }
}

TEST(RcmOrder, IdentityAndEmpty) {
  EXPECT_EQ(identity_order(3), (Order{0, 1, 2}));
  // With no rows, n() is 0 and the order is empty.
  EXPECT_TRUE(order_of(Rows{}).empty());
}

}  // namespace
}  // namespace dolvi::leiden
