#include "leiden/aggregate.hpp"

#include <algorithm>
#include <vector>

#include "leiden/profile.hpp"
#include "leiden/settings.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

// Coarse graphs with fewer nodes are built on the calling thread, unless
// G's rows are long enough to be worth splitting: rows are built one by one
// and independently, so no split can change them.
constexpr std::uint32_t PARALLEL_FROM = 4096;
constexpr std::uint64_t PARALLEL_ENTRIES = 1 << 17;
// Coarse nodes per piece at least: a piece's rows are often long.
constexpr std::size_t MIN_PIECE = 16;
constexpr std::size_t PROFILE_FROM = 100000;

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
  std::vector<std::uint64_t> counts(k, 0);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t c = map[v];
    out.strength[c] += g.strength[v];
    out.origin[c] = std::min(out.origin[c], g.origin[v]);
    counts[c] += 1;
  }
  const Members members = list_members(map, counts);
  counts = {};

  const bool parallel = k >= PARALLEL_FROM || (k > 1 && g.offsets[n] >= PARALLEL_ENTRIES);
  // body(c) for every coarse node.
  auto for_each_coarse = [&](auto&& body) {
    if (parallel) {
      threads::parallel_for(pool, 0, k, body, MIN_PIECE);
    } else {
      for (std::size_t c = 0; c < k; ++c) body(c);
    }
  };

  // First the exact length of every coarse row, so that the final arrays are
  // allocated once at their size and every row is written in place: no
  // temporary copy of the rows and no shrinking copy, whose memory would
  // add up with the finished graph's.
  const auto rows_started = ProfileClock::now();
  {
    // seen[d] == c: d already counted for coarse node c (stamps never repeat,
    // so the array is never cleared).
    threads::PerWorker<std::vector<std::uint32_t>> seen_by(pool);
    for_each_coarse([&](std::size_t c) {
      std::vector<std::uint32_t>& seen = seen_by.local();
      if (seen.size() < k) seen.assign(k, NO_NODE);
      const auto stamp = static_cast<std::uint32_t>(c);
      std::uint64_t length = 0;
      for (std::uint64_t at = members.start[c]; at < members.start[c + 1]; ++at) {
        const std::uint32_t v = members.nodes[at];
        for (std::uint64_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
          const std::uint32_t target = map[g.neighbours[e]];
          if (target != stamp && seen[target] != stamp) {
            seen[target] = stamp;
            ++length;
          }
        }
      }
      out.offsets[c + 1] = length;
    });
  }
  for (std::size_t c = 0; c < k; ++c) out.offsets[c + 1] += out.offsets[c];
  out.neighbours.resize(out.offsets[k]);
  out.weights.resize(out.offsets[k]);

  // Per worker: the coarse neighbours of one coarse node with their summed
  // weights (integer sums: any order of additions gives the same row), then
  // the row sorted by coarse neighbour. A target's slot in the row is found
  // through arrays indexed by coarse node, like the stamps of the count
  // above: one direct read per entry, no hashing or probing.
  struct RowScratch {
    std::vector<std::uint32_t> owner;     // owner[d] == c: d has a slot in c's row
    std::vector<std::uint32_t> position;  // that slot, valid while owner[d] == c
    std::vector<Link> row;
  };
  threads::PerWorker<RowScratch> scratch(pool);
  for_each_coarse([&](std::size_t c) {
    RowScratch& local = scratch.local();
    if (local.owner.size() < k) {
      local.owner.assign(k, NO_NODE);
      local.position.assign(k, 0);
    }
    // Plain pointers and bounds in locals: the adds into the row could
    // otherwise alias them and force reloads on every entry.
    std::uint32_t* const owner = local.owner.data();
    std::uint32_t* const position = local.position.data();
    std::vector<Link>& row = local.row;
    row.clear();
    const std::uint32_t* const neighbours = g.neighbours.data();
    const Weight* const weights = g.weights.data();
    const std::uint32_t* const coarse = map.data();
    const auto stamp = static_cast<std::uint32_t>(c);
    const std::uint64_t members_end = members.start[c + 1];
    for (std::uint64_t at = members.start[c]; at < members_end; ++at) {
      const std::uint32_t v = members.nodes[at];
      const std::uint64_t row_end = g.offsets[v + 1];
      for (std::uint64_t e = g.offsets[v]; e < row_end; ++e) {
        const std::uint32_t target = coarse[neighbours[e]];
        // Entries inside the coarse node are its internal weight: dropped.
        if (target == stamp) continue;
        if (owner[target] != stamp) {
          owner[target] = stamp;
          position[target] = static_cast<std::uint32_t>(row.size());
          row.push_back({target, weights[e]});
        } else {
          row[position[target]].weight += weights[e];
        }
      }
    }
    std::sort(row.begin(), row.end(), [](const Link& x, const Link& y) { return x.node < y.node; });
    std::uint64_t at = out.offsets[c];
    for (const Link& link : row) {
      out.neighbours[at] = link.node;
      out.weights[at] = link.weight;
      ++at;
    }
  });
  const double rows_seconds = seconds_since(rows_started);

  const double all_seconds = seconds_since(started);
  if (n > PROFILE_FROM && profiling) {
    // Rows are written in place: nothing is copied.
    print_aggregate_line(n, resident_gb(), all_seconds, rows_seconds, 0.0);
  }
  return out;
}

template Coarse aggregate<std::uint32_t>(threads::Pool&, const Fine&,
                                         std::span<const std::uint32_t>, std::uint32_t, bool);
template Coarse aggregate<std::uint64_t>(threads::Pool&, const Coarse&,
                                         std::span<const std::uint32_t>, std::uint32_t, bool);

}  // namespace dolvi::leiden
