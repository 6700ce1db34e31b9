#pragma once
// Small graph fixtures for the clustering tests, built the slow, obvious way.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "leiden/level_graph.hpp"

namespace dolvi::leiden::testing {

struct Edge {
  std::uint32_t a, b;
  std::uint64_t weight;  // integer units; a == b is a self-loop
};

// Undirected edges become two row entries; a self-loop only adds to strength.
// origin defaults to the identity.
template <class Weight>
LevelGraph<Weight> graph_from_edges(std::uint32_t n, const std::vector<Edge>& edges,
                                    std::vector<std::uint32_t> origin = {}) {
  std::vector<std::vector<std::pair<std::uint32_t, Weight>>> rows(n);
  LevelGraph<Weight> g;
  g.strength.assign(n, 0);
  for (const Edge& e : edges) {
    g.strength[e.a] += e.weight;
    if (e.a == e.b) continue;
    g.strength[e.b] += e.weight;
    rows[e.a].push_back({e.b, static_cast<Weight>(e.weight)});
    rows[e.b].push_back({e.a, static_cast<Weight>(e.weight)});
  }
  g.offsets.push_back(0);
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [](auto& x, auto& y) { return x.first < y.first; });
    for (auto& [j, w] : row) {
      g.neighbours.push_back(j);
      g.weights.push_back(w);
    }
    g.offsets.push_back(g.neighbours.size());
  }
  if (origin.empty()) {
    origin.resize(n);
    std::iota(origin.begin(), origin.end(), 0u);
  }
  g.origin = std::move(origin);
  return g;
}

// The 2m of modularity in weight units; the same on every level.
template <class Weight>
std::uint64_t total_strength(const LevelGraph<Weight>& g) {
  return std::accumulate(g.strength.begin(), g.strength.end(), std::uint64_t{0});
}

// Planted communities of `block` nodes: each node gets `degree` neighbours,
// mostly inside its block, with weights in 1..2^20.
inline std::vector<Edge> planted_edges(std::uint32_t n, std::uint32_t block, std::uint32_t degree,
                                       double p_in, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::uniform_int_distribution<std::uint64_t> weight(1, 1u << 20);
  std::vector<Edge> edges;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t d = 0; d < degree; ++d) {
      std::uint32_t b;
      if (coin(rng) < p_in) {
        const std::uint32_t start = a / block * block;
        const std::uint32_t size = std::min(block, n - start);
        b = start + static_cast<std::uint32_t>(rng() % size);
      } else {
        b = static_cast<std::uint32_t>(rng() % n);
      }
      if (a == b) continue;
      seen.push_back({std::min(a, b), std::max(a, b)});
    }
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (auto [a, b] : seen) edges.push_back({a, b, weight(rng)});
  return edges;
}

// The same graph with its nodes renumbered by `perm` (new number of old node
// v is perm[v]); origin travels with the nodes.
template <class Weight>
LevelGraph<Weight> permuted(const LevelGraph<Weight>& g, const std::vector<std::uint32_t>& perm) {
  const auto n = static_cast<std::uint32_t>(g.node_count());
  std::vector<Edge> edges;
  std::vector<std::uint32_t> origin(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    origin[perm[v]] = g.origin[v];
    std::uint64_t row_sum = 0;
    for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
      row_sum += g.weights[e];
      if (g.neighbours[e] > v) edges.push_back({perm[v], perm[g.neighbours[e]], g.weights[e]});
    }
    if (g.strength[v] > row_sum) edges.push_back({perm[v], perm[v], g.strength[v] - row_sum});
  }
  return graph_from_edges<Weight>(n, edges, origin);
}

}  // namespace dolvi::leiden::testing
