// Loops, reduce, sort and per-worker scratch: results never depend on the
// pool size or on how the work was split.
#include "threads/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "threads/atomics.hpp"

namespace dolvi::threads {
namespace {

using namespace std::chrono_literals;

// Pool sizes that every test below repeats over, from a single worker up to 64, so a result that
// depends on the worker count shows up as a failure at one of these sizes.
constexpr std::size_t SIZES[] = {1, 2, 3, 8, 16, 64};

TEST(ParallelFor, CoversEveryIndexExactlyOnce) {
  struct Case {
    std::size_t begin, end, min_piece;
  };
  // The cases include two empty ranges, a reversed range {7, 3} that must run nothing, one and two
  // items, min_piece 0, a min_piece equal to the whole length, and lengths just under and at twice
  // min_piece. The last case uses the largest size_t as min_piece, which can only be met by one
  // piece covering the whole range.
  const Case cases[] = {{0, 0, 1},      {5, 5, 1},         {7, 3, 1},        {0, 1, 1},
                        {0, 2, 1},      {0, 1000, 1},      {3, 10000, 1},    {0, 100000, 0},
                        {0, 100000, 7}, {0, 4096, 4096},   {0, 8191, 4096},  {0, 8192, 4096},
                        {10, 77777, 1000}, {0, 1000, std::numeric_limits<std::size_t>::max()}};
  for (std::size_t threads : SIZES) {
    Pool pool(threads);
    for (const Case& c : cases) {
      // The larger bound plus one slot covers every index either bound names. For the reversed
      // case {7, 3} that gives eight slots, and all of them must stay zero.
      const std::size_t n = c.end > c.begin ? c.end : c.begin;
      std::vector<int> hits(n + 1, 0);
      std::vector<std::pair<std::size_t, std::size_t>> pieces;
      std::mutex lock;
      parallel_for_pieces(pool, c.begin, c.end, c.min_piece, [&](std::size_t lo, std::size_t hi) {
        // Counting is atomic because overlapping pieces would otherwise race. With atomic_add, a
        // duplicated index shows as a 2 instead of as a lost update or a sanitizer report.
        for (std::size_t i = lo; i < hi; ++i) atomic_add(hits[i], 1);
        // Only the record of pieces is serialized. The counting above stays outside the lock, so
        // the pieces still run side by side.
        std::lock_guard<std::mutex> guard(lock);
        pieces.emplace_back(lo, hi);
      });
      // A reversed range has length 0 here, rather than a wrapped-around unsigned difference.
      const std::size_t length = c.end > c.begin ? c.end - c.begin : 0;
      // Every piece must be at least min_piece long unless it is the whole range, and min_piece 0
      // counts as 1. For {0, 8191, 4096}, any split would leave a piece shorter than 4096, so only
      // the single piece 0..8191 can pass.
      const std::size_t min_piece = std::max<std::size_t>(c.min_piece, 1);
      for (std::size_t i = 0; i <= n; ++i) {
        // The extra slot at n is never inside the range, so a write one past the end fails here.
        const int expected = i >= c.begin && i < c.end ? 1 : 0;
        ASSERT_EQ(hits[i], expected) << threads << " threads, index " << i << " of [" << c.begin
                                     << ", " << c.end << ")";
      }
      for (auto [lo, hi] : pieces) {
        EXPECT_TRUE(hi - lo >= min_piece || hi - lo == length) << lo << ".." << hi;
      }

      // The per-index form must cover exactly what the piece form covered. A plain increment is
      // enough because each index should be touched by one call only.
      std::vector<std::uint8_t> once(n + 1, 0);
      parallel_for(pool, c.begin, c.end, [&](std::size_t i) { ++once[i]; }, c.min_piece);
      for (std::size_t i = 0; i <= n; ++i) ASSERT_EQ(once[i], hits[i]) << i;
    }
  }
}

TEST(ParallelFor, NestedLoopsCoverTheGrid) {
  for (std::size_t threads : SIZES) {
    Pool pool(threads);
    const std::size_t rows = 300, cols = 257;
    std::vector<int> grid(rows * cols, 0);
    // The inner loops run on the same pool from inside its own workers. Each cell belongs to one
    // inner call, so the plain += counts exactly once when coverage is right.
    parallel_for(pool, 0, rows, [&](std::size_t r) {
      parallel_for(pool, 0, cols, [&](std::size_t c) { grid[r * cols + c] += 1; });
    });
    // All 300 * 257 = 77100 cells must hold 1.
    EXPECT_EQ(std::count(grid.begin(), grid.end(), 1), static_cast<long>(rows * cols));
  }
}

TEST(ParallelFor, FirstFailureReachesTheCallerAndThePoolStaysUsable) {
  for (std::size_t threads : SIZES) {
    Pool pool(threads);
    // One failing index: its own message, whatever the split.
    try {
      // A single index throws, and the exception keeps its own type and text no matter which piece
      // contains that index.
      parallel_for(pool, 0, 50000, [](std::size_t i) {
        if (i == 31337) throw std::out_of_range("index 31337");
      });
      FAIL() << "no failure";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "index 31337");
    }
    // Every piece fails: exactly one failure arrives, and it is one of them.
    try {
      // Every piece throws with its own start, yet the caller receives only one exception.
      parallel_for_pieces(pool, 0, 1000, 1, [](std::size_t lo, std::size_t) {
        throw std::runtime_error(std::to_string(lo));
      });
      FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
      // The message is some piece's start, so it parses as a number and lies below 1000.
      const std::size_t lo = std::stoul(error.what());
      EXPECT_LT(lo, 1000u);
    }
    // A normal loop afterwards must give 0 + 1 + ... + 999 = 499500, showing that the failed runs
    // left the pool working.
    std::atomic<std::size_t> total{0};
    parallel_for(pool, 0, 1000, [&](std::size_t i) { total += i; });
    EXPECT_EQ(total, 999u * 1000u / 2);
  }
}

TEST(ParallelFor, PiecesNotStartedAfterAFailureAreSkipped) {
  // The piece at 0 fails at once; every other piece that started holds on
  // until well after the failure, so the rest of the range is still waiting
  // in the deques and must be dropped rather than run.
  for (std::size_t threads : {2, 4, 16}) {
    Pool pool(threads);
    // 65536 items with min_piece 1 leave many pieces queued.
    const std::size_t n = 1 << 16;
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> covered{0}, failing_piece{0};
    EXPECT_THROW(parallel_for_pieces(pool, 0, n, 1,
                                     [&](std::size_t lo, std::size_t hi) {
                                       if (lo == 0) {
                                         // The failing piece covers [0, failing_piece). This is
                                         // stored before failed is raised, so any piece released
                                         // by failed finds it already set.
                                         failing_piece = hi;
                                         failed = true;
                                         throw std::runtime_error("stop");
                                       }
                                       while (!failed) std::this_thread::yield();
                                       std::this_thread::sleep_for(20ms);
                                       covered += hi - lo;
                                     }),
                 std::runtime_error);
    // If every piece had run, the failing piece's span plus all counted spans would be exactly n.
    // A smaller sum proves that queued pieces were dropped.
    EXPECT_LT(covered + failing_piece, n) << threads << " threads";
  }
}

TEST(ParallelForClaimed, CoversEveryIndexOnceAndASlowWorkerTakesFewItems) {
  for (std::size_t threads : SIZES) {
    Pool pool(threads);
    // The ranges cover empty, reversed, a single item at 0 and at 5, two items, and longer ranges.
    for (auto [begin, end] : {std::pair<std::size_t, std::size_t>{0, 0}, {7, 3}, {0, 1}, {5, 6},
                              {0, 2}, {3, 1000}, {0, 20000}}) {
      // The slot past the larger bound catches writes outside the range.
      std::vector<int> hits(std::max(begin, end) + 1, 0);
      parallel_for_claimed(pool, begin, end, [&](std::size_t i) { atomic_add(hits[i], 1); });
      for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i], i >= begin && i < end ? 1 : 0) << threads << " threads, index " << i;
      }
    }
  }
  // Whichever worker meets item 0 sleeps on it; the others share the rest,
  // so the sleeper's worker claims nothing more while they have items left.
  Pool pool(2);
  std::vector<std::size_t> claimed_by(200);
  parallel_for_claimed(pool, 0, claimed_by.size(), [&](std::size_t i) {
    // Item 0 holds its worker for 200 ms while the other worker runs through the remaining 199
    // items.
    if (i == 0) std::this_thread::sleep_for(200ms);
    claimed_by[i] = pool.worker_index();
  });
  // The index that ran item 0 may appear only once. If items were handed out in fixed blocks, the
  // sleeping worker's block would also carry its index.
  EXPECT_EQ(std::count(claimed_by.begin(), claimed_by.end(), claimed_by[0]), 1);
}

