#pragma once
// Scratch taken from the system and given back to it when it goes: the
// resident size drops at once, where a freed heap block could stay resident
// while the next, larger allocation comes from fresh pages. Pages never
// written are never made resident, so room may be generous.
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace dolvi::leiden {

template <class T>
class ScratchPages {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit ScratchPages(std::size_t count) : bytes_(count * sizeof(T)) {
    if (bytes_ == 0) return;
    void* pages = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(pages);
  }
  ~ScratchPages() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  ScratchPages(const ScratchPages&) = delete;
  ScratchPages& operator=(const ScratchPages&) = delete;

  T* data() { return data_; }

 private:
  std::size_t bytes_;
  T* data_ = nullptr;
};

}  // namespace dolvi::leiden
