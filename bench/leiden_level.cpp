// Speed of the level phases on a kNN-like graph: 1M points in 2D Gaussian
// blobs, 15 nearest neighbours each, symmetrised. Prints entries per second
// of local moving, refinement and aggregation for 1 and 2 threads, and the
// ratio of 2 threads to 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "leiden/build.hpp"
#include "leiden/level.hpp"
#include "leiden/profile.hpp"
#include "threads/pool.hpp"

using namespace dolvi;
using namespace dolvi::leiden;

namespace {

// The point count fixes the sizes of every per-node array below: the coordinates, `order`,
// `membership` and `indptr`, which has NODES + 1 offsets.
constexpr std::uint32_t NODES = 1'000'000;
// Each point keeps this many nearest points. Pushing both directions gives up to 30 directed
// entries per point before duplicates are merged.
constexpr std::uint32_t NEIGHBOURS = 15;

// Row i's neighbours are `indices[indptr[i]..indptr[i+1])`, and their weights sit at the same
// positions in `data`.
struct Csr {
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<float> data;
};

// Points numbered in grid-cell order, so that neighbours get nearby numbers.
Csr knn_graph() {
  // With a fixed seed, every call builds the same graph, so the 1- and 2-thread runs work on
  // identical input.
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int blobs = 300;
  std::vector<std::pair<double, double>> centre(blobs);
  for (auto& c : centre) c = {normal(rng) * 20, normal(rng) * 20};
  std::vector<double> x(NODES), y(NODES);
  for (std::uint32_t i = 0; i < NODES; ++i) {
    // Each point picks one of the 300 centres and scatters around it with unit spread. The centres
    // themselves spread with a deviation of 20.
    const auto& c = centre[rng() % blobs];
    x[i] = c.first + normal(rng);
    y[i] = c.second + normal(rng);
  }
  const double lo_x = *std::min_element(x.begin(), x.end());
  const double lo_y = *std::min_element(y.begin(), y.end());
  // The larger of the x and y extents, so that one square grid of side 1024 covers both axes.
  const double span = std::max(*std::max_element(x.begin(), x.end()) - lo_x,
                               *std::max_element(y.begin(), y.end()) - lo_y);
  const int side = 1024;
  // The cell is widened slightly so the largest coordinate maps just below `side`. For example,
  // (span)/(span/1024·(1+1e-9)) ≈ 1023.999999 truncates to 1023. The `min` in `cell_of` clamps as
  // well.
  const double cell = span / side * (1 + 1e-9);
  auto cell_of = [&](std::uint32_t i) {
    const int cx = std::min(side - 1, int((x[i] - lo_x) / cell));
    const int cy = std::min(side - 1, int((y[i] - lo_y) / cell));
    return std::pair{cx, cy};
  };
  std::vector<std::uint32_t> ids(NODES);
  std::iota(ids.begin(), ids.end(), 0u);
  std::vector<std::uint32_t> key(NODES);
  for (std::uint32_t i = 0; i < NODES; ++i) {
    auto [cx, cy] = cell_of(i);
    // The key is the row-major cell number. Its largest value is 1023·1024 + 1023 = 1048575, which
    // fits in 32 bits.
    key[i] = static_cast<std::uint32_t>(cy * side + cx);
  }
  // Sorting by cell key numbers the points cell by cell, so each cell's points form one contiguous
  // range.
  std::sort(ids.begin(), ids.end(), [&](auto a, auto b) { return key[a] < key[b]; });
  std::vector<double> px(NODES), py(NODES);
  for (std::uint32_t i = 0; i < NODES; ++i) {
    px[i] = x[ids[i]];
    py[i] = y[ids[i]];
  }
  // From here on, point i is the old point `ids[i]`. `cell_of` captures x and y by reference, so
  // it now sees the new numbering.
  x = std::move(px);
  y = std::move(py);
  // Per-cell counts go into slot c + 1 and are then prefix-summed, so cell c spans
  // `[cell_start[c], cell_start[c+1])`. For example, counts 3 and 2 in cells 0 and 1 give starts
  // 0, 3, 5.
  std::vector<std::uint32_t> cell_start(std::size_t(side) * side + 1, 0);
  for (std::uint32_t i = 0; i < NODES; ++i) {
    auto [cx, cy] = cell_of(i);
    ++cell_start[std::size_t(cy) * side + cx + 1];
  }
  for (std::size_t c = 0; c + 1 < cell_start.size(); ++c) cell_start[c + 1] += cell_start[c];

  // Directed kNN entries (i, j, distance), then A + A^T with weights from a
  // Gaussian kernel scaled by each point's k-th distance.
  struct Entry {
    std::uint32_t i, j;
    float w;
  };
  std::vector<Entry> entries;
  entries.reserve(std::size_t(NODES) * NEIGHBOURS * 2);
  std::vector<std::pair<double, std::uint32_t>> best;
  for (std::uint32_t i = 0; i < NODES; ++i) {
    auto [cx, cy] = cell_of(i);
    best.clear();
    // The search widens ring by ring of cells around the point's own cell, where a ring is a
    // Chebyshev distance in cells.
    for (int ring = 0;; ++ring) {
      for (int gy = cy - ring; gy <= cy + ring; ++gy) {
        for (int gx = cx - ring; gx <= cx + ring; ++gx) {
          // Only cells exactly on the current ring are scanned, so over all rings each cell is
          // visited once.
          if (std::max(std::abs(gx - cx), std::abs(gy - cy)) != ring) continue;
          if (gx < 0 || gy < 0 || gx >= side || gy >= side) continue;
          const std::size_t c = std::size_t(gy) * side + gx;
          for (std::uint32_t j = cell_start[c]; j < cell_start[c + 1]; ++j) {
            if (j == i) continue;
            const double d = std::hypot(x[i] - x[j], y[i] - y[j]);
            best.push_back({d, j});
          }
        }
      }
      // Candidates farther than the 15 kept are dropped for good, since later rings only add more
      // candidates. A point in any unvisited ring is at least `ring·cell` away, so once the 15th
      // distance is within that bound, nothing closer can remain.
      if (best.size() >= NEIGHBOURS) {
        std::nth_element(best.begin(), best.begin() + (NEIGHBOURS - 1), best.end());
        best.resize(NEIGHBOURS);
        if (best[NEIGHBOURS - 1].first <= ring * cell) break;
      }
      // This guarantees termination even when fewer than 16 points exist. In that case `best` may
      // hold fewer than 15.
      if (ring > side) break;
    }
    std::sort(best.begin(), best.end());
    // `best` is sorted ascending, so `back()` is the farthest kept neighbour. The 1e-12 floor
    // avoids dividing by zero when all neighbours coincide with the point.
    const double sigma = std::max(best.back().first, 1e-12);
    for (auto [d, j] : best) {
      // The farthest kept neighbour gets weight exp(-1) ≈ 0.368, and a coincident point gets 1.
      const float w = static_cast<float>(std::exp(-(d * d) / (sigma * sigma)));
      // Pushing both directions forms A + Aᵀ. A pair that lists each other produces two entries
      // per direction, which the merge below sums.
      entries.push_back({i, j, w});
      entries.push_back({j, i, w});
    }
  }
  // Sorting by (row, column) makes duplicates adjacent and puts rows in CSR order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  Csr csr;
  csr.indptr.assign(NODES + 1, 0);
  // Each run of equal (i, j) becomes one entry with the summed weight. For example, (i,j,0.5) and
  // (i,j,0.3) give (i,j,0.8). Row counts go to `indptr[i+1]` and become offsets at the prefix sum
  // below.
  for (std::size_t e = 0; e < entries.size();) {
    const Entry first = entries[e];
    float w = 0;
    for (; e < entries.size() && entries[e].i == first.i && entries[e].j == first.j; ++e) {
      w += entries[e].w;
    }
    csr.indices.push_back(static_cast<std::int32_t>(first.j));
    csr.data.push_back(w);
    ++csr.indptr[first.i + 1];
  }
  for (std::uint32_t i = 0; i < NODES; ++i) csr.indptr[i + 1] += csr.indptr[i];
  return csr;
}

// The entry counts are sums, over the levels run, of each level's graph entry count. They are
// divided by the matching seconds in `totals` to give rates.
struct Figures {
  double build_seconds = 0;
  double move_entries = 0, refine_entries = 0, aggregate_entries = 0;
  RunTotals totals;
  std::size_t levels = 0;
  std::size_t communities = 0;
};

// Builds the fine graph once inside a pool of `threads` workers, then runs levels until one
// returns nothing.
Figures run(const Csr& csr, std::size_t threads) {
  threads::Pool pool(threads);
  Figures f;
  pool.install([&] {
    std::vector<std::uint32_t> order(NODES);
    std::iota(order.begin(), order.end(), 0u);
    double w_max = 0;
    for (float w : csr.data) w_max = std::max(w_max, double(w));
    const auto t0 = std::chrono::steady_clock::now();
    FineBuild fine = build(pool, CsrInput<float>{csr.indptr, csr.indices, csr.data}, order,
                           order, weight_scale_for(w_max));
    f.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Total strength is summed in 64 bits. Its inverse becomes the resolution per unit of
    // strength.
    const std::uint64_t total =
        std::accumulate(fine.graph.strength.begin(), fine.graph.strength.end(), 0ull);

    LevelSettings settings;
    settings.resolution_per_strength = 1.0 / double(total);
    settings.has_seed = true;
    settings.profiling = profiling_enabled();  // DOLVI_LEIDEN_PROFILE adds the per-level lines
    std::vector<std::uint32_t> membership(NODES);
    // Each node starts in a community of its own.
    std::iota(membership.begin(), membership.end(), 0u);
    std::optional<Coarse> current;
    for (std::uint64_t l = 0;; ++l) {
      // This is the entry count of the graph this level works on: the fine graph at first, then
      // each coarse graph produced by the previous level.
      const double entries = double(current ? current->offsets.back() : fine.graph.offsets.back());
      f.move_entries += entries;
      auto r = current ? level(pool, *current, membership, settings, l, f.totals)
                       : level(pool, fine.graph, membership, settings, l, f.totals);
      // The loop stops at the first level that returns no result. Such a level still counts toward
      // move entries, but not toward refine or aggregate entries.
      if (!r) break;
      f.refine_entries += entries;
      f.aggregate_entries += entries;
      ++f.levels;
      // The next level starts from the membership and the coarse graph that this level handed
      // back.
      membership = std::move(r->start_membership);
      current = std::move(r->next);
    }
    // This is the membership length after the last level, which is what main prints as nodes in
    // the last graph.
    f.communities = membership.size();
  });
  return f;
}

}  // namespace

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  const Csr csr = knn_graph();
  std::printf("graph: %u nodes, %zu entries, made in %.1fs\n", NODES, csr.indices.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Best of a few repetitions: the machine may be shared.
  constexpr int REPEATS = 3;
  // Holds the 1-thread rates. The loop runs 1 thread first, so these are filled before the
  // 2-thread ratios use them, and the 1-thread ratios print as 1.
  double base[3] = {0, 0, 0};
  for (const std::size_t threads : {1, 2}) {
    Figures best = run(csr, threads);
    for (int again = 1; again < REPEATS; ++again) {
      const Figures f = run(csr, threads);
      // Each timing takes its own minimum, possibly from different runs. Levels, rounds,
      // communities and entry counts all come from the first run.
      best.build_seconds = std::min(best.build_seconds, f.build_seconds);
      best.totals.move_seconds = std::min(best.totals.move_seconds, f.totals.move_seconds);
      best.totals.refine_seconds = std::min(best.totals.refine_seconds, f.totals.refine_seconds);
      best.totals.aggregate_seconds =
          std::min(best.totals.aggregate_seconds, f.totals.aggregate_seconds);
    }
    const Figures& f = best;
    const double rates[3] = {f.move_entries / f.totals.move_seconds,
                             f.refine_entries / f.totals.refine_seconds,
                             f.aggregate_entries / f.totals.aggregate_seconds};
    if (threads == 1) std::copy(rates, rates + 3, base);
    std::printf(
        "%zu thread(s), best of %d: build %.2fs; %zu levels, %llu rounds, %zu nodes in the last "
        "graph\n"
        "  move      %6.1f M entries/s (%.2fs)  x%.2f\n"
        "  refine    %6.1f M entries/s (%.2fs)  x%.2f\n"
        "  aggregate %6.1f M entries/s (%.2fs)  x%.2f\n",
        threads, REPEATS, f.build_seconds, f.levels,
        static_cast<unsigned long long>(f.totals.rounds), f.communities, rates[0] / 1e6,
        f.totals.move_seconds, rates[0] / base[0], rates[1] / 1e6, f.totals.refine_seconds,
        rates[1] / base[1], rates[2] / 1e6, f.totals.aggregate_seconds, rates[2] / base[2]);
  }
  return 0;
}
