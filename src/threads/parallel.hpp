#pragma once
// The parallel vocabulary kernels are written in: loops over index ranges,
// a reduce with a fixed left-to-right combine, a stable sort, and scratch
// kept per worker. Every primitive gives the same result for any pool size
// and any split of the work, provided the kernel's own pieces do.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "threads/pool.hpp"

namespace dolvi::threads {

namespace detail {

// Whether [lo, hi) can be cut into two pieces of at least min_piece each.
inline bool can_halve(std::size_t n, std::size_t min_piece) { return n >= 2 && n / 2 >= min_piece; }

// What a loop's pieces share: the flag that stops pieces not yet started,
// and the first failure, kept by whichever piece raised the flag.
struct LoopFailure {
  std::atomic<bool> cancelled{false};
  std::exception_ptr first;
};

// Lazy splitting: a range is cut in halves while its split budget lasts;
// a half that another worker stole gets a fresh budget, so pieces stay
// large when all workers are busy and become smaller where they are idle.
template <class Body>
void for_pieces(Pool& pool, std::size_t lo, std::size_t hi, std::size_t budget,
                std::size_t min_piece, Body& body, LoopFailure& failure) {
  if (failure.cancelled.load(std::memory_order_relaxed)) return;
  if (budget > 0 && can_halve(hi - lo, min_piece)) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t half = budget / 2;
    const std::size_t forker = pool.worker_index();
    pool.join([&] { for_pieces(pool, lo, mid, half, min_piece, body, failure); },
              [&] {
                const std::size_t fresh =
                    pool.worker_index() != forker ? std::max(half, pool.size()) : half;
                for_pieces(pool, mid, hi, fresh, min_piece, body, failure);
              });
    return;
  }
  try {
    body(lo, hi);
  } catch (...) {
    // The first failure wins; pieces not yet started are no longer needed.
    if (!failure.cancelled.exchange(true)) failure.first = std::current_exception();
  }
}

template <class T, class Map, class Combine>
T reduce_pieces(Pool& pool, std::size_t lo, std::size_t hi, std::size_t budget,
                std::size_t min_piece, Map& map, Combine& combine) {
  if (budget > 0 && can_halve(hi - lo, min_piece)) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t half = budget / 2;
    const std::size_t forker = pool.worker_index();
    std::optional<T> left, right;
    pool.join([&] { left.emplace(reduce_pieces<T>(pool, lo, mid, half, min_piece, map, combine)); },
              [&] {
                const std::size_t fresh =
                    pool.worker_index() != forker ? std::max(half, pool.size()) : half;
                right.emplace(reduce_pieces<T>(pool, mid, hi, fresh, min_piece, map, combine));
              });
    return combine(std::move(*left), std::move(*right));
  }
  return map(lo, hi);
}

}  // namespace detail

// body(lo, hi) for disjoint pieces covering [begin, end), each at least
// min_piece long unless the range is shorter. The first failure (in time) is
// rethrown once every started piece has ended; pieces not started by then are
// skipped.
template <class Body>
void parallel_for_pieces(Pool& pool, std::size_t begin, std::size_t end, std::size_t min_piece,
                         Body&& body) {
  if (begin >= end) return;
  if (min_piece == 0) min_piece = 1;
  if (pool.size() == 1 || !detail::can_halve(end - begin, min_piece)) {
    pool.install([&] { body(begin, end); });
    return;
  }
  detail::LoopFailure failure;
  pool.install([&] {
    detail::for_pieces(pool, begin, end, pool.size(), min_piece, body, failure);
  });
  if (failure.first) std::rethrow_exception(failure.first);
}

// body(i) for every i in [begin, end).
template <class Body>
void parallel_for(Pool& pool, std::size_t begin, std::size_t end, Body&& body,
                  std::size_t min_piece = 1) {
  parallel_for_pieces(pool, begin, end, min_piece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) body(i);
  });
}