TEST(ParallelForClaimed, AFailureStopsTheClaimsAndReachesTheCaller) {
  for (std::size_t threads : {1, 2, 16}) {
    Pool pool(threads);
    std::atomic<std::size_t> ran{0};
    try {
      // Items take a while, so that the failing worker gets to stop the
      // claims long before the others could run out of items, even when
      // the machine is busy and it waits for a core.
      parallel_for_claimed(pool, 0, 10000, [&](std::size_t i) {
        // The counter includes the failing item itself. With one thread, items 0 through 10 run
        // and the count stops at 11.
        ++ran;
        if (i == 10) throw std::out_of_range("item 10");
        std::this_thread::sleep_for(1ms);
      });
      FAIL() << "no failure";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "item 10");
    }
    // Fewer than all items ran, so the failure stopped further claims.
    EXPECT_LT(ran, 10000u) << threads << " threads";
  }
}

// 2x2 matrices modulo a prime: associative, far from commutative.
using Matrix = std::array<std::uint64_t, 4>;
// Entries stay below PRIME, so each product of two entries is below about 1.0e18. A sum of two
// such products stays below 2.1e18, well within uint64.
constexpr std::uint64_t PRIME = 1000000007;
Matrix multiply(const Matrix& a, const Matrix& b) {
  return {(a[0] * b[0] + a[1] * b[2]) % PRIME, (a[0] * b[1] + a[1] * b[3]) % PRIME,
          (a[2] * b[0] + a[3] * b[2]) % PRIME, (a[2] * b[1] + a[3] * b[3]) % PRIME};
}
// Small entries that depend on i, so the matrices differ from one index to the next.
Matrix matrix_of(std::size_t i) { return {i % 7 + 1, i % 5, i % 3, i % 11 + 2}; }

