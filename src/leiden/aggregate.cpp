#include "leiden/aggregate.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "leiden/label_table.hpp"
#include "leiden/profile.hpp"
#include "leiden/settings.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

constexpr std::size_t BLOCK_NODES = 1024;
// Coarse graphs with fewer nodes are built on the calling thread.
constexpr std::uint32_t PARALLEL_FROM = 4096;
constexpr std::size_t PROFILE_FROM = 100000;
// A coarse node's table starts at this many neighbours at most and grows.
constexpr std::uint64_t EXPECTED_NEIGHBOURS = 1024;

struct Link {
  std::uint32_t node;
  std::uint64_t weight;
};

// Members of every coarse node, each list in increasing node number.
struct Members {
  std::vector<std::uint64_t> start;  // k + 1
  std::vector<std::uint32_t> nodes;  // n
};

Members list_members(std::span<const std::uint32_t> map, std::span<const std::uint64_t> counts) {
  const std::size_t k = counts.size();
  Members m;
  m.start.resize(k + 1);
  m.start[0] = 0;
  for (std::size_t c = 0; c < k; ++c) m.start[c + 1] = m.start[c] + counts[c];
  m.nodes.resize(map.size());
  std::vector<std::uint64_t> cursor(m.start.begin(), m.start.end() - 1);
  for (std::size_t v = 0; v < map.size(); ++v) {
    m.nodes[cursor[map[v]]++] = static_cast<std::uint32_t>(v);
  }
  return m;
}

}  // namespace

