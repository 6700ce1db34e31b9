#pragma once
// Sparse matrices as the scoring kernels read them: CSR with 32-bit column
// indices and row starts, values in float32 or float64.
//
// The caller's arrays are borrowed while other Python threads run, so they
// may change under us. Every index is therefore read exactly once into a
// local, checked, and only the local is used: a concurrent change can alter
// the result but never make a read leave the arrays.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

namespace dolvi::scoring {

using Values = std::variant<std::span<const float>, std::span<const double>>;

struct SparseRows {
  Values data;
  std::span<const std::int32_t> indices;
  std::span<const std::int32_t> indptr;  // one start per row, then the end of the last row
};

// Bad caller input found during a computation where the caller may be told
// plainly what is wrong (ValueError at the module boundary).
struct InputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One load that the compiler may neither repeat nor tear.
template <class T>
T read_once(const T& value) {
  return __atomic_load_n(&value, __ATOMIC_RELAXED);
}

struct EntryRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Entries of row `row`: indptr[row] up to indptr[row + 1]. A decreasing pair
// is an empty row (row starts are not tested for order); a range that
// leaves the `n_entries` entries the row's arrays hold throws out_of_range.
inline EntryRange row_entries(std::span<const std::int32_t> indptr, std::size_t row,
                              std::size_t n_entries, const char* matrix) {
  if (row + 1 >= indptr.size()) {
    throw std::out_of_range(std::string("index out of range: row ") + std::to_string(row) + " of " +
                            matrix + " needs " + std::to_string(row + 2) + " row starts, there are " +
                            std::to_string(indptr.size()));
  }
  const std::int64_t begin = read_once(indptr[row]);
  const std::int64_t end = read_once(indptr[row + 1]);
  if (end <= begin) return {};
  if (begin < 0 || static_cast<std::uint64_t>(end) > n_entries) {
    throw std::out_of_range(std::string("index out of range: row ") + std::to_string(row) + " of " +
                            matrix + " spans entries " + std::to_string(begin) + ".." +
                            std::to_string(end) + " of " + std::to_string(n_entries));
  }
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

}  // namespace dolvi::scoring
