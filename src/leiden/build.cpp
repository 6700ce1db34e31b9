#include "leiden/build.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

constexpr std::size_t BLOCK_NODES = 4096;

}  // namespace

double weight_scale_for(double w_max) { return 0x1p30 / w_max; }

std::uint32_t weight_units(double w, double scale) {
  const double scaled = w * scale;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
  // Half away from zero, as std::round, without the library call: below
  // 2^32 the whole part and the fraction are both exact.
  const auto whole = static_cast<std::uint32_t>(scaled);
  return whole + (scaled - static_cast<double>(whole) >= 0.5 ? 1u : 0u);
}

template <class Value>
FineBuild build(threads::Pool& pool, const CsrInput<Value>& input,
                std::span<const std::uint32_t> order, std::span<const std::uint32_t> position,
                double weight_scale) {
  const std::size_t n = order.size();
  const std::int64_t* indptr = input.indptr.data();
  const std::int32_t* indices = input.indices.data();
  const Value* data = input.data.data();

  FineBuild out;
  Fine& g = out.graph;
  // Rows are first laid out with room for every stored entry: indices and
  // weights are read once, in the fill below, so another thread changing
  // them meanwhile cannot make a row longer than its room. Self-loops leave
  // gaps that are closed afterwards.
  std::vector<std::uint64_t> room(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = order[i];
    room[i + 1] = room[i] + static_cast<std::uint64_t>(indptr[row + 1] - indptr[row]);
  }
  g.neighbours.resize(room[n]);
  g.weights.resize(room[n]);
  g.strength.assign(n, 0);
  out.self_loops.assign(n, 0);
  std::vector<std::uint64_t> length(n, 0);
  std::atomic<bool> stray{false};
  std::int32_t stray_value = 0;  // written once, by the block that raised the flag

  // (neighbour << 32 | units): sorting the packed pairs orders a row by
  // neighbour, and parallel edges by weight, so every row has one layout.
  threads::PerWorker<std::vector<std::uint64_t>> scratch(pool);
  auto fill_block = [&](std::size_t block) {
    std::vector<std::uint64_t>& pairs = scratch.local();
    const std::size_t lo = block * BLOCK_NODES;
    const std::size_t hi = std::min(n, lo + BLOCK_NODES);
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t row = order[i];
      pairs.clear();
      std::uint64_t strength = 0;
      std::uint64_t self = 0;
      for (std::int64_t e = indptr[row]; e < indptr[row + 1]; ++e) {
        const std::int32_t column = indices[e];
        const std::uint32_t units = weight_units(static_cast<double>(data[e]), weight_scale);
        const auto j = static_cast<std::uint32_t>(column);
        if (j >= n) {
          // Checked before, so the caller changed it since: no row gets it.
          if (!stray.exchange(true)) stray_value = column;
          continue;
        }
        strength += units;
        if (j == row) {
          self += units;
        } else {
          pairs.push_back(std::uint64_t{position[j]} << 32 | units);
        }
      }
      std::sort(pairs.begin(), pairs.end());
      std::uint64_t at = room[i];
      for (const std::uint64_t pair : pairs) {
        g.neighbours[at] = static_cast<std::uint32_t>(pair >> 32);
        g.weights[at] = static_cast<std::uint32_t>(pair);
        ++at;
      }
      length[i] = pairs.size();
      g.strength[i] = strength;
      out.self_loops[i] = self;
    }
  };
  const std::size_t blocks = (n + BLOCK_NODES - 1) / BLOCK_NODES;
  if (blocks <= 1) {
    for (std::size_t b = 0; b < blocks; ++b) fill_block(b);
  } else {
    threads::parallel_for(pool, 0, blocks, fill_block);
  }
  if (stray.load()) out.stray_index = stray_value;

  // Close the gaps: rows only move towards the front, in order.
  g.offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t to = g.offsets[i];
    if (to != room[i]) {
      std::copy_n(g.neighbours.begin() + static_cast<std::ptrdiff_t>(room[i]), length[i],
                  g.neighbours.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy_n(g.weights.begin() + static_cast<std::ptrdiff_t>(room[i]), length[i],
                  g.weights.begin() + static_cast<std::ptrdiff_t>(to));
    }
    g.offsets[i + 1] = to + length[i];
  }
  g.neighbours.resize(g.offsets[n]);
  g.weights.resize(g.offsets[n]);

  g.origin.assign(order.begin(), order.end());
  return out;
}

template FineBuild build<float>(threads::Pool&, const CsrInput<float>&,
                                std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                double);
template FineBuild build<double>(threads::Pool&, const CsrInput<double>&,
                                 std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                 double);

}  // namespace dolvi::leiden
