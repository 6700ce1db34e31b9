#pragma once
// List handling shared by the steps of local moving. Lists shorter than
// PARALLEL_LIST entries stay on the calling thread (splitting them costs more
// than it saves); longer ones go to the pool. Whatever is gathered is gathered
// in fixed blocks, so no list depends on how the pool splits the work.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "threads/parallel.hpp"

namespace dolvi::leiden::moving {

inline constexpr std::size_t PARALLEL_LIST = 4096;
inline constexpr std::size_t BLOCK = 1024;
// A shorter queue is still proposed on in parallel when its rows hold this
// many entries (coarse levels: few nodes, long rows), in short blocks.
inline constexpr std::size_t PARALLEL_ROW_ENTRIES = 1 << 17;
inline constexpr std::size_t LONG_ROW_BLOCK = 32;

// body(i) for every i in [0, n).
template <class Body>
void for_each_index(threads::Pool& pool, bool parallel, std::size_t n, Body&& body) {
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  threads::parallel_for_pieces(pool, 0, n, BLOCK, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) body(i);
  });
}

// fill(lo, hi) writes the items of the indices [lo, hi) compactly into out
// from out[lo] on and returns their number. Afterwards out[0, result) holds
// all items in index order, whatever the block length. out only grows.
template <class T, class Fill>
std::size_t gather(threads::Pool& pool, bool parallel, std::size_t n, std::vector<T>& out,
                   std::vector<std::size_t>& block_counts, Fill&& fill,
                   std::size_t block = BLOCK) {
  if (out.size() < n) out.resize(n);
  if (!parallel) return fill(std::size_t{0}, n);
  const std::size_t blocks = (n + block - 1) / block;
  block_counts.assign(blocks, 0);
  threads::parallel_for(pool, 0, blocks, [&](std::size_t b) {
    const std::size_t lo = b * block;
    block_counts[b] = fill(lo, std::min(n, lo + block));
  });
  // Blocks only move towards the front, so one forward pass never
  // overwrites items it has yet to move.
  std::size_t total = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto from = out.begin() + static_cast<std::ptrdiff_t>(b * block);
    if (total != b * block) {
      std::copy(from, from + static_cast<std::ptrdiff_t>(block_counts[b]),
                out.begin() + static_cast<std::ptrdiff_t>(total));
    }
    total += block_counts[b];
  }
  return total;
}

}  // namespace dolvi::leiden::moving
