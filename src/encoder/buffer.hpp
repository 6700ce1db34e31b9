#pragma once
// Element buffers that a decompressor fills completely: growing one does not
// zero it first, which would write every decoded chunk twice.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace dolvi::encoder {

// Leaves trivial elements uninitialised on resize; everything else as usual.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

// Only code that writes every element before anyone reads it may grow one
// without a value.
template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

// A buffer holds the same values as a plain vector and compares with one.
template <class T>
bool operator==(const Buffer<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <class T>
bool operator==(const std::vector<T>& a, const Buffer<T>& b) {
  return b == a;
}

}  // namespace dolvi::encoder
