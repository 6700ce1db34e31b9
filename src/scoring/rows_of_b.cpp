/*
 * Copies the caller's CSR B row by row, reading each row start and column exactly once through
 * read_once. A row whose range leaves the arrays, that would push the copy past 2^31 - 1 entries,
 * or that holds a column outside width is rolled back to empty and recorded in faults and reasons.
 */
#include "scoring/rows_of_b.hpp"

#include <algorithm>
#include <limits>

namespace dolvi::scoring {

template <class T, class C>
OwnedB<T, C> own_b(const SparseRows& b, std::span<const T> data, std::size_t width) {
  OwnedB<T, C> own;
  // An empty indptr means zero rows.
  const std::size_t n_rows = b.indptr.empty() ? 0 : b.indptr.size() - 1;
  // An m below n_entries indexes both indices and data.
  const std::size_t n_entries = std::min(data.size(), b.indices.size());
  own.faults.assign(n_rows, 0);
  for (std::size_t g = 0; g < n_rows; ++g) {
    const std::int64_t begin = read_once(b.indptr[g]);
    const std::int64_t end = read_once(b.indptr[g + 1]);
    RowFault fault;
    // A row where end <= begin is an empty row, not a fault.
    if (end > begin && (begin < 0 || static_cast<std::uint64_t>(end) > n_entries)) {
      fault.text = "index out of range: row " + std::to_string(g) + " of B spans entries " +
                   std::to_string(begin) + ".." + std::to_string(end) + " of " + std::to_string(n_entries);
    }
    const std::size_t kept = own.columns.size();
    // Rows may share entries (row starts are not tested for order); the copy
    // must still fit 32-bit row starts.
    if (fault.text.empty() && end > begin &&
        kept + static_cast<std::uint64_t>(end - begin) > std::numeric_limits<std::int32_t>::max()) {
      fault.text = "index out of range: the rows of B up to row " + std::to_string(g) +
                   " hold more than 2^31 - 1 entries in all";
    }
    for (std::int64_t m = begin; fault.text.empty() && m < end; ++m) {
      const std::int32_t col = read_once(b.indices[static_cast<std::size_t>(m)]);
      if (col < 0 || static_cast<std::uint64_t>(col) >= width) {
        // bad_column is set only for a column fault. Range faults leave it false.
        fault = {true, ""};
        fault.text = "b_indices holds " + std::to_string(col) + " at position " + std::to_string(m) +
                     ", outside the " + std::to_string(width) + " columns of B";
        break;
      }
      // For 16-bit C, col < width <= NARROW_WIDTH keeps col at or below 65535.
      own.columns.push_back(static_cast<C>(col));
      own.values.push_back(data[static_cast<std::size_t>(m)]);
    }
    if (!fault.text.empty()) {
      // Drops whatever part of the faulty row was copied.
      own.columns.resize(kept);
      own.values.resize(kept);
      own.reasons.push_back(std::move(fault));
      // Stores 1 plus the fault's index in reasons, so 0 keeps meaning the row is fine.
      own.faults[g] = static_cast<std::uint32_t>(own.reasons.size());
    }
    // Every row pushes a start, a faulty row an empty one, so starts ends with n_rows + 1 values.
    own.starts.push_back(static_cast<std::int32_t>(own.columns.size()));
  }
  return own;
}

template OwnedB<float> own_b(const SparseRows&, std::span<const float>, std::size_t);
template OwnedB<double> own_b(const SparseRows&, std::span<const double>, std::size_t);
template OwnedB<float, std::uint16_t> own_b(const SparseRows&, std::span<const float>, std::size_t);
template OwnedB<double, std::uint16_t> own_b(const SparseRows&, std::span<const double>, std::size_t);

}  // namespace dolvi::scoring
