// Function `ahead`: for each proposal, the strength of the moves into (or out
// of) the same community that take precedence over it.
#include <algorithm>
#include <atomic>
#include <tuple>

#include "leiden/local_moving.hpp"
#include "leiden/local_moving_lists.hpp"
#include "threads/atomics.hpp"

namespace dolvi::leiden {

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
  // A key met once has nobody ahead: only shared keys need sorting.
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
  moving::for_each_index(pool, parallel, m, [&](std::size_t i) {
    const std::uint32_t k = key_of(i);
    // Several tasks may reset one entry: each store is atomic.
    if (k != NEW_COMMUNITY) {
      std::atomic_ref<std::uint32_t>(ahead_count[k]).store(0, std::memory_order_relaxed);
    }
  });

  const std::span<AheadEntry> sorted(entries.data(), count);
  auto order = [](const AheadEntry& a, const AheadEntry& b) {
    return std::tie(a.key, a.priority, a.index) < std::tie(b.key, b.priority, b.index);
  };
  if (parallel) {
    threads::parallel_sort(pool, sorted, order, scratch.sort_buffer);
  } else {
    std::sort(sorted.begin(), sorted.end(), order);
  }

  // Every run of one key is summed in order by the task that holds its
  // first entry, so the sums do not depend on where the blocks fall.
  auto sum_runs_starting_in = [&](std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end && i > 0 && sorted[i].key == sorted[i - 1].key) ++i;
    while (i < end) {
      const std::uint32_t k = sorted[i].key;
      std::uint64_t sum = 0;
      for (; i < count && sorted[i].key == k; ++i) {
        result[sorted[i].index] = sum;
        sum += strength[proposals[sorted[i].index].node];
      }
    }
  };
  if (parallel) {
    const std::size_t blocks = (count + moving::BLOCK - 1) / moving::BLOCK;
    threads::parallel_for(pool, 0, blocks, [&](std::size_t b) {
      const std::size_t lo = b * moving::BLOCK;
      sum_runs_starting_in(lo, std::min(count, lo + moving::BLOCK));
    });
  } else {
    sum_runs_starting_in(0, count);
  }
}

}  // namespace dolvi::leiden
