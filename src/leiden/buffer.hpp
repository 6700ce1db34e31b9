#pragma once
// A vector whose resize leaves new elements of plain types uninitialised.
// The level graphs' arrays are filled by the pool right after they are
// sized: zero-filling them first would touch every page on one thread, and
// room reserved beyond what is written is never touched at all.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace dolvi::leiden {

template <class T>
struct LeaveUninitialised : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = LeaveUninitialised<U>;
  };

  LeaveUninitialised() = default;
  template <class U>
  LeaveUninitialised(const LeaveUninitialised<U>&) noexcept {}

  // Default-initialisation: nothing is written for plain types.
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using Buffer = std::vector<T, LeaveUninitialised<T>>;

// Buffers hold the same values as plain vectors and compare with them.
template <class T>
bool operator==(const Buffer<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <class T>
bool operator==(const std::vector<T>& a, const Buffer<T>& b) {
  return b == a;
}

}  // namespace dolvi::leiden
