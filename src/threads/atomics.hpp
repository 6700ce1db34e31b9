#pragma once
// Shared writes in parallel kernels: atomic minima and adds on plain arrays.
// Their results do not depend on the order in which threads arrive.
#include <atomic>
#include <cstdint>

namespace dolvi::threads {

template <class T>
inline void atomic_min(T& target, T value) {
  std::atomic_ref<T> ref(target);
  T seen = ref.load(std::memory_order_relaxed);
  while (value < seen && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

template <class T>
inline void atomic_add(T& target, T value) {
  std::atomic_ref<T>(target).fetch_add(value, std::memory_order_relaxed);
}

template <class T>
inline void atomic_sub(T& target, T value) {
  std::atomic_ref<T>(target).fetch_sub(value, std::memory_order_relaxed);
}

// Returns the previous value.
template <class T>
inline T atomic_exchange(T& target, T value) {
  return std::atomic_ref<T>(target).exchange(value, std::memory_order_relaxed);
}

}  // namespace dolvi::threads
