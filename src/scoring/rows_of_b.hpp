#pragma once
// B as the fused core's inner loop reads it: memory the call owns, rows
// already checked, so the loop needs no test per entry.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scoring/sparse.hpp"

namespace dolvi::scoring {

// Why a row of B cannot be used: a bad column is the caller's to hear about
// (InputError), a row range outside the arrays an index failure.
struct RowFault {
  bool bad_column = false;
  std::string text;
};

// The rows of B, read as they are (B owned by the call) or from a copy.
// A caller's B is copied first, so that no other thread can change an index
// between its check and its use; a row that would fail is not copied but
// marked, and fails only when a cell meets it. Columns are kept in 16 bits
// (C = std::uint16_t) when B is at most NARROW_WIDTH columns wide: the
// inner loop then reads half the bytes.
template <class T, class C = std::int32_t>
struct RowsOfB {
  std::span<const T> values;
  std::span<const C> columns;
  std::span<const std::int32_t> starts;   // n_rows + 1
  std::span<const std::uint32_t> faults;  // empty, or per row 0 (fine) or 1 + index in reasons
  std::span<const RowFault> reasons;
  // Every row holds an even number of entries, padded with the spare
  // column: one past the last, a slot of the scratch row never read.
  bool paired = false;

  std::size_t size() const { return starts.size() - 1; }
};

inline constexpr std::size_t NARROW_WIDTH = std::size_t{1} << 16;

template <class T, class C = std::int32_t>
struct OwnedB {
  std::vector<T> values;
  std::vector<C> columns;
  std::vector<std::int32_t> starts{0};
  std::vector<std::uint32_t> faults;
  std::vector<RowFault> reasons;

  RowsOfB<T, C> view() const { return {values, columns, starts, faults, reasons}; }
};

// Copies the caller's B, checking each index once as it is read; 16-bit
// columns need a width of at most NARROW_WIDTH.
template <class T, class C = std::int32_t>
OwnedB<T, C> own_b(const SparseRows& b, std::span<const T> data, std::size_t width);

}  // namespace dolvi::scoring
