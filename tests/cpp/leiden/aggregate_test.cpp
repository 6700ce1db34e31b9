/*
 * Checks aggregation, which collapses a CSR level graph onto k coarse nodes through a
 * node-to-community map, against an oracle built from ordered maps. The oracle sums strength per
 * coarse node, keeps the smallest origin, drops edges inside a community and merges parallel edges
 * into one entry per neighbour, in ascending neighbour order. The tests cover several thread
 * counts, coarse-node counts on both sides of the sequential and pool paths, 32- and 64-bit
 * weights, an all-to-one map, an empty graph, and repeated aggregation over levels, where total
 * strength and the smallest origins must survive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "leiden/aggregate.hpp"
#include "leiden/graphs.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

using testing::Edge;
using testing::graph_from_edges;
using testing::planted_edges;

// Each coarse row is a std::map, so neighbours come out sorted and repeated coarse neighbours fold
// into one summed weight without any extra step.
template <class Weight>
Coarse aggregate_oracle(const LevelGraph<Weight>& g, const std::vector<std::uint32_t>& map,
                        std::uint32_t k) {
  std::vector<std::map<std::uint32_t, std::uint64_t>> rows(k);
  Coarse out;
  out.strength.assign(k, 0);
  // Origins start at NO_NODE and are lowered by each member's origin, so a coarse node ends with
  // the smallest origin among its members.
  out.origin.assign(k, NO_NODE);
  for (std::size_t v = 0; v < g.node_count(); ++v) {
    const std::uint32_t c = map[v];
    out.strength[c] += g.strength[v];
    out.origin[c] = std::min(out.origin[c], g.origin[v]);
    for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
      const std::uint32_t d = map[g.neighbours[e]];
      // Edges with both ends in one community are dropped, self-loops included, so no coarse row
      // lists its own node; their weight still counts through strength.
      if (d != c) rows[c][d] += g.weights[e];
    }
  }
  // Offsets get k + 1 entries: row c spans offsets[c] to offsets[c + 1], and an empty row repeats
  // the previous offset.
  out.offsets.push_back(0);
  for (const auto& row : rows) {
    for (auto [d, w] : row) {
      out.neighbours.push_back(d);
      out.weights.push_back(w);
    }
    out.offsets.push_back(out.neighbours.size());
  }
  return out;
}

void expect_same(const Coarse& a, const Coarse& b) {
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.neighbours, b.neighbours);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.strength, b.strength);
  EXPECT_EQ(a.origin, b.origin);
}

// A map onto exactly k values: the first k nodes of a shuffle take each value once.
std::vector<std::uint32_t> random_map(std::size_t n, std::uint32_t k, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> nodes(n);
  std::iota(nodes.begin(), nodes.end(), 0u);
  std::shuffle(nodes.begin(), nodes.end(), rng);
  std::vector<std::uint32_t> map(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first k shuffled nodes take values 0 to k - 1 once each, so no coarse node is empty; for
    // n = 5 and k = 2, nodes[0] maps to 0, nodes[1] to 1, and the other three map to rng() % 2.
    map[nodes[i]] = i < k ? static_cast<std::uint32_t>(i) : static_cast<std::uint32_t>(rng() % k);
  }
  return map;
}

// Planted graph with parallel edges, self-loops and a shuffled origin.
template <class Weight>
LevelGraph<Weight> test_graph(std::uint32_t n, std::uint64_t seed) {
  std::vector<Edge> edges = planted_edges(n, 50, 6, 0.8, seed);
  std::mt19937_64 rng(seed);
  const std::size_t plain = edges.size();
  // Every seventh plain edge is appended again to create parallel edges, and every third node gets
  // a self-loop of weight below 1000.
  for (std::size_t i = 0; i < plain; i += 7) edges.push_back(edges[i]);
  for (std::uint32_t v = 0; v < n; v += 3) edges.push_back({v, v, rng() % 1000});
  std::vector<std::uint32_t> origin(n);
  std::iota(origin.begin(), origin.end(), 0u);
  // Shuffling origin keeps it a permutation of 0 to n - 1 while making the smallest origin of a
  // community differ from its smallest node number.
  std::shuffle(origin.begin(), origin.end(), rng);
  return graph_from_edges<Weight>(n, edges, origin);
}

template <class Weight>
void check_maps(std::uint32_t n) {
  const LevelGraph<Weight> g = test_graph<Weight>(n, n);
  // A small graph aggregates into 4095 coarse nodes sequentially and into
  // 4096 on the pool; a graph of 2^17 entries or more always on the pool.
  for (const std::uint32_t k : {1u, 2u, 1023u, 1025u, 4095u, 4096u, 9000u, n}) {
    // A map cannot cover more coarse values than there are nodes, so for n = 100 only k = 1, 2 and
    // 100 run.
    if (k > n) continue;
    const std::vector<std::uint32_t> map = random_map(n, k, k * 31 + n);
    const Coarse expected = aggregate_oracle(g, map, k);
    for (const std::size_t threads : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " k " << k << " threads " << threads);
      threads::Pool pool(threads);
      const Coarse got = aggregate(pool, g, map, k);
      expect_same(got, expected);
      // Capacity equal to size means the result holds no spare room in its neighbour array.
      EXPECT_EQ(got.neighbours.capacity(), got.neighbours.size());
    }
  }
}

TEST(LeidenAggregate, MatchesOracleForEveryPathAndThreadCount) {
  check_maps<std::uint32_t>(30000);
  check_maps<std::uint64_t>(30000);
  check_maps<std::uint32_t>(100);
}

TEST(LeidenAggregate, AllToOneAndEmpty) {
  const Fine g = test_graph<std::uint32_t>(500, 4);
  threads::Pool pool(2);
  // Mapping all 500 nodes to 0 makes every edge internal, leaving one empty row; the origin is 0
  // because the shuffled origins are a permutation starting at 0.
  const Coarse one = aggregate(pool, g, std::vector<std::uint32_t>(500, 0), 1);
  EXPECT_EQ(one.offsets, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(one.neighbours.empty());
  EXPECT_EQ(one.strength[0], std::accumulate(g.strength.begin(), g.strength.end(), 0ull));
  EXPECT_EQ(one.origin[0], 0u);

  // A graph with no nodes has offsets {0} and every other array empty; the result keeps that
  // shape.
  const Coarse none = aggregate(pool, Fine{{0}, {}, {}, {}, {}}, {}, 0);
  EXPECT_EQ(none.offsets, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(none.node_count(), 0u);
}

TEST(LeidenAggregate, ParallelEdgesMergeIntoOneEntry) {
  const Fine g = graph_from_edges<std::uint32_t>(3, {{0, 1, 1}, {0, 1, 2}, {1, 2, 5}});
  threads::Pool pool(1);
  // As the expected values show, weights 1 and 2 on edge 0-1 merge into one entry of 3 in each
  // direction, while edge 1-2 falls inside community 1 and is dropped; community 1's strength 13
  // is node 1's 1 + 2 + 5 plus node 2's 5.
  const Coarse c = aggregate(pool, g, std::vector<std::uint32_t>{0, 1, 1}, 2);
  EXPECT_EQ(c.neighbours, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(c.weights, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(c.strength, (std::vector<std::uint64_t>{3, 13}));
}

TEST(LeidenAggregate, StrengthAndOriginCarriedOverLevels) {
  const std::uint32_t n = 20000;
  const Fine fine = test_graph<std::uint32_t>(n, 77);
  const std::uint64_t total = std::accumulate(fine.strength.begin(), fine.strength.end(), 0ull);
  threads::Pool pool(2);
  std::vector<std::uint32_t> node_of(n);  // level-0 node -> current node
  std::iota(node_of.begin(), node_of.end(), 0u);
  // Aggregating with the identity map turns the Fine graph into a Coarse one, so the loop below
  // handles one type throughout.
  Coarse current = aggregate(pool, fine, node_of, n);
  std::uint64_t seed = 1;
  while (current.node_count() > 1) {
    // k = count / 3 + 1 stays at least 1 and below count whenever count is 2 or more, so each
    // level shrinks and the loop ends at one node; for 2 nodes k is 1.
    const auto k = static_cast<std::uint32_t>(current.node_count() / 3 + 1);
    const std::vector<std::uint32_t> map = random_map(current.node_count(), k, ++seed);
    Coarse next = aggregate(pool, current, map, k);
    expect_same(next, aggregate_oracle(current, map, k));
    // Composing node_of with this level's map keeps it pointing from every level-0 node to its
    // current coarse node.
    for (auto& x : node_of) x = map[x];
    current = std::move(next);

    EXPECT_EQ(std::accumulate(current.strength.begin(), current.strength.end(), 0ull), total);
    // The expected origin of each current node is the minimum over the level-0 origins mapped into
    // it, computed directly rather than level by level.
    std::vector<std::uint32_t> smallest(k, NO_NODE);
    for (std::uint32_t v = 0; v < n; ++v) {
      smallest[node_of[v]] = std::min(smallest[node_of[v]], fine.origin[v]);
    }
    EXPECT_EQ(current.origin, smallest);
  }
}

}  // namespace
}  // namespace dolvi::leiden