// body(i) for every i in [begin, end), each worker claiming the next i as
// soon as it is free. For many items of similar, sizeable cost: workers end
// within one item of each other even when one of them runs slower, which
// halving cannot promise. The first failure is rethrown once every running
// item has ended; items not claimed by then are skipped.
template <class Body>
void parallel_for_claimed(Pool& pool, std::size_t begin, std::size_t end, Body&& body) {
  if (begin >= end) return;
  std::atomic<std::size_t> next{begin};
  std::atomic<bool> stopped{false};
  parallel_for(pool, 0, std::min(pool.size(), end - begin), [&](std::size_t) {
    try {
      while (!stopped.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= end) return;
        body(i);
      }
    } catch (...) {
      stopped.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

// map(lo, hi) -> T on pieces, then combine(left, right) of neighbouring
// pieces, always the left one first. The result is split-independent when
// combine is associative (it need not be commutative). Floating-point
// addition is not: the split follows the timing of the workers, so a float
// sum made this way may differ in its last bits from run to run.
template <class T, class Map, class Combine>
T parallel_reduce(Pool& pool, std::size_t begin, std::size_t end, std::size_t min_piece,
                  T identity, Map&& map, Combine&& combine) {
  if (begin >= end) return identity;
  if (min_piece == 0) min_piece = 1;
  return pool.install([&] {
    return detail::reduce_pieces<T>(pool, begin, end, pool.size(), min_piece, map, combine);
  });
}

namespace detail {

constexpr std::size_t SEQUENTIAL_SORT = 4096;

// Stable merge of two sorted runs into out: elements of `a` go before equal
// elements of `b`.
template <class T, class Cmp>
void merge_runs(Pool& pool, T* a, std::size_t na, T* b, std::size_t nb, T* out,
                Cmp& cmp) {
  if (na + nb <= SEQUENTIAL_SORT) {
    std::merge(std::make_move_iterator(a), std::make_move_iterator(a + na),
               std::make_move_iterator(b), std::make_move_iterator(b + nb), out, cmp);
    return;
  }
  std::size_t ma, mb;
  if (na >= nb) {
    ma = na / 2;
    mb = std::lower_bound(b, b + nb, a[ma], cmp) - b;
  } else {
    mb = nb / 2;
    ma = std::upper_bound(a, a + na, b[mb], cmp) - a;
  }
  pool.join([&] { merge_runs(pool, a, ma, b, mb, out, cmp); },
            [&] { merge_runs(pool, a + ma, na - ma, b + mb, nb - mb, out + ma + mb, cmp); });
}

// Sorts data[0, n) stably and leaves the result in data (to_buffer false) or
// in buffer (to_buffer true); the halves are sorted into the other array, so
// every level merges once and nothing is copied back.
template <class T, class Cmp>
void sort_runs(Pool& pool, T* data, T* buffer, std::size_t n, bool to_buffer, Cmp& cmp) {
  if (n <= SEQUENTIAL_SORT) {
    std::stable_sort(data, data + n, cmp);
    if (to_buffer) std::move(data, data + n, buffer);
    return;
  }
  const std::size_t half = n / 2;
  pool.join([&] { sort_runs(pool, data, buffer, half, !to_buffer, cmp); },
            [&] { sort_runs(pool, data + half, buffer + half, n - half, !to_buffer, cmp); });
  T* from = to_buffer ? data : buffer;
  T* into = to_buffer ? buffer : data;
  merge_runs(pool, from, half, from + half, n - half, into, cmp);
}

}  // namespace detail

// Stable sort of a contiguous range: the result is the one std::stable_sort
// gives, whatever the pool size.
// `buffer` is scratch the caller keeps, so that a sort repeated every round
// allocates only while the lists still grow.
template <class T, class Cmp>
void parallel_sort(Pool& pool, std::span<T> data, Cmp cmp, std::vector<T>& buffer) {
  if (pool.size() == 1 || data.size() <= detail::SEQUENTIAL_SORT) {
    std::stable_sort(data.begin(), data.end(), cmp);
    return;
  }
  if (buffer.size() < data.size()) buffer.resize(data.size());
  pool.install(
      [&] { detail::sort_runs(pool, data.data(), buffer.data(), data.size(), false, cmp); });
}

template <class T, class Cmp>
void parallel_sort(Pool& pool, std::span<T> data, Cmp cmp) {
  std::vector<T> buffer;
  parallel_sort(pool, data, cmp, buffer);
}

template <class T>
void parallel_sort(Pool& pool, std::span<T> data) {
  parallel_sort(pool, data, std::less<T>{});
}

// One T per worker of a pool (plus one for threads outside it), for scratch
// that is reused from task to task and freed with its owner. A task that
// forks (join, a nested loop) may see other tasks run on its thread before
// the fork returns, and they use the same slot: do not hold on to local()
// across a fork.
template <class T>
class PerWorker {
 public:
  explicit PerWorker(const Pool& pool, const T& init = T{})
      : pool_(pool), slots_(pool.size() + 1, Slot{init}) {}

  T& local() { return slots_[pool_.worker_index()].value; }

  template <class F>
  void for_each(F&& fn) {
    for (auto& slot : slots_) fn(slot.value);
  }

 private:
  struct alignas(64) Slot {
    T value;
  };
  const Pool& pool_;
  std::vector<Slot> slots_;
};

}  // namespace dolvi::threads
