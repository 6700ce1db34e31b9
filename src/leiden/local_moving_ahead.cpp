// Function `ahead`: for each proposal, the strength of the moves into (or out
// of) the same community that take precedence over it.
#include <algorithm>
#include <atomic>

#include "leiden/local_moving.hpp"
#include "leiden/local_moving_lists.hpp"
#include "threads/atomics.hpp"

namespace dolvi::leiden {

namespace {

// Marks a per-label count that has become the cursor of its run: counts and
// cursors stay below the proposal count, far under this bit.
constexpr std::uint32_t CURSOR = 0x80000000u;
// Runs are mostly short: sorted and summed in pieces of this many.
constexpr std::size_t RUNS_PER_PIECE = 256;

}  // namespace

void ahead(threads::Pool& pool, std::span<const Proposal> proposals, AheadKey key,
           std::span<const std::uint32_t> membership, std::span<const std::uint64_t> strength,
           std::span<std::uint32_t> ahead_count, AheadScratch& scratch,
           std::span<std::uint64_t> result) {
  const std::size_t m = proposals.size();
  const bool parallel = m >= moving::PARALLEL_LIST;
  auto key_of = [&](std::size_t i) {
    const Proposal& p = proposals[i];
    return key == AheadKey::target ? p.target : membership[p.node];
  };

  moving::for_each_index(pool, parallel, m, [&](std::size_t i) {
    result[i] = 0;
    const std::uint32_t k = key_of(i);
    if (k != NEW_COMMUNITY) threads::atomic_add(ahead_count[k], 1u);
  });
  // A key met once has nobody ahead: only shared keys need grouping.
  auto& entries = scratch.entries;
  const std::size_t count = moving::gather(
      pool, parallel, m, entries, scratch.block_counts, [&](std::size_t lo, std::size_t hi) {
        std::size_t c = 0;
        for (std::size_t i = lo; i < hi; ++i) {
          const std::uint32_t k = key_of(i);
          if (k != NEW_COMMUNITY && ahead_count[k] >= 2) {
            entries[lo + c++] = {proposals[i].priority, k, static_cast<std::uint32_t>(i)};
          }
        }
        return c;
      });

  // Grouped by key with the counts already at hand: each key's run starts
  // where the runs of the keys met before it end, and its count turns into
  // the run's cursor. Runs come out in order of first meeting, entries in
  // list order within a run; only the order inside a run matters below.
  auto& grouped = scratch.grouped;
  if (grouped.size() < count) grouped.resize(count);
  auto& run_starts = scratch.run_starts;
  run_starts.clear();
  if (count < CURSOR) {
    std::uint32_t* const cursor = ahead_count.data();
    std::uint32_t next_run = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t& c = cursor[entries[i].key];
      if ((c & CURSOR) == 0) {
        run_starts.push_back(next_run);
        const std::uint32_t start = next_run;
        next_run += c;
        c = CURSOR | start;
      }
      grouped[c & ~CURSOR] = entries[i];
      ++c;
    }
  } else {
    // Too many for the cursor bit: grouped by sorting on the key.
    std::copy_n(entries.begin(), count, grouped.begin());
    threads::parallel_sort(
        pool, std::span<AheadEntry>(grouped.data(), count),
        [](const AheadEntry& a, const AheadEntry& b) { return a.key < b.key; }, entries);
    for (std::size_t i = 0; i < count; ++i) {
      if (i == 0 || grouped[i].key != grouped[i - 1].key) run_starts.push_back(i);
    }
  }
  run_starts.push_back(count);
  moving::for_each_index(pool, parallel, m, [&](std::size_t i) {
    const std::uint32_t k = key_of(i);
    // Several tasks may reset one entry: each store is atomic.
    if (k != NEW_COMMUNITY) {
      std::atomic_ref<std::uint32_t>(ahead_count[k]).store(0, std::memory_order_relaxed);
    }
  });

  // Each run is put in priority order and summed on its own (integer sums).
  const std::size_t run_count = run_starts.size() - 1;
  auto sum_run = [&](std::size_t r) {
    AheadEntry* const first = grouped.data() + run_starts[r];
    AheadEntry* const last = grouped.data() + run_starts[r + 1];
    std::sort(first, last, [](const AheadEntry& a, const AheadEntry& b) {
      return a.priority < b.priority || (a.priority == b.priority && a.index < b.index);
    });
    std::uint64_t sum = 0;
    for (const AheadEntry* e = first; e < last; ++e) {
      result[e->index] = sum;
      sum += strength[proposals[e->index].node];
    }
  };
  if (parallel) {
    threads::parallel_for(pool, 0, run_count, sum_run, RUNS_PER_PIECE);
  } else {
    for (std::size_t r = 0; r < run_count; ++r) sum_run(r);
  }
}

}  // namespace dolvi::leiden