template <class Weight>
Coarse aggregate(threads::Pool& pool, const LevelGraph<Weight>& g,
                 std::span<const std::uint32_t> map, std::uint32_t k, bool profiling) {
  const auto started = ProfileClock::now();
  const std::size_t n = g.node_count();
  Coarse out;
  out.offsets.assign(std::size_t{k} + 1, 0);
  out.strength.assign(k, 0);
  out.origin.assign(k, NO_NODE);

  // Sums across coarse nodes stay in this one sequential pass.
  std::vector<std::uint64_t> bound(k, 0);
  std::vector<std::uint64_t> counts(k, 0);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t c = map[v];
    out.strength[c] += g.strength[v];
    out.origin[c] = std::min(out.origin[c], g.origin[v]);
    counts[c] += 1;
    bound[c] += g.offsets[v + 1] - g.offsets[v];
  }
  const Members members = list_members(map, counts);
  counts = {};

  const std::size_t blocks = (std::size_t{k} + BLOCK_NODES - 1) / BLOCK_NODES;
  std::vector<std::uint64_t> block_bound(blocks, 0);
  for (std::size_t c = 0; c < k; ++c) block_bound[c / BLOCK_NODES] += bound[c];
  const std::vector<std::uint64_t> entry_bound = std::move(bound);

  const bool parallel = k >= PARALLEL_FROM;
  const std::size_t wave_blocks =
      parallel ? 4 * std::max<std::size_t>(pool.size(), 1) : std::max<std::size_t>(blocks, 1);
  std::uint64_t largest_wave = 0;
  for (std::size_t lo = 0; lo < blocks; lo += wave_blocks) {
    std::uint64_t sum = 0;
    for (std::size_t b = lo; b < std::min(blocks, lo + wave_blocks); ++b) sum += block_bound[b];
    largest_wave = std::max(largest_wave, sum);
  }
  // Every block writes into its own stretch, as long as its bound.
  auto stretch_neighbours = std::make_unique_for_overwrite<std::uint32_t[]>(largest_wave);
  auto stretch_weights = std::make_unique_for_overwrite<std::uint64_t[]>(largest_wave);
  std::vector<std::uint64_t> stretch_start(wave_blocks + 1);
  std::vector<std::uint64_t> block_count(blocks, 0);

  const std::uint64_t room = g.offsets[n];
  out.neighbours.reserve(room);
  out.weights.reserve(room);

  // Per worker: the coarse neighbours of one coarse node with their summed
  // weights (integer sums: any order of additions gives the same row), then
  // the row sorted by coarse neighbour.
  struct RowScratch {
    LabelTable<std::uint64_t> sums;
    std::vector<Link> row;
  };
  threads::PerWorker<RowScratch> scratch(pool);
  auto build_rows = [&](std::size_t b, std::size_t first_block) {
    RowScratch& local = scratch.local();
    LabelTable<std::uint64_t>& sums = local.sums;
    std::vector<Link>& row = local.row;
    std::uint32_t* nb_out = stretch_neighbours.get() + stretch_start[b - first_block];
    std::uint64_t* w_out = stretch_weights.get() + stretch_start[b - first_block];
    std::uint64_t written = 0;
    const std::size_t c_end = std::min<std::size_t>(k, (b + 1) * BLOCK_NODES);
    for (std::size_t c = b * BLOCK_NODES; c < c_end; ++c) {
      sums.start(std::min<std::uint64_t>(entry_bound[c], EXPECTED_NEIGHBOURS));
      for (std::uint64_t at = members.start[c]; at < members.start[c + 1]; ++at) {
        const std::uint32_t v = members.nodes[at];
        for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
          const std::uint32_t target = map[g.neighbours[e]];
          // Entries inside the coarse node are its internal weight: dropped.
          if (target == c) continue;
          bool fresh = false;
          sums.at(target, fresh) += g.weights[e];
        }
      }
      row.clear();
      for (std::size_t i = 0; i < sums.size(); ++i) row.push_back({sums[i].label, sums[i].value});
      std::sort(row.begin(), row.end(), [](const Link& x, const Link& y) { return x.node < y.node; });
      for (std::size_t i = 0; i < row.size(); ++i) {
        nb_out[written + i] = row[i].node;
        w_out[written + i] = row[i].weight;
      }
      written += row.size();
      out.offsets[c + 1] = row.size();
    }
    block_count[b] = written;
  };

  double rows_seconds = 0.0;
  double copy_seconds = 0.0;
  for (std::size_t lo = 0; lo < blocks; lo += wave_blocks) {
    const std::size_t hi = std::min(blocks, lo + wave_blocks);
    stretch_start[0] = 0;
    for (std::size_t b = lo; b < hi; ++b) {
      stretch_start[b - lo + 1] = stretch_start[b - lo] + block_bound[b];
    }

    const auto rows_started = ProfileClock::now();
    if (parallel) {
      threads::parallel_for(pool, lo, hi, [&](std::size_t b) { build_rows(b, lo); });
    } else {
      for (std::size_t b = lo; b < hi; ++b) build_rows(b, lo);
    }
    rows_seconds += seconds_since(rows_started);

    const auto copy_started = ProfileClock::now();
    // Blocks land in block order at the end of the final arrays.
    const std::uint64_t base = out.neighbours.size();
    std::uint64_t wave_total = 0;
    for (std::size_t b = lo; b < hi; ++b) wave_total += block_count[b];
    out.neighbours.resize(base + wave_total);
    out.weights.resize(base + wave_total);
    std::vector<std::uint64_t> destination(hi - lo);
    std::uint64_t at = base;
    for (std::size_t b = lo; b < hi; ++b) {
      destination[b - lo] = at;
      at += block_count[b];
    }
    auto copy_block = [&](std::size_t b) {
      const std::uint64_t from = stretch_start[b - lo];
      const std::uint64_t to = destination[b - lo];
      std::copy_n(stretch_neighbours.get() + from, block_count[b], out.neighbours.data() + to);
      std::copy_n(stretch_weights.get() + from, block_count[b], out.weights.data() + to);
    };
    if (parallel) {
      threads::parallel_for(pool, lo, hi, copy_block);
    } else {
      for (std::size_t b = lo; b < hi; ++b) copy_block(b);
    }
    copy_seconds += seconds_since(copy_started);
  }
  stretch_neighbours.reset();
  stretch_weights.reset();

  for (std::size_t c = 0; c < k; ++c) out.offsets[c + 1] += out.offsets[c];
  out.neighbours.shrink_to_fit();
  out.weights.shrink_to_fit();

  const double all_seconds = seconds_since(started);
  if (n > PROFILE_FROM && profiling) {
    print_aggregate_line(n, resident_gb(), all_seconds, rows_seconds, copy_seconds);
  }
  return out;
}

template Coarse aggregate<std::uint32_t>(threads::Pool&, const Fine&,
                                         std::span<const std::uint32_t>, std::uint32_t, bool);
template Coarse aggregate<std::uint64_t>(threads::Pool&, const Coarse&,
                                         std::span<const std::uint32_t>, std::uint32_t, bool);

}  // namespace dolvi::leiden