TEST(ParallelReduce, NonCommutativeCombineKeepsLeftToRightOrder) {
  const std::size_t n = 20000;
  std::string text_expected;
  Matrix matrix_expected{1, 0, 0, 1};
  // The sequential reference: letters cycling from a to z, and the matrix product taken in index
  // order starting from the identity.
  for (std::size_t i = 0; i < n; ++i) {
    text_expected += static_cast<char>('a' + i % 26);
    matrix_expected = multiply(matrix_expected, matrix_of(i));
  }
  for (std::size_t threads : SIZES) {
    Pool pool(threads);
    // min_piece 0 acts as 1, and 50000 exceeds n, which forces a single piece.
    for (std::size_t min_piece : {0, 1, 3, 100, 5000, 50000}) {
      // Concatenation exposes any swapped, missing or repeated piece. The empty string serves as
      // the neutral starting value.
      const std::string text = parallel_reduce(
          pool, 0, n, min_piece, std::string(),
          [](std::size_t lo, std::size_t hi) {
            std::string piece;
            for (std::size_t i = lo; i < hi; ++i) piece += static_cast<char>('a' + i % 26);
            return piece;
          },
          [](std::string left, const std::string& right) { return left + right; });
      EXPECT_EQ(text, text_expected) << threads << " threads, min_piece " << min_piece;

      const Matrix product = parallel_reduce(
          pool, 0, n, min_piece, Matrix{1, 0, 0, 1},
          [](std::size_t lo, std::size_t hi) {
            Matrix piece{1, 0, 0, 1};
            for (std::size_t i = lo; i < hi; ++i) piece = multiply(piece, matrix_of(i));
            return piece;
          },
          multiply);
      EXPECT_EQ(product, matrix_expected) << threads << " threads, min_piece " << min_piece;
    }
    // On the empty range [4, 4), the initial value comes back unchanged and the map's "x" never
    // appears.
    EXPECT_EQ(parallel_reduce(pool, 4, 4, 1, std::string("empty"),
                              [](std::size_t, std::size_t) { return std::string("x"); },
                              [](std::string a, std::string b) { return a + b; }),
              "empty");
    // A failure inside the map reaches the caller.
    EXPECT_THROW(parallel_reduce(
                     pool, 0, 1000, 1, 0,
                     [](std::size_t lo, std::size_t) -> int {
                       if (lo == 0) throw std::runtime_error("map");
                       return 1;
                     },
                     [](int a, int b) { return a + b; }),
                 std::runtime_error);
  }
}

