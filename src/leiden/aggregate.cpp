#include "leiden/aggregate.hpp"

#include <algorithm>
#include <vector>

#include "leiden/profile.hpp"
#include "leiden/scratch_pages.hpp"
#include "leiden/settings.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

// Coarse graphs with fewer nodes are built on the calling thread, unless
// G's rows are long enough to be worth splitting: rows are built one by one
// and independently, so no split can change them.
constexpr std::uint32_t PARALLEL_FROM = 4096;
constexpr std::uint64_t PARALLEL_ENTRIES = 1 << 17;
// Members' row entries per block of coarse nodes (a coarse node with more
// makes a block alone).
constexpr std::uint64_t BLOCK_ENTRIES = 1 << 14;
constexpr std::size_t PROFILE_FROM = 100000;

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
  std::vector<std::uint64_t> counts(k, 0);
  std::vector<std::uint64_t> bound(k, 0);  // the members' row entries
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t c = map[v];
    out.strength[c] += g.strength[v];
    out.origin[c] = std::min(out.origin[c], g.origin[v]);
    counts[c] += 1;
    bound[c] += g.offsets[v + 1] - g.offsets[v];
  }
  const Members members = list_members(map, counts);
  counts = {};

  // Blocks of consecutive coarse nodes whose members' rows hold about
  // BLOCK_ENTRIES entries: the units of work of both passes below, and each
  // block's stretch of the scratch for its rows' neighbours.
  std::vector<std::uint32_t> block_first{0};  // first coarse node of each block, then k
  std::vector<std::uint64_t> block_room{0};   // where each block's stretch starts, then the end
  {
    std::uint64_t filled = 0;
    for (std::uint32_t c = 0; c < k; ++c) {
      filled += bound[c];
      if (filled - block_room.back() >= BLOCK_ENTRIES || c + 1 == k) {
        block_first.push_back(c + 1);
        block_room.push_back(filled);
      }
    }
    if (k == 0) {
      block_first.push_back(0);
      block_room.push_back(0);
    }
    bound = {};
  }
  const std::size_t blocks = block_first.size() - 1;
  const bool parallel =
      blocks > 1 && (k >= PARALLEL_FROM || (k > 1 && g.offsets[n] >= PARALLEL_ENTRIES));
  auto for_each_block = [&](auto&& body) {
    if (parallel) {
      threads::parallel_for(pool, 0, blocks, body);
    } else {
      for (std::size_t b = 0; b < blocks; ++b) body(b);
    }
  };

  // First every coarse row's distinct neighbours, sorted, into the block's
  // stretch of a scratch sized by the members' row lengths: only the part
  // that is written is ever touched, so it costs about what the final
  // neighbours will. Then the neighbours are copied to their exact-sized
  // array, the scratch goes back to the system, and only then are the
  // weights allocated: no moment holds more than the finished graph will.
  const auto rows_started = ProfileClock::now();
  double copy_seconds = 0.0;
  {
    ScratchPages<std::uint32_t> found(block_room.back());
    // seen[d] == c: d already met for coarse node c (stamps never repeat,
    // so the array is never cleared).
    threads::PerWorker<std::vector<std::uint32_t>> seen_by(pool);
    for_each_block([&](std::size_t b) {
      std::vector<std::uint32_t>& seen = seen_by.local();
      if (seen.size() < k) seen.assign(k, NO_NODE);
      std::uint32_t* const stamps = seen.data();
      const std::uint32_t* const neighbours = g.neighbours.data();
      const std::uint64_t* const offsets = g.offsets.data();
      const std::uint32_t* const coarse = map.data();
      std::uint32_t* const row_start = found.data() + block_room[b];
      std::uint32_t* row = row_start;
      for (std::uint32_t c = block_first[b]; c < block_first[b + 1]; ++c) {
        std::uint32_t* const first = row;
        for (std::uint64_t at = members.start[c]; at < members.start[c + 1]; ++at) {
          const std::uint32_t v = members.nodes[at];
          const std::uint64_t end = offsets[v + 1];
          for (std::uint64_t e = offsets[v]; e < end; ++e) {
            const std::uint32_t target = coarse[neighbours[e]];
            if (target != c && stamps[target] != c) {
              stamps[target] = c;
              *row++ = target;
            }
          }
        }
        std::sort(first, row);
        out.offsets[c + 1] = static_cast<std::uint64_t>(row - first);
      }
    });
    for (std::size_t c = 0; c < k; ++c) out.offsets[c + 1] += out.offsets[c];
    const auto copy_started = ProfileClock::now();
    out.neighbours.resize(out.offsets[k]);
    for_each_block([&](std::size_t b) {
      const std::uint64_t to = out.offsets[block_first[b]];
      std::copy_n(found.data() + block_room[b], out.offsets[block_first[b + 1]] - to,
                  out.neighbours.data() + to);
    });
    copy_seconds = seconds_since(copy_started);
  }

  // Then the weights: per worker one sum per coarse node, added to for every
  // entry (the coarse node's own sum collects its internal weight and is
  // dropped) and read off, and cleared, along the row's known neighbours.
  // Integer sums: any order of additions gives the same row.
  out.weights.resize(out.offsets[k]);
  {
    threads::PerWorker<std::vector<std::uint64_t>> sums_by(pool);
    for_each_block([&](std::size_t b) {
      std::vector<std::uint64_t>& sums = sums_by.local();
      if (sums.size() < k) sums.assign(k, 0);
      std::uint64_t* const sum = sums.data();
      const std::uint32_t* const neighbours = g.neighbours.data();
      const Weight* const weights = g.weights.data();
      const std::uint64_t* const offsets = g.offsets.data();
      const std::uint32_t* const coarse = map.data();
      const std::uint32_t* const row_neighbours = out.neighbours.data();
      std::uint64_t* const row_weights = out.weights.data();
      for (std::uint32_t c = block_first[b]; c < block_first[b + 1]; ++c) {
        for (std::uint64_t at = members.start[c]; at < members.start[c + 1]; ++at) {
          const std::uint32_t v = members.nodes[at];
          const std::uint64_t end = offsets[v + 1];
          for (std::uint64_t e = offsets[v]; e < end; ++e) sum[coarse[neighbours[e]]] += weights[e];
        }
        const std::uint64_t end = out.offsets[c + 1];
        for (std::uint64_t at = out.offsets[c]; at < end; ++at) {
          const std::uint32_t d = row_neighbours[at];
          row_weights[at] = sum[d];
          sum[d] = 0;
        }
        sum[c] = 0;
      }
    });
  }
  const double rows_seconds = seconds_since(rows_started) - copy_seconds;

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
