#include "leiden/build.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

constexpr std::size_t BLOCK_NODES = 4096;
// Entries read in one batch of rows (a longer row makes a batch alone).
constexpr std::uint64_t BATCH_ENTRIES = 1 << 15;
// How many rows ahead the next rows' entries are fetched.
constexpr std::size_t PREFETCH_ROWS = 8;

// One worker's lists, reused from batch to batch.
template <class Value>
struct CopyScratch {
  std::vector<std::int64_t> begin;    // per row of the block: where its entries start
  std::vector<std::uint64_t> length;  // and how many it has
  std::vector<std::int32_t> columns;  // the batch's entries, read once
  std::vector<Value> values;
  std::vector<std::uint32_t> targets;  // position of each column
  std::vector<std::uint64_t> pairs;    // one row's (neighbour << 32 | units)
};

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
  Buffer<std::uint64_t> room(n + 1);
  room[0] = 0;
  threads::parallel_for_pieces(pool, 0, n, BLOCK_NODES, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t row = order[i];
      room[i + 1] = static_cast<std::uint64_t>(indptr[row + 1] - indptr[row]);
    }
  });
  for (std::size_t i = 0; i < n; ++i) room[i + 1] += room[i];
  // Left uninitialised: the blocks below write every entry they own, so
  // each page is first touched by the worker that fills it.
  g.neighbours.resize(room[n]);
  g.weights.resize(room[n]);
  g.strength.resize(n);
  out.self_loops.resize(n);
  Buffer<std::uint64_t> kept(n);  // entries each row keeps (self-loops go)
  std::atomic<bool> stray{false};
  std::int32_t stray_value = 0;  // written once, by the block that raised the flag

  // (neighbour << 32 | units): sorting the packed pairs orders a row by
  // neighbour, and parallel edges by weight, so every row has one layout.
  //
  // Input rows are read in internal order, so every row is a random read,
  // and so is every neighbour's position. Done row by row, those reads wait
  // on each other and on the sort's mispredicted branches; done in passes
  // over a batch of rows (bounds, then the rows' entries, then their
  // positions, then the sorts) they overlap.
  threads::PerWorker<CopyScratch<Value>> scratch(pool);
  // Rows lo..hi of the block that starts at `block_start`.
  auto fill_rows = [&](CopyScratch<Value>& s, std::size_t block_start, std::size_t lo,
                       std::size_t hi) {
    const std::size_t rows = hi - lo;
    const std::int64_t* const begin = s.begin.data() + (lo - block_start);
    const std::uint64_t* const length = s.length.data() + (lo - block_start);
    std::uint64_t entries = 0;
    for (std::size_t r = 0; r < rows; ++r) entries += length[r];
    if (s.columns.size() < entries) {
      s.columns.resize(entries);
      s.values.resize(entries);
      s.targets.resize(entries);
    }
    std::int32_t* const columns = s.columns.data();
    Value* const values = s.values.data();
    std::uint32_t* const targets = s.targets.data();
    // Each entry read once, into memory of the call's own.
    std::uint64_t at = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (r + PREFETCH_ROWS < rows) {
        __builtin_prefetch(indices + begin[r + PREFETCH_ROWS]);
        __builtin_prefetch(data + begin[r + PREFETCH_ROWS]);
      }
      const std::int64_t b = begin[r];
      const std::uint64_t len = length[r];
      std::copy_n(indices + b, len, columns + at);
      std::copy_n(data + b, len, values + at);
      at += len;
    }
    // Out-of-range columns (changed since the checks) look up position[0]
    // and are dropped below.
    for (std::uint64_t k = 0; k < entries; ++k) {
      const auto j = static_cast<std::uint32_t>(columns[k]);
      targets[k] = position[j < n ? j : 0];
    }
    std::vector<std::uint64_t>& pairs = s.pairs;
    at = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t i = lo + r;
      const std::uint32_t row = order[i];
      pairs.clear();
      std::uint64_t strength = 0;
      std::uint64_t self = 0;
      const std::uint64_t row_stop = at + length[r];
      for (; at < row_stop; ++at) {
        const std::int32_t column = columns[at];
        const std::uint32_t units = weight_units(static_cast<double>(values[at]), weight_scale);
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
          pairs.push_back(std::uint64_t{targets[at]} << 32 | units);
        }
      }
      std::sort(pairs.begin(), pairs.end());
      std::uint64_t to = room[i];
      for (const std::uint64_t pair : pairs) {
        g.neighbours[to] = static_cast<std::uint32_t>(pair >> 32);
        g.weights[to] = static_cast<std::uint32_t>(pair);
        ++to;
      }
      kept[i] = pairs.size();
      g.strength[i] = strength;
      out.self_loops[i] = self;
    }
  };
  auto fill_block = [&](std::size_t block) {
    CopyScratch<Value>& s = scratch.local();
    const std::size_t lo = block * BLOCK_NODES;
    const std::size_t hi = std::min(n, lo + BLOCK_NODES);
    // Row bounds of the whole block first: independent reads.
    s.begin.resize(hi - lo);
    s.length.resize(hi - lo);
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t row = order[i];
      s.begin[i - lo] = indptr[row];
      s.length[i - lo] = static_cast<std::uint64_t>(indptr[row + 1] - indptr[row]);
    }
    // Batches of rows with a bounded number of entries (a longer row alone).
    std::size_t first = lo;
    while (first < hi) {
      std::size_t last = first + 1;
      std::uint64_t entries = s.length[first - lo];
      while (last < hi && entries + s.length[last - lo] <= BATCH_ENTRIES) {
        entries += s.length[last - lo];
        ++last;
      }
      fill_rows(s, lo, first, last);
      first = last;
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
  g.offsets.resize(n + 1);
  g.offsets[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t to = g.offsets[i];
    if (to != room[i]) {
      std::copy_n(g.neighbours.begin() + static_cast<std::ptrdiff_t>(room[i]), kept[i],
                  g.neighbours.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy_n(g.weights.begin() + static_cast<std::ptrdiff_t>(room[i]), kept[i],
                  g.weights.begin() + static_cast<std::ptrdiff_t>(to));
    }
    g.offsets[i + 1] = to + kept[i];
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