// Sorting compares key only. Equality also compares origin, so equal keys left in a different
// order than stable_sort gives are caught.
struct Keyed {
  std::uint32_t key;
  std::uint32_t origin;  // position before sorting: shows stability
  bool operator==(const Keyed&) const = default;
};

TEST(ParallelSort, EqualsStableSortOnRandomInputsWithDuplicates) {
  std::mt19937_64 random(12345);
  // Lengths include 0, 1 and 2, values just around 4096 and 8192, and a large odd length.
  const std::size_t lengths[] = {0, 1, 2, 4095, 4096, 4097, 8192, 8193, 20000, 100003};
  // A key range of 1 makes every key equal. A range of 1u << 30 makes most keys distinct.
  const std::uint32_t key_ranges[] = {1, 2, 17, 1000, 1u << 30};
  std::vector<Pool*> pools;
  std::vector<std::unique_ptr<Pool>> owned;
  // One pool per size, each reused for every input.
  for (std::size_t threads : SIZES) owned.push_back(std::make_unique<Pool>(threads));
  for (std::size_t length : lengths) {
    for (std::uint32_t keys : key_ranges) {
      std::vector<Keyed> input(length);
      for (std::size_t i = 0; i < length; ++i) {
        input[i] = {static_cast<std::uint32_t>(random() % keys), static_cast<std::uint32_t>(i)};
      }
      auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
      std::vector<Keyed> expected = input;
      std::stable_sort(expected.begin(), expected.end(), by_key);
      for (auto& pool : owned) {
        std::vector<Keyed> data = input;
        parallel_sort(*pool, std::span<Keyed>(data), by_key);
        // The comparison checks origin as well as key, so this test checks stability too.
        ASSERT_EQ(data, expected) << pool->size() << " threads, length " << length << ", "
                                  << keys << " keys";
      }
    }
  }
  // Already sorted, reversed, and the default comparison.
  for (auto& pool : owned) {
    std::vector<std::int64_t> up(50000), down(50000);
    for (std::size_t i = 0; i < up.size(); ++i) {
      up[i] = static_cast<std::int64_t>(i);
      down[i] = -static_cast<std::int64_t>(i);
    }
    auto sorted_up = up;
    // Input that is already sorted must come back unchanged.
    parallel_sort(*pool, std::span<std::int64_t>(up));
    EXPECT_EQ(up, sorted_up);
    // The values 0, -1, -2, ... arrive in descending order and must come out ascending.
    parallel_sort(*pool, std::span<std::int64_t>(down));
    EXPECT_TRUE(std::is_sorted(down.begin(), down.end()));
  }
}

