#include "leiden/order.hpp"

#include <algorithm>
#include <numeric>

#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

// (degree, node) packed so that comparing the numbers compares degree first;
// keys of distinct nodes differ, so every sort by them has one result.
std::uint64_t sort_key(std::uint32_t degree, std::uint32_t node) {
  return std::uint64_t{degree} << 32 | node;
}

std::uint32_t node_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// How far ahead in the visit list a row's entries, and its bounds, are
// fetched while the current row is walked.
constexpr std::size_t ROW_AHEAD = 4;
constexpr std::size_t BOUNDS_AHEAD = 8;

}  // namespace

std::vector<std::uint32_t> rcm_order(threads::Pool& pool, std::span<const std::int64_t> indptr,
                                     std::span<const std::int32_t> indices, std::uint32_t n) {
  std::vector<std::uint32_t> degree(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    degree[v] = static_cast<std::uint32_t>(indptr[v + 1] - indptr[v]);
  }

  std::vector<std::uint64_t> start(n);
  for (std::uint32_t v = 0; v < n; ++v) start[v] = sort_key(degree[v], v);
  threads::parallel_sort(pool, std::span<std::uint64_t>(start));

  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> visit;
  visit.reserve(n);
  std::vector<std::uint64_t> found;  // reused from node to node
  for (const std::uint64_t key : start) {
    const std::uint32_t s = node_of(key);
    if (visited[s]) continue;
    visited[s] = 1;
    visit.push_back(s);
    // Breadth first; the list grows while it is walked.
    for (std::size_t at = visit.size() - 1; at < visit.size(); ++at) {
      // Rows are met in no useful memory order: ask for them early.
      if (at + ROW_AHEAD < visit.size()) {
        const std::uint32_t ahead = visit[at + ROW_AHEAD];
        __builtin_prefetch(indices.data() + indptr[ahead]);
      }
      if (at + BOUNDS_AHEAD < visit.size()) __builtin_prefetch(indptr.data() + visit[at + BOUNDS_AHEAD]);
      const std::uint32_t v = visit[at];
      found.clear();
      for (std::int64_t e = indptr[v]; e < indptr[v + 1]; ++e) {
        const auto j = static_cast<std::uint32_t>(indices[e]);
        // In range when checked; the caller may have changed it since.
        if (j >= n || visited[j]) continue;
        visited[j] = 1;
        found.push_back(sort_key(degree[j], j));
      }
      std::sort(found.begin(), found.end());
      for (const std::uint64_t f : found) visit.push_back(node_of(f));
    }
  }
  std::reverse(visit.begin(), visit.end());
  return visit;
}

std::vector<std::uint32_t> identity_order(std::uint32_t n) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

std::vector<std::uint32_t> position_of(std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> position(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    position[order[i]] = static_cast<std::uint32_t>(i);
  }
  return position;
}

}  // namespace dolvi::leiden