TEST(ParallelSort, InsideAParallelLoop) {
  Pool pool(4);
  std::vector<std::vector<std::uint32_t>> rows(6, std::vector<std::uint32_t>(9000));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Values fall in [0, 1009), so every row has many duplicates.
    for (std::size_t i = 0; i < rows[r].size(); ++i) rows[r][i] = (i * 2654435761u + r) % 1009;
  }
  auto expected = rows;
  for (auto& row : expected) std::stable_sort(row.begin(), row.end());
  // Each row is sorted by a parallel sort nested inside a parallel loop on the same pool.
  parallel_for(pool, 0, rows.size(),
               [&](std::size_t r) { parallel_sort(pool, std::span<std::uint32_t>(rows[r])); });
  // For plain integers, any correct sort matches the stable reference.
  EXPECT_EQ(rows, expected);
}

TEST(PerWorker, EachWorkerOwnsOneSlot) {
  for (std::size_t threads : SIZES) {
    Pool pool(threads);
    // Each slot remembers who used it; a slot used by two threads (or a
    // data race the sanitizer sees) fails.
    struct Use {
      std::size_t count = 0;
      std::thread::id owner;
      bool shared = false;
    };
    PerWorker<Use> uses(pool);
    parallel_for(pool, 0, 100000, [&](std::size_t) {
      // local() hands back the calling thread's own slot.
      Use& use = uses.local();
      // A slot that already has uses but a different recorded owner was reached by a second
      // thread.
      if (use.count > 0 && use.owner != std::this_thread::get_id()) use.shared = true;
      use.owner = std::this_thread::get_id();
      ++use.count;
    });
    std::size_t total = 0, slots = 0;
    uses.for_each([&](Use& use) {
      ++slots;
      total += use.count;
      EXPECT_FALSE(use.shared);
    });
    EXPECT_EQ(total, 100000u);
    // There is one slot per worker plus one slot for threads outside the pool.
    EXPECT_EQ(slots, threads + 1);
    // Outside the pool the extra slot is used.
    uses.local().count = 12345;
    std::size_t outside = 0;
    // The lambda keeps the count of the last slot visited. Worker slots still hold their counts,
    // so getting 12345 means the outside slot is visited last.
    uses.for_each([&](Use& use) { outside = use.count; });
    EXPECT_EQ(outside, 12345u);

    // Every slot starts as an equal copy of the value given here.
    PerWorker<std::vector<int>> scratch(pool, std::vector<int>(3, 7));
    scratch.for_each([](std::vector<int>& v) { EXPECT_EQ(v, std::vector<int>(3, 7)); });
  }
}

TEST(Atomics, ResultsDoNotDependOnArrivalOrder) {
  Pool pool(8);
  std::int64_t sum = 0, low = std::numeric_limits<std::int64_t>::max();
  std::uint32_t last = 0;
  std::vector<std::uint8_t> swapped_in(20001, 0);
  parallel_for(pool, 0, 20000, [&](std::size_t i) {
    // Values lie in [-5000, 14999]. At i = 0 the value is -5000, which is the expected minimum.
    const auto v = static_cast<std::int64_t>((i * 7919) % 20000) - 5000;
    atomic_add(sum, v);
    // Subtracting 1 per index is mirrored by the - 1 in the expected sum.
    atomic_sub(sum, std::int64_t{1});
    atomic_min(low, v);
    // Every value but the final one is handed back exactly once.
    const std::uint32_t previous = atomic_exchange(last, static_cast<std::uint32_t>(i + 1));
    // Each slot should be reached by exactly one exchange, which is why a plain += is used.
    swapped_in[previous] += 1;
  });
  std::int64_t expected_sum = 0;
  for (std::size_t i = 0; i < 20000; ++i) expected_sum += static_cast<std::int64_t>((i * 7919) % 20000) - 5000 - 1;
  EXPECT_EQ(sum, expected_sum);
  EXPECT_EQ(low, -5000);
  // The final stored value is never returned by an exchange, so it is counted here. After that,
  // all 20001 slots must equal 1.
  swapped_in[last] += 1;
  EXPECT_EQ(std::count(swapped_in.begin(), swapped_in.end(), 1), 20001);
}

}  // namespace
}  // namespace dolvi::threads
